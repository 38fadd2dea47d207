// Fuzz hooks of the DNS package (see ../common/fuzz_tcp.h): the lead byte
// picks TCP (dns_tcp, DATA calls) or UDP (dns, DATAGRAM calls); a
// transaction's records text is itself a JSON array.
#include <cstdlib>
#include <string>

#include "../common/fuzz_tcp.h"

namespace {

void CheckRecord(const nlohmann::json& doc) {
  const auto& f = doc["fields"];
  if (doc["type"] == "dns.transaction" && f.contains("dns.records")) {
    auto records = nlohmann::json::parse(f["dns.records"].get<std::string>(), nullptr, false);
    if (!records.is_array()) abort();
  }
}

}  // namespace

const fuzz_tcp::Harness fuzz_tcp::kHarness{.protocol = "dns_tcp",
                                           .datagram_protocol = "dns",
                                           .lead = fuzz_tcp::Lead::kTransport,
                                           .check_record = CheckRecord};
