// Rule text from a small structured description: a detection template
// ("http", "database_error", "dns_error") and a few parameters.
#pragma once

#include <string>

#include "base/error.h"

namespace vtl::ops {

struct StrategySpec {
  std::string id;    // rule ID
  std::string kind;  // "http", "database_error" or "dns_error"
  std::string service;
  std::string path;
  std::string match;  // "exact", "prefix" or "regex"
  std::string method;
  std::string status;
  std::string duration;  // minimum duration in milliseconds, decimal
  std::string severity;  // "info", "warning" or "critical"
  std::string event;     // event name
};

// The file name generated text compiles under.
inline constexpr const char* kGeneratedStrategyFile = "generated-strategy.vtl";

// The rule text, or the first failed check.
Result<std::string> StrategySource(const StrategySpec& spec);

// Compiles text against the schema of the configuration at config_path.
Status ValidateStrategy(const std::string& config_path, const std::string& text);

// The checks the wizard applies while asking.
bool ValidRuleID(std::string_view id);
bool ValidHTTPStatus(std::string_view status);
// A finite decimal 0..86400000 in its shortest plain form ("1e3" -> "1000").
Result<std::string> NormalizeDurationMs(std::string_view text);

}  // namespace vtl::ops
