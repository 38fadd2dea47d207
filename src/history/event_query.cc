/*
 * Implements event queries: Matches applies an EventQuery to one event, ParseTime turns strict RFC
 * 3339 text into epoch nanoseconds, and ParseEventFilter turns console filter text into an
 * EventQuery plus free text. ParseTime walks the text with small cursor helpers (Digits, Literal)
 * that advance a shared index only on success. It validates the calendar with DaysInMonth and
 * converts with DaysFromCivil. ParseEventFilter reuses ParseTime for since and until and finishes
 * with CheckBounds.
 */
#include "history/event_query.h"

#include <array>
#include <cstdint>

#include "base/strings.h"

namespace vtl::history {

bool Matches(const EventQuery& q, const model::Event& e) {
  // An empty wanted value matches anything; otherwise the comparison is exact and case-sensitive.
  auto eq = [](const std::string& want, const std::string& have) {
    return want.empty() || want == have;
  };
  // Zero means unset for both bounds, so a query cannot bound at exactly the epoch instant.
  return eq(q.service, e.service) && eq(q.rule, e.rule_id) && eq(q.name, e.name) &&
         eq(q.severity, e.severity) && eq(q.protocol, e.protocol) && eq(q.id, e.id) &&
         eq(q.connection, e.connection_id) && (q.since == 0 || e.timestamp_ns >= q.since) &&
         (q.until == 0 || e.timestamp_ns <= q.until);
}

namespace {

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March so the leap day falls at the end of the shifted year; months 1
  // and 2 belong to the year before.
  y -= m <= 2;
  // Floor division by 400 for negative years too, so yoe stays in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day within the shifted year: month 3 gives (153*0+2)/5 = 0, and month 1 gives (153*10+2)/5 =
  // 306, the days of the ten months before it.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The subtraction shifts the count so the epoch day is 0; one second after the epoch parses to
  // 1000000000 ns.
  return era * 146097 + doe - 719468;
}

int DaysInMonth(int64_t y, int64_t m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Divisible by 4, except centuries not divisible by 400.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // Callers must check month is 1..12 first, since kDays[m - 1] is indexed directly.
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads exactly n digits at s[*i].
bool Digits(std::string_view s, size_t* i, size_t n, int64_t* out) {
  // On any failure *i is left unmoved; no sign is accepted, so only unsigned fixed-width fields
  // parse.
  if (*i + n > s.size()) return false;
  int64_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[*i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *i += n;
  *out = v;
  return true;
}

bool Literal(std::string_view s, size_t* i, char c) {
  if (*i >= s.size() || s[*i] != c) return false;
  ++*i;
  return true;
}

}  // namespace

Result<int64_t> ParseTime(std::string_view text) {
  auto invalid = [&] { return Err("invalid RFC 3339 time " + Quote(text)); };
  size_t i = 0;
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Fixed widths: a 4-digit year and 2-digit other fields; a space instead of T, or a missing
  // field, fails here.
  if (!Digits(text, &i, 4, &year) || !Literal(text, &i, '-') || !Digits(text, &i, 2, &month) ||
      !Literal(text, &i, '-') || !Digits(text, &i, 2, &day) || !Literal(text, &i, 'T') ||
      !Digits(text, &i, 2, &hour) || !Literal(text, &i, ':') || !Digits(text, &i, 2, &minute) ||
      !Literal(text, &i, ':') || !Digits(text, &i, 2, &second)) {
    return invalid();
  }
  // Hour 24 and second 60 are rejected, and the day is checked against the real month length, so
  // day 29 of month 2 fails in a year that is not a leap year.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return invalid();
  }
  // Fractional seconds: digits past nanoseconds are dropped.
  int64_t nanos = 0;
  // A comma is accepted as the decimal sign too. The first digit is tenths: ".5" gives 5*100000000
  // = 500000000 ns; from the tenth digit on scale is 0, so further digits add nothing.
  if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      nanos += (text[i] - '0') * scale;
      scale /= 10;
    }
    // A separator with no digit after it is invalid.
    if (i == start) return invalid();
  }
  int64_t offset = 0;  // seconds east of UTC
  // Z means offset zero; otherwise the offset must be +HH:MM or -HH:MM, and text with no offset at
  // all fails.
  if (Literal(text, &i, 'Z')) {
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int64_t sign = text[i] == '-' ? -1 : 1;
    ++i;
    int64_t oh, om;
    if (!Digits(text, &i, 2, &oh) || !Literal(text, &i, ':') || !Digits(text, &i, 2, &om) ||
        oh > 23 || om > 59) {
      return invalid();
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return invalid();
  }
  // Anything after the offset, such as "Zjunk", fails.
  if (i != text.size()) return invalid();

  // Nanoseconds since the epoch fit years 1677 to 2262.
  const __int128 seconds =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Subtracting the offset converts local time to UTC: +01:00 gives 3600, so 15:04:05 local equals
  // 14:04:05Z. The 128-bit arithmetic cannot overflow for a 4-digit year, so the range check sees
  // the true value instead of a wrapped one.
  const __int128 ns = seconds * 1000000000 + nanos;
  if (ns > INT64_MAX || ns < INT64_MIN) return Err("time " + Quote(text) + " out of range");
  return static_cast<int64_t>(ns);
}

Status CheckBounds(int64_t since, int64_t until) {
  // Only two set bounds are compared; equal bounds pass.
  if (since != 0 && until != 0 && until < since) return Err("since must precede until");
  return Ok();
}

Result<EventFilter> ParseEventFilter(std::string_view text) {
  EventFilter f;
  // Filter-text queries always ask for the maximum, not EventQuery's default of 100.
  f.query.limit = kMaxEventLimit;
  for (const auto& token : SplitFields(text)) {
    // Only the first = splits, so service=x=y sets service to "x=y", and "=x" has an empty key
    // that fails as unknown.
    size_t eq = token.find('=');
    if (eq == std::string::npos) {
      // Free-text tokens are joined with one space, whatever white space separated them in the
      // input.
      if (!f.text.empty()) f.text.push_back(' ');
      f.text += token;
      continue;
    }
    std::string_view key = std::string_view(token).substr(0, eq);
    std::string value = token.substr(eq + 1);
    EventQuery& q = f.query;
    // A later token for the same key overwrites the earlier one, and an empty value resets that
    // part to match anything.
    if (key == "service") {
      q.service = value;
    } else if (key == "rule") {
      q.rule = value;
    } else if (key == "name") {
      q.name = value;
    } else if (key == "severity") {
      q.severity = value;
    } else if (key == "protocol") {
      q.protocol = value;
    } else if (key == "id") {
      q.id = value;
    } else if (key == "connection") {
      q.connection = value;
    } else if (key == "since" || key == "until") {
      auto t = ParseTime(value);
      // The key is prefixed to the error, giving for example "since: invalid RFC 3339 time ...".
      if (!t) return Err(t.error().Wrap(std::string(key) + ": "));
      (key == "since" ? q.since : q.until) = *t;
    } else {
      return Err("unknown event filter " + Quote(key));
    }
  }
  // Bounds are compared only after every token is read, so since and until may appear in either
  // order.
  VTL_RETURN_IF_ERROR(CheckBounds(f.query.since, f.query.until));
  return f;
}

}  // namespace vtl::history
