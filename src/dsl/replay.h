// Offline replay of observations through a rule set, in the NDJSON form the
// golden rule cases and the operator's rule replay share.
//
// Input: one JSON object per line. An object with an "op" member is a
// directive, anything else an observation:
//   {"op":"now","now_ns":N}         set the wall clock
//   {"op":"advance","now_ns":N}     set the wall clock and advance idle clocks
//   {"op":"finish"}                 close every open window
//   {"op":"reload","rules":"F"}     retire changed alerts and reload from file F
//                                   (resolved by the caller's loader)
//   {"op":"checkpoint"}             checkpoint and restore in place
// Output: one line per event (after the options' privacy policy), then a summary
// line {"late":N,"overflow":N,"state_bytes":N,"traces":{rule:{reason:N}}}.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dsl/engine.h"
#include "model/schema.h"
#include "privacy/policy.h"

namespace vtl::dsl {

struct ReplayOptions {
  Limits limits;
  bool replay = true;           // offline replay: no warming windows
  int64_t start_ns = 1;         // wall time at engine creation
  bool checkpoint_each = false;  // checkpoint and restore after every line
  bool stable_ids = false;       // event and incident IDs by order of appearance
  bool finish = true;            // close every window at the end (replay mode)
  privacy::Policy policy;        // applied to every event before it is printed
  // Reads a rule file named by a reload directive.
  std::function<Result<std::string>(std::string_view name)> load_rules;
};

// Replays input through the rules of rules_text; returns the output lines,
// or the first error (compile error, bad input line with its number).
Result<std::string> ReplayRules(std::string_view rules_file, std::string_view rules_text,
                                std::string_view input, const model::Schema& schema,
                                const ReplayOptions& opts);

}  // namespace vtl::dsl
