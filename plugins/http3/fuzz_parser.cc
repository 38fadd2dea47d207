// The http3 parser compiled natively under libFuzzer (see vtl_fuzz_target),
// with the host's own QPACK conversion behind qpack_hpack.
// An input is a script of QUIC stream chunks on one connection: an op byte
// (bit 0 direction, bit 1 FIN, bit 2 reset, bits 3-5 the stream id (two of
// each type), bit 6 a hole of one byte before the chunk, bit 7 a gap that
// ends the connection), then for a chunk a 2-byte little-endian length and
// that many bytes. Offsets are kept per stream and direction. The connection
// closes at the end. Every emitted record must be one JSON object within the
// host's limits, every call must end in going on or giving up, and a
// connection that ends gives back all its budgeted bytes.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <utility>

#include "../protocols/common.h"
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

extern "C" int32_t vtl_host_qpack_hpack(const void* ptr, uint32_t size, void* out,
                                        uint32_t capacity) {
  if (size > vtl::plugin::kMaxHeaderBlock || capacity > vtl::plugin::kMaxHeaderBlock) return -1;
  auto n =
      vtl::plugin::QpackToHpack(std::span<const uint8_t>(static_cast<const uint8_t*>(ptr), size),
                                std::span<uint8_t>(static_cast<uint8_t*>(out), capacity));
  return n ? static_cast<int32_t>(*n) : -1;
}

namespace {

uint64_t next_handle = 0;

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
  static const char kHTTP3[] = "http3";
  if (!Call(1, handle, 1, ts, reinterpret_cast<const uint8_t*>(kHTTP3), 5)) return 0;
  std::map<std::pair<uint64_t, int>, uint64_t> offsets;
  std::string input;
  size_t i = 0;
  while (i < size) {
    uint8_t op = data[i++];
    int32_t originator = op & 1;
    ts += 1000;
    if (op & 0x80) {
      Call(3, handle, originator, ts, nullptr, 0);
      if (vtl_http::held_bytes != 0) abort();
      return 0;
    }
    size_t n = 0;
    if (i + 2 <= size) n = data[i] | (static_cast<size_t>(data[i + 1]) << 8);
    i = i + 2 <= size ? i + 2 : size;
    if (n > size - i) n = size - i;
    // Two streams of each type: 0-3 and 4-7.
    uint64_t stream = (op >> 3) & 7;
    uint64_t& off = offsets[{stream, originator}];
    if (op & 0x40) off += 1;
    input.clear();
    for (int k = 7; k >= 0; --k) input.push_back(static_cast<char>(stream >> (k * 8)));
    for (int k = 7; k >= 0; --k) input.push_back(static_cast<char>(off >> (k * 8)));
    input.push_back(static_cast<char>((op >> 1) & 3));
    input.append(reinterpret_cast<const char*>(data + i), n);
    off += n;
    i += n;
    if (!Call(7, handle, originator, ts, reinterpret_cast<const uint8_t*>(input.data()),
              input.size())) {
      if (vtl_http::held_bytes != 0) abort();
      return 0;
    }
  }
  Call(4, handle, 0, ts, nullptr, 0);
  if (vtl_http::held_bytes != 0) abort();
  return 0;
}
