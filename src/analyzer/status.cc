/*
 * Turns a PluginStatus into one JSON object of the analyzer's status document. Each scalar field
 * gets its own key, and capabilities becomes an object keyed by protocol whose entries
 * CapabilityJSON builds.
 */
#include "analyzer/status.h"

namespace vtl::analyzer {

namespace {

nlohmann::json CapabilityJSON(const plugin::Capability& c) {
  nlohmann::json out = {{"level", c.level}, {"features", c.features}};
  // The "unsupported" key is written only when the list has entries, so an empty list leaves it
  // out of the object.
  if (!c.unsupported.empty()) out["unsupported"] = c.unsupported;
  return out;
}

}  // namespace

nlohmann::json ToJSON(const PluginStatus& s) {
  nlohmann::json out = {
      {"id", s.id},
      {"version", s.version},
      {"sha256", s.sha256},
      {"shard", s.shard},
      {"current", s.current},
      {"connections", s.connections},
      {"memory_mib", s.memory_mib},
      {"calls", s.calls},
      {"records", s.records},
      {"failures", s.failures},
      {"call_ns", s.call_ns},
  };
  if (!s.capabilities.empty()) {
    nlohmann::json caps = nlohmann::json::object();
    for (const auto& [protocol, c] : s.capabilities) caps[protocol] = CapabilityJSON(c);
    out["capabilities"] = std::move(caps);
  }
  return out;
}

}  // namespace vtl::analyzer
