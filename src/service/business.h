// Request, error and duration statistics per business operation (RED
// metrics), keyed by service, protocol, operation and a fingerprint that
// hides the variable parts of paths and statements.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "model/record.h"

namespace re2 {
class RE2;
}

namespace vtl::service {

using BusinessConfig = config::BusinessConfig;

inline constexpr size_t kDurationBuckets = 15;
inline constexpr std::array<double, kDurationBuckets - 1> kDurationBounds = {
    1, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 30000, 60000};

// What one observation adds to a set of counts, read from it once.
struct BusinessSample {
  bool incomplete = false, truncated = false;
  int error = -1;                     // 1 error, 0 success, -1 unknown
  std::optional<double> duration_ms;  // finite and not negative

  explicit BusinessSample(const model::Record& r);
};

struct BusinessCounts {
  uint64_t requests = 0, complete = 0, incomplete = 0, truncated = 0, errors = 0,
           unknown_errors = 0, latency_count = 0;
  double latency_sum = 0, latency_max = 0;
  std::array<uint64_t, kDurationBuckets> buckets{};

  void Count(const model::Record& r) { Count(BusinessSample(r)); }
  void Count(const BusinessSample& s);
  void Add(const BusinessCounts& o);
  // The JSON members, with the percentile bounds given.
  void ToJSON(nlohmann::json& out, double p95, double p99) const;
};

class Business {
 public:
  using ClockFn = std::function<std::time_t()>;

  // Validates the configuration and compiles the route patterns.
  static Result<std::unique_ptr<Business>> New(const BusinessConfig& cfg, ClockFn clock = nullptr);
  ~Business();

  void Observe(const model::Record& r);
  nlohmann::json Snapshot(int limit);
  void Prometheus(std::string& out);

  bool enabled() const { return cfg_.enabled; }

 private:
  struct Bin {
    int64_t at = -1;
    BusinessCounts counts;
  };
  struct Entry {
    std::string service, protocol, operation, fingerprint;
    BusinessCounts total;
    std::time_t last = 0;
    std::array<Bin, 61> bins;
  };

  // Fingerprints by their input text. The inputs of one deployment repeat
  // (a few hundred routes and statements), and the regular expressions and
  // the digest behind a fingerprint cost more than the rest of an
  // observation; the map compares whole texts, so a hit is exact.
  class FingerprintCache {
   public:
    template <typename Fn>
    const std::string& Get(std::string_view text, Fn&& compute);

   private:
    struct Hash {
      using is_transparent = void;
      size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> map_;
    std::string miss_;  // the last result that was not kept
  };

  Business(BusinessConfig cfg, ClockFn clock);
  void Sweep(std::time_t now);  // caller holds mu_

  BusinessConfig cfg_;
  int64_t resolution_;
  std::vector<std::unique_ptr<re2::RE2>> routes_;
  ClockFn clock_;
  std::mutex cache_mu_;               // guards the two caches
  FingerprintCache route_cache_;      // request path -> route name or fingerprint
  FingerprintCache statement_cache_;  // statement, destination, ... -> fingerprint
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mu_;  // guards everything below
  // By series key; hashed, since every observation looks its series up.
  std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> series_;
  uint64_t dropped_ = 0;
  uint64_t expired_ = 0;
  BusinessCounts totals_;
  std::time_t next_sweep_ = 0;
};

// Fingerprint of an SQL-like statement or other text: literals and comments
// hidden, white space folded, upper-cased, then 24 hex digits of SHA-256.
std::string Fingerprint(std::string_view text);
// Fingerprint of a request path with identifier segments replaced by {id}.
std::string RouteFingerprint(std::string_view path);

}  // namespace vtl::service
