// Counters for hot paths: a fixed set named at compile time by an enum, each
// a relaxed atomic, so an increment is one add with no lock and no lookup.
// Snapshots use the same names as the mutex-guarded Counters map.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vtl::telemetry {

// E is an enum whose last enumerator is kCount; names lists one name per
// enumerator in order.
template <typename E>
class FixedCounters {
 public:
  static constexpr size_t kSize = static_cast<size_t>(E::kCount);
  using Names = std::array<std::string_view, kSize>;

  explicit FixedCounters(const Names& names) : names_(names) {}
  FixedCounters(const FixedCounters&) = delete;
  FixedCounters& operator=(const FixedCounters&) = delete;

  void Add(E which, uint64_t amount = 1) {
    values_[static_cast<size_t>(which)].fetch_add(amount, std::memory_order_relaxed);
  }
  uint64_t Get(E which) const {
    return values_[static_cast<size_t>(which)].load(std::memory_order_relaxed);
  }
  std::string_view Name(E which) const { return names_[static_cast<size_t>(which)]; }

  // Every counter by name; with skip_zero, only those that moved.
  std::map<std::string, uint64_t> Snapshot(bool skip_zero = false) const {
    std::map<std::string, uint64_t> out;
    for (size_t i = 0; i < kSize; ++i) {
      uint64_t v = values_[i].load(std::memory_order_relaxed);
      if (skip_zero && v == 0) continue;
      out.emplace(std::string(names_[i]), v);
    }
    return out;
  }

 private:
  const Names& names_;
  std::array<std::atomic<uint64_t>, kSize> values_{};
};

}  // namespace vtl::telemetry
