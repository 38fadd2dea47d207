// A bounds-checked reader of the binary format's primitive encodings.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vtl::wasm::internal {

// Decodes the binary format's primitives from a byte range: single bytes, LEB128 integers of 32,
// 33 and 64 bits, fixed 4- and 8-byte values copied in host byte order, and length-prefixed UTF-8
// names. Each read checks the bytes left before it consumes any. On failure, Fail keeps only the
// first message and moves the position to the end, so any later read that needs a byte fails too.
// offset() adds base_offset, so a position can be reported relative to an enclosing buffer.
class Reader {
 public:
  Reader(const uint8_t* begin, const uint8_t* end, size_t base_offset = 0)
      : begin_(begin), pos_(begin), end_(end), base_(base_offset) {}

  bool done() const { return pos_ >= end_; }
  size_t remaining() const { return static_cast<size_t>(end_ - pos_); }
  size_t offset() const { return base_ + static_cast<size_t>(pos_ - begin_); }
  const uint8_t* pos() const { return pos_; }
  const std::string& error() const { return error_; }
  // An empty message counts as no error, so Fail must be given non-empty text for failed() to turn
  // true.
  bool failed() const { return !error_.empty(); }

  // Records the first error; later reads return zero.
  bool Fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
    pos_ = end_;
    return false;
  }

  bool Byte(uint8_t* out) {
    if (pos_ >= end_) return Fail("unexpected end");
    *out = *pos_++;
    return true;
  }
  // Unlike Byte, hitting the end here records no error and the position does not move.
  bool Peek(uint8_t* out) const {
    if (pos_ >= end_) return false;
    *out = *pos_;
    return true;
  }
  bool Bytes(size_t n, const uint8_t** out) {
    // Compares against remaining() instead of forming pos_ + n, so a huge n cannot overflow the
    // pointer; n of zero succeeds even at the end.
    if (remaining() < n) return Fail("unexpected end");
    *out = pos_;
    pos_ += n;
    return true;
  }
  bool Skip(size_t n) {
    const uint8_t* p = nullptr;
    return Bytes(n, &p);
  }

  bool U32(uint32_t* out) {
    uint64_t v = {};
    if (!Leb(32, false, &v)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
  }
  bool S32(int32_t* out) {
    uint64_t v = {};
    if (!Leb(32, true, &v)) return false;
    *out = static_cast<int32_t>(v);
    return true;
  }
  // The 33-bit signed form comes back sign-extended in an int64_t.
  bool S33(int64_t* out) {
    uint64_t v = {};
    if (!Leb(33, true, &v)) return false;
    *out = static_cast<int64_t>(v);
    return true;
  }
  bool S64(int64_t* out) {
    uint64_t v = {};
    if (!Leb(64, true, &v)) return false;
    *out = static_cast<int64_t>(v);
    return true;
  }
  bool Fixed32(uint32_t* out) {
    const uint8_t* p = nullptr;
    if (!Bytes(4, &p)) return false;
    std::memcpy(out, p, 4);
    return true;
  }
  bool Fixed64(uint64_t* out) {
    const uint8_t* p = nullptr;
    if (!Bytes(8, &p)) return false;
    std::memcpy(out, p, 8);
    return true;
  }

  // A length-prefixed UTF-8 name.
  bool Name(std::string* out) {
    uint32_t n = {};
    if (!U32(&n)) return false;
    const uint8_t* p = nullptr;
    // The length is checked against the bytes left before the text is validated or copied.
    if (!Bytes(n, &p)) return false;
    if (!ValidUtf8(p, n)) return Fail("malformed UTF-8 encoding");
    out->assign(reinterpret_cast<const char*>(p), n);
    return true;
  }

  // Accepts only well-formed UTF-8. The lead byte selects a 2-, 3- or 4-byte sequence; stray
  // continuation bytes and 0xF8..0xFF are rejected, and every following byte must be 10xxxxxx. The
  // code point must not be overlong, a surrogate or above 0x10FFFF. For example, C0 80 decodes to
  // 0, which is below 0x80, so it fails.
  static bool ValidUtf8(const uint8_t* s, size_t n) {
    size_t i = 0;
    while (i < n) {
      uint8_t c = s[i];
      if (c < 0x80) {
        ++i;
        continue;
      }
      size_t len;
      uint32_t cp = {};
      if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
      } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
      } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
      } else {
        return false;
      }
      // A sequence cut off by the end of the buffer is rejected.
      if (i + len > n) return false;
      for (size_t k = 1; k < len; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (s[i + k] & 0x3F);
      }
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
          (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
          (cp >= 0xD800 && cp <= 0xDFFF)) {
        return false;
      }
      i += len;
    }
    return true;
  }

 private:
  bool Leb(int bits, bool is_signed, uint64_t* out) {
    uint64_t result = 0;
    int shift = 0;
    // At most ceil(bits/7) bytes: 5 for 32 and 33 bits, 10 for 64.
    const int max_bytes = (bits + 6) / 7;
    for (int i = 0; i < max_bytes; ++i) {
      if (pos_ >= end_) return Fail("unexpected end");
      uint8_t b = *pos_++;
      result |= static_cast<uint64_t>(b & 0x7F) << shift;
      shift += 7;
      if ((b & 0x80) == 0) {
        if (i == max_bytes - 1) {
          // The unused bits of the last byte must be zero (or, for a
          // signed value, copies of the sign bit).
          int used = bits - 7 * (max_bytes - 1);
          // used is the number of value bits the last byte may carry: 4 for 32, 5 for 33, 1 for
          // 64. For u32 the last byte may be at most 0x0F; for s32, bits 3 to 6 must be all zero
          // or all one, giving 0x00..0x07 or 0x78..0x7F.
          uint8_t rest = b & 0x7F;
          if (!is_signed) {
            if (rest >> used) return Fail("integer too large");
          } else {
            int sign = (rest >> (used - 1)) & 1;
            uint8_t high = rest >> (used - 1);
            uint8_t expect = sign ? static_cast<uint8_t>(0x7F >> (used - 1)) : 0;
            if (high != expect) return Fail("integer too large");
          }
        }
        // Sign-extends from bit 6 of the last byte. After ten bytes, shift is 70, and the guard
        // avoids an undefined shift when all 64 bits are already filled.
        if (is_signed && shift < 64 && (b & 0x40)) result |= ~uint64_t{0} << shift;
        // Signed results keep their sign extension across all 64 bits for the caller's narrowing
        // cast; only unsigned ones are masked.
        if (bits < 64) {
          uint64_t mask = (uint64_t{1} << bits) - 1;
          if (!is_signed) result &= mask;
        }
        *out = result;
        return true;
      }
    }
    // Reached when every allowed byte had its continuation bit set.
    return Fail("integer representation too long");
  }

  const uint8_t* begin_ = nullptr;
  const uint8_t* pos_ = nullptr;
  const uint8_t* end_ = nullptr;
  size_t base_;
  std::string error_;
};

}  // namespace vtl::wasm::internal
