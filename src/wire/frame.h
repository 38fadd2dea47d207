// The Frame message of every framed stream and the limits of the framing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/stream.pb.h"

namespace vtl::wire {

using Frame = ::vantorel::v1::Frame;

inline constexpr uint32_t kStreamVersion = 1;
// Bounds of one encoded message (the length prefix not included).
inline constexpr size_t kMinFrameBytes = 1;
inline constexpr size_t kMaxFrameBytes = 1 << 20;
inline constexpr size_t kLengthPrefixBytes = 4;

}  // namespace vtl::wire
