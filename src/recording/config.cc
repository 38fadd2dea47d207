/*
 * Checks and completes the recording object. Validate resolves the directory against the
 * configuration file's directory. It then fills the mode, the sources and every zero size or count
 * with its default. It runs its checks in a fixed order and returns the first failure.
 * TriggersEvent and ToJSON only read the object, so they see the defaults only after Validate has
 * run on it.
 */
#include "recording/config.h"

#include <algorithm>

#include "base/file.h"

namespace vtl::recording {
namespace {

// The length 3 is needed because a view built from a literal alone would stop at the leading NUL
// and would match nothing.
bool ValidSelector(std::string_view s) {
  return !s.empty() && s.size() <= kMaxSelectorBytes &&
         s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// Both bounds are inclusive: InRange(300, 0, 300) is true and InRange(301, 0, 300) is false.
bool InRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

void DefaultIfZero(int64_t& v, int64_t def) {
  if (v == 0) v = def;
}

}  // namespace

Status Config::Validate(std::string_view base) {
  // A disabled object is returned without reading or changing any field, so bad values in it are
  // kept as they are.
  if (!enabled) return Ok();

  if (directory.empty()) return Err("recording.directory is required");
  // With base "/etc/vantorel" and directory "../rec/./archive/", the result is "/etc/rec/archive".
  // An absolute directory is only cleaned.
  directory = CleanPath(ResolvePath(base, directory));

  if (mode.empty()) mode = kModeContinuous;
  if (mode != kModeContinuous && mode != kModeEvent) {
    return Err("recording.mode must be continuous or event");
  }

  // The default is filled in before the membership check, so an empty list always passes it.
  if (sources.empty()) sources = {std::string(kSourceNetwork), std::string(kSourceEndpoint)};
  for (const auto& s : sources) {
    if (s != kSourceNetwork && s != kSourceEndpoint) return Err("invalid recording source");
  }

  if (protocols.empty()) return Err("recording.protocols requires an explicit protocol list");

  for (const auto* list : {&sources, &protocols, &services, &connection_ids, &event_names}) {
    if (list->size() > kMaxSelectors) return Err("recording selector limit is 128");
    if (!std::all_of(list->begin(), list->end(), ValidSelector)) {
      return Err("invalid recording selector");
    }
  }

  // Defaults must run before the range checks, because a zero would fail each lower bound.
  DefaultIfZero(max_file_bytes, kDefaultMaxFileBytes);
  DefaultIfZero(max_total_bytes, kDefaultMaxTotalBytes);
  DefaultIfZero(max_files, kDefaultMaxFiles);
  DefaultIfZero(buffer_bytes, kDefaultBufferBytes);
  DefaultIfZero(max_flows, kDefaultMaxFlows);
  // The total must hold one whole file plus its index reserve. A 1 MiB file limit (1048576) needs
  // a total of at least 1081344. A 1 GiB file limit fails against the 256 MiB default total.
  bool storage_ok = InRange(max_file_bytes, kMiB, kGiB) &&
                    InRange(max_total_bytes, max_file_bytes + kIndexReserveBytes, kTiB) &&
                    InRange(max_files, 1, 4096) && InRange(buffer_bytes, kMiB, 256 * kMiB) &&
                    InRange(max_flows, 1, 4096);
  if (!storage_ok) return Err("invalid recording storage or memory limits");

  if (!InRange(pre_seconds, 0, kMaxWindowSeconds) || !InRange(post_seconds, 0, kMaxWindowSeconds)) {
    return Err("recording pre/post seconds must be 0..300");
  }
  // This runs after the defaults, and even though an empty list means every event to
  // TriggersEvent.
  if (mode == kModeEvent && event_names.empty()) {
    return Err("event recording requires event_names");
  }
  if (!InRange(retention_hours, 0, kMaxRetentionHours) ||
      !InRange(event_retention_hours, 0, kMaxRetentionHours)) {
    return Err("recording retention hours must be 0..8760");
  }
  return Ok();
}

bool Config::TriggersEvent(std::string_view name) const {
  if (!enabled) return false;
  // An empty list matches any name. A "*" entry matches any name as well.
  if (event_names.empty()) return true;
  return std::any_of(event_names.begin(), event_names.end(),
                     [&](const std::string& n) { return n == name || n == "*"; });
}

nlohmann::json ToJSON(const Config& c) {
  nlohmann::json j = {
      {"enabled", c.enabled},
      {"directory", c.directory},
      {"mode", c.mode},
      {"sources", c.sources},
      {"protocols", c.protocols},
      {"pre_seconds", c.pre_seconds},
      {"post_seconds", c.post_seconds},
      {"max_file_bytes", c.max_file_bytes},
      {"max_total_bytes", c.max_total_bytes},
      {"max_files", c.max_files},
      {"buffer_bytes", c.buffer_bytes},
      {"max_flows", c.max_flows},
  };
  // These keys are left out when empty or zero, so the output of a validated object always carries
  // the storage limits, but only the selectors that were set.
  if (!c.services.empty()) j["services"] = c.services;
  if (!c.connection_ids.empty()) j["connection_ids"] = c.connection_ids;
  if (!c.event_names.empty()) j["event_names"] = c.event_names;
  if (c.retention_hours != 0) j["retention_hours"] = c.retention_hours;
  if (c.event_retention_hours != 0) j["event_retention_hours"] = c.event_retention_hours;
  return j;
}

}  // namespace vtl::recording
