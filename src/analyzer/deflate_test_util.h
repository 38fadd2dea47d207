// Compressed bodies for the decoding tests (enrichment, gRPC), made by zlib
// itself so that the decoders meet what real peers send.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace vtl::analyzer {

// zlib's deflate with window bits 31 (gzip), 15 (zlib) or -15 (raw).
inline std::string Deflate(const std::string& in, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace vtl::analyzer
