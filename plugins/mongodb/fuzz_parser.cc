// Fuzz hooks of the mongodb package (see ../common/fuzz_tcp.h), with the
// host's own decompress behind the host function so that OP_COMPRESSED
// bodies reach the decoder.
#include <cstdint>
#include <span>

#include "../common/fuzz_tcp.h"
#include "plugin/compression.h"

extern "C" int32_t vtl_host_decompress(uint32_t codec, const void* ptr, uint32_t size, void* out,
                                       uint32_t capacity) {
  if (size > vtl::plugin::kMaxDecompressBytes || capacity > vtl::plugin::kMaxDecompressBytes) {
    return -1;
  }
  auto n = vtl::plugin::Decompress(codec,
                                   std::span<const uint8_t>(static_cast<const uint8_t*>(ptr), size),
                                   std::span<uint8_t>(static_cast<uint8_t*>(out), capacity));
  return n ? static_cast<int32_t>(*n) : -1;
}

const fuzz_tcp::Harness fuzz_tcp::kHarness{.protocol = "mongodb", .close_after_stop = true};
