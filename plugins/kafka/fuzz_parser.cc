// Fuzz hooks of the kafka package (see ../common/fuzz_tcp.h), with the
// host's own decompressors behind the decompress host function. Messaging
// records must name the system, operation and destination.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "../common/fuzz_tcp.h"
#include "plugin/compression.h"

namespace {

void CheckRecord(const nlohmann::json& doc) {
  const std::string type = doc["type"];
  const auto& f = doc["fields"];
  if (type == "messaging.transaction" || type == "messaging.message") {
    if (f.value("messaging.system", "") != "kafka") abort();
    if (!f.contains("messaging.operation") || !f.contains("messaging.destination")) abort();
  } else if (type != "analysis.anomaly") {
    abort();
  }
}

}  // namespace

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

const fuzz_tcp::Harness fuzz_tcp::kHarness{
    .protocol = "kafka", .close_after_stop = true, .check_record = CheckRecord};
