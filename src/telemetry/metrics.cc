/*
 * Implements the lookups and exports of Metrics. The map is guarded by a shared mutex, while each
 * Value is updated through its own atomics, so readers need only the shared lock.
 */
#include "telemetry/metrics.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "base/json.h"

namespace vtl::telemetry {

// The lookup runs under the shared lock first, so a name that already exists costs no exclusive
// locking.
Metrics::Value& Metrics::At(std::string_view name) {
  {
    std::shared_lock lock(mu_);
    if (auto it = values_.find(name); it != values_.end()) return *it->second;
  }
  std::unique_lock lock(mu_);
  // Another thread may have inserted the name between the two locks. In that case operator[]
  // returns its slot and the null check keeps that Value, so every caller gets the same address.
  auto& slot = values_[std::string(name)];
  if (!slot) slot = std::make_unique<Value>();
  return *slot;
}

int64_t Metrics::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = values_.find(name);
  return it == values_.end() ? 0 : it->second->Get();
}

std::map<std::string, int64_t> Metrics::Snapshot() const {
  std::map<std::string, int64_t> out;
  std::shared_lock lock(mu_);
  for (const auto& [name, v] : values_) {
    // Untouched values are skipped, so a name taken only through At does not appear. The map
    // iterates in sorted order, so each insert is hinted at the end.
    if (v->touched_.load(std::memory_order_acquire)) out.emplace_hint(out.end(), name, v->Get());
  }
  return out;
}

void Metrics::AppendPrometheus(std::string& out) const {
  std::shared_lock lock(mu_);
  for (const auto& [name, v] : values_) {
    if (!v->touched_.load(std::memory_order_acquire)) continue;
    out.append("vantorel_").append(name).push_back(' ');
    AppendJSONInt(out, v->Get());
    out.push_back('\n');
  }
}

// Values at or beyond the bound saturate instead of overflowing the cast. For example, 1e300 gives
// the maximum and -2.9 truncates to -2.
int64_t SaturatingInt(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kMax = 9223372036854775807.0;  // rounds to 2^63
  if (v >= kMax) return std::numeric_limits<int64_t>::max();
  if (v <= -kMax) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace vtl::telemetry
