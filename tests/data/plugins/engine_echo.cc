// A plugin for the analyzer engine's tests and benchmark, built freestanding
// with the guest SDK. Each line of a Data or Datagram input is a command:
//   {...}          emit the line as a record
//   trap           trap
//   loop           spin until the call's deadline
//   retire         give up on the connection after this input
//   retire-close   give up again when the connection's Close arrives
// Built with VTL_TEST_PROBE it first reports every call as a test.call
// record (kind, handle, originator, timestamp, size, the input's first 64
// bytes in hexadecimal); built as well with VTL_TEST_REPORT_ONLY it only
// reports (engine_report.wasm, for real traffic).
#include "vtl_plugin.h"

namespace {

bool retire_on_close = false;

#ifdef VTL_TEST_PROBE
void Report(const vtl_sdk::Input& in) {
  static const char kHex[] = "0123456789abcdef";
  char hex[128];
  uint32_t n = in.size < 64 ? in.size : 64;
  for (uint32_t i = 0; i < n; ++i) {
    hex[2 * i] = kHex[in.data[i] >> 4];
    hex[2 * i + 1] = kHex[in.data[i] & 15];
  }
  vtl_sdk::Record r("test.call");
  r.Int("test.kind", in.kind)
      .Int("test.handle", static_cast<int64_t>(in.handle))
      .Int("test.originator", in.originator ? 1 : 0)
      .Int("test.ts", in.timestamp_ns)
      .Int("test.size", in.size)
      .String("test.hex", hex, 2 * n);
  r.Emit(in.handle);
}
#endif

bool Is(const uint8_t* p, size_t n, const char* word) {
  size_t i = 0;
  for (; word[i]; ++i) {
    if (i >= n || p[i] != static_cast<uint8_t>(word[i])) return false;
  }
  return i == n;
}

[[maybe_unused]] int Commands(const vtl_sdk::Input& in) {
  int result = 0;
  const uint8_t* p = in.data;
  const uint8_t* end = in.data + in.size;
  while (p < end) {
    const uint8_t* lf = vtl_sdk::FindByte(p, static_cast<size_t>(end - p), '\n');
    const uint8_t* stop = lf ? lf : end;
    size_t n = static_cast<size_t>(stop - p);
    if (n > 0 && p[0] == '{') {
      vtl_sdk::EmitRaw(in.handle, p, n);
    } else if (Is(p, n, "trap")) {
      __builtin_trap();
    } else if (Is(p, n, "loop")) {
      volatile int forever = 1;
      while (forever) {
      }
    } else if (Is(p, n, "retire")) {
      result = 1;
    } else if (Is(p, n, "retire-close")) {
      retire_on_close = true;
    }
    p = lf ? lf + 1 : end;
  }
  return result;
}

int Handle(const vtl_sdk::Input& in) {
#ifdef VTL_TEST_PROBE
  Report(in);
#endif
#ifdef VTL_TEST_REPORT_ONLY
  // Real traffic: its bytes are never commands.
  return 0;
#else
  switch (in.kind) {
    case vtl_sdk::kData:
    case vtl_sdk::kDatagram:
      return Commands(in);
    case vtl_sdk::kClose:
      if (retire_on_close) {
        retire_on_close = false;
        return 1;
      }
      return 0;
    default:
      return 0;
  }
#endif
}

}  // namespace

VTL_PLUGIN(Handle)
