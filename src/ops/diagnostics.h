// The flags that status, doctor and diagnose share, and the preflight
// report that doctor prints and diagnose packs into its bundle.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace vtl::ops {

struct DiagnosticsFlags {
  std::string config;
  std::string endpoint_config;
  std::string endpoint_dir;
  std::string out;
  bool require_ready = false;
  bool live_only = false;
  std::string component;
  bool probe_vizarav = false;
};

Result<DiagnosticsFlags> ParseDiagnosticsFlags(const std::string& word,
                                               const std::vector<std::string>& args);

// The main status, or the stand-in {live false, ready false, error ...}
// together with the fetch error.
struct MainStatus {
  nlohmann::json doc;
  Status error = Ok();
};
MainStatus MainOrStandIn(const Context& ctx, const config::Config& cfg);

// Runs every preflight check in order. The returned object holds `checks`,
// `platform`, `kernel`, `disk_space`, the main status and (with an endpoint
// configuration) `endpoint`; failed is set when any check failed. An
// endpoint configuration that does not load is returned as the error.
struct Preflight {
  nlohmann::json doc;
  bool failed = false;
};
Result<Preflight> RunPreflight(const Context& ctx, const config::Loaded& loaded,
                               const DiagnosticsFlags& flags);

// "linux/" + the architecture the binary was built for.
std::string Platform();

}  // namespace vtl::ops
