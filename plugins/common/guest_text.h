// Text helpers the parser packages share: cutting a text to a record's limit
// on a character boundary, checking UTF-8, and bytes as hexadecimal.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <string_view>

#include "vtl_plugin.h"

namespace guest_text {

// The length s keeps when cut to at most limit bytes on a UTF-8 boundary,
// without copying it.
inline size_t CutLength(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s.size();
  size_t end = limit;
  while (end > 0 && (static_cast<uint8_t>(s[end]) & 0xC0) == 0x80) --end;
  return end;
}

// Cuts s to at most limit bytes on a UTF-8 boundary; true when it cut.
inline bool Cut(std::string& s, size_t limit) {
  if (s.size() <= limit) return false;
  s.resize(CutLength(s, limit));
  return true;
}

inline bool ValidUTF8(const uint8_t* p, size_t n) {
  // Mostly ASCII: skip it eight bytes at a time before decoding runes.
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  for (; i < n;) {
    size_t len = 0;
    if (vtl_sdk::internal::DecodeRune(p, n, i, &len) < 0) return false;
    i += len;
  }
  return true;
}

// Lower-case hexadecimal of n bytes into out (2n characters): the two
// digits of every byte value are copied as one pair, as bodies and
// certificates of tens of KiB go through here.
inline void HexInto(char* out, const uint8_t* p, size_t n) {
  static const struct Pairs {
    char text[512];
    Pairs() {
      const char* digits = "0123456789abcdef";
      for (int c = 0; c < 256; ++c) {
        text[2 * c] = digits[c >> 4];
        text[2 * c + 1] = digits[c & 15];
      }
    }
  } pairs;
  for (size_t i = 0; i < n; ++i) __builtin_memcpy(out + 2 * i, pairs.text + 2 * p[i], 2);
}

// Lower-case hexadecimal, two digits a byte.
inline std::string Hex(const uint8_t* p, size_t n) {
  std::string out(n * 2, '\0');
  HexInto(out.data(), p, n);
  return out;
}

}  // namespace guest_text
