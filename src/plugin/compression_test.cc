/*
 * Tests the plugin's decompression, QPACK-to-HPACK conversion and WebSocket accept check against
 * the output of real zlib, zstd, LZ4 frame and Snappy compressors and nghttp2's HPACK inflater.
 * Helpers build compressed inputs. Unpack and Convert give each call an output string of a chosen
 * capacity and trim it to the returned length, so tests compare whole strings and exact error
 * messages. Each codec is tried at exact, roomy and one-byte-short capacities. The DamagedInputs
 * tests overwrite bytes of valid seeds with a fixed-seed generator and check that no byte past the
 * capacity changes.
 */
#include "plugin/compression.h"

#include <gtest/gtest.h>
#include <lz4frame.h>
#include <nghttp2/nghttp2.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <utility>
#include <vector>

namespace vtl::plugin {
namespace {

// Views the string's bytes without copying, so the span is valid only while s lives and is
// unchanged.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Text that compresses well but not trivially.
std::string Sample(size_t n) {
  std::string s;
  uint32_t x = 1;
  // Appends request lines with a pseudo-random item number (0 to 999), so the text repeats enough
  // to compress but is not one run; the resize below then cuts the last line so the length is
  // exactly n.
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    s += "GET /items/" + std::to_string((x >> 16) % 1000) + " HTTP/1.1\r\n";
  }
  s.resize(n);
  return s;
}

// window_bits follows zlib's deflateInit2 convention: 15 gives a zlib stream, -15 raw DEFLATE, and
// 16 + 15 (31) a gzip member.
std::string Deflate(const std::string& in, int window_bits) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus slack lets one Z_FINISH call finish the stream; anything but Z_STREAM_END
  // below means the buffer was too small.
  std::string out(deflateBound(&zs, in.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // avail_out is the unused tail, so this keeps only the bytes deflate wrote.
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

// A nonzero window_log also drops the content size from the frame header, so the frame's requested
// window is what the decoder has to accept or refuse.
std::string Zstd(const std::string& in, int window_log = 0) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  if (window_log) {
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  }
  std::string out(ZSTD_compressBound(in.size()), '\0');
  size_t n = ZSTD_compress2(c, out.data(), out.size(), in.data(), in.size());
  EXPECT_FALSE(ZSTD_isError(n));
  ZSTD_freeCCtx(c);
  out.resize(n);
  return out;
}

std::string Lz4(const std::string& in) {
  std::string out(LZ4F_compressFrameBound(in.size(), nullptr), '\0');
  size_t n = LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), nullptr);
  EXPECT_FALSE(LZ4F_isError(n));
  out.resize(n);
  return out;
}

std::string SnappyCompress(const std::string& in) {
  std::string out;
  snappy::Compress(in.data(), in.size(), &out);
  return out;
}

// Compresses two WebSocket messages on one raw DEFLATE stream, the way a
// peer with context takeover does: each ends with a sync flush whose
// trailing 00 00 FF FF is stripped.
std::pair<std::string, std::string> PermessagePair(const std::string& a, const std::string& b) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // Each call continues the same z_stream, so the second message can refer back into the first;
  // in.size() + 128 is the room allowed for one message and its flush.
  auto one = [&zs](const std::string& in) {
    std::string out(in.size() + 128, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_SYNC_FLUSH);
    out.resize(out.size() - zs.avail_out);
    return out.substr(0, out.size() - 4);
  };
  auto first = one(a);
  auto second = one(b);
  deflateEnd(&zs);
  return {first, second};
}

// Prefixes the dictionary length as two bytes, low byte first, then the dictionary, then the
// message: a 300-byte dictionary gives 2C 01.
std::string WithDictionary(const std::string& dict, const std::string& msg) {
  std::string s;
  s.push_back(static_cast<char>(dict.size() & 0xFF));
  s.push_back(static_cast<char>(dict.size() >> 8));
  return s + dict + msg;
}

// Decompress sees exactly capacity bytes of room; errors pass through unchanged so tests can
// compare messages.
Result<std::string> Unpack(uint32_t codec, const std::string& in, size_t capacity) {
  std::string out(capacity, '\0');
  auto n = Decompress(codec, Bytes(in),
                      std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  if (!n) return Err(n.error());
  out.resize(*n);
  return out;
}

struct CodecCase {
  const char* name;
  uint32_t codec;
  std::string compressed;
  // The message expected when the capacity is one byte short of the text; Snappy reports it
  // differently from the others.
  const char* over_capacity_error;
};

TEST(Decompress, EveryCodecOnRealCompressorOutput) {
  const std::string text = Sample(20000);
  // 16 + 15 asks zlib for a gzip wrapper instead of a zlib header.
  std::string gzip = Deflate(text, 16 + 15);
  auto [ws1, ws2] = PermessagePair(text.substr(0, 9000), text.substr(9000));
  const CodecCase cases[] = {
      {"identity", kIdentity, text, "compression limit"},
      {"snappy", kSnappy, SnappyCompress(text), "invalid snappy or limit"},
      {"zlib", kZlib, Deflate(text, 15), "compression limit"},
      {"zstd", kZstd, Zstd(text), "compression limit"},
      {"gzip", kGzip, gzip, "compression limit"},
      {"lz4", kLZ4, Lz4(text), "compression limit"},
      {"permessage-deflate", kPermessageDeflate, WithDictionary("", Deflate(text, -15)),
       "compression limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size buffer must succeed, so a decoder may not need spare room; one byte less must
    // fail with the codec's limit message rather than return a cut result.
    auto exact = Unpack(c.codec, c.compressed, text.size());
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(*exact, text);
    auto roomy = Unpack(c.codec, c.compressed, text.size() + 100);
    ASSERT_TRUE(roomy) << roomy.error().message();
    EXPECT_EQ(*roomy, text);
    auto small = Unpack(c.codec, c.compressed, text.size() - 1);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().message(), c.over_capacity_error);
    // Identity takes any bytes as they are, and permessage-deflate accepts a stream that ends
    // without a final block (see PermessagePair), so neither can be expected to reject a cut
    // input.
    if (c.codec != kIdentity && c.codec != kPermessageDeflate) {
      // Cut anywhere: an early end is an error, never a short success.
      for (size_t cut : {size_t{1}, c.compressed.size() / 2, c.compressed.size() - 1}) {
        SCOPED_TRACE(cut);
        EXPECT_FALSE(Unpack(c.codec, c.compressed.substr(0, cut), text.size() + 100));
      }
      // Empty input, and 64 copies of one arbitrary byte, must both be rejected by each real
      // codec.
      EXPECT_FALSE(Unpack(c.codec, "", 100));
      EXPECT_FALSE(Unpack(c.codec, std::string(64, '\x5a'), 1000));
    }
  }
  // A codec value that Decompress does not handle fails before any decoding.
  EXPECT_EQ(Unpack(7, "abc", 10).error().message(), "unsupported compression");
  // Empty identity input into zero capacity succeeds with an empty result.
  EXPECT_EQ(Unpack(kIdentity, "", 0).value(), "");
}

TEST(Decompress, GzipMembersFollowOneAnother) {
  // Two concatenated gzip members decode as one output; trailing bytes that are not a gzip member
  // make the whole call fail.
  auto both = Unpack(kGzip, Deflate("first ", 31) + Deflate("second", 31), 100);
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(*both, "first second");
  EXPECT_FALSE(Unpack(kGzip, Deflate("first ", 31) + "junk", 100));
}

TEST(Decompress, ZstdWindowIsLimited) {
  // 3 MiB of text, so the one-megabyte window of the second frame is smaller than the data.
  const std::string big = Sample(3 << 20);
  // A frame that needs a 4 MiB window is refused even with room for the output.
  EXPECT_FALSE(Unpack(kZstd, Zstd(big, 22), big.size()));
  // The same data in a 1 MiB window decodes.
  auto ok = Unpack(kZstd, Zstd(big, 20), big.size());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, big);
}

TEST(Decompress, PermessageDeflateWithContextTakeover) {
  const std::string a = "{\"op\":\"subscribe\",\"channel\":\"trades\"}";
  const std::string b = "{\"op\":\"subscribe\",\"channel\":\"orders\"}";
  auto [m1, m2] = PermessagePair(a, b);
  // An empty dictionary is encoded as two zero length bytes.
  EXPECT_EQ(Unpack(kPermessageDeflate, WithDictionary("", m1), 100).value(), a);
  // The second message refers back into the first: the previous window is
  // the dictionary.
  auto second = Unpack(kPermessageDeflate, WithDictionary(a, m2), 100);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, b);
  // The length bytes 01 80 read as 32769, one more than kMaxWebSocketDictionary.
  std::string dict_too_long = std::string("\x01\x80", 2) + std::string(32769, 'a');
  EXPECT_EQ(Unpack(kPermessageDeflate, dict_too_long, 100).error().message(),
            "invalid websocket dictionary");
  // Declares a five-byte dictionary when only three bytes follow.
  EXPECT_EQ(Unpack(kPermessageDeflate, std::string("\x05\x00", 2) + "abc", 100).error().message(),
            "invalid websocket dictionary");
  // One byte cannot hold the two-byte dictionary length.
  EXPECT_EQ(Unpack(kPermessageDeflate, "\x05", 100).error().message(),
            "invalid websocket dictionary");
}

// QPACK -> HPACK, checked by decoding the result with nghttp2's inflater.

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Feeds the block to nghttp2 as final input and collects each emitted field; never_indexed_all
// stays true only if every field carries the no-index flag. The loop ends on an error, on the
// final flag, or when no bytes were used and none are left.
HeaderList Inflate(const std::string& block, bool* never_indexed_all) {
  nghttp2_hd_inflater* inf = nullptr;
  nghttp2_hd_inflate_new(&inf);
  HeaderList out;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(block.data());
  size_t left = block.size();
  *never_indexed_all = true;
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    ssize_t rv = nghttp2_hd_inflate_hd2(inf, &nv, &flags, p, left, 1);
    EXPECT_GE(rv, 0);
    if (rv < 0) break;
    p += rv;
    left -= static_cast<size_t>(rv);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      out.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                       std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
      if (!(nv.flags & NGHTTP2_NV_FLAG_NO_INDEX)) *never_indexed_all = false;
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inf);
      break;
    }
    if (rv == 0 && left == 0) break;
  }
  // Confirms the converted block added nothing to the decoder's dynamic table.
  EXPECT_EQ(nghttp2_hd_inflate_get_dynamic_table_size(inf), 0u);
  nghttp2_hd_inflate_del(inf);
  return out;
}

// The default capacity equals kMaxHeaderBlock.
Result<std::string> Convert(const std::string& qpack, size_t capacity = 65536) {
  std::string out(capacity, '\0');
  auto n = QpackToHpack(Bytes(qpack),
                        std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  if (!n) return Err(n.error());
  out.resize(*n);
  return out;
}

// Builds a string from byte values; each int is narrowed to a char.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(QpackToHpack, ConvertsStaticOnlySections) {
  // RFC 7541 C.4.1: "www.example.com" Huffman-coded.
  std::string huffman_authority =
      B({0xf1, 0xe3, 0xc2, 0xe5, 0xf2, 0x3a, 0x6b, 0xa0, 0xab, 0x90, 0xf4, 0xff});
  // The two leading zero bytes are the Required Insert Count and Base, which the converter
  // requires to be zero.
  std::string qpack = B({0x00, 0x00}) + B({0xd1}) +               // :method GET (17)
                      B({0xd7}) +                                 // :scheme https (23)
                      B({0x50, 0x80 | 12}) + huffman_authority +  // :authority, Huffman value
                      B({0x51, 0x06}) + "/items" +                // :path with a literal value
                      B({0x27, 0x01}) + "x-custom" + B({0x03}) + "yes" +  // literal name (length 8)
                      B({0x5f, 0x45, 0x03}) + "abc";  // authorization (84): 4-bit prefix 15 + 69
  auto block = Convert(qpack);
  ASSERT_TRUE(block) << block.error().message();
  ASSERT_FALSE(block->empty());
  EXPECT_EQ(static_cast<uint8_t>((*block)[0]), 0x20);  // dynamic table size update to 0
  bool never = false;
  HeaderList want = {{":method", "GET"},  {":scheme", "https"}, {":authority", "www.example.com"},
                     {":path", "/items"}, {"x-custom", "yes"},  {"authorization", "abc"}};
  // The inflater must yield exactly these fields in this order.
  EXPECT_EQ(Inflate(*block, &never), want);
  EXPECT_TRUE(never);
  // :method is named by its HPACK static index (2) in a never-indexed literal.
  EXPECT_EQ(static_cast<uint8_t>((*block)[1]), 0x12);
}

TEST(QpackToHpack, Refusals) {
  struct Case {
    const char* name;
    std::string in;
    const char* error;
  };
  // 129 indexed fields, one more than kMaxHeaderFields.
  std::string many = B({0x00, 0x00});
  for (int i = 0; i < 129; ++i) many += B({0xd1});
  std::string big = B({0x00, 0x00});
  // 30 authorization fields with 2048-byte values, then indexed
  // content-security-policy lines (108 bytes of list each) past 64 KiB.
  for (int i = 0; i < 30; ++i) big += B({0x5f, 0x45, 0x7f, 0x81, 0x0f}) + std::string(2048, 'v');
  for (int i = 0; i < 30; ++i) big += B({0xff, 0x16});
  const Case cases[] = {
      {"required insert count", B({0x01, 0x00, 0xd1}), "expected Required Insert Count to be zero"},
      {"base", B({0x00, 0x01, 0xd1}), "expected Base to be zero"},
      {"post-base indexed", B({0x00, 0x00, 0x10}), "unexpected type byte: 0x10"},
      {"post-base name reference", B({0x00, 0x00, 0x01}), "unexpected type byte: 0x1"},
      {"dynamic reference", B({0x00, 0x00, 0x81}), "invalid static table reference"},
      {"index past the table", B({0x00, 0x00, 0xff, 0x25}), "invalid static table reference"},
      {"truncated value", B({0x00, 0x00, 0x51, 0x06}) + "/it", "unexpected end of header block"},
      {"129 fields", many, "header list limit"},
      {"over 64 KiB of header list", big, "header list limit"},
      {"input over 64 KiB", std::string(65537, '\0'), "header limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Convert(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A section with no fields converts to an empty block, without even the size-update byte.
  EXPECT_EQ(Convert(B({0x00, 0x00})).value(), "");
  // The one-field result, size update included, fits in 6 bytes but not in 3.
  EXPECT_FALSE(Convert(B({0x00, 0x00, 0xd1}), 3));
  EXPECT_TRUE(Convert(B({0x00, 0x00, 0xd1}), 6));
}

TEST(WebSocketAccept, Rfc6455Example) {
  EXPECT_TRUE(WebSocketAcceptValid("dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
  // The accept value lacks its padding (27 characters).
  EXPECT_FALSE(WebSocketAcceptValid("dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo"));
  // The key is 23 characters, one short of 24.
  EXPECT_FALSE(WebSocketAcceptValid("dGhlIHNhbXBsZSBub25jZQ=", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
  // Not strict Base64: the unused bits of the last digit are set.
  EXPECT_FALSE(WebSocketAcceptValid("dGhlIHNhbXBsZSBub25jZR==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
  // '*' is outside the Base64 alphabet.
  EXPECT_FALSE(WebSocketAcceptValid("dGhlIHNhbXBsZSBub25jZ*==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
}

}  // namespace
}  // namespace vtl::plugin

namespace vtl::plugin {
namespace {

// Damaged inputs (the guest controls them completely) end in a result or an
// error, never in a crash, a hang or a write past the capacity.
TEST(Decompress, DamagedInputs) {
  const std::string text = Sample(4000);
  // Only the first message is used; the empty second one just completes the pair.
  auto [ws, unused] = PermessagePair(text, "");
  const std::pair<uint32_t, std::string> seeds[] = {
      {kSnappy, SnappyCompress(text)},
      {kZlib, Deflate(text, 15)},
      {kZstd, Zstd(text)},
      {kGzip, Deflate(text, 31)},
      {kLZ4, Lz4(text)},
      {kPermessageDeflate, WithDictionary("", ws)},
  };
  uint32_t x = 12345;
  auto next = [&x] { return x = x * 1664525 + 1013904223; };
  for (const auto& [codec, seed] : seeds) {
    SCOPED_TRACE(codec);
    for (int round = 0; round < 300; ++round) {
      std::string in = seed;
      // Each round overwrites 1 to 4 random bytes, cycling with the round number.
      for (int k = 0; k < 1 + round % 4; ++k)
        in[next() % in.size()] = static_cast<char>(next() >> 24);
      // Capacities of 1 to 5000 bytes, often below the 4000-byte text, so the limit path is hit
      // too.
      size_t capacity = 1 + next() % 5000;
      // Sixteen guard bytes sit past the span given to Decompress; the check below requires them
      // untouched.
      std::string out(capacity + 16, '\x5a');
      auto n = Decompress(codec, Bytes(in),
                          std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), capacity));
      if (n) {
        EXPECT_LE(*n, capacity);
      }
      EXPECT_EQ(out.substr(capacity), std::string(16, '\x5a'));
    }
  }
}

TEST(QpackToHpack, DamagedInputs) {
  std::string huffman = B({0xf1, 0xe3, 0xc2, 0xe5, 0xf2, 0x3a, 0x6b, 0xa0, 0xab, 0x90, 0xf4, 0xff});
  const std::string seed = B({0x00, 0x00, 0xd1, 0x50, 0x80 | 12}) + huffman + B({0x27, 0x01}) +
                           "x-custom" + B({0x83}) + B({0xf1, 0xe3, 0xc2});
  uint32_t x = 99;
  auto next = [&x] { return x = x * 1664525 + 1013904223; };
  for (int round = 0; round < 2000; ++round) {
    std::string in = seed;
    for (int k = 0; k < 1 + round % 3; ++k)
      in[2 + next() % (in.size() - 2)] = static_cast<char>(next() >> 24);
    size_t capacity = 1 + next() % 300;
    std::string out(capacity + 16, '\x5a');
    auto n = QpackToHpack(Bytes(in),
                          std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), capacity));
    if (n) {
      EXPECT_LE(*n, capacity);
    }
    EXPECT_EQ(out.substr(capacity), std::string(16, '\x5a'));
  }
}

}  // namespace
}  // namespace vtl::plugin
