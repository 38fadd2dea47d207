// The driver of the parser packages' fuzz targets: reads the script of calls
// described in fuzz_tcp.h and checks every record against the host's limits,
// then against the package's hooks (kHarness).
#include "fuzz_tcp.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// The package's entry point, driven with these kinds: 1 opens the flow with the protocol name as
// its data, 2 carries stream data, 6 carries a datagram, 3 is a gap and 4 is the close.
extern "C" int32_t vtl_process(int32_t kind, uint64_t handle, int32_t originator,
                               int64_t timestamp_ns, const uint8_t* ptr, uint32_t size);

namespace {

using fuzz_tcp::kHarness;

// Counted by vtl_host_emit and reset by Call before each vtl_process, so the host's limits apply
// to each call separately.
size_t call_records = 0;
size_t call_bytes = 0;
// Each input gets a new handle, so state a package keeps from an earlier input cannot match it.
uint64_t next_handle = 0;

// False when the parser gave up on the flow.
bool Call(int32_t kind, uint64_t handle, int32_t originator, int64_t ts, const uint8_t* p,
          size_t n) {
  call_records = 0;
  call_bytes = 0;
  int32_t r = vtl_process(kind, handle, originator, ts, n ? p : nullptr, static_cast<uint32_t>(n));
  // A result other than 0 (going on) or 1 (giving up) aborts.
  if (r != 0 && r != 1) abort();
  return r == 0;
}

int Stop(uint64_t handle, int64_t ts) {
  // The close is sent only when the package asks for it; otherwise its leftover state stays for
  // after_stop to judge.
  if (kHarness.close_after_stop) Call(4, handle, 0, ts, nullptr, 0);
  if (kHarness.after_stop) kHarness.after_stop();
  return 0;
}

}  // namespace

extern "C" uint32_t vtl_host_emit(uint64_t, const void* ptr, uint32_t size) {
  ++call_records;
  call_bytes += size;
  // One record may be at most 1 MiB, and one call at most 512 records and 4 MiB in all.
  if (size > (1u << 20) || call_records > 512 || call_bytes > (4u << 20)) abort();
  auto doc = nlohmann::json::parse(static_cast<const char*>(ptr),
                                   static_cast<const char*>(ptr) + size, nullptr, false);
  if (!doc.is_object() || !doc.contains("type") || !doc.contains("fields")) abort();
  if (kHarness.check_record) kHarness.check_record(doc);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t i = 0;
  bool stream = true;
  if (kHarness.lead != fuzz_tcp::Lead::kNone) {
    if (size == 0) return 0;
    if (kHarness.lead == fuzz_tcp::Lead::kTransport) stream = data[0] & 1;
    i = 1;
  }
  const char* protocol =
      stream || !kHarness.datagram_protocol ? kHarness.protocol : kHarness.datagram_protocol;
  uint64_t handle = ++next_handle;
  int64_t ts = 1'765'000'000'000'000'000;
  if (!Call(1, handle, 1, ts, reinterpret_cast<const uint8_t*>(protocol), strlen(protocol))) {
    return 0;
  }
  while (i < size) {
    uint8_t op = data[i++];
    int32_t originator = op & 1;
    ts += 1000;
    if (op & 0x80) {
      Call(3, handle, originator, ts, nullptr, 0);
      return Stop(handle, ts);
    }
    size_t n = 0;
    // The bytes 0x05 0x01 give n = 5 + 256 = 261. If a single byte is left, n stays 0 and i moves
    // to the end.
    if (i + 2 <= size) n = data[i] | (static_cast<size_t>(data[i + 1]) << 8);
    i = i + 2 <= size ? i + 2 : size;
    if (n > size - i) n = size - i;
    // Stream scripts send DATA (2) and datagram scripts send DATAGRAM (6).
    if (!Call(stream ? 2 : 6, handle, originator, ts, data + i, n)) return Stop(handle, ts);
    i += n;
  }
  // When the script runs out, the flow is always closed, whatever close_after_stop says.
  Call(4, handle, 0, ts, nullptr, 0);
  if (kHarness.after_stop) kHarness.after_stop();
  return 0;
}
