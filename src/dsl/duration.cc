/*
 * Parses signed duration text such as "1h30m" or "-1.5s" into nanoseconds. ParseDuration strips
 * one sign, then reads terms one at a time: an integer part (LeadingInt), an optional fraction
 * (LeadingFraction) and a unit (UnitNanos). It sums the terms in an unsigned total capped at 2^63,
 * so the negated minimum still fits. A malformed term, an unknown unit or an overflow yields
 * nullopt.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "dsl/compile.h"

namespace vtl::dsl {

namespace {

// Reads leading decimal digits; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t& v) {
  size_t i = 0;
  v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checking before the multiply keeps v*10 from wrapping. The later check caps v at 2^63, one
    // past the int64 maximum, so a negated total can still reach the minimum.
    if (v > (uint64_t{1} << 63) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > (uint64_t{1} << 63)) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads leading fraction digits as f / scale, dropping digits that would
// overflow (they cannot change the result at nanosecond resolution).
void LeadingFraction(std::string_view& s, uint64_t& f, double& scale) {
  size_t i = 0;
  f = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    // Once f nears the int64 maximum, later digits are skipped and scale stops growing, so f/scale
    // stays the value of the digits kept.
    if (f > (std::numeric_limits<int64_t>::max() - 9) / 10) {
      overflow = true;
      continue;
    }
    f = f * 10 + static_cast<uint64_t>(s[i] - '0');
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::optional<uint64_t> UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // Two further byte spellings of the micro prefix are accepted besides "us".
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60000000000;
  if (u == "h") return 3600000000000;
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0" is the only term allowed without a unit.
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    uint64_t v = 0, f = 0;
    double scale = 1;
    size_t before = s.size();
    if (!LeadingInt(s, v)) return std::nullopt;
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t b = s.size();
      LeadingFraction(s, f, scale);
      post = b != s.size();
    }
    // Rejects a term such as "." or ".s" that has neither integer nor fraction digits.
    if (!pre && !post) return std::nullopt;
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return std::nullopt;  // missing unit
    auto unit = UnitNanos(s.substr(0, i));
    if (!unit) return std::nullopt;
    s.remove_prefix(i);
    if (v > (uint64_t{1} << 63) / *unit) return std::nullopt;
    v *= *unit;
    if (f > 0) {
      // Example: "1.5h" gives v=1, f=5, scale=10, so v becomes 3600000000000 plus
      // 5*(3600000000000/10), a total of 5400000000000 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > (uint64_t{1} << 63)) return std::nullopt;
    }
    total += v;
    if (total > (uint64_t{1} << 63)) return std::nullopt;
  }
  if (neg) {
    // A total of exactly 2^63 is valid only when negated, where it maps to the int64 minimum.
    return total == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                        : -static_cast<int64_t>(total);
  }
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(total);
}

}  // namespace vtl::dsl
