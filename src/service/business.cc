/*
 * Keeps request, error and latency counts for transaction records, grouped into series by service,
 * protocol, operation and fingerprint. Observe derives the operation and a fingerprint, which are
 * cached under cache_mu_, and builds a NUL-separated key. Then, under mu_, it sweeps out expired
 * series and counts the sample into the global totals, the series' lifetime total and a ring of 61
 * time bins. Snapshot sums the bins inside the window, ranks series by recent total latency and
 * estimates percentile bounds from the buckets. Prometheus emits lifetime counters and cumulative
 * histograms. Instances come from New, which fills in defaults and compiles the route patterns.
 */
#include "service/business.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"

namespace vtl::service {

namespace {

// The SHA-256 digest is cut to 12 bytes, which gives 24 hex characters.
std::string FirstTwelveBytesHex(std::string_view s) {
  auto d = Sha256(s);
  return HexEncode(std::span<const uint8_t>(d.data(), 12));
}

// Returns a copy, which is empty when the field is missing or is not a string.
std::string StringField(const model::Record& r, std::string_view name) {
  auto v = r.Get(name);
  if (!v || !v->is_string()) return "";
  return std::string(v->as_string());
}

// The same without a copy; the view borrows from the record.
std::string_view StringView(const model::Record& r, std::string_view name) {
  auto v = r.Get(name);
  if (!v || !v->is_string()) return {};
  return v->as_string();
}

// Bounds of a fingerprint cache: entries, and the longest text kept.
constexpr size_t kCacheEntries = 4096;
constexpr size_t kCacheTextBytes = 4096;

// Only these record types reach a series; Observe ignores every other type.
bool CountedType(std::string_view t) {
  return t == "http.transaction" || t == "db.transaction" || t == "dns.transaction" ||
         t == "messaging.transaction" || t == "messaging.message" || t == "rpc.transaction" ||
         t == "directory.transaction";
}

// Prometheus label value: control characters become "_", then a quoted
// string with backslash escapes.
std::string LabelValue(std::string_view v) {
  std::string cleaned(v);
  for (auto& c : cleaned) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = '_';
  }
  return Quote(cleaned);
}

// Formats a bucket bound for the le label of the histogram.
std::string FormatBound(double b) {
  std::string s;
  AppendJSONNumber(s, b);
  return s;
}

}  // namespace

// Incomplete records keep error unknown and carry no duration, so they add only to requests,
// incomplete and truncated.
BusinessSample::BusinessSample(const model::Record& r)
    : incomplete(r.incomplete), truncated(r.truncated) {
  if (incomplete) return;
  auto err = r.Get("error");
  // A non-bool error field leaves error at -1, which is counted as unknown.
  if (err && err->is_bool()) error = err->as_bool() ? 1 : 0;
  auto d = r.Get("duration_ms");
  if (d && d->is_number()) {
    double ms = d->as_number();
    // NaN, infinite or negative durations are dropped, so they cannot skew the sum, the maximum or
    // the buckets.
    if (std::isfinite(ms) && ms >= 0) duration_ms = ms;
  }
}

// Every sample counts as a request; only complete samples also count errors and latency.
void BusinessCounts::Count(const BusinessSample& s) {
  ++requests;
  if (s.truncated) ++truncated;
  if (s.incomplete) {
    ++incomplete;
    return;
  }
  ++complete;
  if (s.error < 0) {
    ++unknown_errors;
  } else if (s.error > 0) {
    ++errors;
  }
  if (s.duration_ms) {
    double ms = *s.duration_ms;
    ++latency_count;
    latency_sum += ms;
    latency_max = std::max(latency_max, ms);
    size_t i = 0;
    while (i < kDurationBounds.size() && ms > kDurationBounds[i]) ++i;
    ++buckets[i];
  }
}

// Merges by summing; the max takes the larger value, so merging bins yields the maximum of the
// window.
void BusinessCounts::Add(const BusinessCounts& o) {
  requests += o.requests;
  complete += o.complete;
  incomplete += o.incomplete;
  truncated += o.truncated;
  errors += o.errors;
  unknown_errors += o.unknown_errors;
  latency_count += o.latency_count;
  latency_sum += o.latency_sum;
  latency_max = std::max(latency_max, o.latency_max);
  for (size_t i = 0; i < kDurationBuckets; ++i) buckets[i] += o.buckets[i];
}

void BusinessCounts::ToJSON(nlohmann::json& out, double p95, double p99) const {
  out["requests"] = requests;
  out["complete"] = complete;
  out["incomplete"] = incomplete;
  out["truncated"] = truncated;
  out["errors"] = errors;
  out["unknown_errors"] = unknown_errors;
  out["latency_count"] = latency_count;
  out["latency_sum_ms"] = latency_sum;
  out["latency_max_ms"] = latency_max;
  out["p95_upper_bound_ms"] = p95;
  out["p99_upper_bound_ms"] = p99;
}

// Replaces each block or line comment with a space and each quoted string or number with ?, then
// folds white space and upper-cases the result. For example, select * from t where id = 42 -- x
// becomes SELECT * FROM T WHERE ID = ? before hashing.
std::string Fingerprint(std::string_view text) {
  static const re2::RE2 literals(
      R"((?s)/\*.*?\*/|--[^\n]*|'(?:''|\\.|[^'])*'|\b(?:0x[0-9a-fA-F]+|[0-9]+(?:\.[0-9]+)?)\b)");
  std::string replaced;
  replaced.reserve(text.size());
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = 0;
  // Match searches from pos within the whole text, so \b still sees the character before pos.
  while (pos <= text.size() &&
         literals.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    // Offset of the match within text; everything between pos and the match is copied unchanged.
    size_t start = static_cast<size_t>(match.data() - text.data());
    replaced.append(text.substr(pos, start - pos));
    bool comment = match.starts_with("/*") || match.starts_with("--");
    replaced.push_back(comment ? ' ' : '?');
    pos = start + match.size();
    if (match.empty()) {
      // An empty match cannot happen with this pattern, but never loop on one.
      if (pos < text.size()) replaced.push_back(text[pos]);
      ++pos;
    }
  }
  // Copies the tail that follows the last match.
  if (pos < text.size()) replaced.append(text.substr(pos));
  std::string folded;
  for (const auto& f : SplitFields(replaced)) {
    if (!folded.empty()) folded.push_back(' ');
    folded.append(f);
  }
  return FirstTwelveBytesHex(ToUpper(folded));
}

std::string RouteFingerprint(std::string_view path) {
  // A segment counts as an identifier if it is all digits, UUID-like (8 hex digits then a dash),
  // or 16 or more hex digits, matched case-insensitively.
  static const re2::RE2 identifier(R"((?i)^(?:[0-9]+|[0-9a-f]{8}-[0-9a-f-]{27,}|[0-9a-f]{16,})$)");
  // The path of a request URI: an absolute URI's path, or the text before
  // the query.
  std::string_view p = path;
  // :// is treated as a scheme only when no slash comes before it. A URI with a host but no path
  // yields an empty path.
  if (auto scheme = p.find("://"); scheme != std::string_view::npos && p.find('/') > scheme) {
    auto slash = p.find('/', scheme + 3);
    p = slash == std::string_view::npos ? std::string_view("") : p.substr(slash);
  }
  if (auto q = p.find('?'); q != std::string_view::npos) p = p.substr(0, q);
  if (auto h = p.find('#'); h != std::string_view::npos) p = p.substr(0, h);
  std::string out;
  size_t i = 0;
  for (;;) {
    size_t j = p.find('/', i);
    // Leading, trailing and doubled slashes give empty segments; these are kept, so the slash
    // structure survives.
    std::string_view seg =
        p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (re2::RE2::FullMatch(re2::StringPiece(seg.data(), seg.size()), identifier)) {
      out.append("{id}");
    } else {
      out.append(seg);
    }
    if (j == std::string_view::npos) break;
    out.push_back('/');
    i = j + 1;
  }
  return FirstTwelveBytesHex(out);
}

// The returned reference lasts only until the next Get on this cache, because miss_ is overwritten
// and the map may be cleared. Callers copy it while holding cache_mu_.
template <typename Fn>
const std::string& Business::FingerprintCache::Get(std::string_view text, Fn&& compute) {
  if (auto it = map_.find(text); it != map_.end()) return it->second;
  // Texts longer than kCacheTextBytes are computed every time and never stored, which bounds the
  // memory held by keys.
  if (text.size() > kCacheTextBytes) {
    miss_ = compute(text);
    return miss_;
  }
  // Full: start over rather than track recency; a working set that does not
  // fit pays what it paid without a cache.
  if (map_.size() >= kCacheEntries) map_.clear();
  return map_.emplace(std::string(text), compute(text)).first->second;
}

Business::Business(BusinessConfig cfg, ClockFn clock)
    : cfg_(std::move(cfg)), clock_(std::move(clock)) {
  // Bin width in seconds, so the 61 bins cover the window plus one partial bin: 300 s gives
  // 5-second bins, 30 s gives 1-second bins, and 3600 s gives 60-second bins.
  resolution_ = (cfg_.window_seconds + 59) / 60;
}

Business::~Business() = default;

Result<std::unique_ptr<Business>> Business::New(const BusinessConfig& in, ClockFn clock) {
  BusinessConfig cfg = in;
  // Zero means unset and takes the default; the range check runs after the defaults are applied.
  if (cfg.max_series == 0) cfg.max_series = 256;
  if (cfg.max_series < 1 || cfg.max_series > 4096 || cfg.routes.size() > 128)
    return Err("business max_series must be 1..4096; at most 128 routes");
  if (cfg.window_seconds == 0) cfg.window_seconds = 300;
  if (cfg.window_seconds < 30 || cfg.window_seconds > 3600)
    return Err("business window_seconds must be 30..3600");
  std::vector<std::unique_ptr<re2::RE2>> routes;
  for (const auto& r : cfg.routes) {
    if (r.name.empty() || r.name.size() > 128 || r.pattern.size() > 1024)
      return Err("business route requires bounded name and pattern");
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<re2::RE2>(r.pattern, opts);
    if (!re->ok()) return Err("error parsing regexp: " + re->error());
    routes.push_back(std::move(re));
  }
  // Without a supplied clock, wall time in seconds is used.
  if (!clock) clock = [] { return std::time(nullptr); };
  std::unique_ptr<Business> b(new Business(std::move(cfg), std::move(clock)));
  b->routes_ = std::move(routes);
  return b;
}

// Runs at most once per clock second and drops series that have been idle for a whole window;
// expired_ counts them.
void Business::Sweep(std::time_t now) {
  if (now < next_sweep_) return;
  next_sweep_ = now + 1;
  for (auto it = series_.begin(); it != series_.end();) {
    if (now - it->second.last >= cfg_.window_seconds) {
      it = series_.erase(it);
      ++expired_;
    } else {
      ++it;
    }
  }
}

void Business::Observe(const model::Record& r) {
  if (!cfg_.enabled || !CountedType(r.type)) return;
  // Scratch that keeps its capacity: a known series costs no allocation.
  thread_local std::string operation, fingerprint, key;
  const std::string& t = r.type;
  // Statement-like fields go through the shared statement cache. The result is copied into the
  // thread-local fingerprint before the lock is released.
  auto statement = [&](std::string_view field) {
    std::lock_guard lock(cache_mu_);
    fingerprint = statement_cache_.Get(StringView(r, field), Fingerprint);
  };
  if (t == "http.transaction") {
    operation = StringField(r, "http.method");
    // The first configured pattern that matches anywhere in the path wins, and its name becomes
    // the fingerprint; otherwise the path fingerprint is used. The chosen result is cached per
    // path text.
    std::lock_guard lock(cache_mu_);
    fingerprint = route_cache_.Get(StringView(r, "http.path"), [&](std::string_view path) {
      for (size_t i = 0; i < routes_.size(); ++i) {
        if (re2::RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), *routes_[i]))
          return cfg_.routes[i].name;
      }
      return RouteFingerprint(path);
    });
  } else if (t == "dns.transaction") {
    operation = "DNS";
    // All DNS traffic of a service and protocol shares one series.
    fingerprint = "all";
  } else if (t.starts_with("messaging.")) {
    operation = StringField(r, "messaging.operation");
    statement("messaging.destination");
  } else if (t == "rpc.transaction") {
    operation = StringField(r, "rpc.method");
    statement("rpc.service");
  } else if (t == "directory.transaction") {
    operation = StringField(r, "ldap.operation");
    statement("ldap.dn");
  } else {  // db.transaction
    operation = StringField(r, "db.operation");
    statement("db.statement");
  }
  // Keeps series keys bounded: any operation longer than 64 bytes collapses to other.
  if (operation.size() > 64) operation = "other";

  // NUL separators keep fields from running together, so service ab with protocol c differs from
  // service a with protocol bc.
  key.clear();
  key.append(r.service).push_back('\0');
  key.append(r.protocol).push_back('\0');
  key.append(operation).push_back('\0');
  key.append(fingerprint);

  // The sample is read from the record before mu_ is taken.
  const BusinessSample sample(r);
  std::lock_guard lock(mu_);
  std::time_t now = clock_();
  Sweep(now);
  // Totals count every observation, including ones whose series is then refused.
  totals_.Count(sample);
  auto it = series_.find(key);
  if (it == series_.end()) {
    // New series beyond max_series are refused and counted in dropped_, while existing series keep
    // counting.
    if (static_cast<int64_t>(series_.size()) >= cfg_.max_series) {
      ++dropped_;
      return;
    }
    Entry e;
    e.service = r.service;
    e.protocol = r.protocol;
    e.operation = operation;
    e.fingerprint = fingerprint;
    it = series_.emplace(key, std::move(e)).first;
  }
  Entry& e = it->second;
  e.last = now;
  e.total.Count(sample);
  // Bins are indexed by slot modulo 61, and a bin left from an older lap of the ring is reset
  // before use. For example, resolution 5 and now 1000 give slot 200, which lands in bin 17.
  int64_t slot = static_cast<int64_t>(now) / resolution_;
  Bin& bin = e.bins[static_cast<size_t>(slot % 61)];
  if (bin.at != slot) {
    bin = Bin{};
    bin.at = slot;
  }
  bin.counts.Count(sample);
}

// Returns the upper bound of the bucket that holds the q-th sample; the last bucket reports
// latency_max instead. For example, 10 samples all in bucket 2 report 10 for both p95 and p99.
static double Percentile(const BusinessCounts& c, double q) {
  if (c.latency_count == 0) return 0;
  uint64_t want = static_cast<uint64_t>(std::ceil(q * static_cast<double>(c.latency_count)));
  uint64_t seen = 0;
  for (size_t i = 0; i < kDurationBuckets; ++i) {
    seen += c.buckets[i];
    if (seen >= want) return i < kDurationBounds.size() ? kDurationBounds[i] : c.latency_max;
  }
  return c.latency_max;
}

// Series with no requests in the window are left out; a limit of 0 or less means no limit.
nlohmann::json Business::Snapshot(int limit) {
  std::lock_guard lock(mu_);
  std::time_t now = clock_();
  Sweep(now);
  struct Row {
    const Entry* e;
    BusinessCounts window;
  };
  std::vector<Row> rows;
  for (const auto& [_, e] : series_) {
    Row row{&e, {}};
    for (const auto& bin : e.bins) {
      if (bin.at < 0) continue;
      int64_t start = bin.at * resolution_;
      int64_t end = start + resolution_;
      // A bin counts if it ends after now minus the window and starts no later than now, so the
      // oldest partial bin is included whole.
      if (end > now - cfg_.window_seconds && start <= now) row.window.Add(bin.counts);
    }
    if (row.window.requests == 0) continue;
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.window.latency_sum != b.window.latency_sum)
      return a.window.latency_sum > b.window.latency_sum;
    // Full ties fall back to the series key, so the order never depends on
    // where the series sit in the hash table.
    return std::tie(a.e->fingerprint, a.e->service, a.e->protocol, a.e->operation) <
           std::tie(b.e->fingerprint, b.e->service, b.e->protocol, b.e->operation);
  });
  if (limit > 0 && rows.size() > static_cast<size_t>(limit))
    rows.resize(static_cast<size_t>(limit));
  nlohmann::json series = nlohmann::json::array();
  for (const auto& row : rows) {
    nlohmann::json s = nlohmann::json::object();
    s["service"] = row.e->service;
    s["protocol"] = row.e->protocol;
    s["operation"] = row.e->operation;
    s["fingerprint"] = row.e->fingerprint;
    row.window.ToJSON(s, Percentile(row.window, 0.95), Percentile(row.window, 0.99));
    series.push_back(std::move(s));
  }
  nlohmann::json totals = nlohmann::json::object();
  // Totals are lifetime counts without percentiles, so both bounds are written as 0.
  totals_.ToJSON(totals, 0, 0);
  return nlohmann::json{
      {"updated_at", static_cast<int64_t>(now)},
      {"window_seconds", cfg_.window_seconds},
      {"resolution_seconds", resolution_},
      {"expired_series", expired_},
      {"totals", totals},
      {"enabled", cfg_.enabled},
      {"series_limit", cfg_.max_series},
      {"series_count", series_.size()},
      {"rejected_observations", dropped_},
      {"top_by", "recent_total_latency_ms"},
      {"series", series},
  };
}

void Business::Prometheus(std::string& out) {
  // When disabled, nothing is written, not even the global lines.
  if (!cfg_.enabled) return;
  std::lock_guard lock(mu_);
  Sweep(clock_());
  auto line = [&](std::string_view name, std::string_view labels, uint64_t v) {
    out.append("vantorel_business_").append(name);
    if (!labels.empty()) out.append("{").append(labels).append("}");
    out.push_back(' ');
    AppendJSONUint(out, v);
    out.push_back('\n');
  };
  line("series_rejected_total", "", dropped_);
  line("series_expired_total", "", expired_);
  line("observed_requests_total", "", totals_.requests);
  line("observed_errors_total", "", totals_.errors);
  line("observed_incomplete_total", "", totals_.incomplete);
  // Writes lifetime counters for every live series, whatever the window holds.
  for (const auto& [_, e] : series_) {
    std::string labels =
        "service=" + LabelValue(e.service) + ",protocol=" + LabelValue(e.protocol) +
        ",operation=" + LabelValue(e.operation) + ",fingerprint=" + LabelValue(e.fingerprint);
    const BusinessCounts& c = e.total;
    line("requests_total", labels, c.requests);
    line("complete_total", labels, c.complete);
    line("incomplete_total", labels, c.incomplete);
    line("truncated_total", labels, c.truncated);
    line("errors_total", labels, c.errors);
    line("unknown_errors_total", labels, c.unknown_errors);
    uint64_t cumulative = 0;
    // The buckets are cumulative, so the final +Inf bucket equals latency_count.
    for (size_t i = 0; i < kDurationBuckets; ++i) {
      cumulative += c.buckets[i];
      std::string le = i < kDurationBounds.size() ? FormatBound(kDurationBounds[i]) : "+Inf";
      line("duration_ms_bucket", labels + ",le=" + Quote(le), cumulative);
    }
    line("duration_ms_count", labels, c.latency_count);
    out.append("vantorel_business_duration_ms_sum{").append(labels).append("} ");
    out.append(FormatFloatG(c.latency_sum)).push_back('\n');
  }
}

}  // namespace vtl::service
