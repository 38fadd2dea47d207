// TCP sequence numbers: 32-bit values that wrap, held in a signed 64-bit
// integer so that -1 can stand for "not known yet".
#pragma once

#include <cstdint>

namespace vtl::reassembly {

using Sequence = int64_t;

inline constexpr Sequence kInvalidSequence = -1;
inline constexpr int64_t kSequenceModulus = int64_t{1} << 32;

// How far t is ahead of s, across the wrap at 2^32: a number near the top of
// the space and one near the bottom are taken to be on either side of the wrap.
constexpr int64_t Difference(Sequence s, Sequence t) {
  if (s > 0xC0000000 && t < 0x3FFFFFFF) {
    t += kSequenceModulus;
  } else if (t > 0xC0000000 && s < 0x3FFFFFFF) {
    s += kSequenceModulus;
  }
  return t - s;
}

// s + n modulo 2^32 (n may be negative).
constexpr Sequence Add(Sequence s, int64_t n) { return (s + n) & (kSequenceModulus - 1); }

}  // namespace vtl::reassembly
