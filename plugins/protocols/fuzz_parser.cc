// The protocols parser (HTTP/1.x, HTTP/2, WebSocket) compiled natively under
// libFuzzer (see vtl_fuzz_target), with the host's own decompress and
// websocket_accept behind the host functions.
// An input is a script of calls on one connection: a byte whose low bit is
// the direction, then for data (high bit clear) a 2-byte little-endian length
// and that many bytes; a byte with the high bit set is a gap in its
// direction. The connection closes at the end. Every emitted record must be
// one JSON object within the host's limits, every call must end in going on
// or giving up, and a connection that ends gives back all its budgeted bytes.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "common.h"
#include "plugin/compression.h"

extern "C" int32_t vtl_process(int32_t kind, uint64_t handle, int32_t originator,
                               int64_t timestamp_ns, const uint8_t* ptr, uint32_t size);

namespace {

size_t call_records = 0;
size_t call_bytes = 0;

}  // namespace

extern "C" uint32_t vtl_host_emit(uint64_t, const void* ptr, uint32_t size) {
  ++call_records;
  call_bytes += size;
  if (size > (1u << 20) || call_records > 512 || call_bytes > (4u << 20)) abort();
  auto doc = nlohmann::json::parse(static_cast<const char*>(ptr),
                                   static_cast<const char*>(ptr) + size, nullptr, false);
  if (!doc.is_object() || !doc.contains("type") || !doc.contains("fields")) abort();
  return 0;
}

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

uint64_t next_handle = 0;

// False when the parser gave up on the connection.
bool Call(int32_t kind, uint64_t handle, int32_t originator, int64_t ts, const uint8_t* p,
          size_t n) {
  call_records = 0;
  call_bytes = 0;
  int32_t r = vtl_process(kind, handle, originator, ts, n ? p : nullptr, static_cast<uint32_t>(n));
  if (r != 0 && r != 1) abort();
  return r == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t handle = ++next_handle;
  int64_t ts = 1'765'000'000'000'000'000;
  static const char kHTTP[] = "http";
  if (!Call(1, handle, 1, ts, reinterpret_cast<const uint8_t*>(kHTTP), 4)) return 0;
  size_t i = 0;
  while (i < size) {
    uint8_t op = data[i++];
    int32_t originator = op & 1;
    ts += 1000;
    if (op & 0x80) {
      Call(3, handle, originator, ts, nullptr, 0);
      if (vtl_http::held_bytes != 0) abort();
      return 0;  // a gap ends the connection
    }
    size_t n = 0;
    if (i + 2 <= size) n = data[i] | (static_cast<size_t>(data[i + 1]) << 8);
    i = i + 2 <= size ? i + 2 : size;
    if (n > size - i) n = size - i;
    if (!Call(2, handle, originator, ts, data + i, n)) {
      if (vtl_http::held_bytes != 0) abort();
      return 0;
    }
    i += n;
  }
  Call(4, handle, 0, ts, nullptr, 0);
  // Every budgeted byte of the connection is given back with it.
  if (vtl_http::held_bytes != 0) abort();
  return 0;
}
