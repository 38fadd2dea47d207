// A libFuzzer harness for a TCP parser compiled natively (see
// vtl_fuzz_target). An input is a script of calls on one connection: each
// call is a byte whose low bit is the direction (1: the originator) and, for
// data (high bit clear), a 2-byte little-endian length and that many bytes;
// a byte with the high bit set is a gap, which ends the script. The
// connection closes at the end. Every record must be one JSON object within
// the host's limits, db.parameters a JSON array, and every call must end in
// going on or giving up.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

extern "C" int32_t vtl_process(int32_t kind, uint64_t handle, int32_t originator,
                               int64_t timestamp_ns, const uint8_t* ptr, uint32_t size);

namespace fuzz_tcp {

inline size_t call_records = 0;
inline size_t call_bytes = 0;
inline uint64_t next_handle = 0;

inline void CheckRecord(const void* ptr, uint32_t size) {
  ++call_records;
  call_bytes += size;
  if (size > (1u << 20) || call_records > 512 || call_bytes > (4u << 20)) abort();
  auto doc = nlohmann::json::parse(static_cast<const char*>(ptr),
                                   static_cast<const char*>(ptr) + size, nullptr, false);
  if (!doc.is_object() || !doc.contains("type") || !doc.contains("fields")) abort();
  const auto& f = doc["fields"];
  if (f.contains("db.parameters")) {
    auto params = nlohmann::json::parse(f["db.parameters"].get<std::string>(), nullptr, false);
    if (!params.is_array()) abort();
  }
  for (const auto& [name, value] : f.items()) {
    if (value.is_string() && value.get<std::string>().size() > 64 * 1024 * 6) abort();
  }
}

// False when the parser gave up on the connection.
inline bool Call(int32_t kind, uint64_t handle, int32_t originator, int64_t ts, const uint8_t* p,
                 size_t n) {
  call_records = 0;
  call_bytes = 0;
  int32_t r = vtl_process(kind, handle, originator, ts, n ? p : nullptr, static_cast<uint32_t>(n));
  if (r != 0 && r != 1) abort();
  return r == 0;
}

inline int Run(const char* protocol, const uint8_t* data, size_t size) {
  uint64_t handle = ++next_handle;
  int64_t ts = 1'765'000'000'000'000'000;
  const std::string name = protocol;
  if (!Call(1, handle, 1, ts, reinterpret_cast<const uint8_t*>(name.data()), name.size())) {
    return 0;
  }
  size_t i = 0;
  while (i < size) {
    uint8_t op = data[i++];
    int32_t originator = op & 1;
    ts += 1000;
    if (op & 0x80) {
      Call(3, handle, originator, ts, nullptr, 0);
      break;  // a gap: the connection then closes
    }
    size_t n = 0;
    if (i + 2 <= size) n = data[i] | (static_cast<size_t>(data[i + 1]) << 8);
    i = i + 2 <= size ? i + 2 : size;
    if (n > size - i) n = size - i;
    if (!Call(2, handle, originator, ts, data + i, n)) break;
    i += n;
  }
  Call(4, handle, 0, ts, nullptr, 0);
  return 0;
}

}  // namespace fuzz_tcp
