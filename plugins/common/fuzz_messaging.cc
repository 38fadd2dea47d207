// Fuzz hooks of the messaging packages (mqtt, nats, amqp; see fuzz_tcp.h):
// VTL_FUZZ_PROTOCOL names the package. Messaging records must name their
// system, operation and destination, and texts stay within 64 KiB.
#include <string>

#include "fuzz_tcp.h"

namespace {

void CheckRecord(const nlohmann::json& doc) {
  const auto& f = doc["fields"];
  const std::string type = doc["type"];
  if (type == "messaging.transaction" || type == "messaging.message") {
    if (f.value("messaging.system", "") != VTL_FUZZ_PROTOCOL) abort();
    if (!f.contains("messaging.operation") || !f.contains("messaging.destination")) abort();
  } else if (type != "analysis.anomaly") {
    abort();
  }
  for (const char* text : {"messaging.request", "messaging.response", "messaging.destination"}) {
    if (f.contains(text) && f[text].get<std::string>().size() > 64 * 1024) abort();
  }
}

}  // namespace

const fuzz_tcp::Harness fuzz_tcp::kHarness{.protocol = VTL_FUZZ_PROTOCOL,
                                           .check_record = CheckRecord};
