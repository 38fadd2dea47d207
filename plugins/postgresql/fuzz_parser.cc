// The postgresql parser compiled natively under libFuzzer: scripts of calls on
// one connection (see ../common/fuzz_tcp.h).
#include "../common/fuzz_tcp.h"

extern "C" uint32_t vtl_host_emit(uint64_t, const void* ptr, uint32_t size) {
  fuzz_tcp::CheckRecord(ptr, size);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_tcp::Run("postgresql", data, size);
}
