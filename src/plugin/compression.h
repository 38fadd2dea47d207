// Decompression for plugins (the "decompress" host function), QPACK to HPACK
// conversion ("qpack_hpack") and the WebSocket handshake check
// ("websocket_accept"). Each decodes into caller memory of a fixed capacity
// and never writes past it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "vtl_abi.h"

namespace vtl::plugin {

using Codec = vtl_abi::Codec;
using enum vtl_abi::Codec;

// Bounds of the decompress host function.
inline constexpr size_t kMaxDecompressBytes = 1 << 20;
inline constexpr size_t kZstdMaxWindow = 1 << 20;
inline constexpr size_t kZstdMaxMemory = 8 << 20;
inline constexpr size_t kMaxWebSocketDictionary = 32768;

// Decodes in with codec into out; returns the decoded length. More than
// out.size() bytes of output fail with "compression limit" (Snappy: "invalid
// snappy or limit"). in and out must not overlap.
Result<size_t> Decompress(uint32_t codec, std::span<const uint8_t> in, std::span<uint8_t> out);

// Raw DEFLATE (RFC 1951, no zlib header), with the same bounds and errors:
// what HTTP servers that get "deflate" wrong send instead of a zlib stream.
Result<size_t> InflateRaw(std::span<const uint8_t> in, std::span<uint8_t> out);

// Bounds of qpack_hpack.
inline constexpr size_t kMaxHeaderBlock = 65536;
inline constexpr size_t kMaxHeaderFields = 128;

// Converts one QPACK field section that uses only the static table into an
// HPACK block (dynamic table size 0, never-indexed literals); returns its
// length. A result longer than out fails.
Result<size_t> QpackToHpack(std::span<const uint8_t> in, std::span<uint8_t> out);

// True when accept is the RFC 6455 answer to key (a strict Base64 16-byte
// nonce of 24 characters; accept has 28).
bool WebSocketAcceptValid(std::string_view key, std::string_view accept);

}  // namespace vtl::plugin
