// The kafka parser compiled natively under libFuzzer: scripts of calls on one
// connection (see ../common/fuzz_tcp.h), with the host's own decompressors
// behind the decompress host function. Messaging records must name the
// system, operation and destination.
#include <span>

#include "../common/fuzz_tcp.h"
#include "plugin/compression.h"

extern "C" uint32_t vtl_host_emit(uint64_t, const void* ptr, uint32_t size) {
  fuzz_tcp::CheckRecord(ptr, size);
  auto doc = nlohmann::json::parse(static_cast<const char*>(ptr),
                                   static_cast<const char*>(ptr) + size, nullptr, false);
  const std::string type = doc["type"];
  const auto& f = doc["fields"];
  if (type == "messaging.transaction" || type == "messaging.message") {
    if (f.value("messaging.system", "") != "kafka") abort();
    if (!f.contains("messaging.operation") || !f.contains("messaging.destination")) abort();
  } else if (type != "analysis.anomaly") {
    abort();
  }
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_tcp::Run("kafka", data, size);
}
