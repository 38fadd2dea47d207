// The service's named signed 64-bit values, served at /metrics and in the
// status document. A name that was never touched does not exist.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace vtl::service {

class Metrics {
 public:
  void Add(const std::string& name, int64_t delta);
  void Set(const std::string& name, int64_t value);
  int64_t Get(const std::string& name) const;  // 0 when absent
  std::map<std::string, int64_t> Snapshot() const;

  // One "vantorel_NAME VALUE" line per metric, sorted by name.
  void AppendPrometheus(std::string& out) const;

 private:
  mutable std::mutex mu_;  // guards values_
  std::map<std::string, int64_t> values_;
};

// Converts a float to an integer the way collector values are stored:
// truncated toward zero, saturating at the int64 range, NaN as 0.
int64_t SaturatingInt(double v);

}  // namespace vtl::service
