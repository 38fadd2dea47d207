// `explain`: why a service and rule did or did not produce events, in
// staged rows (collection, loss, observation, predicate, delivery) built
// from the readiness report, the service's counters and its verification
// log, and optionally a rule replay of a fixture.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vtl::ops {

struct ExplainFacts {
  bool ready = false;         // the readiness report's verdict
  nlohmann::json main;        // the event service's status document, or null
  bool verification = false;  // verification enabled in the configuration
  // The verification log from its start, or nullopt when unavailable.
  std::optional<nlohmann::json> observations;
  std::string rule_type;           // the selected rule's observation type, or ""
  std::vector<std::string> sinks;  // enabled sinks: "file", "vizarav"
  bool chinese = false;
};

// The rows, each {stage, state, reason, next_action, tui_page}, in order.
nlohmann::ordered_json ExplainStages(const ExplainFacts& facts);

}  // namespace vtl::ops
