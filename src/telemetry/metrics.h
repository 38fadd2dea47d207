// Named signed 64-bit values, served at /metrics and in status documents. A
// name that was never added to or set does not exist.
//
// Hot paths keep the Value of a name (At) and update it with one relaxed
// atomic operation; only the first lookup of a name takes the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace vtl::telemetry {

class Metrics {
 public:
  class Value {
   public:
    void Add(int64_t delta) {
      value_.fetch_add(delta, std::memory_order_relaxed);
      touched_.store(true, std::memory_order_release);
    }
    void Set(int64_t v) {
      value_.store(v, std::memory_order_relaxed);
      touched_.store(true, std::memory_order_release);
    }
    int64_t Get() const { return value_.load(std::memory_order_relaxed); }

   private:
    friend class Metrics;
    std::atomic<int64_t> value_{0};
    std::atomic<bool> touched_{false};
  };

  // The value of name, stable for the life of this object. Taking it does
  // not make the name exist.
  Value& At(std::string_view name);

  void Add(std::string_view name, int64_t delta) { At(name).Add(delta); }
  void Set(std::string_view name, int64_t value) { At(name).Set(value); }
  int64_t Get(std::string_view name) const;  // 0 when absent
  std::map<std::string, int64_t> Snapshot() const;

  // One "vantorel_NAME VALUE" line per metric, sorted by name.
  void AppendPrometheus(std::string& out) const;

 private:
  mutable std::shared_mutex mu_;  // guards the map, not the values
  std::map<std::string, std::unique_ptr<Value>, std::less<>> values_;
};

// Converts a float to an integer the way collector values are stored:
// truncated toward zero, saturating at the int64 range, NaN as 0.
int64_t SaturatingInt(double v);

}  // namespace vtl::telemetry
