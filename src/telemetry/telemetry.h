// Shared self-reporting facilities: named counters, build information, the
// digest of the running executable, process statistics and the atomic JSON
// file writer used for status files.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"

namespace vtl::telemetry {

inline constexpr const char* kVersion = "0.3.0-dev";

// A thread-safe set of named unsigned counters; ready to use when default
// constructed.
class Counters {
 public:
  void Add(const std::string& name, uint64_t amount);
  std::map<std::string, uint64_t> Snapshot() const;

 private:
  mutable std::mutex mu_;  // guards values_
  std::map<std::string, uint64_t> values_;
};

// The build information map printed by `version` and embedded in reports.
nlohmann::json BuildInfo();

// Lowercase hexadecimal SHA-256 of the running executable, computed once per
// process; empty when the executable cannot be read.
std::string ExecutableSHA256();

// rss_bytes, threads, fds and cpu_ticks of a process; a key is absent when
// its source cannot be read.
std::map<std::string, uint64_t> ProcessStats(int64_t pid);
// The same from an explicit /proc-like root (tests).
std::map<std::string, uint64_t> ProcessStatsAt(const std::string& proc_dir);

// Encodes the value compactly and writes it to path through a ".tmp" sibling
// (mode 0600, never following a link) and a rename.
Status WriteJSON(const std::string& path, const nlohmann::json& value);

// The support matrix document printed by `support`.
const nlohmann::json& SupportMatrix();

}  // namespace vtl::telemetry
