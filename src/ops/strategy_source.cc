/*
 * Turns a StrategySpec into rule text. StrategySource checks the ID, the sizes and the severity,
 * builds a list of conditions from the template and its parameters, and joins them with " and "
 * into one rule that emits the event with the chosen severity. ValidRuleID, ValidHTTPStatus and
 * NormalizeDurationMs are shared by StrategySource and the wizard, so an answer accepted while
 * asking passes the same check later. ValidateStrategy then compiles the text against the loaded
 * configuration's schema. That compile step catches what string building cannot, such as a control
 * character inside a quoted value.
 */
#include "ops/strategy_source.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <vector>

#include "base/strings.h"
#include "config/config.h"
#include "dsl/compile.h"

namespace vtl::ops {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Escapes every character that has a meaning in a regular expression.
std::string QuoteMeta(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(R"(\.+*?()|[]{}^$)").find(c) != std::string_view::npos) {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

// ASCII only: a letter first, then letters, digits, underscore, dot or dash, 128 bytes at most.
bool ValidRuleID(std::string_view id) {
  if (id.empty() || id.size() > 128 || !IsAlpha(id[0])) return false;
  for (char c : id) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// Three digits from 100 to 599; "600" and "20" are refused.
bool ValidHTTPStatus(std::string_view s) {
  return s.size() == 3 && s[0] >= '1' && s[0] <= '5' && IsDigit(s[1]) && IsDigit(s[2]);
}

Result<std::string> NormalizeDurationMs(std::string_view text) {
  constexpr const char* kMessage = "minimum duration_ms must be 0..86400000";
  double v = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // General format accepts plain and exponent forms such as "1e3"; requiring end to reach the last
  // byte refuses " 5" or "5ms", and isfinite refuses "inf".
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) ||
      v < 0 || v > 86400000) {
    return Err(kMessage);
  }
  // "-0" passes the v < 0 test; adding 0.0 turns negative zero into positive zero, so "0" is
  // printed.
  v += 0.0;  // no "-0"
  char buf[64];
  // Fixed format without a precision prints the shortest form that reads back the same: 1e3 gives
  // "1000" and 0.5 gives "0.5".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (res.ec != std::errc()) return Err(kMessage);
  return std::string(buf, res.ptr);
}

Result<std::string> StrategySource(const StrategySpec& spec) {
  if (!ValidRuleID(spec.id)) {
    return Err(
        "rule ID: use 1..128 letters, digits, dot, underscore or dash, starting with a letter");
  }
  if (spec.event.empty() || spec.event.size() > 256 || spec.service.size() > 256 ||
      spec.path.size() > 4096) {
    return Err("event name required; event/service <=256 bytes, path <=4096 bytes");
  }
  if (spec.severity != "info" && spec.severity != "warning" && spec.severity != "critical") {
    return Err("severity: info / warning / critical");
  }
  // Every rule skips incomplete and truncated transactions.
  std::vector<std::string> conditions = {"not incomplete", "not truncated"};
  if (!spec.service.empty()) conditions.push_back("service == " + Quote(spec.service));
  std::string type;
  if (spec.kind == "dns_error") {
    type = "dns.transaction";
    conditions.push_back("dns.rcode ~= nil and dns.rcode ~= \"NOERROR\"");
  } else if (spec.kind == "database_error") {
    type = "db.transaction";
    conditions.push_back("error == true");
  } else if (spec.kind == "http") {
    type = "http.transaction";
    if (spec.path.empty()) return Err("HTTP path is required");
    if (spec.match == "exact") {
      conditions.push_back("http.path == " + Quote(spec.path));
    } else if (spec.match == "prefix") {
      // Escaping and anchoring make the prefix literal: "/api" gives "^/api", which Quote then
      // wraps.
      conditions.push_back("matches(http.path, " + Quote("^" + QuoteMeta(spec.path)) + ")");
    } else if (spec.match == "regex") {
      // The pattern is compiled here so an invalid regex fails with RE2's message, for example
      // "missing ): (unclosed", before any text is produced; logging is off so RE2 prints nothing
      // itself.
      RE2::Options opts;
      opts.set_log_errors(false);
      RE2 re(spec.path, opts);
      if (!re.ok()) return Err(re.error());
      conditions.push_back("matches(http.path, " + Quote(spec.path) + ")");
    } else {
      return Err("path match: exact / prefix / regex");
    }
    // The method is compared upper-cased: "post" gives "POST".
    if (!spec.method.empty()) conditions.push_back("http.method == " + Quote(ToUpper(spec.method)));
    if (!spec.status.empty()) {
      if (!ValidHTTPStatus(spec.status)) return Err("HTTP status must be three digits");
      conditions.push_back("http.status == " + Quote(spec.status));
    }
  } else {
    return Err("strategy kind: http / database_error / dns_error");
  }
  if (!spec.duration.empty()) {
    auto ms = NormalizeDurationMs(spec.duration);
    if (!ms) return Err(ms.error());
    conditions.push_back("duration_ms >= " + *ms);
  }
  // The when line is the third line of the text, which is where compile errors in quoted values
  // are reported.
  return "rule " + Quote(spec.id) + " do\n  on " + Quote(type) + "\n  when " +
         Join(conditions, " and ") + "\n  emit " + Quote(spec.event) +
         " do\n    severity = " + Quote(spec.severity) + "\n    message = " + Quote(spec.event) +
         "\n  end\nend\n";
}

Status ValidateStrategy(const std::string& config_path, const std::string& text) {
  auto loaded = config::Load(config_path);
  if (!loaded) return Err(loaded.error());
  auto rules = dsl::Compile(kGeneratedStrategyFile, text, loaded->schema);
  if (!rules) return Err(rules.error());
  return Ok();
}

}  // namespace vtl::ops
