// A text as a JSON string written in place: the parsers size the record
// field first and then write into it, with no intermediate copy.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace json_quote {

// The length of s as a JSON string, quotes included (see WriteQuoted).
inline size_t QuotedSize(std::string_view s) {
  size_t n = s.size() + 2;
  for (char ch : s) {
    auto c = static_cast<uint8_t>(ch);
    if (c == '"' || c == '\\') {
      n += 1;
    } else if (c < 0x20) {
      n += 5;
    }
  }
  return n;
}

// Writes s as a JSON string at d, QuotedSize(s) bytes, and returns the end;
// invalid UTF-8 is replaced when the record itself is encoded.
inline char* WriteQuoted(char* d, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  *d++ = '"';
  for (char ch : s) {
    auto c = static_cast<uint8_t>(ch);
    if (c == '"' || c == '\\') {
      *d++ = '\\';
      *d++ = ch;
    } else if (c < 0x20) {
      *d++ = '\\';
      *d++ = 'u';
      *d++ = '0';
      *d++ = '0';
      *d++ = kHex[c >> 4];
      *d++ = kHex[c & 15];
    } else {
      *d++ = ch;
    }
  }
  *d++ = '"';
  return d;
}

}  // namespace json_quote
