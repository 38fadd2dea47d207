// The built-in observability rule file that `configure` writes beside a
// new configuration as "rules-observability.vtl".
#pragma once

#include <string_view>

namespace vtl::ops {

inline constexpr std::string_view kObservabilityRulesFile = "rules-observability.vtl";

// Six rules: slow HTTP requests and database operations, the database error
// rate, DNS error answers, analysis gaps and collector output pressure.
extern const std::string_view kObservabilityRules;

}  // namespace vtl::ops
