/*
 * Keeps named counters in a mutex-guarded map: Add and Set create a missing name, Get reads 0
 * without creating one, and Snapshot and AppendPrometheus read in the map's sorted key order.
 */
#include "service/metrics.h"

#include <cmath>
#include <limits>

#include "base/json.h"

namespace vtl::service {

void Metrics::Add(const std::string& name, int64_t delta) {
  std::lock_guard lock(mu_);
  values_[name] += delta;
}

void Metrics::Set(const std::string& name, int64_t value) {
  std::lock_guard lock(mu_);
  values_[name] = value;
}

int64_t Metrics::Get(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(name);
  return it == values_.end() ? 0 : it->second;
}

std::map<std::string, int64_t> Metrics::Snapshot() const {
  std::lock_guard lock(mu_);
  return values_;
}

void Metrics::AppendPrometheus(std::string& out) const {
  std::lock_guard lock(mu_);
  for (const auto& [name, v] : values_) {
    out.append("vantorel_").append(name).push_back(' ');
    AppendJSONInt(out, v);
    out.push_back('\n');
  }
}

int64_t SaturatingInt(double v) {
  if (std::isnan(v)) return 0;
  // Because kMax is 2^63, just past the int64 range, these comparisons catch every out-of-range
  // value; inside the range the cast truncates, so -2.7 becomes -2.
  constexpr double kMax = 9223372036854775807.0;  // rounds to 2^63
  if (v >= kMax) return std::numeric_limits<int64_t>::max();
  if (v <= -kMax) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace vtl::service
