// The rule compiler: text and schema in, rules out.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dsl/rule.h"
#include "model/schema.h"

namespace vtl::dsl {

// Compiles a rule file. The file name is used only in messages
// ("file:line:col: message"). Pure: no I/O, no state between calls.
Result<std::vector<Rule>> Compile(std::string_view file, std::string_view text,
                                  const model::Schema& schema);

// Parses a duration with units ("300ms", "1.5h", "2h45m"); nullopt when it
// does not parse or overflows.
std::optional<int64_t> ParseDuration(std::string_view s);

}  // namespace vtl::dsl
