// The configuration file shared by the analyzer, the event service and the
// operator commands: one JSON object, decoded strictly, validated, with every
// relative path resolved against the file's directory, plus the observation
// schema extended by the configured and the plugins' schema files.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/schema.h"
#include "plugin/manifest.h"
#include "privacy/policy.h"
#include "recording/config.h"

namespace vtl::config {

inline constexpr int64_t kMiB = 1048576;
inline constexpr int64_t kGiB = 1073741824;
inline constexpr int64_t kTiB = 1099511627776;

// Only this much of a configuration file is read; a longer file fails to
// decode as cut JSON.
inline constexpr size_t kMaxConfigBytes = 1048576;
// A plugin schema file longer than this is refused.
inline constexpr size_t kMaxSchemaFileBytes = 1048576;

inline constexpr size_t kMaxHTTPHeaders = 32;
inline constexpr size_t kMaxHTTPQueryKeys = 64;
inline constexpr size_t kMaxSelectorBytes = 128;
inline constexpr size_t kMaxDescriptorSets = 8;
inline constexpr size_t kMaxServiceBytes = 256;
inline constexpr size_t kMaxSensorIDBytes = 128;
// The recording control socket path (stream socket + ".recording.sock") must
// fit a Unix socket address with room to spare.
inline constexpr size_t kMaxControlSocketPath = 100;
inline constexpr std::string_view kControlSocketSuffix = ".recording.sock";
// The analyzer rewrites its status file beside its stream socket every second.
inline constexpr std::string_view kAnalyzerStatusSuffix = ".status.json";

// Files that processes find through the analyzer's stream socket path.
inline std::string RecordingControlPath(std::string_view stream_socket) {
  return std::string(stream_socket) + std::string(kControlSocketSuffix);
}
inline std::string AnalyzerStatusPath(std::string_view stream_socket) {
  return std::string(stream_socket) + std::string(kAnalyzerStatusSuffix);
}

inline constexpr std::string_view kDefaultPluginDir = "/usr/local/lib/vantorel/plugins";
inline constexpr std::string_view kDefaultTokenEnv = "VANTOREL_VIZARAV_TOKEN";

// http: what the HTTP enrichment copies from requests.
struct HTTPConfig {
  bool request_events = false;
  std::vector<std::string> headers = {"content-type", "x-request-id", "traceparent"};
  std::vector<std::string> query_keys;

  bool operator==(const HTTPConfig&) const = default;
};

struct GRPCConfig {
  std::vector<std::string> descriptors;  // descriptor set files

  bool operator==(const GRPCConfig&) const = default;
};

struct VerificationConfig {
  bool enabled = false;

  bool operator==(const VerificationConfig&) const = default;
};

// One business route: requests whose path matches pattern count under name.
struct Route {
  std::string pattern;
  std::string name;

  bool operator==(const Route&) const = default;
};

// business: request metrics per route. The ranges are checked where the
// metrics are built, not at load.
struct BusinessConfig {
  bool enabled = true;
  int64_t max_series = 256;    // 0 also means 256
  int64_t window_seconds = 0;  // 0 means 300
  std::vector<Route> routes;

  bool operator==(const BusinessConfig&) const = default;
};

struct CaptureConfig {
  std::string interface;
  std::string filter;
  std::string application_source = "network";  // "network" or "endpoint"

  bool operator==(const CaptureConfig&) const = default;
};

struct QueueConfig {
  std::string path = "var/events.wal";
  int64_t max_bytes = 256 * kMiB;

  bool operator==(const QueueConfig&) const = default;
};

struct FileConfig {
  bool enabled = true;
  std::string path = "var/events.ndjson";
  int64_t max_bytes = 16 * kMiB;
  int64_t keep = 8;

  bool operator==(const FileConfig&) const = default;
};

// vizarav: the HTTP ingestion gateway. The token itself is never in the file;
// token_env names the environment variable that holds it.
struct VizaravConfig {
  bool enabled = false;
  std::string url;
  std::string token_env = std::string(kDefaultTokenEnv);

  bool operator==(const VizaravConfig&) const = default;
};

struct LimitsConfig {
  int64_t groups_per_rule = 10000;
  int64_t distinct_per_aggregate = 4096;
  int64_t input_buffer = 2048;
  int64_t max_connections = 16;
  int64_t input_bytes = 32 * kMiB;
  int64_t state_bytes = 64 * kMiB;

  bool operator==(const LimitsConfig&) const = default;
};

struct Config {
  recording::Config recording;
  HTTPConfig http;
  GRPCConfig grpc;
  VerificationConfig verification;
  BusinessConfig business;
  std::string service = "unknown";
  CaptureConfig capture;
  std::string sensor_id = "local";
  std::string socket = "var/ingest.sock";
  std::string stream_socket = "var/streams.sock";
  std::string metrics = "127.0.0.1:9710";  // empty disables the HTTP endpoints
  std::vector<std::string> rules;
  std::vector<std::string> schemas;
  std::vector<std::string> plugins = {std::string(kDefaultPluginDir)};
  QueueConfig queue;
  FileConfig file;
  VizaravConfig vizarav;
  privacy::Policy privacy;
  LimitsConfig limits;

  bool operator==(const Config&) const = default;
};

// The configuration before any file is read.
Config DefaultConfig();

// Decodes a configuration document over the defaults: one JSON object with
// unknown keys rejected at every level, followed by nothing but white space.
// Nothing is validated or resolved.
Result<Config> Parse(std::string_view text);

// Validates a decoded configuration and resolves its relative paths against
// base_dir, in the load order: recording, http selectors, paths, required
// values, limits, metrics listener, Vizarav. Plugins and schema files are
// not looked at.
Status Validate(Config& cfg, const std::string& base_dir);

struct Loaded {
  Config config;
  model::Schema schema;
  // The discovered plugin packages (modules read and hashed once), so that a
  // command that needs them does not discover them again.
  std::vector<plugin::Manifest> manifests;
};

// Reads, decodes and validates the configuration file at path, discovers the
// configured plugin packages, checks the recorded protocols against them and
// merges the schema files into the default schema. Nothing is written.
Result<Loaded> Load(const std::string& path);

// Merges the schema files in order into schema, skipping repeated paths.
Status MergeSchemaFiles(model::Schema& schema, const std::vector<std::string>& paths);

// The configuration as a JSON document in the file's own form (Parse reads it
// back to an equal configuration).
nlohmann::json ToJSON(const Config& cfg);

// Whether host:port names an explicit loopback IP with a port.
bool IsLoopbackListenAddress(std::string_view hostport);

}  // namespace vtl::config
