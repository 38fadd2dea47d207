// BSON to JSON text (MongoDB Relaxed Extended JSON) for the mongodb parser.
//
// Numbers print plainly (int32, int64, finite doubles with a ".0" when whole);
// the types JSON has no word for print as their Extended JSON wrappers
// ({"$oid": ...}, {"$date": ...}, {"$binary": ...}, ...). Conversion is bounded:
// nesting deeper than kMaxDepth is refused, the text stops growing past its
// limit (the caller cuts it and marks the record truncated), and a document
// declared longer than the bytes at hand (a message kept only in part) is
// converted as far as it goes.
//
// Authentication secrets never reach the text: in saslStart, saslContinue and
// authenticate commands (and a hello's speculativeAuthenticate) only the
// fields that carry no secret keep their values, every other value becomes
// "[REDACTED]"; a "pwd" field (createUser, updateUser) is redacted in any
// command.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

namespace bson_json {

inline constexpr int kMaxDepth = 100;

enum Status { kOk, kCut, kInvalid, kTooDeep };

inline int32_t I32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                              uint32_t{p[3]} << 24);
}
inline uint64_t U64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Runs of bytes that need no escape go in with one append each.
inline void AppendString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Other bytes go as they are: the record encoder checks UTF-8.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    if (c == '"' || c == '\\') {
      char esc[2] = {'\\', static_cast<char>(c)};
      out.append(esc, 2);
    } else if (c == '\n') {
      out.append("\\n", 2);
    } else if (c == '\r') {
      out.append("\\r", 2);
    } else if (c == '\t') {
      out.append("\\t", 2);
    } else {
      char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 6);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

inline void AppendDouble(std::string& out, double d) {
  if (d != d || d - d != 0) {  // NaN or infinite
    out += d != d
               ? R"({"$numberDouble":"NaN"})"
               : (d > 0 ? R"({"$numberDouble":"Infinity"})" : R"({"$numberDouble":"-Infinity"})");
    return;
  }
  char buf[40];
  // The shortest form that reads back as the same double.
  for (int precision = 1; precision <= 17; ++precision) {
    snprintf(buf, sizeof buf, "%.*g", precision, d);
    if (strtod(buf, nullptr) == d) break;
  }
  out += buf;
  if (!strpbrk(buf, ".eEn")) out += ".0";
}

inline void AppendDecimal128(std::string& out, const uint8_t* p) {
  uint64_t lo = U64(p), hi = U64(p + 8);
  bool negative = hi >> 63;
  std::string text;
  if ((hi >> 58 & 0x1F) == 0x1F) {
    text = "NaN";
  } else if ((hi >> 58 & 0x1F) == 0x1E) {
    text = negative ? "-Infinity" : "Infinity";
  } else {
    int exponent;
    // The coefficient as four 32-bit limbs, most significant first.
    uint32_t limbs[4] = {0, 0, 0, 0};
    if ((hi >> 61 & 3) == 3) {  // the large form: a non-canonical coefficient, read as zero
      exponent = static_cast<int>(hi >> 47 & 0x3FFF) - 6176;
    } else {
      exponent = static_cast<int>(hi >> 49 & 0x3FFF) - 6176;
      uint64_t top = hi & ((uint64_t{1} << 49) - 1);
      // Past 10^34 - 1 a coefficient is non-canonical and reads as zero.
      if (top < (uint64_t{1} << 49) &&
          !(top > 0x1ed09bead87c0ull ||
            (top == 0x1ed09bead87c0ull && lo > 0x378d8e63ffffffffull))) {
        limbs[0] = static_cast<uint32_t>(top >> 32);
        limbs[1] = static_cast<uint32_t>(top);
        limbs[2] = static_cast<uint32_t>(lo >> 32);
        limbs[3] = static_cast<uint32_t>(lo);
      }
    }
    std::string digits;
    do {
      uint64_t rem = 0;
      for (uint32_t& limb : limbs) {
        uint64_t cur = rem << 32 | limb;
        limb = static_cast<uint32_t>(cur / 10);
        rem = cur % 10;
      }
      digits.insert(digits.begin(), static_cast<char>('0' + rem));
    } while (limbs[0] | limbs[1] | limbs[2] | limbs[3]);
    int adjusted = exponent + static_cast<int>(digits.size()) - 1;
    if (negative) text = "-";
    if (exponent <= 0 && adjusted >= -6) {
      if (exponent == 0) {
        text += digits;
      } else {
        int point = static_cast<int>(digits.size()) + exponent;
        if (point > 0) {
          text += digits.substr(0, static_cast<size_t>(point)) + "." +
                  digits.substr(static_cast<size_t>(point));
        } else {
          text += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
        }
      }
    } else {
      text += digits.substr(0, 1);
      if (digits.size() > 1) text += "." + digits.substr(1);
      text += "E" + std::string(adjusted >= 0 ? "+" : "") + std::to_string(adjusted);
    }
  }
  out += R"({"$numberDecimal":")" + text + "\"}";
}

inline void AppendHex(std::string& out, const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
}

inline void AppendBase64(std::string& out, const uint8_t* p, size_t n) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[v >> s & 63]);
  }
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out += "==";
  } else if (n - i == 2) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back('=');
  }
}

// What is redacted in a document.
enum Redact { kNone, kCommand, kAuthentication };

inline bool IsAuthenticationCommand(std::string_view name) {
  return name == "saslStart" || name == "saslContinue" || name == "authenticate";
}

// The fields of an authentication command that carry no secret.
inline bool AuthenticationFieldKept(std::string_view name) {
  return IsAuthenticationCommand(name) || name == "mechanism" || name == "user" || name == "db" ||
         name == "$db" || name == "autoAuthorize" || name == "conversationId" ||
         name == "options" || name == "skipEmptyExchange" || name == "$readPreference" ||
         name == "lsid" || name == "$clusterTime";
}

// The name of a document's first element, or empty.
inline std::string_view FirstKey(const uint8_t* p, size_t n) {
  if (n < 6 || p[4] == 0) return {};
  const uint8_t* end = static_cast<const uint8_t*>(memchr(p + 5, 0, n - 5));
  if (!end) return {};
  return {reinterpret_cast<const char*>(p + 5), static_cast<size_t>(end - (p + 5))};
}

class Converter {
 public:
  explicit Converter(size_t limit) : limit_(limit) {}

  // Appends the document at p (n bytes at hand) to out. The document's own
  // length says where it ends; *used is set to it.
  Status Document(std::string& out, const uint8_t* p, size_t n, bool array, int depth,
                  Redact redact, size_t* used) {
    if (depth > kMaxDepth) return kTooDeep;
    if (n < 4) return kCut;
    int32_t declared = I32(p);
    if (declared < 5) return kInvalid;
    size_t len = static_cast<size_t>(declared);
    *used = len;
    const bool cut = len > n;
    const size_t end = cut ? n : len;
    if (!cut && p[len - 1] != 0) return kInvalid;
    const Status short_input = cut ? kCut : kInvalid;
    if (redact == kCommand && IsAuthenticationCommand(FirstKey(p, end))) redact = kAuthentication;
    out.push_back(array ? '[' : '{');
    size_t i = 4;
    bool first = true;
    while (true) {
      if (Full(out)) return kOk;
      if (i >= end) return short_input;
      uint8_t type = p[i++];
      if (type == 0) {
        if (i != len) return kInvalid;  // the terminator ends the document exactly
        break;
      }
      const uint8_t* name_end = static_cast<const uint8_t*>(memchr(p + i, 0, end - i));
      if (!name_end) return short_input;
      std::string_view name(reinterpret_cast<const char*>(p + i),
                            static_cast<size_t>(name_end - (p + i)));
      i = static_cast<size_t>(name_end - p) + 1;
      if (!first) out.push_back(',');
      first = false;
      if (!array) {
        AppendString(out, name);
        out.push_back(':');
      }
      bool hide = (redact == kAuthentication && !AuthenticationFieldKept(name)) ||
                  (redact != kNone && name == "pwd");
      Redact inner =
          name == "speculativeAuthenticate" && redact == kCommand ? kAuthentication : kNone;
      if (hide) inner = kNone;
      size_t mark = out.size();
      bool was_full = full_;
      size_t value_len = 0;
      Status st = Value(out, type, p + i, end - i, depth, inner, &value_len);
      if (hide) {
        out.resize(mark);
        full_ = was_full;
        out += "\"[REDACTED]\"";
      }
      if (st != kOk) return st == kCut && !cut ? kInvalid : st;
      if (Full(out)) return kOk;
      i += value_len;
    }
    out.push_back(array ? ']' : '}');
    return kOk;
  }

  bool full() const { return full_; }

 private:
  bool Full(const std::string& out) {
    if (out.size() > limit_) full_ = true;
    return full_;
  }

  // Appends one value of type at p; *used is set to its length.
  Status Value(std::string& out, uint8_t type, const uint8_t* p, size_t n, int depth, Redact redact,
               size_t* used) {
    auto need = [&](size_t k) { return n >= k; };
    auto string_at = [&](size_t at, std::string_view* s, size_t* len) -> Status {
      if (!need(at + 4)) return kCut;
      int32_t l = I32(p + at);
      if (l < 1) return kInvalid;
      if (!need(at + 4 + static_cast<size_t>(l))) return kCut;
      if (p[at + 4 + static_cast<size_t>(l) - 1] != 0) return kInvalid;
      *s = std::string_view(reinterpret_cast<const char*>(p + at + 4), static_cast<size_t>(l) - 1);
      *len = 4 + static_cast<size_t>(l);
      return kOk;
    };
    auto cstring_at = [&](size_t at, std::string_view* s) -> Status {
      if (at > n) return kCut;
      const uint8_t* e = static_cast<const uint8_t*>(memchr(p + at, 0, n - at));
      if (!e) return kCut;
      *s = std::string_view(reinterpret_cast<const char*>(p + at),
                            static_cast<size_t>(e - (p + at)));
      return kOk;
    };
    switch (type) {
      case 0x01: {  // double
        if (!need(8)) return kCut;
        uint64_t bits = U64(p);
        double d;
        memcpy(&d, &bits, 8);
        AppendDouble(out, d);
        *used = 8;
        return kOk;
      }
      case 0x02:    // string
      case 0x0D:    // JavaScript code
      case 0x0E: {  // symbol
        std::string_view s;
        if (Status st = string_at(0, &s, used); st != kOk) return st;
        if (type == 0x0D) out += R"({"$code":)";
        if (type == 0x0E) out += R"({"$symbol":)";
        AppendString(out, s);
        if (type != 0x02) out.push_back('}');
        return kOk;
      }
      case 0x03:  // document
      case 0x04:  // array
        return Document(out, p, n, type == 0x04, depth + 1, redact, used);
      case 0x05: {  // binary
        if (!need(5)) return kCut;
        int32_t l = I32(p);
        if (l < 0) return kInvalid;
        if (!need(5 + static_cast<size_t>(l))) return kCut;
        out += R"({"$binary":{"base64":")";
        AppendBase64(out, p + 5, static_cast<size_t>(l));
        out += R"(","subType":")";
        AppendHex(out, p + 4, 1);
        out += "\"}}";
        *used = 5 + static_cast<size_t>(l);
        return kOk;
      }
      case 0x06:  // undefined
        out += R"({"$undefined":true})";
        *used = 0;
        return kOk;
      case 0x07:  // ObjectId
        if (!need(12)) return kCut;
        out += R"({"$oid":")";
        AppendHex(out, p, 12);
        out += "\"}";
        *used = 12;
        return kOk;
      case 0x08:  // bool
        if (!need(1)) return kCut;
        if (p[0] > 1) return kInvalid;
        out += p[0] ? "true" : "false";
        *used = 1;
        return kOk;
      case 0x09:  // UTC datetime, milliseconds
        if (!need(8)) return kCut;
        out +=
            R"({"$date":{"$numberLong":")" + std::to_string(static_cast<int64_t>(U64(p))) + "\"}}";
        *used = 8;
        return kOk;
      case 0x0A:  // null
        out += "null";
        *used = 0;
        return kOk;
      case 0x0B: {  // regular expression
        std::string_view pattern, options;
        if (Status st = cstring_at(0, &pattern); st != kOk) return st;
        if (Status st = cstring_at(pattern.size() + 1, &options); st != kOk) return st;
        out += R"({"$regularExpression":{"pattern":)";
        AppendString(out, pattern);
        out += R"(,"options":)";
        AppendString(out, options);
        out += "}}";
        *used = pattern.size() + options.size() + 2;
        return kOk;
      }
      case 0x0C: {  // DBPointer
        std::string_view ns;
        size_t l = 0;
        if (Status st = string_at(0, &ns, &l); st != kOk) return st;
        if (!need(l + 12)) return kCut;
        out += R"({"$dbPointer":{"$ref":)";
        AppendString(out, ns);
        out += R"(,"$id":{"$oid":")";
        AppendHex(out, p + l, 12);
        out += "\"}}}";
        *used = l + 12;
        return kOk;
      }
      case 0x0F: {  // code with scope
        if (!need(4)) return kCut;
        int32_t total = I32(p);
        std::string_view code;
        size_t l = 0;
        if (Status st = string_at(4, &code, &l); st != kOk) return st;
        out += R"({"$code":)";
        AppendString(out, code);
        out += R"(,"$scope":)";
        size_t scope_len = 0;
        if (Status st = Document(out, p + 4 + l, n - 4 - l, false, depth + 1, kNone, &scope_len);
            st != kOk) {
          return st;
        }
        if (total < 0 || static_cast<size_t>(total) != 4 + l + scope_len) return kInvalid;
        out.push_back('}');
        *used = static_cast<size_t>(total);
        return kOk;
      }
      case 0x10:  // int32
        if (!need(4)) return kCut;
        out += std::to_string(I32(p));
        *used = 4;
        return kOk;
      case 0x11:  // timestamp
        if (!need(8)) return kCut;
        out += R"({"$timestamp":{"t":)" + std::to_string(static_cast<uint32_t>(I32(p + 4))) +
               R"(,"i":)" + std::to_string(static_cast<uint32_t>(I32(p))) + "}}";
        *used = 8;
        return kOk;
      case 0x12:  // int64
        if (!need(8)) return kCut;
        out += std::to_string(static_cast<int64_t>(U64(p)));
        *used = 8;
        return kOk;
      case 0x13:  // decimal128
        if (!need(16)) return kCut;
        AppendDecimal128(out, p);
        *used = 16;
        return kOk;
      case 0xFF:
        out += R"({"$minKey":1})";
        *used = 0;
        return kOk;
      case 0x7F:
        out += R"({"$maxKey":1})";
        *used = 0;
        return kOk;
      default:
        return kInvalid;
    }
  }

  size_t limit_;
  bool full_ = false;
};

}  // namespace bson_json
