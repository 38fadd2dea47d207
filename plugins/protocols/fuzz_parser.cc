// Fuzz hooks of the protocols package (HTTP/1.x, HTTP/2, WebSocket; see
// ../common/fuzz_tcp.h), with the host's own decompress and websocket_accept
// behind the host functions: a connection that stops gives back all its
// budgeted bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "../common/fuzz_tcp.h"
#include "common.h"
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

extern "C" uint32_t vtl_host_websocket_accept(const void* key, uint32_t key_len, const void* accept,
                                              uint32_t accept_len) {
  return vtl::plugin::WebSocketAcceptValid(
             std::string_view(static_cast<const char*>(key), key_len),
             std::string_view(static_cast<const char*>(accept), accept_len))
             ? 1
             : 0;
}

namespace {

void CheckHeldBytes() {
  if (vtl_http::held_bytes != 0) abort();
}

}  // namespace

const fuzz_tcp::Harness fuzz_tcp::kHarness{.protocol = "http", .after_stop = CheckHeldBytes};
