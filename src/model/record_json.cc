// JSON form of records and events. The reader is a small single-pass parser
// made for the observation layout: it decodes straight into the structs, skips
// (but still checks) unknown keys, and reports errors with their byte offset.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/json.h"
#include "base/strings.h"
#include "model/record.h"
#include "model/record_internal.h"

namespace vtl::model {

// ---------------------------------------------------------------------------
// Writer

namespace {

// Writes one field value through the shared JSON helpers, with one case for each of the four value
// kinds.
void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case ValueKind::kNull:
      out.append("null");
      break;
    case ValueKind::kBool:
      out.append(v.as_bool() ? "true" : "false");
      break;
    case ValueKind::kNumber:
      AppendJSONNumber(out, v.as_number());
      break;
    case ValueKind::kString:
      AppendJSONString(out, v.as_string());
      break;
  }
}

// Appends ,"key":"value" (key given with its quotes and colon) unless empty.
void AppendOptionalString(std::string& out, std::string_view key, const std::string& v) {
  // An empty string is treated as absent: nothing is written, not even the comma, so a reader sees
  // the member's default.
  if (v.empty()) return;
  out.push_back(',');
  out.append(key);
  AppendJSONString(out, v);
}

// The map's byte order of names becomes the JSON key order, and an empty map gives "{}". The first
// flag puts a comma before every entry except the first.
void AppendFields(std::string& out, const Fields& fields) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, v] : fields) {
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, name);
    out.push_back(':');
    AppendValue(out, v);
  }
  out.push_back('}');
}

}  // namespace

// pid, start_ns and netns are always written. start_ns is written as a JSON string even when it is
// empty. The seven name members after them appear only when non-empty; each brings its own leading
// comma, which works because a required member always comes before them.
void EncodeProcess(std::string& out, const Process& p) {
  out.append("{\"pid\":");
  AppendJSONUint(out, p.pid);
  out.append(",\"start_ns\":");
  AppendJSONString(out, p.start_ns);
  out.append(",\"netns\":");
  AppendJSONUint(out, p.netns);
  AppendOptionalString(out, "\"executable\":", p.executable);
  AppendOptionalString(out, "\"cgroup\":", p.cgroup);
  AppendOptionalString(out, "\"container_id\":", p.container_id);
  AppendOptionalString(out, "\"namespace\":", p.namespace_);
  AppendOptionalString(out, "\"pod\":", p.pod);
  AppendOptionalString(out, "\"workload\":", p.workload);
  AppendOptionalString(out, "\"node\":", p.node);
  out.push_back('}');
}

namespace {

// Every metadata member and both flags are always written, even when empty or false, and fields
// always appears, as {} when empty. Only process is optional. PutRecord writes the same layout
// into a sized buffer, so any change here needs the same change there.
void AppendRecord(std::string& out, const Record& r) {
  out.append("{\"type\":");
  AppendJSONString(out, r.type);
  out.append(",\"timestamp_ns\":");
  AppendJSONInt(out, r.timestamp_ns);
  out.append(",\"sensor_id\":");
  AppendJSONString(out, r.sensor_id);
  out.append(",\"connection_id\":");
  AppendJSONString(out, r.connection_id);
  out.append(",\"protocol\":");
  AppendJSONString(out, r.protocol);
  out.append(",\"service\":");
  AppendJSONString(out, r.service);
  out.append(r.incomplete ? ",\"incomplete\":true" : ",\"incomplete\":false");
  out.append(r.truncated ? ",\"truncated\":true" : ",\"truncated\":false");
  out.append(",\"fields\":");
  AppendFields(out, r.fields);
  if (r.process) {
    out.append(",\"process\":");
    EncodeProcess(out, *r.process);
  }
  out.push_back('}');
}

}  // namespace

// Events leave out empty alert members, zero window bounds, an empty fields map and a missing
// process; every other member is always written. DecodeEvent gives an absent member its default,
// so these omissions decode back to the same Event. sources is never written.
void EncodeEvent(std::string& out, const Event& e) {
  out.push_back('{');
  // The optional alert members come first; a leading comma is dropped below.
  size_t start = out.size();
  AppendOptionalString(out, "\"connection_id\":", e.connection_id);
  AppendOptionalString(out, "\"alert_key\":", e.alert_key);
  AppendOptionalString(out, "\"incident_id\":", e.incident_id);
  AppendOptionalString(out, "\"alert_state\":", e.alert_state);
  AppendOptionalString(out, "\"alert_reason\":", e.alert_reason);
  if (out.size() > start) out.erase(start, 1);  // the first member's comma
  // Example: with only alert_key set, the text after the brace was ,"alert_key":"k". The erase
  // dropped that comma, and this line adds one before event_id. With no alert member, nothing was
  // appended and event_id follows the brace directly.
  if (out.size() > start) out.push_back(',');
  out.append("\"event_id\":");
  AppendJSONString(out, e.id);
  out.append(",\"timestamp_ns\":");
  AppendJSONInt(out, e.timestamp_ns);
  out.append(",\"name\":");
  AppendJSONString(out, e.name);
  out.append(",\"rule_id\":");
  AppendJSONString(out, e.rule_id);
  out.append(",\"rule_version\":");
  AppendJSONString(out, e.rule_version);
  out.append(",\"sensor_id\":");
  AppendJSONString(out, e.sensor_id);
  out.append(",\"service\":");
  AppendJSONString(out, e.service);
  out.append(",\"protocol\":");
  AppendJSONString(out, e.protocol);
  out.append(",\"severity\":");
  AppendJSONString(out, e.severity);
  out.append(",\"message\":");
  AppendJSONString(out, e.message);
  // Zero counts as unset: the member is omitted, and DecodeEvent restores 0 when it is absent.
  if (e.window_start_ns != 0) {
    out.append(",\"window_start_ns\":");
    AppendJSONInt(out, e.window_start_ns);
  }
  if (e.window_end_ns != 0) {
    out.append(",\"window_end_ns\":");
    AppendJSONInt(out, e.window_end_ns);
  }
  if (!e.fields.empty()) {
    out.append(",\"fields\":");
    // EncodeFields may take the bound-sized path below; in either case it appends after what out
    // already holds.
    EncodeFields(out, e.fields);
  }
  if (e.process) {
    out.append(",\"process\":");
    EncodeProcess(out, *e.process);
  }
  out.push_back('}');
}

std::string EncodeRecord(const Record& r) {
  // A string kept by the caller: sized as it grows, not to the bound.
  std::string out;
  // The reserve is only a guess of 256 bytes plus 48 per field, and a larger record just makes the
  // string grow. This overload goes through the appending writer, not the bound-sized one.
  out.reserve(256 + r.fields.size() * 48);
  AppendRecord(out, r);
  return out;
}

std::string EncodeEvent(const Event& e) {
  std::string out;
  // Same guess as for records, with a larger base for the event's extra fixed members.
  out.reserve(384 + e.fields.size() * 48);
  EncodeEvent(out, e);
  return out;
}

namespace {

// The same JSON written straight into a buffer sized to an upper bound, one
// resize for the whole record instead of an append per piece. Strings take
// at most six bytes per input byte ("\u00XX"; U+FFFD for one invalid byte is
// three, "\u2028" for three bytes is six) plus their quotes; numbers at most
// kNumberBound. Past kMaxDirectBytes of bound the appending writer above
// does the work, so that a big record does not reserve six times its size.

constexpr size_t kNumberBound = 32;
// Example: a single 12,000-byte string field has a bound of 72,002 bytes. That is above 65,536, so
// EncodeRecord falls back to appending instead of resizing to the bound.
constexpr size_t kMaxDirectBytes = 64 << 10;

// Example: "ab" bounds to 14 bytes, six for each byte's worst escape plus the two quotes.
constexpr size_t StringBound(std::string_view s) { return 6 * s.size() + 2; }

size_t ValueBound(const Value& v) {
  // Every non-string shares kNumberBound; 32 bytes also covers null, true and false.
  return v.is_string() ? StringBound(v.as_string()) : kNumberBound;
}

size_t FieldsBound(const Fields& fields) {
  size_t n = 2;
  // Starts at 2 for the braces. Each entry adds its name and value bounds plus 2, for the colon
  // and a separating comma.
  for (const auto& [name, v] : fields) n += StringBound(name) + ValueBound(v) + 2;
  return n;
}

size_t ProcessBound(const Process& p) {
  // The fixed 256 bytes cover the literal key names, braces and commas. The number allowance
  // covers pid and netns, and each string gets its own bound.
  return 256 + 3 * kNumberBound + StringBound(p.start_ns) + StringBound(p.executable) +
         StringBound(p.cgroup) + StringBound(p.container_id) + StringBound(p.namespace_) +
         StringBound(p.pod) + StringBound(p.workload) + StringBound(p.node);
}

size_t RecordBound(const Record& r) {
  // Same shape as ProcessBound. The fixed part covers the key text and both boolean members, and
  // one number allowance covers timestamp_ns. The process bound is added only when a process will
  // be written.
  size_t n = 256 + kNumberBound + StringBound(r.type) + StringBound(r.sensor_id) +
             StringBound(r.connection_id) + StringBound(r.protocol) + StringBound(r.service) +
             FieldsBound(r.fields);
  if (r.process) n += ProcessBound(*r.process);
  return n;
}

// Bytes AppendJSONString copies as they are.
constexpr auto kPlainOut = [] {
  // Bytes from 0x20 to 0x7F are copied unchanged, except the quote, the backslash, '<', '>' and
  // '&'. Control bytes and every byte from 0x80 up stay false and take the slow path in PutString.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return t;
}();

// Whether any of eight bytes is not in kPlainOut. Exact per "any byte" (a
// borrow can only flag a byte above one that really matches).
constexpr bool HasEscapedByte(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // has_zero flags zero bytes. XOR with a byte repeated eight times turns each occurrence of that
  // byte into zero. Example: for x holding "ab<cdefg", the third byte of x ^ (kOnes * '<') is
  // zero, so special is non-zero.
  uint64_t special = has_zero(x ^ (kOnes * '"')) | has_zero(x ^ (kOnes * '\\')) |
                     has_zero(x ^ (kOnes * '<')) | has_zero(x ^ (kOnes * '>')) |
                     has_zero(x ^ (kOnes * '&'));
  // Subtracting 0x20 from every byte sets the top bit only for bytes below 0x20, and ~x keeps
  // bytes from 0x80 up out of this test; x & kHigh flags those non-ASCII bytes separately.
  uint64_t control = (x - kOnes * 0x20) & ~x & kHigh;
  return (special | control | (x & kHigh)) != 0;
}

template <size_t N>
inline char* Put(char* p, const char (&lit)[N]) {
  // N - 1 leaves out the literal's terminating NUL, so the returned pointer is just past the
  // visible characters.
  std::memcpy(p, lit, N - 1);
  return p + N - 1;
}

// AppendJSONString's output, written at p.
char* PutString(char* p, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* d = s.data();
  const size_t n = s.size();
  *p++ = '"';
  size_t i = 0;
  while (i < n) {
    // Copies eight bytes at a time while none needs escaping. The first block with a special byte
    // drops to the per-byte code below, and after each byte the loop returns here.
    while (n - i >= 8) {
      uint64_t x;
      std::memcpy(&x, d + i, 8);
      if (HasEscapedByte(x)) break;
      std::memcpy(p, d + i, 8);
      p += 8;
      i += 8;
    }
    if (i >= n) break;
    // A short tail: the last eight bytes, overlapping what is already
    // checked, in one test.
    if (n >= 8 && n - i < 8) {
      // Example: for an 11-byte plain string, the loop above copied bytes 0 to 7 and left i at 8.
      // This test covers bytes 3 to 10, and the last three bytes are copied at once. The n >= 8
      // guard keeps the eight-byte read inside the string. If the test fails, one byte is handled
      // below and the test repeats.
      uint64_t x;
      std::memcpy(&x, d + n - 8, 8);
      if (!HasEscapedByte(x)) {
        std::memcpy(p, d + i, n - i);
        p += n - i;
        break;
      }
    }
    auto c = static_cast<unsigned char>(d[i]);
    if (kPlainOut[c]) {
      *p++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': p = Put(p, "\\\""); break;
        case '\\': p = Put(p, "\\\\"); break;
        case '\n': p = Put(p, "\\n"); break;
        case '\r': p = Put(p, "\\r"); break;
        case '\t': p = Put(p, "\\t"); break;
        default:
          p = Put(p, "\\u00");
          *p++ = kHex[c >> 4];
          *p++ = kHex[c & 15];
      }
      ++i;
      continue;
    }
    size_t len;
    // A negative result marks an invalid sequence, which is replaced by U+FFFD one byte at a time,
    // so two stray 0xFF bytes give two replacement characters. U+2028 and U+2029 are escaped, and
    // any other valid sequence is copied whole.
    int r = DecodeRune(s, i, &len);
    if (r < 0) {
      p = Put(p, "\xEF\xBF\xBD");
      i += 1;
    } else if (r == 0x2028 || r == 0x2029) {
      p = r == 0x2028 ? Put(p, "\\u2028") : Put(p, "\\u2029");
      i += len;
    } else {
      std::memcpy(p, d + i, len);
      p += len;
      i += len;
    }
  }
  *p++ = '"';
  return p;
}

// AppendJSONNumber's output, written at p (at most kNumberBound bytes).
char* PutNumber(char* p, double v) {
  // Whole values below 9.2e18 in magnitude fit int64_t and are written as integers, so 3.0 becomes
  // 3 and -0.0 becomes 0. Other values use fixed notation, switching to scientific below 1e-6 or
  // from 1e21 up.
  if (!std::isfinite(v)) return Put(p, "null");
  double a = std::fabs(v);
  if (a < 1e21 && v == std::trunc(v) && a < 9.2e18) {
    return std::to_chars(p, p + kNumberBound, static_cast<int64_t>(v)).ptr;
  }
  std::chars_format fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                              : std::chars_format::fixed;
  return std::to_chars(p, p + kNumberBound, v, fmt).ptr;
}

// A 64-bit integer takes at most 20 characters, so the 32-byte limit passed to to_chars never cuts
// one short.
char* PutInt(char* p, int64_t v) { return std::to_chars(p, p + kNumberBound, v).ptr; }
char* PutUint(char* p, uint64_t v) { return std::to_chars(p, p + kNumberBound, v).ptr; }

// ,"key":"value" (key given with its quotes and colon) unless empty.
char* PutOptionalString(char* p, std::string_view key, const std::string& v) {
  // Mirrors AppendOptionalString: the key is copied with its quotes and colon, then the value
  // string follows.
  if (v.empty()) return p;
  *p++ = ',';
  std::memcpy(p, key.data(), key.size());
  return PutString(p + key.size(), v);
}

char* PutProcess(char* p, const Process& proc) {
  // Same member order and omissions as EncodeProcess, so both writers give the same bytes.
  p = Put(p, "{\"pid\":");
  p = PutUint(p, proc.pid);
  p = Put(p, ",\"start_ns\":");
  p = PutString(p, proc.start_ns);
  p = Put(p, ",\"netns\":");
  p = PutUint(p, proc.netns);
  p = PutOptionalString(p, "\"executable\":", proc.executable);
  p = PutOptionalString(p, "\"cgroup\":", proc.cgroup);
  p = PutOptionalString(p, "\"container_id\":", proc.container_id);
  p = PutOptionalString(p, "\"namespace\":", proc.namespace_);
  p = PutOptionalString(p, "\"pod\":", proc.pod);
  p = PutOptionalString(p, "\"workload\":", proc.workload);
  p = PutOptionalString(p, "\"node\":", proc.node);
  *p++ = '}';
  return p;
}

// Repeats AppendValue's switch inline. FieldsBound counts null and booleans as kNumberBound, which
// leaves room for them.
char* PutFields(char* p, const Fields& fields) {
  *p++ = '{';
  bool first = true;
  for (const auto& [name, v] : fields) {
    if (!first) *p++ = ',';
    first = false;
    p = PutString(p, name);
    *p++ = ':';
    switch (v.kind()) {
      case ValueKind::kNull:
        p = Put(p, "null");
        break;
      case ValueKind::kBool:
        p = v.as_bool() ? Put(p, "true") : Put(p, "false");
        break;
      case ValueKind::kNumber:
        p = PutNumber(p, v.as_number());
        break;
      case ValueKind::kString:
        p = PutString(p, v.as_string());
        break;
    }
  }
  *p++ = '}';
  return p;
}

// The buffer is large enough only because RecordBound counts every piece written here. A member
// added here needs its share added to RecordBound as well.
char* PutRecord(char* p, const Record& r) {
  p = Put(p, "{\"type\":");
  p = PutString(p, r.type);
  p = Put(p, ",\"timestamp_ns\":");
  p = PutInt(p, r.timestamp_ns);
  p = Put(p, ",\"sensor_id\":");
  p = PutString(p, r.sensor_id);
  p = Put(p, ",\"connection_id\":");
  p = PutString(p, r.connection_id);
  p = Put(p, ",\"protocol\":");
  p = PutString(p, r.protocol);
  p = Put(p, ",\"service\":");
  p = PutString(p, r.service);
  p = r.incomplete ? Put(p, ",\"incomplete\":true") : Put(p, ",\"incomplete\":false");
  p = r.truncated ? Put(p, ",\"truncated\":true") : Put(p, ",\"truncated\":false");
  p = Put(p, ",\"fields\":");
  p = PutFields(p, r.fields);
  if (r.process) {
    p = Put(p, ",\"process\":");
    p = PutProcess(p, *r.process);
  }
  *p++ = '}';
  return p;
}

}  // namespace

// When the bound fits, the string grows once to its old size plus the bound. The callback writes
// after the existing bytes and returns the real end, counted from the buffer start, which trims
// the slack. Example: out holding 10 bytes, a bound of 500 and 120 bytes written leave out at 130
// bytes.
void EncodeFields(std::string& out, const Fields& fields) {
  size_t bound = FieldsBound(fields);
  if (bound > kMaxDirectBytes) return AppendFields(out, fields);
  size_t old = out.size();
  out.resize_and_overwrite(old + bound, [&](char* b, size_t) {
    return static_cast<size_t>(PutFields(b + old, fields) - b);
  });
}

// Same scheme as EncodeFields, for a whole record. Records whose bound passes 64 KiB go through
// AppendRecord, which writes the same layout.
void EncodeRecord(std::string& out, const Record& r) {
  size_t bound = RecordBound(r);
  if (bound > kMaxDirectBytes) return AppendRecord(out, r);
  size_t old = out.size();
  out.resize_and_overwrite(old + bound, [&](char* b, size_t) {
    return static_cast<size_t>(PutRecord(b + old, r) - b);
  });
}

// ---------------------------------------------------------------------------
// Reader

namespace {

// Bytes that a string can hold as they are: printable ASCII other than the
// quote and the backslash.
constexpr auto kPlain = [] {
  // Unlike the writer's table, this one treats '<', '>' and '&' as plain. Control bytes and bytes
  // from 0x80 up get ScanString's slower checks.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Objects and arrays count together against this limit. Deep nesting in fields or in ignored
// members fails with "nesting too deep" instead of recursing without bound.
constexpr size_t kMaxDepth = 512;

// Key comparison against a literal with a constant-size memcmp the compiler
// inlines.
template <size_t N>
inline bool Is(std::string_view key, const char (&lit)[N]) {
  // The length is compared first, so the memcmp never reads past the key.
  return key.size() == N - 1 && std::memcmp(key.data(), lit, N - 1) == 0;
}

// Whether any of the eight bytes is a quote, a backslash, a control character
// or non-ASCII. Each test is exact for "any byte": a borrow can only flag a
// byte above one that really matches.
constexpr bool HasSpecialByte(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t quote = has_zero(x ^ (kOnes * '"'));
  uint64_t backslash = has_zero(x ^ (kOnes * '\\'));
  uint64_t control = (x - kOnes * 0x20) & ~x & kHigh;
  return (quote | backslash | control | (x & kHigh)) != 0;
}

// Printable ASCII comes back in single quotes, with the apostrophe itself as '\''. Other bytes
// come back in hex, for example a line feed as 0x0a.
std::string DescribeByte(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) {
    std::string s = "'";
    s.push_back(c);
    if (c == '\'') s = "'\\'";
    return s + "'";
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", u);
  return buf;
}

class Reader {
 public:
  explicit Reader(std::string_view in)
      : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()) {}

  const std::string& error() const { return err_; }

  // Only the first failure is kept. Outer levels may call Fail again as the false result travels
  // up, and that must not replace the innermost message. The offset is the cursor's position at
  // the moment of the first call.
  bool Fail(std::string_view what) {
    if (err_.empty()) {
      err_ =
          "invalid JSON at byte offset " + std::to_string(p_ - begin_) + ": " + std::string(what);
    }
    return false;
  }
  bool FailUnexpected() {
    if (p_ >= end_) return FailEnd();
    return Fail("unexpected character " + DescribeByte(*p_));
  }
  bool FailEnd() {
    if (err_.empty()) err_ = "unexpected end of JSON input";
    return false;
  }
  // Reports the start of the value (value_start_, set by Peek), not the cursor, so the offset
  // still points at the value's first byte after the value has been skipped.
  bool FailType(std::string_view key, std::string_view want) {
    if (err_.empty()) {
      err_ = "invalid JSON value for " + Quote(key) + " at byte offset " +
             std::to_string(value_start_ - begin_) + ": want " + std::string(want);
    }
    return false;
  }

  void SkipWS() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // At the start of a value (white space skipped). Returns the first byte or 0
  // at the end of input.
  char Peek() {
    // Every member parser starts here, which is what keeps value_start_ current for FailType.
    SkipWS();
    value_start_ = p_;
    return p_ < end_ ? *p_ : 0;
  }

  bool Expect(char c) {
    SkipWS();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return FailUnexpected();
  }

  bool AtEnd() {
    SkipWS();
    if (p_ != end_)
      return Fail("unexpected character " + DescribeByte(*p_) + " after top-level value");
    return true;
  }

  bool Literal(std::string_view word) {
    // If fewer bytes remain than the word has, a matching prefix means the input was cut off:
    // "tru" at the end gives the end-of-input error, while "trx" gives an unexpected character. In
    // the full comparison, p_ stops at the first differing byte, so the error offset points there.
    if (static_cast<size_t>(end_ - p_) < word.size()) {
      // A prefix of the word followed by the end is a truncated document.
      if (std::memcmp(p_, word.data(), static_cast<size_t>(end_ - p_)) == 0) return FailEnd();
      return FailUnexpected();
    }
    for (size_t i = 0; i < word.size(); ++i, ++p_) {
      if (*p_ != word[i]) return FailUnexpected();
    }
    return true;
  }

  // Parses a string at p_ (which is '"') into out (replacing its contents).
  bool String(std::string& out) {
    // Simple strings are copied straight from the input. Only strings with escapes or invalid
    // UTF-8 go through Unescape.
    out.clear();
    std::string_view raw;
    bool simple;
    if (!ScanString(raw, simple)) return false;
    if (simple) {
      out.assign(raw);
      return true;
    }
    return Unescape(raw, out);
  }

  // Object keys: a view into the input when it needs no decoding, else the
  // decoded text in scratch.
  bool Key(std::string_view& key, std::string& scratch) {
    // The key view stays valid only until the next Key call on the same object: it points into the
    // input or into scratch, and the next escaped key overwrites scratch.
    SkipWS();
    if (p_ >= end_) return FailEnd();
    if (*p_ != '"') return FailUnexpected();
    std::string_view raw;
    bool simple;
    if (!ScanString(raw, simple)) return false;
    if (simple) {
      key = raw;
    } else {
      scratch.clear();
      if (!Unescape(raw, scratch)) return false;
      key = scratch;
    }
    return Expect(':');
  }

  // Iterates the members of an object at p_ ('{'): calls member(key) with p_
  // at the value; member must consume the value.
  template <typename F>
  bool Object(F&& member) {
    // depth_ counts open objects and arrays, and each close decrements it. A failure leaves it
    // raised, since the Reader is finished at that point.
    if (++depth_ > kMaxDepth) return Fail("nesting too deep");
    ++p_;  // '{'
    SkipWS();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    std::string scratch;
    while (true) {
      std::string_view key;
      if (!Key(key, scratch)) return false;
      if (!member(key)) return false;
      SkipWS();
      if (p_ >= end_) return FailEnd();
      // After a comma, Key runs again, so a trailing comma as in {"a":1,} fails at the '}'.
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        --depth_;
        return true;
      }
      return FailUnexpected();
    }
  }

  // Checks and skips any value; value_start_ stays at its start.
  bool Skip() {
    // Nested values call Peek and move value_start_. Restoring it keeps FailType pointing at this
    // value's start when a member parser skips a value of the wrong type.
    char c = Peek();
    const char* start = value_start_;
    bool ok = SkipValue(c);
    value_start_ = start;
    return ok;
  }

  bool SkipValue(char c) {
    switch (c) {
      case 0:
        return FailEnd();
      case '{':
        // Members of a skipped object are themselves skipped, so syntax and depth are checked all
        // the way down.
        return Object([&](std::string_view) { return Skip(); });
      case '[': {
        if (++depth_ > kMaxDepth) return Fail("nesting too deep");
        ++p_;
        SkipWS();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          --depth_;
          return true;
        }
        while (true) {
          if (!Skip()) return false;
          SkipWS();
          if (p_ >= end_) return FailEnd();
          if (*p_ == ',') {
            ++p_;
            continue;
          }
          if (*p_ == ']') {
            ++p_;
            --depth_;
            return true;
          }
          return FailUnexpected();
        }
      }
      case '"': {
        std::string_view raw;
        bool simple;
        if (!ScanString(raw, simple)) return false;
        // An escaped string is still decoded into a throwaway string, so a bad escape inside an
        // ignored value fails the parse too.
        if (simple) return true;
        std::string tmp;
        return Unescape(raw, tmp);
      }
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      // Any other byte is read as a number, so a stray byte fails in ScanNumber as an unexpected
      // character.
      default: {
        std::string_view num;
        bool integral;
        return ScanNumber(num, integral);
      }
    }
  }

  // Scans a number token; integral is false when it has a fraction or exponent.
  bool ScanNumber(std::string_view& num, bool& integral) {
    // Follows the JSON number grammar: an optional minus, then a single 0 or a digit run with no
    // leading zero, then an optional fraction and an optional exponent, each needing at least one
    // digit. In "01" the token ends after the 0, and the enclosing object then fails on the 1. On
    // failure, p_ moves to the offending byte for the error offset.
    const char* s = p_;
    const char* q = p_;
    integral = true;
    if (q < end_ && *q == '-') ++q;
    if (q >= end_) {
      p_ = q;
      return FailEnd();
    }
    if (*q == '0') {
      ++q;
    } else if (*q >= '1' && *q <= '9') {
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
    } else {
      p_ = q;
      return FailUnexpected();
    }
    if (q < end_ && *q == '.') {
      integral = false;
      ++q;
      if (q >= end_ || *q < '0' || *q > '9') {
        p_ = q;
        return q >= end_ ? FailEnd() : FailUnexpected();
      }
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      integral = false;
      ++q;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (q >= end_ || *q < '0' || *q > '9') {
        p_ = q;
        return q >= end_ ? FailEnd() : FailUnexpected();
      }
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
    }
    num = std::string_view(s, static_cast<size_t>(q - s));
    p_ = q;
    return true;
  }

  // A JSON number as a 64-bit float; out of range fails, underflow gives 0.
  bool Double(std::string_view key, double& out) {
    std::string_view num;
    bool integral;
    if (!ScanNumber(num, integral)) return false;
    // from_chars reports both overflow and underflow as out of range, and strtod then tells the
    // two apart: "1e400" fails, while "1e-400" is accepted as 0.
    auto r = std::from_chars(num.data(), num.data() + num.size(), out);
    if (r.ec == std::errc::result_out_of_range) {
      std::string tmp(num);
      out = std::strtod(tmp.c_str(), nullptr);
      if (std::isinf(out)) return FailType(key, "a number within the range of a 64-bit float");
      return true;
    }
    if (r.ec != std::errc() || r.ptr != num.data() + num.size()) {
      return FailType(key, "a number");
    }
    return true;
  }

  template <typename I>
  bool Integer(std::string_view key, I& out, std::string_view want) {
    char c = Peek();
    // A non-number is checked by Skip first, so a malformed document reports its syntax error
    // rather than the type error.
    if (c == 'n') {
      return Literal("null");  // null leaves the member as it is
    }
    if (c != '-' && (c < '0' || c > '9')) {
      if (!Skip()) return false;
      return FailType(key, want);
    }
    std::string_view num;
    bool integral;
    if (!ScanNumber(num, integral)) return false;
    // Any fraction or exponent is refused even when the value is whole, so 1.0 and 1e3 fail.
    // from_chars then refuses values outside I, such as -1 or 2^64 for the unsigned pid and netns.
    if (!integral) return FailType(key, want);
    auto r = std::from_chars(num.data(), num.data() + num.size(), out);
    if (r.ec != std::errc() || r.ptr != num.data() + num.size()) return FailType(key, want);
    return true;
  }

  bool StringMember(std::string_view key, std::string& out) {
    // A string replaces out and null keeps its current contents. Anything else is checked by Skip
    // and then refused with the member's name.
    char c = Peek();
    if (c == '"') return String(out);
    if (c == 'n') return Literal("null");
    if (!Skip()) return false;
    return FailType(key, "a string");
  }

  bool BoolMember(std::string_view key, bool& out) {
    // out is set before the literal is confirmed, but a failed literal fails the whole parse.
    char c = Peek();
    if (c == 't') {
      out = true;
      return Literal("true");
    }
    if (c == 'f') {
      out = false;
      return Literal("false");
    }
    if (c == 'n') return Literal("null");
    if (!Skip()) return false;
    return FailType(key, "a boolean");
  }

  // A field value. Arrays and objects are skipped and reported through
  // composite (the value stays null).
  bool FieldValue(std::string_view key, Value& out, bool& composite) {
    // Every number is read by Double and stored as a double, whether or not it is whole.
    composite = false;
    char c = Peek();
    switch (c) {
      case '"': {
        // The value is set to an empty string first, and the text is then decoded straight into
        // it.
        out = std::string();
        return String(*out.mutable_string());
      }
      case 't':
        out = true;
        return Literal("true");
      case 'f':
        out = false;
        return Literal("false");
      case 'n':
        out = nullptr;
        return Literal("null");
      case '{':
      case '[':
        out = nullptr;
        composite = true;
        return Skip();
      case 0:
        return FailEnd();
      default: {
        double d;
        if (!Double(key, d)) return false;
        out = d;
        return true;
      }
    }
  }

  bool Fields(Fields& fields, std::vector<std::string>* composite) {
    char c = Peek();
    // null empties both the map and the composite list. An object instead adds to whatever the map
    // already holds, so two fields members merge.
    if (c == 'n') {
      fields.clear();
      if (composite) composite->clear();
      return Literal("null");
    }
    if (c != '{') {
      if (!Skip()) return false;
      return FailType("fields", "an object");
    }
    return Object([&](std::string_view key) {
      // Writers emit fields in key order, so the end is the usual place; the
      // hint costs one comparison and is ignored when wrong.
      size_t before = fields.size();
      auto it = fields.emplace_hint(fields.end(), std::string(key), Value());
      // emplace_hint does not replace an existing key, so a repeated name keeps its slot and
      // FieldValue overwrites its value: the last duplicate wins.
      bool inserted = fields.size() != before;
      bool comp;
      if (!FieldValue(key, it->second, comp)) return false;
      if (comp) {
        // Without a composite list, as for emitted records and events, an array or object value
        // fails at once with the field's name. With a list, the name is recorded for Validate,
        // once per occurrence.
        if (!composite) return FailType(key, "a string, number, boolean or null");
        composite->emplace_back(key);
      } else if (!inserted && composite && !composite->empty()) {
        // A later duplicate replaces an earlier array or object.
        std::erase(*composite, key);
      }
      return true;
    });
  }

  bool ProcessMember(std::optional<Process>& proc) {
    char c = Peek();
    if (c == 'n') {
      // An object fills the existing process if there is one, so a second process member changes
      // only the members it names.
      proc.reset();
      return Literal("null");
    }
    if (c != '{') {
      if (!Skip()) return false;
      return FailType("process", "an object");
    }
    if (!proc) proc.emplace();
    Process& p = *proc;
    return Object([&](std::string_view key) {
      // Unknown process members are skipped. pid and netns take unsigned integers, and the others
      // take strings.
      if (Is(key, "pid")) return Integer(key, p.pid, "an unsigned 64-bit integer");
      if (Is(key, "start_ns")) return StringMember(key, p.start_ns);
      if (Is(key, "netns")) return Integer(key, p.netns, "an unsigned 64-bit integer");
      if (Is(key, "executable")) return StringMember(key, p.executable);
      if (Is(key, "cgroup")) return StringMember(key, p.cgroup);
      if (Is(key, "container_id")) return StringMember(key, p.container_id);
      if (Is(key, "namespace")) return StringMember(key, p.namespace_);
      if (Is(key, "pod")) return StringMember(key, p.pod);
      if (Is(key, "workload")) return StringMember(key, p.workload);
      if (Is(key, "node")) return StringMember(key, p.node);
      return Skip();
    });
  }

  // The top-level value must be an object (or null, which decodes to the
  // zero value).
  template <typename F>
  bool TopObject(std::string_view what, F&& member) {
    char c = Peek();
    if (c == 0) return FailEnd();
    // null at the top level is accepted and leaves the struct at its zero value, as long as only
    // white space follows.
    if (c == 'n') return Literal("null") && AtEnd();
    if (c != '{') {
      // A non-object is skipped first, so bad syntax or trailing bytes are reported before this
      // type message. The message is assigned directly because no earlier error exists at this
      // point.
      if (!Skip() || !AtEnd()) return false;
      err_ = "JSON value is not an object: cannot decode into " + std::string(what);
      return false;
    }
    // AtEnd rejects anything but white space after the closing brace.
    return Object(member) && AtEnd();
  }

 private:
  // Finds the end of the string at p_ ('"'); raw is the text between the
  // quotes. simple means it holds no escapes and only valid UTF-8.
  bool ScanString(std::string_view& raw, bool& simple) {
    ++p_;
    const char* s = p_;
    simple = true;
    while (true) {
      // Eight bytes at a time while none is special (SWAR, any byte order).
      while (end_ - p_ >= 8) {
        uint64_t x;
        std::memcpy(&x, p_, 8);
        if (HasSpecialByte(x)) break;
        p_ += 8;
      }
      while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
      // Reaching the end of input before the closing quote means the document was cut off.
      if (p_ >= end_) return FailEnd();
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        raw = std::string_view(s, static_cast<size_t>(p_ - s));
        ++p_;
        return true;
      }
      if (c == '\\') {
        // The escaped byte is stepped over only so that \" does not end the string; Unescape
        // checks what it means.
        simple = false;
        ++p_;
        if (p_ >= end_) return FailEnd();
        ++p_;  // the escape is checked by Unescape
        continue;
      }
      // Raw control bytes such as a literal tab are not allowed inside JSON strings.
      if (c < 0x20) return Fail("invalid character " + DescribeByte(*p_) + " in string literal");
      // Non-ASCII: keep going while it is valid UTF-8.
      size_t len;
      // A valid multi-byte sequence keeps the string simple. An invalid byte marks the string for
      // Unescape, which writes U+FFFD for it, and the scan moves on one byte.
      if (DecodeRune(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0, &len) < 0) {
        simple = false;
        len = 1;
      }
      p_ += len;
    }
  }

  // Reads exactly four bytes, so callers check the length first. Any byte that is not a hex digit,
  // in either case, gives -1.
  static int Hex4(const char* q) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = q[i];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // UTF-8 in one to four bytes; for example, U+20AC gives E2 82 AC.
  static void AppendRune(std::string& out, uint32_t r) {
    if (r < 0x80) {
      out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (r >> 6)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (r >> 12)));
      out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (r >> 18)));
      out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
  }

  // Decodes escapes and replaces invalid UTF-8 (and unpaired surrogates)
  // with U+FFFD. raw lies inside the input, so errors point into it.
  bool Unescape(std::string_view raw, std::string& out) {
    out.reserve(out.size() + raw.size());
    size_t i = 0;
    while (i < raw.size()) {
      auto c = static_cast<unsigned char>(raw[i]);
      if (c != '\\') {
        if (c < 0x80) {
          out.push_back(static_cast<char>(c));
          ++i;
          continue;
        }
        size_t len;
        if (DecodeRune(raw, i, &len) < 0) {
          out.append("\xEF\xBF\xBD");
          i += 1;
        } else {
          out.append(raw.substr(i, len));
          i += len;
        }
        continue;
      }
      // at is the backslash's address inside the input. On a bad escape, p_ moves there so the
      // offset points at the backslash.
      const char* at = raw.data() + i;
      char e = raw[i + 1];  // ScanString guarantees a byte after '\'
      i += 2;
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          int r = i + 4 <= raw.size() ? Hex4(raw.data() + i) : -1;
          if (r < 0) {
            p_ = at;
            return Fail("invalid escape in string literal");
          }
          i += 4;
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate pairs with an immediately following low one.
            if (i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
              int lo = Hex4(raw.data() + i + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                AppendRune(out, 0x10000 + ((static_cast<uint32_t>(r) - 0xD800) << 10) +
                                    (static_cast<uint32_t>(lo) - 0xDC00));
                i += 6;
                break;
              }
            }
            out.append("\xEF\xBF\xBD");
          } else if (r >= 0xDC00 && r < 0xE000) {
            // A low surrogate on its own also becomes U+FFFD.
            out.append("\xEF\xBF\xBD");
          } else {
            AppendRune(out, static_cast<uint32_t>(r));
          }
          break;
        }
        default:
          p_ = at;
          return Fail("invalid escape in string literal");
      }
    }
    return true;
  }

  // begin_ is the base for error offsets and p_ is the cursor. value_start_ marks the value last
  // peeked, depth_ counts the open containers, and err_ holds the first failure.
  const char* begin_;
  const char* p_;
  const char* end_;
  const char* value_start_ = nullptr;
  size_t depth_ = 0;
  std::string err_;
};

}  // namespace

namespace internal {

// The switch on key length narrows each key to one or two comparisons. Unlisted keys, misspellings
// included, are checked by Skip and ignored. Members may come in any order, and a repeated string
// member replaces the earlier value.
Status ParseRecordInto(std::string_view json, Record& r, std::vector<std::string>& composite) {
  Reader rd(json);
  bool ok = rd.TopObject("observation", [&](std::string_view key) {
    switch (key.size()) {
      case 4:
        if (Is(key, "type")) return rd.StringMember(key, r.type);
        break;
      case 6:
        if (Is(key, "fields")) return rd.Fields(r.fields, &composite);
        break;
      case 7:
        if (Is(key, "service")) return rd.StringMember(key, r.service);
        if (Is(key, "process")) return rd.ProcessMember(r.process);
        break;
      case 8:
        if (Is(key, "protocol")) return rd.StringMember(key, r.protocol);
        break;
      case 9:
        if (Is(key, "sensor_id")) return rd.StringMember(key, r.sensor_id);
        if (Is(key, "truncated")) return rd.BoolMember(key, r.truncated);
        break;
      case 10:
        if (Is(key, "incomplete")) return rd.BoolMember(key, r.incomplete);
        break;
      case 12:
        if (Is(key, "timestamp_ns")) {
          return rd.Integer(key, r.timestamp_ns, "a signed 64-bit integer");
        }
        break;
      case 13:
        if (Is(key, "connection_id")) return rd.StringMember(key, r.connection_id);
        break;
      default:
        break;
    }
    return rd.Skip();
  });
  // r keeps whatever was parsed before the failure.
  if (!ok) return Err(rd.error());
  return Ok();
}

}  // namespace internal

Result<Record> ParseEmittedRecord(std::string_view json) {
  Record r;
  Reader rd(json);
  // This check comes before TopObject because TopObject accepts a top-level null. Here null, like
  // any other non-object, gets this message once its syntax has been checked, and empty input
  // gives the end-of-input error. Peek moves only past white space, so TopObject starts again at
  // the brace.
  if (rd.Peek() != '{') {
    if (!rd.Skip() || !rd.AtEnd()) return Err(rd.error());
    return Err("emitted record is not a JSON object");
  }
  bool ok = rd.TopObject("emitted record", [&](std::string_view key) {
    if (Is(key, "type")) return rd.StringMember(key, r.type);
    if (Is(key, "fields")) return rd.Fields(r.fields, nullptr);
    if (Is(key, "incomplete")) return rd.BoolMember(key, r.incomplete);
    if (Is(key, "truncated")) return rd.BoolMember(key, r.truncated);
    // A member outside the four fails the whole record. Because fields are read without a
    // composite list, an array or object field value fails too.
    return rd.Fail("unknown member " + Quote(key) + " in emitted record");
  });
  if (!ok) return Err(rd.error());
  return r;
}

Result<Event> DecodeEvent(std::string_view json) {
  Event e;
  Reader rd(json);
  // Member order does not matter and unknown keys are skipped. Absent members keep their defaults,
  // which matches what EncodeEvent leaves out, and array or object field values fail.
  bool ok = rd.TopObject("event", [&](std::string_view key) {
    if (Is(key, "connection_id")) return rd.StringMember(key, e.connection_id);
    if (Is(key, "alert_key")) return rd.StringMember(key, e.alert_key);
    if (Is(key, "incident_id")) return rd.StringMember(key, e.incident_id);
    if (Is(key, "alert_state")) return rd.StringMember(key, e.alert_state);
    if (Is(key, "alert_reason")) return rd.StringMember(key, e.alert_reason);
    if (Is(key, "event_id")) return rd.StringMember(key, e.id);
    if (Is(key, "timestamp_ns")) return rd.Integer(key, e.timestamp_ns, "a signed 64-bit integer");
    if (Is(key, "name")) return rd.StringMember(key, e.name);
    if (Is(key, "rule_id")) return rd.StringMember(key, e.rule_id);
    if (Is(key, "rule_version")) return rd.StringMember(key, e.rule_version);
    if (Is(key, "sensor_id")) return rd.StringMember(key, e.sensor_id);
    if (Is(key, "service")) return rd.StringMember(key, e.service);
    if (Is(key, "protocol")) return rd.StringMember(key, e.protocol);
    if (Is(key, "severity")) return rd.StringMember(key, e.severity);
    if (Is(key, "message")) return rd.StringMember(key, e.message);
    if (Is(key, "window_start_ns")) {
      return rd.Integer(key, e.window_start_ns, "a signed 64-bit integer");
    }
    if (Is(key, "window_end_ns"))
      return rd.Integer(key, e.window_end_ns, "a signed 64-bit integer");
    if (Is(key, "fields")) return rd.Fields(e.fields, nullptr);
    if (Is(key, "process")) return rd.ProcessMember(e.process);
    return rd.Skip();
  });
  if (!ok) return Err(rd.error());
  return e;
}

}  // namespace vtl::model
