// Which events an operator asks for: the query, its match rule, the RFC 3339
// times it takes and the filter text of the console's search box.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/record.h"

namespace vtl::history {

// Results a query may ask for, and the limit of a filter-text query.
inline constexpr int64_t kMaxEventLimit = 1000;

// Empty strings and zero times match anything.
struct EventQuery {
  std::string service, rule, name, severity, protocol, id, connection;
  int64_t since = 0;  // inclusive, nanoseconds since the epoch
  int64_t until = 0;  // inclusive
  int64_t limit = 100;

  friend bool operator==(const EventQuery&, const EventQuery&) = default;
};

// Every non-empty string part equals the event's field exactly and the
// event's time lies within the set bounds.
bool Matches(const EventQuery& q, const model::Event& e);

// An RFC 3339 time ("2026-01-02T15:04:05Z", optional fractional seconds,
// "Z" or a numeric offset) as nanoseconds since the epoch. Fails with
// "invalid RFC 3339 time %q" or "time %q out of range".
Result<int64_t> ParseTime(std::string_view text);

// "since must precede until" when both bounds are set and until is earlier.
Status CheckBounds(int64_t since, int64_t until);

struct EventFilter {
  EventQuery query;
  std::string text;  // tokens without "=", joined by single spaces
};

// Parses the console's filter text: white-space separated tokens; KEY=VALUE
// with KEY one of service, rule, name, severity, protocol, id, connection,
// since, until sets that part of the query; any other key fails with
// "unknown event filter %q"; other tokens are free text. The limit is
// kMaxEventLimit.
Result<EventFilter> ParseEventFilter(std::string_view text);

}  // namespace vtl::history
