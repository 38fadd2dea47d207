// The plugin ABI's numbers, shared by the host and the guest SDK: one header
// both include, so neither side can drift from the other.
#pragma once

#include <stdint.h>

namespace vtl_abi {

// The value a module's vtl_abi_version export returns.
inline constexpr int32_t kVersion = 1;

// Input kinds (the first argument of vtl_process).
enum Kind : int32_t {
  kOpen = 1,        // data: the protocol name the connection was opened under
  kData = 2,        // the next stream bytes of one direction
  kGap = 3,         // empty: bytes were lost, the connection ends
  kClose = 4,       // empty: the connection ended
  kTimeout = 5,     // reserved: never sent; guests treat it like Close
  kDatagram = 6,    // one whole datagram, possibly empty
  kQUICStream = 7,  // 8-byte stream id, 8-byte offset, flags, bytes (big-endian)
};

// Codecs of the decompress host function.
enum Codec : uint32_t {
  kIdentity = 0,
  kSnappy = 1,             // block format
  kZlib = 2,               // RFC 1950, no preset dictionary
  kZstd = 3,               // frames; window at most 1 MiB
  kGzip = 4,               // RFC 1952
  kLZ4 = 5,                // frame format
  kPermessageDeflate = 6,  // RFC 7692 message with a 2-byte LE dictionary length and dictionary
};

// What the emit host function answers.
enum EmitStatus : int32_t {
  kOk = 0,
  kRejected = 1,  // "host rejected record"
  kEmpty = 2,     // "empty record": never sent
  kNoMemory = 3,  // "record buffer exhausted"
};

}  // namespace vtl_abi
