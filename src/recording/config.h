// The recording object of the configuration file: which connections the
// recorder keeps, in which mode, and the bounds of its archive.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vtl::recording {

inline constexpr int64_t kMiB = 1048576;
inline constexpr int64_t kGiB = 1073741824;
inline constexpr int64_t kTiB = 1099511627776;

// Bytes the byte quota reserves for the index of every segment.
inline constexpr int64_t kIndexReserveBytes = 32768;

inline constexpr int64_t kDefaultMaxFileBytes = 16 * kMiB;
inline constexpr int64_t kDefaultMaxTotalBytes = 256 * kMiB;
inline constexpr int64_t kDefaultMaxFiles = 256;
inline constexpr int64_t kDefaultBufferBytes = 32 * kMiB;
inline constexpr int64_t kDefaultMaxFlows = 512;

inline constexpr size_t kMaxSelectors = 128;
inline constexpr size_t kMaxSelectorBytes = 512;
inline constexpr int64_t kMaxWindowSeconds = 300;
inline constexpr int64_t kMaxRetentionHours = 8760;

inline constexpr std::string_view kModeContinuous = "continuous";
inline constexpr std::string_view kModeEvent = "event";
inline constexpr std::string_view kSourceNetwork = "network";
inline constexpr std::string_view kSourceEndpoint = "endpoint";

// The recording object. All members zero means disabled; Validate fills in
// the defaults of an enabled object. Zero in a size or count key means "use
// the default"; in the window and retention keys zero is a value.
struct Config {
  bool enabled = false;
  std::string directory;
  std::string mode;
  std::vector<std::string> sources;
  std::vector<std::string> protocols;
  std::vector<std::string> services;        // empty: any service
  std::vector<std::string> connection_ids;  // empty: any connection
  std::vector<std::string> event_names;     // empty: every event
  int64_t pre_seconds = 0;
  int64_t post_seconds = 0;
  int64_t max_file_bytes = 0;
  int64_t max_total_bytes = 0;
  int64_t max_files = 0;
  int64_t buffer_bytes = 0;
  int64_t max_flows = 0;
  int64_t retention_hours = 0;
  int64_t event_retention_hours = 0;

  // Applies the defaults and checks the limits of an enabled object; a
  // relative directory is joined to base (the configuration file's
  // directory) and cleaned. A disabled object is accepted as it is.
  Status Validate(std::string_view base);

  // Whether a rule event of this name triggers recording.
  bool TriggersEvent(std::string_view name) const;

  bool operator==(const Config&) const = default;
};

// The JSON form, keys as in the configuration file; the selector lists after
// protocols and the two retention keys are left out when empty or zero.
nlohmann::json ToJSON(const Config& c);

}  // namespace vtl::recording
