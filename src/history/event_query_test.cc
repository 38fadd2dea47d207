// Event queries: RFC 3339 times, the match rule and the console's filter text.
#include "history/event_query.h"

#include <gtest/gtest.h>

namespace vtl::history {
namespace {

// Each entry gives an input and either its nanosecond value or the exact error message.
TEST(ParseTimeTest, Table) {
  struct Case {
    const char* text;
    int64_t ns;  // when error is empty
    // Empty when parsing must succeed.
    const char* error;
  };
  // The +01:00 case and the 14:04:05Z case give the same instant; the fractional cases show comma
  // decimals and the drop of digits past nanoseconds, and the last four probe both int64 limits to
  // the nanosecond.
  const Case cases[] = {
      {"1970-01-01T00:00:01Z", 1000000000, ""},
      {"2026-01-02T15:04:05+01:00", 1767362645000000000, ""},
      {"2026-01-02T14:04:05.5Z", 1767362645500000000, ""},
      {"2026-01-02T14:04:05,000000001Z", 1767362645000000001, ""},
      // Digits past nanoseconds are dropped.
      {"2026-01-02T14:04:05.1234567899Z", 1767362645123456789, ""},
      {"2000-02-29T23:59:59Z", 951868799000000000, ""},
      {"1969-12-31T23:59:59Z", -1000000000, ""},
      {"2001-02-29T00:00:00Z", 0, "invalid RFC 3339 time \"2001-02-29T00:00:00Z\""},
      {"2026-01-02 15:04:05Z", 0, "invalid RFC 3339 time \"2026-01-02 15:04:05Z\""},
      {"2026-01-02T15:04:05", 0, "invalid RFC 3339 time \"2026-01-02T15:04:05\""},
      {"2026-13-01T00:00:00Z", 0, "invalid RFC 3339 time \"2026-13-01T00:00:00Z\""},
      {"2026-01-01T24:00:00Z", 0, "invalid RFC 3339 time \"2026-01-01T24:00:00Z\""},
      {"2026-01-01T00:00:60Z", 0, "invalid RFC 3339 time \"2026-01-01T00:00:60Z\""},
      {"2026-01-01T00:00:00.Z", 0, "invalid RFC 3339 time \"2026-01-01T00:00:00.Z\""},
      {"2026-01-01T00:00:00+0100", 0, "invalid RFC 3339 time \"2026-01-01T00:00:00+0100\""},
      {"2026-01-01T00:00:00Zjunk", 0, "invalid RFC 3339 time \"2026-01-01T00:00:00Zjunk\""},
      {"", 0, "invalid RFC 3339 time \"\""},
      {"2262-04-11T23:47:16.854775807Z", INT64_MAX, ""},
      {"2262-04-11T23:47:16.854775808Z", 0, "time \"2262-04-11T23:47:16.854775808Z\" out of range"},
      {"1677-09-21T00:12:43.145224192Z", INT64_MIN, ""},
      {"1600-01-01T00:00:00Z", 0, "time \"1600-01-01T00:00:00Z\" out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseTime(c.text);
    // A non-empty error marks a case that must fail with exactly that message.
    if (*c.error) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), c.error);
    } else {
      ASSERT_TRUE(t) << t.error().message();
      EXPECT_EQ(*t, c.ns);
    }
  }
}

// Filter text against the expected query and free text, or against the exact error.
TEST(EventFilterTest, Table) {
  struct Case {
    const char* text;
    EventQuery query;
    const char* free_text;
    const char* error;
  };
  // Builds the expected query with limit 1000, which every successful parse sets, then applies the
  // case's fill.
  auto q = [](auto fill) {
    EventQuery e;
    e.limit = 1000;
    fill(e);
    return e;
  };
  const auto none = [](EventQuery&) {};
  // Cases cover tabs and newlines collapsing to single spaces in the free text, a value containing
  // =, a later token resetting an earlier one, both time bounds, unknown and empty keys, bad times
  // with the key prefix, and reversed bounds.
  const Case cases[] = {
      {"", q(none), "", ""},
      {"timeout service=checkout rule=slow_checkout", q([](EventQuery& e) {
         e.service = "checkout";
         e.rule = "slow_checkout";
       }),
       "timeout", ""},
      {"  a\tb  severity=high\n c ", q([](EventQuery& e) { e.severity = "high"; }), "a b c", ""},
      {"name=n protocol=http id=0123 connection=c1 service=x=y", q([](EventQuery& e) {
         e.name = "n";
         e.protocol = "http";
         e.id = "0123";
         e.connection = "c1";
         e.service = "x=y";
       }),
       "", ""},
      // A later token replaces an earlier one; an empty value matches anything.
      {"service=a service=", q(none), "", ""},
      {"since=1970-01-01T00:00:01Z until=1970-01-01T00:00:01.5Z", q([](EventQuery& e) {
         e.since = 1000000000;
         e.until = 1500000000;
       }),
       "", ""},
      {"timeout host=web1", {}, "", "unknown event filter \"host\""},
      {"=x", {}, "", "unknown event filter \"\""},
      {"since=yesterday", {}, "", "since: invalid RFC 3339 time \"yesterday\""},
      {"until=2026-01-01", {}, "", "until: invalid RFC 3339 time \"2026-01-01\""},
      {"since=2026-01-02T00:00:00Z until=2026-01-01T00:00:00Z", {}, "", "since must precede until"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = ParseEventFilter(c.text);
    // Error cases stop after the message check, so their query and free text are never compared.
    if (*c.error) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->query, c.query);
    EXPECT_EQ(f->text, c.free_text);
  }
}

// Each case changes one part of the query against a fixed event and expects the match to follow.
TEST(MatchesTest, EveryPartMustHold) {
  model::Event e;
  e.id = "e1";
  e.service = "checkout";
  e.rule_id = "r1";
  e.name = "slow";
  e.severity = "high";
  e.protocol = "http";
  e.connection_id = "c1";
  e.timestamp_ns = 100;
  struct Case {
    const char* name;
    void (*fill)(EventQuery&);
    bool match;
  };
  const Case cases[] = {
      {"empty", [](EventQuery&) {}, true},
      {"all equal",
       [](EventQuery& q) {
         // Aggregate order is the seven strings, then since, until and limit; since and until both
         // equal to the event time show both bounds are inclusive.
         q = {"checkout", "r1", "slow", "high", "http", "e1", "c1", 100, 100, 1};
       },
       true},
      {"service differs", [](EventQuery& q) { q.service = "Checkout"; }, false},
      {"rule differs", [](EventQuery& q) { q.rule = "r2"; }, false},
      {"name differs", [](EventQuery& q) { q.name = "slo"; }, false},
      {"severity differs", [](EventQuery& q) { q.severity = "low"; }, false},
      {"protocol differs", [](EventQuery& q) { q.protocol = "grpc"; }, false},
      {"id differs", [](EventQuery& q) { q.id = "e2"; }, false},
      {"connection differs", [](EventQuery& q) { q.connection = "c2"; }, false},
      {"before since", [](EventQuery& q) { q.since = 101; }, false},
      {"after until", [](EventQuery& q) { q.until = 99; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a default query, so only the part it fills is tested.
    EventQuery q;
    c.fill(q);
    EXPECT_EQ(Matches(q, e), c.match);
  }
}

}  // namespace
}  // namespace vtl::history
