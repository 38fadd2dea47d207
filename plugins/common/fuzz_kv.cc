// Fuzz hooks of the key-value packages (redis, memcached; see fuzz_tcp.h):
// VTL_FUZZ_PROTOCOL names the package. The lead byte picks stream or
// datagram; records are of a known type, name their system, and no text is
// over 192 KiB.
#include <cstdlib>
#include <string>

#include "fuzz_tcp.h"

namespace {

void CheckRecord(const nlohmann::json& doc) {
  const auto& f = doc["fields"];
  if (!f.is_object()) abort();
  const std::string type = doc["type"];
  if (type != "db.transaction" && type != "db.message" && type != "analysis.anomaly") abort();
  if (type != "analysis.anomaly" &&
      (!f.contains("db.system") || f["db.system"] != VTL_FUZZ_PROTOCOL))
    abort();
  for (const auto& [name, value] : f.items()) {
    if (value.is_string() && value.get<std::string>().size() > 64 * 1024 * 3) abort();
  }
}

}  // namespace

const fuzz_tcp::Harness fuzz_tcp::kHarness{
    .protocol = VTL_FUZZ_PROTOCOL, .lead = fuzz_tcp::Lead::kTransport, .check_record = CheckRecord};
