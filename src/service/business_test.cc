/*
 * Exercises the business aggregator through its public face: configuration checks in New, Observe
 * on synthetic records, and the JSON Snapshot and Prometheus text it produces, plus the
 * RouteFingerprint and Fingerprint normalisers. Records come from the Http and Db builders. Time
 * comes from a FakeClock whose field a test can move forward to make series expire. Each test
 * builds its own Business, so no state carries from one test to the next.
 */
#include "service/business.h"

#include <gtest/gtest.h>

#include <map>

namespace vtl::service {
namespace {

// Builds an http.transaction record for service "shop". The extra fields are placed first, so the
// arguments overwrite any http.method or http.path the caller passed in them.
model::Record Http(std::string method, std::string path, model::Fields extra = {}) {
  model::Record r;
  r.type = "http.transaction";
  r.timestamp_ns = 1;
  r.sensor_id = "s";
  r.connection_id = "c";
  r.service = "shop";
  r.protocol = "http";
  r.fields = std::move(extra);
  r.fields["http.method"] = method;
  r.fields["http.path"] = path;
  return r;
}

// Builds a successful 3 ms SELECT db.transaction; sensor, connection and timestamp are left unset.
model::Record Db(std::string statement) {
  model::Record r;
  r.type = "db.transaction";
  r.service = "shop";
  r.protocol = "mysql";
  r.fields["db.operation"] = "SELECT";
  r.fields["db.statement"] = statement;
  r.fields["error"] = false;
  r.fields["duration_ms"] = 3.0;
  return r;
}

// The returned function captures this, so the FakeClock must outlive the Business it is handed to.
// Raising now moves the time that the aggregator sees.
struct FakeClock {
  std::time_t now = 1700000000;
  Business::ClockFn fn() {
    return [this] { return now; };
  }
};

// Each config gives enabled, max_series, window_seconds and routes, in that order. Zeros in the
// numeric slots are accepted, as the later New calls show. Routes are checked even when the
// aggregator is disabled.
TEST(Business, ConfigurationLimits) {
  struct Case {
    BusinessConfig cfg;
    std::string err;
  } cases[] = {
      {{true, 4097, 0, {}}, "business max_series must be 1..4096; at most 128 routes"},
      {{true, -1, 0, {}}, "business max_series must be 1..4096; at most 128 routes"},
      {{true, 0, 29, {}}, "business window_seconds must be 30..3600"},
      {{true, 0, 3601, {}}, "business window_seconds must be 30..3600"},
      {{false, 0, 0, {{"x", ""}}}, "business route requires bounded name and pattern"},
      {{false, 0, 0, {{std::string(1025, 'a'), "n"}}},
       "business route requires bounded name and pattern"},
  };
  for (const auto& c : cases) {
    auto b = Business::New(c.cfg);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), c.err);
  }
  BusinessConfig many;
  // 129 routes exceed the limit of 128, even with default limits.
  many.routes.assign(129, config::Route{"a", "b"});
  EXPECT_FALSE(Business::New(many));
  // A route pattern that is not a valid regular expression is rejected.
  EXPECT_FALSE(Business::New({true, 0, 0, {{"(", "bad"}}}));
  auto ok = Business::New({true, 4096, 3600, {}});
  ASSERT_TRUE(ok);
  // The largest window, 3600 s, reports a resolution of 60 s; the default config reports 5 s.
  auto snap = (*ok)->Snapshot(0);
  EXPECT_EQ(snap["resolution_seconds"], 60);
  EXPECT_EQ((*Business::New({}))->Snapshot(0)["resolution_seconds"], 5);
}

TEST(Business, IdentifierSegmentsShareASeries) {
  FakeClock clock;
  auto b = std::move(*Business::New({}, clock.fn()));
  // Numeric segments, 16-digit hex segments and UUIDs collapse to {id}, and the query string is
  // dropped. So these four paths fall into two series, /users/{id} and /users/{id}/orders, with
  // two requests each. An alphabetic segment such as abc is kept as written.
  b->Observe(Http("GET", "/users/123"));
  b->Observe(Http("GET", "/users/456?x=1"));
  b->Observe(Http("GET", "/users/0123456789abcdef/orders"));
  b->Observe(Http("GET", "/users/fedcba9876543210/orders"));
  auto snap = b->Snapshot(0);
  ASSERT_EQ(snap["series"].size(), 2u);
  EXPECT_EQ(snap["series"][0]["requests"], 2);
  EXPECT_EQ(snap["series"][1]["requests"], 2);
  EXPECT_EQ(RouteFingerprint("/users/123"), RouteFingerprint("/users/{id}"));
  EXPECT_NE(RouteFingerprint("/users/abc"), RouteFingerprint("/users/{id}"));
  EXPECT_EQ(RouteFingerprint("/a/550e8400-e29b-41d4-a716-446655440000"), RouteFingerprint("/a/1"));
  EXPECT_EQ(RouteFingerprint("/users/1").size(), 24u);
}

TEST(Business, RoutesNameTheFingerprint) {
  FakeClock clock;
  // The route pattern comes first and the series name second. A matching path takes the name in
  // place of a computed fingerprint, and the HTTP method stays the operation.
  auto b = std::move(*Business::New({true, 0, 0, {{"^/api/v[0-9]+/cart", "cart"}}}, clock.fn()));
  b->Observe(Http("POST", "/api/v2/cart/items"));
  auto snap = b->Snapshot(50);
  EXPECT_EQ(snap["series"][0]["fingerprint"], "cart");
  EXPECT_EQ(snap["series"][0]["operation"], "POST");
}

// Fingerprints are remembered by their text: repeats, more distinct texts
// than are kept, and texts too long to keep all name the same series as the
// first time.
TEST(Business, RepeatedTextsKeepTheirFingerprints) {
  FakeClock clock;
  // 4096 is the largest allowed series count. Each pass observes 5000 distinct statements plus
  // three fixed texts, 5003 in all, so the table is full well before the second pass.
  auto b = std::move(*Business::New({true, 4096, 0, {{"^/api/v[0-9]+/cart", "cart"}}}, clock.fn()));
  const std::string long_statement = "SELECT " + std::string(5000, 'a') + " FROM t WHERE id = 1";
  auto fingerprints = [&] {
    // One entry per operation: the S0..S2 series overwrite each other, and only GET, POST and LONG
    // are checked.
    std::map<std::string, std::string> out;  // operation -> fingerprint
    auto snap = b->Snapshot(0);
    for (const auto& s : snap["series"])
      out[s["operation"].get<std::string>()] = s["fingerprint"].get<std::string>();
    return out;
  };
  for (int pass = 0; pass < 2; ++pass) {
    b->Observe(Http("GET", "/users/7"));
    b->Observe(Http("POST", "/api/v2/cart/items"));
    auto db = Db(long_statement);
    // The long statement gets an operation of its own so that its series can be picked out of the
    // map.
    db.fields["db.operation"] = "LONG";
    b->Observe(db);
    // Enough distinct statements to overflow what is kept between passes.
    for (int i = 0; i < 5000; ++i) {
      auto other = Db("SELECT c" + std::to_string(i) + " FROM t");
      other.fields["db.operation"] = "S" + std::to_string(i % 3);
      b->Observe(other);
    }
    auto got = fingerprints();
    // On the second pass these must match the first pass, even after the flood of other
    // statements.
    EXPECT_EQ(got["GET"], RouteFingerprint("/users/{id}"));
    EXPECT_EQ(got["POST"], "cart");
    EXPECT_EQ(got["LONG"], Fingerprint(long_statement));
  }
  // The series count stops at the configured maximum.
  EXPECT_EQ(b->Snapshot(0)["series_count"], 4096);
}

TEST(Business, StatementFingerprints) {
  // Normalisation folds keyword case, whitespace runs, comments and literals: integers, hex,
  // decimals, and strings with doubled or backslash-escaped quotes all collapse, as the equal
  // cases show. Spacing around = is not erased, and table names still count.
  std::string base = Fingerprint("SELECT * FROM t WHERE id = 1 AND name = 'bob'");
  EXPECT_EQ(base.size(), 24u);
  EXPECT_EQ(base, Fingerprint("select  *\n from t where id = 42 and name = 'o''neil'"));
  EXPECT_EQ(base, Fingerprint("SELECT * /* hint */ FROM t WHERE id = 0x1F AND name = 'x' -- tail"));
  EXPECT_EQ(base, Fingerprint("SELECT * FROM t WHERE id = 3.25 AND name = 'it\\'s'"));
  EXPECT_NE(base, Fingerprint("SELECT * FROM t WHERE id=1 AND name='bob'"));
  EXPECT_NE(base, Fingerprint("SELECT * FROM u WHERE id = 1 AND name = 'bob'"));
  // Digits inside identifiers are not literals.
  EXPECT_NE(Fingerprint("SELECT a1 FROM t"), Fingerprint("SELECT a2 FROM t"));
}

// Of 101 requests, the incomplete one counts as incomplete and truncated but adds no error and no
// latency. The one without an error field counts under unknown_errors, and its negative duration
// is not a sample. That leaves 98 × 3 ms plus one 60001 ms sample: 99 latencies, one error and 100
// complete.
TEST(Business, CountsLatencyErrorsAndIncomplete) {
  FakeClock clock;
  auto b = std::move(*Business::New({}, clock.fn()));
  for (int i = 0; i < 98; ++i)
    b->Observe(Http("GET", "/x", {{"duration_ms", 3.0}, {"error", false}}));
  b->Observe(Http("GET", "/x", {{"duration_ms", 60001.0}, {"error", true}}));
  b->Observe(Http("GET", "/x", {{"duration_ms", -1.0}}));
  auto incomplete = Http("GET", "/x", {{"error", true}, {"duration_ms", 5.0}});
  incomplete.incomplete = true;
  incomplete.truncated = true;
  b->Observe(incomplete);
  auto snap = b->Snapshot(0);
  const auto& s = snap["series"][0];
  EXPECT_EQ(s["requests"], 101);
  EXPECT_EQ(s["complete"], 100);
  EXPECT_EQ(s["incomplete"], 1);
  EXPECT_EQ(s["truncated"], 1);
  EXPECT_EQ(s["errors"], 1);
  EXPECT_EQ(s["unknown_errors"], 1);
  EXPECT_EQ(s["latency_count"], 99);
  EXPECT_EQ(s["latency_max_ms"], 60001.0);
  // ceil(0.95 × 99) = 95 samples are needed, and the 98 samples of 3 ms supply them within the
  // bucket bounded at 5 ms.
  EXPECT_EQ(s["p95_upper_bound_ms"], 5.0);
  // ceil(0.99 x 99) = 99 samples reach into the last bucket.
  EXPECT_EQ(s["p99_upper_bound_ms"], 60001.0);
  EXPECT_EQ(snap["totals"]["requests"], 101);
  // The totals report 0 for this bound even though they count all 101 requests.
  EXPECT_EQ(snap["totals"]["p99_upper_bound_ms"], 0);

  // A window of fast requests keeps both bounds in the first buckets.
  auto fast = std::move(*Business::New({}, clock.fn()));
  for (int i = 0; i < 200; ++i)
    fast->Observe(Http("GET", "/y", {{"duration_ms", 0.5}, {"error", false}}));
  fast->Observe(Http("GET", "/y", {{"duration_ms", 60001.0}, {"error", false}}));
  auto s2 = fast->Snapshot(0)["series"][0];
  // ceil(0.99 × 201) = 199 samples are needed, and the 200 samples of 0.5 ms reach that in the 1
  // ms bucket. The maximum still records the outlier.
  EXPECT_EQ(s2["p99_upper_bound_ms"], 1.0);
  EXPECT_EQ(s2["latency_max_ms"], 60001.0);
}

TEST(Business, SeriesLimitAndExpiry) {
  FakeClock clock;
  // At most one series, with a 60-second window.
  auto b = std::move(*Business::New({true, 1, 60, {}}, clock.fn()));
  b->Observe(Http("GET", "/a"));
  b->Observe(Http("GET", "/b"));
  auto snap = b->Snapshot(0);
  EXPECT_EQ(snap["series_count"], 1);
  // /b finds the table full and is rejected, but the totals still count it.
  EXPECT_EQ(snap["rejected_observations"], 1);
  EXPECT_EQ(snap["totals"]["requests"], 2);

  // After a full window without traffic, the next Snapshot expires the series. Prometheus then
  // writes the expiry counter but no per-series lines.
  clock.now += 60;
  snap = b->Snapshot(0);
  EXPECT_EQ(snap["series_count"], 0);
  EXPECT_EQ(snap["expired_series"], 1);
  std::string prom;
  b->Prometheus(prom);
  EXPECT_EQ(prom.find("vantorel_business_requests_total"), std::string::npos);
  EXPECT_NE(prom.find("vantorel_business_series_expired_total 1\n"), std::string::npos);
}

TEST(Business, PrometheusLines) {
  FakeClock clock;
  auto b = std::move(*Business::New({}, clock.fn()));
  auto r = Http("GET", "/a", {{"duration_ms", 7.5}, {"error", false}});
  // In labels the quote is escaped with a backslash and the newline becomes an underscore.
  r.service = "we\"ird\nsvc";
  b->Observe(r);
  std::string prom;
  b->Prometheus(prom);
  std::string labels =
      "service=\"we\\\"ird_svc\",protocol=\"http\",operation=\"GET\",fingerprint=\"" +
      RouteFingerprint("/a") + "\"";
  for (std::string want : {std::string("vantorel_business_series_rejected_total 0\n"
                                       "vantorel_business_series_expired_total 0\n"
                                       "vantorel_business_observed_requests_total 1\n"
                                       "vantorel_business_observed_errors_total 0\n"
                                       "vantorel_business_observed_incomplete_total 0\n"),
                           "vantorel_business_requests_total{" + labels + "} 1\n",
                           "vantorel_business_duration_ms_bucket{" + labels + ",le=\"5\"} 0\n",
                           "vantorel_business_duration_ms_bucket{" + labels + ",le=\"10\"} 1\n",
                           "vantorel_business_duration_ms_bucket{" + labels + ",le=\"+Inf\"} 1\n",
                           "vantorel_business_duration_ms_count{" + labels + "} 1\n",
                           "vantorel_business_duration_ms_sum{" + labels + "} 7.5\n"}) {
    EXPECT_NE(prom.find(want), std::string::npos) << want << "\n---\n" << prom;
  }

  // A disabled aggregator accepts Observe but writes no Prometheus text and shows no series.
  auto off = std::move(*Business::New({false, 0, 0, {}}, clock.fn()));
  off->Observe(r);
  std::string none;
  off->Prometheus(none);
  EXPECT_EQ(none, "");
  auto snap = off->Snapshot(50);
  EXPECT_EQ(snap["enabled"], false);
  EXPECT_TRUE(snap["series"].empty());
}

TEST(Business, OtherTypesAndLongOperations) {
  FakeClock clock;
  auto b = std::move(*Business::New({}, clock.fn()));
  // dns.transaction records join the totals with operation DNS and fingerprint all. The connection
  // record is not counted, so the totals show 2.
  model::Record dns;
  dns.type = "dns.transaction";
  dns.service = "resolver";
  b->Observe(dns);
  model::Record conn;
  conn.type = "connection";
  b->Observe(conn);
  auto db = Db("SELECT 1");
  // A db.operation 65 characters long is reported as "other".
  db.fields["db.operation"] = std::string(65, 'x');
  b->Observe(db);
  auto snap = b->Snapshot(0);
  EXPECT_EQ(snap["totals"]["requests"], 2);
  ASSERT_EQ(snap["series"].size(), 2u);
  // Sorted by recent latency: the database series (3 ms) comes first.
  EXPECT_EQ(snap["series"][0]["operation"], "other");
  EXPECT_EQ(snap["series"][1]["operation"], "DNS");
  EXPECT_EQ(snap["series"][1]["fingerprint"], "all");
}

}  // namespace
}  // namespace vtl::service
