// The analyzer's status document: one entry per plugin instance, and the
// document the run loop writes beside the stream socket every second.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "plugin/manifest.h"

namespace vtl::analyzer {

struct PluginStatus {
  std::string id;
  std::string version;
  std::string sha256;
  int shard = 0;
  bool current = false;  // serves new connections of at least one protocol
  int64_t connections = 0;
  uint32_t memory_mib = 0;
  uint64_t calls = 0;
  uint64_t records = 0;
  uint64_t failures = 0;
  uint64_t call_ns = 0;
  std::map<std::string, plugin::Capability> capabilities;  // omitted when empty
};

nlohmann::json ToJSON(const PluginStatus& s);

}  // namespace vtl::analyzer
