// The endpoint configuration as the operator commands read it: the settings
// that status, doctor and onboard look at (where the manager writes its
// status file, which stream socket it feeds, which probe and BPF objects it
// needs). The file is decoded as strictly as the supervisor does: one JSON
// object of at most 1 MiB, unknown keys rejected, required values present.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vtl::ops {

struct EndpointPolicy {
  std::string id;
  std::string module;    // empty: the configuration's
  std::string protocol;  // empty: the configuration's
};

struct EndpointConfig {
  std::string service;
  std::string sensor_id = "local";
  std::string protocol = "http";
  std::string role = "server";
  std::string module = "openssl";
  std::string probe_binary = "/usr/local/lib/vantorel/ecapture-probe";
  std::string ebpf_dir = "/usr/local/lib/vantorel/ebpf";
  std::string stream_socket = "/run/vantorel/streams.sock";
  std::string runtime_dir;
  std::vector<EndpointPolicy> policies;
};

inline constexpr size_t kMaxEndpointConfigBytes = 1048576;

// Reads and checks the endpoint configuration file at path.
Result<EndpointConfig> LoadEndpointConfig(const std::string& path);

// QUIC capture is in use: module "goquic", or "auto" with protocol "http3",
// or any policy with module "goquic" or protocol "http3".
bool UsesQUIC(const EndpointConfig& cfg);

}  // namespace vtl::ops
