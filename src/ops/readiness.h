// What the readiness commands (status, doctor, verify, onboard and the
// plugin listing) read from a running sensor: the event service's loopback
// status and verification endpoints, the analyzer's and the endpoint
// managers' status files, and the complete status of every component with
// its findings and coverage.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace vtl::ops {

inline constexpr std::string_view kOperatorConfig = "/etc/vantorel/vantorel.json";
inline constexpr std::chrono::milliseconds kLocalHTTPTimeout{3000};
inline constexpr size_t kMaxLocalHTTPBody = 2 * 1048576;
inline constexpr size_t kMaxRuntimeStatusBytes = 1048576;
inline constexpr size_t kMaxEndpointConfigs = 64;
// A status file older or newer than this (seconds) is stale.
inline constexpr int64_t kFreshSeconds = 5;

int64_t NowSeconds();

// A duration in the usual text form: decimal numbers with the units "ns",
// "us", "ms", "s", "m", "h" ("1m30s", "500ms"); "0" alone is zero.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// The text of a duration that ParseDuration reads back exactly.
std::string DurationText(std::chrono::nanoseconds d);

// Whether doc is an object whose member key is the boolean true.
bool IsTrue(const nlohmann::json& doc, const char* key);

// A status document is fresh when its updated_at is a number above 0 and
// within kFreshSeconds of now either way.
bool Fresh(const nlohmann::json& doc, int64_t now);

// GET http://METRICS/status: "metrics endpoint is disabled",
// "local status endpoint unavailable", "status returned HTTP %d", or the
// decoded JSON object.
Result<nlohmann::json> FetchStatus(const Context& ctx, const config::Config& cfg);

// A runtime status file: object is set whenever a JSON object was read; a
// stale object comes with ready=false and the error
// "component heartbeat stale or invalid".
struct RuntimeStatus {
  std::optional<nlohmann::json> object;
  Status error = Ok();
};
RuntimeStatus ReadRuntimeStatus(const std::string& path);

// GET http://METRICS/verification?after=&ids=&service= (keys in order).
Result<nlohmann::json> FetchVerification(const Context& ctx, const config::Config& cfg,
                                         uint64_t after, const std::string& service,
                                         const std::vector<std::string>& ids);

// One endpoint manager's status (its configuration loaded, its status file
// read) with coverage, waiting and ready added.
RuntimeStatus EndpointStatus(const std::string& config_path);

// The selected endpoint configurations: the path (when given), then the
// ".json" entries of dir in name order; absolute, without duplicates.
Result<std::vector<std::string>> EndpointConfigs(const std::string& path, const std::string& dir);

// A finding: {component, reason, action}, the action from the fixed table
// (detail is used only by "invalid_endpoint_config").
nlohmann::json Finding(const std::string& component, std::string_view reason,
                       const std::string& detail = "");

// The status of every selected component with findings and coverage.
Result<nlohmann::json> CompleteStatus(const Context& ctx, const config::Config& cfg,
                                      const std::string& endpoint_config,
                                      const std::string& endpoint_dir);

}  // namespace vtl::ops
