// vantorel.dubbo: the Dubbo 2 protocol over TCP with Hessian2 bodies.
//
// Every message has a 16-byte header: magic 0xdabb, a flag byte (request,
// two-way, event, serialization id in the low five bits), a status byte
// (responses), the 8-byte request id and the 4-byte body length. A two-way
// request waits until the response with its id arrives; the pair becomes
// one rpc.transaction. A oneway request is a transaction at once, without
// reply fields. Events pair the same way: a heartbeat (null body) has
// rpc.method "heartbeat", other events "event".
//
// The request body is a Hessian2 stream: Dubbo version, service path,
// service version, method, parameter types (JVM descriptors), the
// arguments, the attachments map. rpc.service and rpc.method come from it;
// rpc.request is {"dubbo","version","parameter_types","arguments",
// "attachments"} as JSON. A response with status OK holds a flag (value,
// null, exception, each with or without attachments) then the value or the
// exception: rpc.response is {"result"} or {"exception"}, with
// "attachments" when sent; rpc.status is "ok", or "exception" when the
// service threw. Any other status is reported by its name
// ("SERVICE_NOT_FOUND", ...) with the server's message as {"error"}.
// Hessian values become JSON: maps as objects (keys as text), lists as
// arrays, objects as {"$class", fields...}, binary as hexadecimal, dates as
// ISO 8601 UTC text, back-references as {"$ref": n}.
//
// Reported with analysis.anomaly: Triple (HTTP/2) on a Dubbo port
// ("dubbo_triple_requires_grpc"), bytes that are not Dubbo messages
// ("dubbo_malformed_message"; the direction stops), requests sent by the
// server ("dubbo_reverse_call"), responses without a request
// ("dubbo_unmatched_response"). Bodies in other serializations keep the
// header's values with rpc.decode_status "unsupported_serialization"; a
// Hessian body that does not decode has rpc.decode_status "malformed",
// "too_deep" (past 64 levels) or "oversized" (past 1 MiB, of which only the
// head is read).
//
// Bounded: 4,096 connections, 256 waiting requests per connection (the
// oldest is emitted incomplete past it), one unfinished message per
// direction held up to 1 MiB, 8 MiB held over all connections, JSON and
// text values 64 KiB (containers stop at the limit and stay valid JSON,
// truncated set), and the host's per-call record limits.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../common/guest_text.h"
#include "vtl_plugin.h"

namespace {

constexpr size_t kMaxText = 64 * 1024;
constexpr size_t kMaxPending = 256;
constexpr size_t kMaxConnections = 4096;
constexpr size_t kHeader = 16;
constexpr size_t kMaxHold = 1u << 20;  // bytes of one message held
constexpr size_t kHeldBudget = 8u << 20;
constexpr int kMaxDepth = 64;
constexpr uint8_t kHessian2 = 2;

size_t held_bytes = 0;

uint64_t BE(const uint8_t* p, size_t k) {
  uint64_t v = 0;
  for (size_t i = 0; i < k; ++i) v = v << 8 | p[i];
  return v;
}

// --- JSON output within a budget ---

struct Json {
  std::string out;
  bool full = false;  // the budget was reached: later elements are left out
  size_t Left() const {
    size_t used = out.size() + 2 * kMaxDepth + 64;
    return used >= kMaxText ? 0 : kMaxText - used;
  }
  // Room for an element, keeping space for the closing brackets.
  bool Room() {
    if (Left() == 0) full = true;
    return !full;
  }
};

void AppendString(std::string& out, const std::string& s) {
  vtl_sdk::internal::Buffer b;
  vtl_sdk::AppendJSONString(b, s.data(), s.size());
  out.append(b.data, b.size);
  vtl_sdk::internal::Release(b.data);
}

// Text cut to the budget on a UTF-8 boundary (escapes may take six bytes
// for one).
void AppendText(Json& j, const std::string& s) {
  size_t take = std::min(s.size(), j.Left() / 6);
  if (take < s.size()) {
    j.full = true;
    while (take > 0 && (static_cast<uint8_t>(s[take]) & 0xC0) == 0x80) --take;
    AppendString(j.out, s.substr(0, take));
  } else {
    AppendString(j.out, s);
  }
}

void AppendDouble(std::string& out, double v) {
  if (v != v) {
    out += "\"NaN\"";
    return;
  }
  if (v > 1.7976931348623157e308 || v < -1.7976931348623157e308) {
    out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    return;
  }
  char buf[40];
  for (int precision = 1; precision <= 17; ++precision) {
    snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (strtod(buf, nullptr) == v) break;
  }
  out += buf;
}

// Milliseconds since the epoch as "YYYY-MM-DDTHH:MM:SS.mmmZ" (proleptic
// Gregorian, UTC).
std::string ISODate(int64_t ms) {
  int64_t days = ms / 86400000, rem = ms % 86400000;
  if (rem < 0) rem += 86400000, --days;
  // Days to civil date (Howard Hinnant's algorithm).
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[64];
  snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
           static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
           static_cast<long long>(rem / 3600000), static_cast<long long>(rem / 60000 % 60),
           static_cast<long long>(rem / 1000 % 60), static_cast<long long>(rem % 1000));
  return buf;
}

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// --- Hessian 2 ---

enum class Fail { kNone, kMalformed, kTooDeep, kShort };

struct ClassDef {
  std::string name;
  std::vector<std::string> fields;
};

class Hessian {
 public:
  Hessian(const uint8_t* p, size_t n) : p_(p), n_(n) {}

  Fail fail() const { return fail_; }
  bool AtEnd() const { return pos_ == n_; }

  // A string value, or null (*is_null set).
  bool String(std::string* out, bool* is_null = nullptr) {
    uint8_t b;
    if (!Peek(&b)) return false;
    if (b == 'N' && is_null) {
      ++pos_;
      *is_null = true;
      return true;
    }
    if (is_null) *is_null = false;
    out->clear();
    return StringInto(out);
  }

  // A small integer such as the response flag.
  bool Int(int64_t* v) {
    uint8_t b;
    if (!Byte(&b)) return false;
    return IntFrom(b, v);
  }

  // One value, as JSON into j (nullptr: skipped).
  bool Value(int depth, Json* j) {
    if (depth > kMaxDepth) return Fail_(Fail::kTooDeep);
    uint8_t b;
    if (!Byte(&b)) return false;
    // Class definitions come before the instance that uses them.
    while (b == 'C') {
      if (!ClassDefinition() || !Byte(&b)) return false;
    }
    int64_t iv;
    if (b <= 0x1F || (b >= 0x30 && b <= 0x33) || b == 'R' || b == 'S') {
      --pos_;
      std::string s;
      if (!StringInto(&s)) return false;
      if (j) AppendText(*j, s);
      return true;
    }
    if ((b >= 0x20 && b <= 0x2F) || (b >= 0x34 && b <= 0x37) || b == 'A' || b == 'B') {
      --pos_;
      return Binary(j);
    }
    if ((b >= 0x80 && b <= 0xD7) || b == 'I' || (b >= 0xD8) || (b >= 0x38 && b <= 0x3F) ||
        b == 'L' || b == 'Y') {
      if (!IntFrom(b, &iv)) return false;
      if (j) j->out += std::to_string(iv);
      return true;
    }
    switch (b) {
      case 'N':
        if (j) j->out += "null";
        return true;
      case 'T':
      case 'F':
        if (j) j->out += b == 'T' ? "true" : "false";
        return true;
      case 'D': {
        uint64_t bits;
        if (!Fixed(8, &bits)) return false;
        double d;
        __builtin_memcpy(&d, &bits, 8);
        if (j) AppendDouble(j->out, d);
        return true;
      }
      case 0x5B:
      case 0x5C:
        if (j) j->out += b == 0x5B ? "0" : "1";
        return true;
      case 0x5D:
      case 0x5E:
      case 0x5F: {
        uint64_t u;
        size_t k = b == 0x5D ? 1 : b == 0x5E ? 2 : 4;
        if (!Fixed(k, &u)) return false;
        int64_t v = k == 1   ? static_cast<int8_t>(u)
                    : k == 2 ? static_cast<int16_t>(u)
                             : static_cast<int32_t>(u);
        if (j) {
          if (k == 4) {
            AppendDouble(j->out, static_cast<double>(v) * 0.001);
          } else {
            j->out += std::to_string(v);
          }
        }
        return true;
      }
      case 'J':
      case 'K': {
        uint64_t u;
        if (!Fixed(b == 'J' ? 8 : 4, &u)) return false;
        int64_t ms = b == 'J' ? static_cast<int64_t>(u) : int64_t{static_cast<int32_t>(u)} * 60000;
        if (j) AppendString(j->out, ISODate(ms));
        return true;
      }
      case 'H':
        ++refs_;
        return Map(depth, j);
      case 'M':
        ++refs_;
        return Type() && Map(depth, j);
      case 'U':
        ++refs_;
        return Type() && List(depth, -1, j);
      case 'W':
        ++refs_;
        return List(depth, -1, j);
      case 'V':
        ++refs_;
        return Type() && Int(&iv) && List(depth, iv, j);
      case 'X':
        ++refs_;
        return Int(&iv) && List(depth, iv, j);
      case 'O':
        return Int(&iv) && Object(depth, iv, j);
      case 'Q': {
        if (!Int(&iv)) return false;
        if (iv < 0 || iv >= refs_) return Fail_(Fail::kMalformed);
        if (j) j->out += "{\"$ref\":" + std::to_string(iv) + "}";
        return true;
      }
      default:
        break;
    }
    if (b >= 0x60 && b <= 0x6F) return Object(depth, b - 0x60, j);
    if (b >= 0x70 && b <= 0x77) {
      ++refs_;
      return Type() && List(depth, b - 0x70, j);
    }
    if (b >= 0x78 && b <= 0x7F) {
      ++refs_;
      return List(depth, b - 0x78, j);
    }
    return Fail_(Fail::kMalformed);  // 'E', 'G', 'P', 'Z' and the reserved 0x40
  }

 private:
  bool Fail_(Fail f) {
    if (fail_ == Fail::kNone) fail_ = f;
    return false;
  }
  bool Byte(uint8_t* b) {
    if (pos_ >= n_) return Fail_(Fail::kShort);
    *b = p_[pos_++];
    return true;
  }
  bool Peek(uint8_t* b) {
    if (pos_ >= n_) return Fail_(Fail::kShort);
    *b = p_[pos_];
    return true;
  }
  bool Fixed(size_t k, uint64_t* v) {
    if (n_ - pos_ < k) return Fail_(Fail::kShort);
    *v = BE(p_ + pos_, k);
    pos_ += k;
    return true;
  }

  bool IntFrom(uint8_t b, int64_t* v) {
    uint64_t u;
    if (b >= 0x80 && b <= 0xBF) {
      *v = b - 0x90;
    } else if (b >= 0xC0 && b <= 0xCF) {
      if (!Fixed(1, &u)) return false;
      *v = (int64_t{b} - 0xC8) * 256 + static_cast<int64_t>(u);
    } else if (b >= 0xD0 && b <= 0xD7) {
      if (!Fixed(2, &u)) return false;
      *v = (int64_t{b} - 0xD4) * 65536 + static_cast<int64_t>(u);
    } else if (b == 'I' || b == 'Y') {
      if (!Fixed(4, &u)) return false;
      *v = static_cast<int32_t>(u);
    } else if (b >= 0xD8 && b <= 0xEF) {
      *v = int64_t{b} - 0xE0;
    } else if (b >= 0xF0) {
      if (!Fixed(1, &u)) return false;
      *v = (int64_t{b} - 0xF8) * 256 + static_cast<int64_t>(u);
    } else if (b >= 0x38 && b <= 0x3F) {
      if (!Fixed(2, &u)) return false;
      *v = (int64_t{b} - 0x3C) * 65536 + static_cast<int64_t>(u);
    } else if (b == 'L') {
      if (!Fixed(8, &u)) return false;
      *v = static_cast<int64_t>(u);
    } else {
      return Fail_(Fail::kMalformed);
    }
    return true;
  }

  // Reads units UTF-16 code units of modified UTF-8 into out as UTF-8;
  // surrogate pairs written as two 3-byte sequences are joined.
  bool Units(size_t units, std::string* out) {
    uint32_t high = 0;
    for (size_t i = 0; i < units; ++i) {
      uint8_t b;
      if (!Byte(&b)) return false;
      uint32_t cu;
      if (b < 0x80) {
        cu = b;
      } else if ((b & 0xE0) == 0xC0 || (b & 0xF0) == 0xE0) {
        size_t more = (b & 0xE0) == 0xC0 ? 1 : 2;
        cu = b & (more == 1 ? 0x1F : 0x0F);
        for (size_t k = 0; k < more; ++k) {
          uint8_t c;
          if (!Byte(&c)) return false;
          if ((c & 0xC0) != 0x80) return Fail_(Fail::kMalformed);
          cu = cu << 6 | (c & 0x3F);
        }
      } else if ((b & 0xF8) == 0xF0) {
        // A 4-byte sequence counts as its two UTF-16 units.
        uint32_t cp = b & 0x07;
        for (int k = 0; k < 3; ++k) {
          uint8_t c;
          if (!Byte(&c)) return false;
          if ((c & 0xC0) != 0x80) return Fail_(Fail::kMalformed);
          cp = cp << 6 | (c & 0x3F);
        }
        if (high) AppendUTF8(*out, 0xFFFD), high = 0;
        AppendUTF8(*out, cp > 0x10FFFF ? 0xFFFD : cp);
        ++i;
        continue;
      } else {
        return Fail_(Fail::kMalformed);
      }
      if (cu >= 0xD800 && cu <= 0xDBFF) {
        if (high) AppendUTF8(*out, 0xFFFD);
        high = cu;
        continue;
      }
      if (cu >= 0xDC00 && cu <= 0xDFFF) {
        AppendUTF8(*out, high ? 0x10000 + ((high - 0xD800) << 10) + (cu - 0xDC00) : 0xFFFD);
        high = 0;
        continue;
      }
      if (high) AppendUTF8(*out, 0xFFFD), high = 0;
      AppendUTF8(*out, cu);
    }
    if (high) AppendUTF8(*out, 0xFFFD);
    return true;
  }

  // A string in any of its forms, chunks joined; values past kMaxText are
  // read and dropped.
  bool StringInto(std::string* out) {
    while (true) {
      uint8_t b;
      uint64_t len;
      if (!Byte(&b)) return false;
      bool last = true;
      if (b <= 0x1F) {
        len = b;
      } else if (b >= 0x30 && b <= 0x33) {
        if (!Fixed(1, &len)) return false;
        len += uint64_t{b - 0x30u} << 8;
      } else if (b == 'R' || b == 'S') {
        if (!Fixed(2, &len)) return false;
        last = b == 'S';
      } else {
        return Fail_(Fail::kMalformed);
      }
      if (len > n_ - pos_) return Fail_(Fail::kShort);  // a unit takes a byte at least
      size_t before = out->size();
      if (!Units(static_cast<size_t>(len), out)) return false;
      if (out->size() > kMaxText) out->resize(std::max(before, kMaxText));
      if (last) return true;
    }
  }

  bool Binary(Json* j) {
    static const char kHex[] = "0123456789abcdef";
    if (j) j->out.push_back('"');
    while (true) {
      uint8_t b;
      uint64_t len;
      if (!Byte(&b)) return false;
      bool last = true;
      if (b >= 0x20 && b <= 0x2F) {
        len = b - 0x20u;
      } else if (b >= 0x34 && b <= 0x37) {
        if (!Fixed(1, &len)) return false;
        len += uint64_t{b - 0x34u} << 8;
      } else if (b == 'A' || b == 'B') {
        if (!Fixed(2, &len)) return false;
        last = b == 'B';
      } else {
        return Fail_(Fail::kMalformed);
      }
      if (len > n_ - pos_) return Fail_(Fail::kShort);
      if (j) {
        for (size_t i = 0; i < len; ++i) {
          if (j->Left() < 2) {
            j->full = true;
            break;
          }
          j->out.push_back(kHex[p_[pos_ + i] >> 4]);
          j->out.push_back(kHex[p_[pos_ + i] & 15]);
        }
      }
      pos_ += len;
      if (last) break;
    }
    if (j) j->out.push_back('"');
    return true;
  }

  // A list or map's type: a type name (a string) or a reference to one.
  bool Type() {
    uint8_t b;
    if (!Peek(&b)) return false;
    if (b <= 0x1F || (b >= 0x30 && b <= 0x33) || b == 'R' || b == 'S') {
      std::string name;
      return StringInto(&name);
    }
    int64_t ref;
    return Int(&ref);
  }

  bool ClassDefinition() {
    ClassDef def;
    int64_t count;
    if (!StringInto(&def.name) || !Int(&count)) return false;
    if (count < 0 || static_cast<uint64_t>(count) > n_ - pos_) return Fail_(Fail::kMalformed);
    for (int64_t i = 0; i < count; ++i) {
      std::string field;
      if (!StringInto(&field)) return false;
      def.fields.push_back(std::move(field));
    }
    classes_.push_back(std::move(def));
    return true;
  }

  bool Object(int depth, int64_t ref, Json* j) {
    if (ref < 0 || static_cast<uint64_t>(ref) >= classes_.size()) return Fail_(Fail::kMalformed);
    ++refs_;
    const size_t at = static_cast<size_t>(ref);
    if (j) {
      j->out += "{\"$class\":";
      AppendText(*j, classes_[at].name);
    }
    const size_t fields = classes_[at].fields.size();
    for (size_t i = 0; i < fields; ++i) {
      // Nested definitions may grow classes_: index it afresh, and copy the
      // name before the value is read.
      const std::string name = classes_[at].fields[i];
      Json* sub = j && j->Room() && name.size() < j->Left() / 6 ? j : nullptr;
      if (j && !sub) j->full = true;
      if (sub) {
        sub->out.push_back(',');
        AppendString(sub->out, name);
        sub->out.push_back(':');
      }
      if (!Value(depth + 1, sub)) return false;
    }
    if (j) j->out.push_back('}');
    return true;
  }

  // Elements up to 'Z' (count < 0) or count of them.
  bool List(int depth, int64_t count, Json* j) {
    if (count > 0 && static_cast<uint64_t>(count) > n_ - pos_) return Fail_(Fail::kMalformed);
    if (j) j->out.push_back('[');
    for (int64_t i = 0; count < 0 || i < count; ++i) {
      if (count < 0) {
        uint8_t b;
        if (!Peek(&b)) return false;
        if (b == 'Z') {
          ++pos_;
          break;
        }
      }
      Json* sub = j && j->Room() ? j : nullptr;
      if (sub && i) sub->out.push_back(',');
      if (!Value(depth + 1, sub)) return false;
    }
    if (j) j->out.push_back(']');
    return true;
  }

  bool Map(int depth, Json* j) {
    if (j) j->out.push_back('{');
    for (bool first = true;; first = false) {
      uint8_t b;
      if (!Peek(&b)) return false;
      if (b == 'Z') {
        ++pos_;
        break;
      }
      Json* sub = j && j->Room() ? j : nullptr;
      Json key;
      if (!Value(depth + 1, sub ? &key : nullptr)) return false;
      if (sub) {
        // Keys become text: strings as they are, anything else as its JSON.
        if (key.out.empty() || key.out[0] != '"') {
          std::string raw = std::move(key.out);
          key.out.clear();
          AppendString(key.out, raw);
        }
        if (key.out.size() + 8 > sub->Left()) {
          sub->full = true;
          sub = nullptr;
        }
      }
      if (sub) {
        if (!first) sub->out.push_back(',');
        sub->out += key.out;
        sub->out.push_back(':');
      }
      if (!Value(depth + 1, sub)) return false;
    }
    if (j) j->out.push_back('}');
    return true;
  }

  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  Fail fail_ = Fail::kNone;
  std::vector<ClassDef> classes_;
  int64_t refs_ = 0;  // lists, maps and objects so far: what 'Q' may point to
};

const char* FailText(Fail f, bool whole) {
  if (!whole && f == Fail::kShort) return "oversized";
  return f == Fail::kTooDeep ? "too_deep" : "malformed";
}

// --- Messages ---

const char* SerializationName(uint8_t id) {
  switch (id) {
    case 2:
      return "hessian2";
    case 3:
      return "java";
    case 4:
      return "compactedjava";
    case 6:
      return "fastjson";
    case 7:
      return "nativejava";
    case 8:
      return "kryo";
    case 9:
      return "fst";
    case 10:
      return "native-hessian";
    case 11:
      return "avro";
    case 12:
      return "protostuff";
    case 16:
      return "gson";
    case 21:
      return "protobuf-json";
    case 22:
      return "protobuf";
    case 23:
      return "fastjson2";
    case 25:
      return "kryo2";
    default:
      return nullptr;
  }
}

const char* StatusName(uint8_t s) {
  switch (s) {
    case 20:
      return "OK";
    case 30:
      return "CLIENT_TIMEOUT";
    case 31:
      return "SERVER_TIMEOUT";
    case 35:
      return "CHANNEL_INACTIVE";
    case 40:
      return "BAD_REQUEST";
    case 50:
      return "BAD_RESPONSE";
    case 60:
      return "SERVICE_NOT_FOUND";
    case 70:
      return "SERVICE_ERROR";
    case 80:
      return "SERVER_ERROR";
    case 90:
      return "CLIENT_ERROR";
    case 100:
      return "SERVER_THREADPOOL_EXHAUSTED_ERROR";
    default:
      return nullptr;
  }
}

struct Request {
  int64_t id = 0;
  std::string service, method;
  std::string request;  // JSON, empty when not decoded
  std::string serialization;
  const char* decode_status = "";
  bool truncated = false;
  int64_t start_ns = 0;
  uint64_t bytes = 0;
};

size_t Cost(const Request& r) {
  return sizeof(Request) + r.service.size() + r.method.size() + r.request.size() +
         r.serialization.size();
}

struct Side {
  std::string carry;   // the unfinished message, header included
  uint64_t total = 0;  // wire length of the carried message (0: header not read)
  uint64_t skip = 0;
  int64_t start_ns = 0;
  bool dead = false;
};

void Drop(Side& s) {
  held_bytes -= s.carry.size();
  if (s.carry.capacity() > 4096) {
    std::string().swap(s.carry);
  } else {
    s.carry.clear();
  }
  s.total = 0;
}

struct Connection {
  Side side[2];  // [1]: client, [0]: server
  std::vector<Request> waiting;
  bool reverse_reported = false, unmatched_reported = false, limit_reported = false;
  bool memory_reported = false;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    for (const Request& r : waiting) held_bytes -= Cost(r);
    for (Side& s : side) Drop(s);
  }
  Request Take(size_t i) {
    Request r = std::move(waiting[i]);
    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
    held_bytes -= Cost(r);
    return r;
  }
};

std::unordered_map<uint64_t, std::unique_ptr<Connection>>& Connections() {
  static auto* all = new std::unordered_map<uint64_t, std::unique_ptr<Connection>>();
  return *all;
}

// --- Records ---

constexpr size_t kCallRecords = 500;
constexpr size_t kCallBytes = (4u << 20) - 4096;
size_t call_records = 0;
size_t call_bytes = 0;
bool call_limit_reported = false;

bool Send(uint64_t handle, vtl_sdk::Record& r) {
  size_t size = 0;
  r.Finish(&size);
  if (call_records >= kCallRecords || call_bytes + size > kCallBytes) {
    if (call_limit_reported) return true;
    call_limit_reported = true;
    vtl_sdk::Record a("analysis.anomaly");
    a.String("analysis.reason", "dubbo_call_record_limit").Incomplete();
    return a.Emit(handle) == vtl_sdk::kOk;
  }
  ++call_records;
  call_bytes += size;
  return r.Emit(handle) == vtl_sdk::kOk;
}

bool Anomaly(uint64_t handle, bool* reported, const char* reason) {
  if (reported) {
    if (*reported) return true;
    *reported = true;
  }
  vtl_sdk::Record r("analysis.anomaly");
  r.String("analysis.reason", reason).Incomplete();
  return Send(handle, r);
}

using guest_text::Cut;

struct Response {
  std::string status;
  std::string response;
  const char* decode_status = "";
  bool truncated = false;
  int64_t end_ns = 0;
  uint64_t bytes = 0;
};

bool EmitTransaction(uint64_t handle, Request& q, const Response* rep, bool incomplete) {
  vtl_sdk::Record r("rpc.transaction");
  bool truncated = q.truncated || (rep && rep->truncated);
  truncated = Cut(q.service, kMaxText) || truncated;
  truncated = Cut(q.method, kMaxText) || truncated;
  std::string id = std::to_string(q.id);
  r.String("rpc.system", "dubbo");
  if (!q.service.empty()) r.String("rpc.service", q.service.data(), q.service.size());
  // Absent only when the body did not give it (rpc.decode_status says why).
  if (!q.method.empty() || !*q.decode_status) {
    r.String("rpc.method", q.method.data(), q.method.size());
  }
  r.String("rpc.request_id", id.data(), id.size());
  r.String("rpc.serialization", q.serialization.data(), q.serialization.size());
  if (rep) r.String("rpc.status", rep->status.data(), rep->status.size());
  if (!q.request.empty()) r.String("rpc.request", q.request.data(), q.request.size());
  if (rep && !rep->response.empty()) {
    r.String("rpc.response", rep->response.data(), rep->response.size());
  }
  const char* decode = *q.decode_status ? q.decode_status : rep ? rep->decode_status : "";
  if (*decode) r.String("rpc.decode_status", decode);
  int64_t end = rep && rep->end_ns > q.start_ns ? rep->end_ns : q.start_ns;
  r.Fixed("duration_ms", end - q.start_ns, 6);
  r.Int("bytes_sent", static_cast<int64_t>(q.bytes));
  r.Int("bytes_received", rep ? static_cast<int64_t>(rep->bytes) : 0);
  r.Bool("error", rep && rep->status != "ok");
  r.Incomplete(incomplete).Truncated(truncated);
  return Send(handle, r);
}

bool FlushWaiting(uint64_t handle, Connection& c) {
  bool ok = true;
  while (!c.waiting.empty()) {
    Request q = c.Take(0);
    ok = EmitTransaction(handle, q, nullptr, true) && ok;
  }
  return ok;
}

std::string SerializationText(uint8_t id) {
  const char* name = SerializationName(id);
  return name ? name : "serialization-" + std::to_string(id);
}

// The metadata and arguments of a request body.
void ReadRequestBody(const uint8_t* body, size_t n, bool whole, Request* q) {
  Hessian h(body, n);
  std::string dubbo, version, types;
  bool null_version = false, null_dubbo = false;
  if (!h.String(&dubbo, &null_dubbo) || !h.String(&q->service) ||
      !h.String(&version, &null_version) || !h.String(&q->method) || !h.String(&types)) {
    q->decode_status = FailText(h.fail(), whole);
    return;
  }
  // One argument per parameter type: count the descriptors.
  size_t count = 0;
  for (size_t i = 0; i < types.size(); ++i) {
    char c = types[i];
    while (c == '[' && i + 1 < types.size()) c = types[++i];
    if (c == 'L') {
      size_t semi = types.find(';', i);
      if (semi == std::string::npos) break;
      i = semi;
    }
    ++count;
  }
  Json j;
  j.out = "{\"dubbo\":";
  AppendText(j, dubbo);
  j.out += ",\"version\":";
  if (null_version) {
    j.out += "null";
  } else {
    AppendText(j, version);
  }
  j.out += ",\"parameter_types\":";
  AppendText(j, types);
  j.out += ",\"arguments\":[";
  for (size_t i = 0; i < count; ++i) {
    Json* sub = j.Room() ? &j : nullptr;
    if (sub && i) sub->out.push_back(',');
    if (!h.Value(1, sub)) {
      q->decode_status = FailText(h.fail(), whole);
      return;
    }
  }
  j.out += "]";
  if (!h.AtEnd()) {
    j.out += ",\"attachments\":";
    size_t before = j.out.size();
    if (!h.Value(1, &j)) {
      q->decode_status = FailText(h.fail(), whole);
      return;
    }
    if (j.out.size() == before) j.out += "null";
  }
  j.out += "}";
  q->request = std::move(j.out);
  q->truncated = j.full;
}

// The response flags of an OK body.
enum : int64_t {
  kWithException = 0,
  kValue = 1,
  kNullValue = 2,
  kWithExceptionAttachments = 3,
  kValueAttachments = 4,
  kNullValueAttachments = 5,
};

void ReadResponseBody(const uint8_t* body, size_t n, bool whole, uint8_t status, Response* rep) {
  Hessian h(body, n);
  Json j;
  if (status != 20) {
    std::string message;
    bool is_null = false;
    if (!h.String(&message, &is_null)) {
      rep->decode_status = FailText(h.fail(), whole);
      return;
    }
    j.out = "{\"error\":";
    if (is_null) {
      j.out += "null";
    } else {
      AppendText(j, message);
    }
    j.out += "}";
    rep->response = std::move(j.out);
    rep->truncated = j.full;
    return;
  }
  int64_t flag;
  if (!h.Int(&flag) || flag < 0 || flag > 5) {
    rep->decode_status = FailText(h.fail() == Fail::kNone ? Fail::kMalformed : h.fail(), whole);
    return;
  }
  bool exception = flag == kWithException || flag == kWithExceptionAttachments;
  if (exception) rep->status = "exception";
  if (flag == kNullValue || flag == kNullValueAttachments) {
    j.out = "{\"result\":null";
  } else {
    j.out = exception ? "{\"exception\":" : "{\"result\":";
    if (!h.Value(1, &j)) {
      rep->decode_status = FailText(h.fail(), whole);
      return;
    }
  }
  if (flag >= kWithExceptionAttachments) {
    j.out += ",\"attachments\":";
    if (!h.Value(1, &j)) {
      rep->decode_status = FailText(h.fail(), whole);
      return;
    }
  }
  j.out += "}";
  rep->response = std::move(j.out);
  rep->truncated = j.full;
}

// One message: its header, and the held part of its body (all of it unless
// the message is longer than kMaxHold).
bool OnMessage(uint64_t handle, Connection& c, bool client, const uint8_t* p, size_t n,
               uint64_t wire, int64_t start_ns, int64_t ts) {
  uint8_t flag = p[2];
  uint8_t status = p[3];
  int64_t id = static_cast<int64_t>(BE(p + 4, 8));
  bool request = flag & 0x80, two_way = flag & 0x40, event = flag & 0x20;
  uint8_t serialization = flag & 0x1F;
  const uint8_t* body = p + kHeader;
  size_t body_n = n - kHeader;
  bool whole = n >= wire;
  if (request != client) return Anomaly(handle, &c.reverse_reported, "dubbo_reverse_call");
  if (request) {
    Request q;
    q.id = id;
    q.serialization = SerializationText(serialization);
    q.start_ns = start_ns;
    q.bytes = wire;
    if (event) {
      // A heartbeat carries null; other events (such as read-only) a value.
      bool heartbeat = serialization == kHessian2 ? body_n == 1 && body[0] == 'N'
                                                  : body_n <= 4;  // "null" in JSON forms
      q.method = heartbeat ? "heartbeat" : "event";
    } else if (serialization == kHessian2) {
      ReadRequestBody(body, body_n, whole, &q);
    } else {
      q.decode_status = "unsupported_serialization";
    }
    if (!two_way) return EmitTransaction(handle, q, nullptr, false);
    bool ok = true;
    for (size_t i = 0; i < c.waiting.size(); ++i) {
      if (c.waiting[i].id == id) {
        // An id reused while its request waits: the old one will not be answered as itself.
        Request old = c.Take(i);
        ok = EmitTransaction(handle, old, nullptr, true);
        break;
      }
    }
    if (c.waiting.size() >= kMaxPending) {
      ok = Anomaly(handle, &c.limit_reported, "dubbo_pending_limit") && ok;
      Request old = c.Take(0);
      ok = EmitTransaction(handle, old, nullptr, true) && ok;
    }
    if (held_bytes + Cost(q) > kHeldBudget) {
      ok = Anomaly(handle, &c.memory_reported, "dubbo_memory_limit") && ok;
      return EmitTransaction(handle, q, nullptr, true) && ok;
    }
    held_bytes += Cost(q);
    c.waiting.push_back(std::move(q));
    return ok;
  }
  size_t found = c.waiting.size();
  for (size_t i = 0; i < c.waiting.size(); ++i) {
    if (c.waiting[i].id == id) {
      found = i;
      break;
    }
  }
  if (found == c.waiting.size()) {
    return Anomaly(handle, &c.unmatched_reported, "dubbo_unmatched_response");
  }
  Response rep;
  rep.end_ns = ts;
  rep.bytes = wire;
  const char* name = StatusName(status);
  rep.status = status == 20 ? "ok" : name ? name : "STATUS_" + std::to_string(status);
  if (!event) {
    if (serialization == kHessian2) {
      ReadResponseBody(body, body_n, whole, status, &rep);
    } else {
      rep.decode_status = "unsupported_serialization";
    }
  }
  Request q = c.Take(found);
  return EmitTransaction(handle, q, &rep, false);
}

// --- Streams ---

Connection* Find(uint64_t handle, bool create) {
  auto& all = Connections();
  auto it = all.find(handle);
  if (it != all.end()) return it->second.get();
  if (!create || all.size() >= kMaxConnections) return nullptr;
  auto& slot = all[handle];
  slot = std::make_unique<Connection>();
  return slot.get();
}

constexpr std::string_view kHTTP2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// -1: not a Dubbo header; 0: more bytes needed; 1: a header.
int HeaderCheck(const uint8_t* p, size_t n) {
  if (n >= 1 && p[0] != 0xDA) return -1;
  if (n >= 2 && p[1] != 0xBB) return -1;
  return n >= kHeader ? 1 : 0;
}

// Bytes that are no Dubbo header stop the direction; an HTTP/2 preface is
// Triple, which is gRPC's to decode.
bool Stop(uint64_t handle, Connection& c, Side& s, const uint8_t* p, size_t n) {
  s.dead = true;
  s.skip = 0;
  Drop(s);
  size_t k = std::min(n, kHTTP2Preface.size());
  bool triple =
      k >= 4 && std::string_view(reinterpret_cast<const char*>(p), k) == kHTTP2Preface.substr(0, k);
  if (triple) {
    for (Side& other : c.side) other.dead = true;
  }
  return Anomaly(handle, nullptr,
                 triple ? "dubbo_triple_requires_grpc" : "dubbo_malformed_message");
}

int OnData(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle, true);
  if (!c) return 1;
  Side& s = c->side[in.originator ? 1 : 0];
  const uint8_t* p = in.data;
  size_t left = in.size;
  bool ok = true;
  while (left && !s.dead) {
    if (s.skip) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(s.skip, left));
      s.skip -= take;
      p += take;
      left -= take;
      continue;
    }
    if (s.carry.empty()) {
      int h = HeaderCheck(p, left);
      if (h < 0) return Stop(in.handle, *c, s, p, left) && ok ? 0 : 1;
      if (h > 0) {
        uint64_t total = kHeader + BE(p + 12, 4);
        if (total <= left) {
          size_t held = static_cast<size_t>(std::min<uint64_t>(total, kMaxHold));
          ok = OnMessage(in.handle, *c, in.originator, p, held, total, in.timestamp_ns,
                         in.timestamp_ns) &&
               ok;
          p += total;
          left -= total;
          continue;
        }
      }
      s.start_ns = in.timestamp_ns;
    }
    size_t want = s.total == 0
                      ? kHeader - s.carry.size()
                      : static_cast<size_t>(std::min<uint64_t>(s.total, kMaxHold)) - s.carry.size();
    size_t take = std::min(left, want);
    if (held_bytes + take > kHeldBudget) {
      s.dead = true;
      Drop(s);
      return Anomaly(in.handle, &c->memory_reported, "dubbo_memory_limit") && ok ? 0 : 1;
    }
    s.carry.append(reinterpret_cast<const char*>(p), take);
    held_bytes += take;
    p += take;
    left -= take;
    const uint8_t* held = reinterpret_cast<const uint8_t*>(s.carry.data());
    if (s.total == 0) {
      int h = HeaderCheck(held, s.carry.size());
      if (h < 0) {
        std::string bytes = s.carry;
        return Stop(in.handle, *c, s, reinterpret_cast<const uint8_t*>(bytes.data()),
                    bytes.size()) &&
                       ok
                   ? 0
                   : 1;
      }
      if (h == 0) continue;
      s.total = kHeader + BE(held + 12, 4);
    }
    if (s.carry.size() == std::min<uint64_t>(s.total, kMaxHold)) {
      uint64_t total = s.total;
      ok = OnMessage(in.handle, *c, in.originator, held, s.carry.size(), total, s.start_ns,
                     in.timestamp_ns) &&
           ok;
      s.skip = total - s.carry.size();
      Drop(s);
    }
  }
  return ok ? 0 : 1;
}

int OnEnd(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle, false);
  if (!c) return 0;
  bool ok = FlushWaiting(in.handle, *c);
  Connections().erase(in.handle);
  return ok ? 0 : 1;
}

int Handle(const vtl_sdk::Input& in) {
  call_records = 0;
  call_bytes = 0;
  call_limit_reported = false;
  switch (in.kind) {
    case vtl_sdk::kOpen:
      return Find(in.handle, true) ? 0 : 1;
    case vtl_sdk::kData:
      return OnData(in);
    case vtl_sdk::kGap:
    case vtl_sdk::kClose:
    case vtl_sdk::kTimeout:
      return OnEnd(in);
    default:
      return 1;
  }
}

}  // namespace

VTL_PLUGIN(Handle)
