/*
 * Decompresses one buffer with the codec the caller names into a fixed output span, returning the
 * number of bytes written. Every decoder fills out as far as it can and then, once out is full,
 * decodes into a single scratch byte: any byte landing there turns the result into "compression
 * limit", so output of exactly out.size() bytes still succeeds. Input that runs out inside a
 * stream is reported as "unexpected end of compressed data". InflateRaw exposes raw deflate
 * directly, and PermessageDeflate rebuilds a WebSocket message into a complete raw deflate stream
 * before inflating it.
 */
#include "plugin/compression.h"

#include <lz4frame.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <memory>
#include <vector>

namespace vtl::plugin {

namespace {

Error Invalid(std::string_view what) { return Error(std::string(what)); }
Error Limit() { return Error("compression limit"); }

// Inflates one zlib-family stream (windowBits selects zlib, gzip or raw)
// into out. A gzip input may hold several members, one after another.
// Output beyond out.size() (probed with one more byte) is "compression limit";
// a stream that does not end is an error.
Result<size_t> Inflate(int window_bits, std::span<const uint8_t> in, std::span<uint8_t> out,
                       std::span<const uint8_t> dictionary = {}, bool members = false) {
  // The guard calls inflateEnd on every return once init has succeeded.
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return Err("inflate: cannot initialise");
  struct Guard {
    z_stream* zs;
    ~Guard() { inflateEnd(zs); }
  } guard{&zs};
  // Set before any input is inflated, which raw inflate (negative windowBits) accepts.
  if (!dictionary.empty()) {
    if (inflateSetDictionary(&zs, dictionary.data(), static_cast<uInt>(dictionary.size())) !=
        Z_OK) {
      return Err("invalid websocket dictionary");
    }
  }
  // zlib's next_in is not const but is only read from.
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  size_t produced = 0;
  uint8_t probe = 0;
  for (;;) {
    // Example: with a 10-byte out, a stream yielding exactly 10 bytes ends while probing with
    // nothing in probe and returns 10, whereas an 11th byte lands in probe and the result is the
    // limit error.
    bool probing = produced == out.size();
    zs.next_out = probing ? &probe : out.data() + produced;
    zs.avail_out = probing ? 1 : static_cast<uInt>(out.size() - produced);
    uInt before = zs.avail_out;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = before - zs.avail_out;
    if (probing && got > 0) return Err(Limit());
    produced += got;
    if (rc == Z_STREAM_END) {
      // For gzip, input left after a member's end starts the next member after a reset; otherwise
      // any bytes after the stream end are left unread and the count is returned.
      if (members && zs.avail_in > 0) {
        if (inflateReset(&zs) != Z_OK) return Err("inflate: reset failed");
        continue;
      }
      return produced;
    }
    // Z_BUF_ERROR with all input consumed means the stream is truncated.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) return Err("unexpected end of compressed data");
    if (rc != Z_OK)
      return Err(zs.msg ? std::string("inflate: ") + zs.msg : std::string("inflate failed"));
    // No output and no input left without reaching the stream end also means truncation.
    if (got == 0 && zs.avail_in == 0) return Err("unexpected end of compressed data");
  }
}

Result<size_t> Snappy(std::span<const uint8_t> in, std::span<uint8_t> out) {
  const char* src = reinterpret_cast<const char*>(in.data());
  size_t n = 0;
  // The length from the snappy header is checked against out before decoding, so RawUncompress
  // never writes more than out.size() bytes; a bad header and an oversized result give the same
  // message.
  if (!snappy::GetUncompressedLength(src, in.size(), &n) || n > out.size()) {
    return Err(Invalid("invalid snappy or limit"));
  }
  if (!snappy::RawUncompress(src, in.size(), reinterpret_cast<char*>(out.data()))) {
    return Err(Invalid("invalid snappy or limit"));
  }
  return n;
}

Result<size_t> Zstd(std::span<const uint8_t> in, std::span<uint8_t> out) {
  struct Free {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
  };
  std::unique_ptr<ZSTD_DCtx, Free> dctx(ZSTD_createDCtx());
  if (!dctx) return Err("zstd: cannot allocate decoder");
  // The window bounds the decoder's memory: about the window plus one block
  // of 128 KiB, well inside kZstdMaxMemory.
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, 20);
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  size_t produced = 0;
  // Starting nonzero makes empty input still enter the loop: the first call consumes and produces
  // nothing at the end of input, so the result is "unexpected end" rather than zero bytes.
  size_t last = 1;  // nonzero: inside a frame
  uint8_t probe = 0;
  // Runs until all input is consumed and the last frame has finished, so concatenated frames
  // decode one after another.
  while (src.pos < src.size || last != 0) {
    bool probing = produced == out.size();
    ZSTD_outBuffer dst{probing ? &probe : out.data() + produced,
                       probing ? 1 : out.size() - produced, 0};
    size_t before_in = src.pos;
    last = ZSTD_decompressStream(dctx.get(), &dst, &src);
    if (ZSTD_isError(last)) return Err(std::string("zstd: ") + ZSTD_getErrorName(last));
    if (probing && dst.pos > 0) return Err(Limit());
    produced += dst.pos;
    if (last != 0 && dst.pos == 0 && src.pos == before_in && src.pos == src.size) {
      return Err("unexpected end of compressed data");
    }
  }
  return produced;
}

Result<size_t> Lz4(std::span<const uint8_t> in, std::span<uint8_t> out) {
  struct Free {
    void operator()(LZ4F_dctx* d) const { LZ4F_freeDecompressionContext(d); }
  };
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION)))
    return Err("lz4: cannot allocate");
  std::unique_ptr<LZ4F_dctx, Free> dctx(raw);
  size_t pos = 0, produced = 0;
  size_t hint = 1;
  uint8_t probe = 0;
  // Empty input is rejected up front; the loop would otherwise treat it as a frame in progress.
  if (in.empty()) return Err("unexpected end of compressed data");
  while (pos < in.size() || hint != 0) {
    bool probing = produced == out.size();
    size_t dst_size = probing ? 1 : out.size() - produced;
    size_t src_size = in.size() - pos;
    // dst_size and src_size go in as capacities and come back as the bytes written and consumed.
    hint = LZ4F_decompress(dctx.get(), probing ? &probe : out.data() + produced, &dst_size,
                           in.data() + pos, &src_size, nullptr);
    if (LZ4F_isError(hint)) return Err(std::string("lz4: ") + LZ4F_getErrorName(hint));
    if (probing && dst_size > 0) return Err(Limit());
    produced += dst_size;
    pos += src_size;
    // Inside a frame, no progress with all input consumed is truncation.
    if (hint != 0 && dst_size == 0 && src_size == 0 && pos == in.size()) {
      return Err("unexpected end of compressed data");
    }
  }
  return produced;
}

Result<size_t> PermessageDeflate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (in.size() < 2) return Err(Invalid("invalid websocket dictionary"));
  // Input layout: a little-endian 16-bit dictionary length, the dictionary, then the message; e.g.
  // bytes 3, 0, 'a', 'b', 'c' followed by the message give the dictionary "abc".
  size_t n = in[0] | (size_t{in[1]} << 8);
  if (n > kMaxWebSocketDictionary || n > in.size() - 2)
    return Err(Invalid("invalid websocket dictionary"));
  std::span<const uint8_t> dict = in.subspan(2, n);
  std::span<const uint8_t> msg = in.subspan(2 + n);
  // The tail RFC 7692 strips, then an empty final stored block so that the
  // stream ends.
  static constexpr uint8_t kTail[] = {0x00, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0xFF, 0xFF};
  // A copy of the message with the tail appended, since the input span cannot be extended in
  // place.
  std::vector<uint8_t> whole(msg.size() + sizeof kTail);
  if (!msg.empty()) std::memcpy(whole.data(), msg.data(), msg.size());
  std::memcpy(whole.data() + msg.size(), kTail, sizeof kTail);
  // Raw deflate with a 32 KiB window, primed with the dictionary.
  return Inflate(-15, whole, out, dict);
}

}  // namespace

Result<size_t> Decompress(uint32_t codec, std::span<const uint8_t> in, std::span<uint8_t> out) {
  switch (codec) {
    case kIdentity:
      // Identity copies only when everything fits, e.g. 5 input bytes into a 4-byte out is the
      // limit error.
      if (in.size() > out.size()) return Err(Limit());
      if (!in.empty()) std::memcpy(out.data(), in.data(), in.size());
      return in.size();
    case kSnappy:
      return Snappy(in, out);
    case kZlib:
      return Inflate(15, in, out);
    case kZstd:
      return Zstd(in, out);
    case kGzip:
      // windowBits 16 + 15 selects gzip decoding, with multiple members allowed.
      return Inflate(16 + 15, in, out, {}, true);
    case kLZ4:
      return Lz4(in, out);
    case kPermessageDeflate:
      return PermessageDeflate(in, out);
    default:
      return Err("unsupported compression");
  }
}

// A single raw deflate stream with no dictionary; anything after its end is ignored.
Result<size_t> InflateRaw(std::span<const uint8_t> in, std::span<uint8_t> out) {
  return Inflate(-15, in, out);
}

}  // namespace vtl::plugin
