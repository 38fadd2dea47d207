// `rules test`: a dry replay of recorded observations or raw traffic through
// the configured rules and an optional candidate rule file.
#include "ops/rule_replay.h"
#include "ops/words.h"

namespace vtl::ops {

Status RunRules(const OperatorCall& call) { return RunRulesTest(call.ctx, call.args, call.out); }

}  // namespace vtl::ops
