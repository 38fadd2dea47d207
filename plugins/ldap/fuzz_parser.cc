// Fuzz hooks of the LDAP package (see ../common/fuzz_tcp.h): a lead byte
// that says nothing; records are directory transactions naming their
// operation and message id, or anomalies.
#include <cstdlib>

#include "../common/fuzz_tcp.h"

namespace {

void CheckRecord(const nlohmann::json& doc) {
  const auto& type = doc["type"];
  if (type != "directory.transaction" && type != "analysis.anomaly") abort();
  const auto& f = doc["fields"];
  if (type == "directory.transaction" &&
      (!f.contains("ldap.operation") || !f.contains("ldap.message_id"))) {
    abort();
  }
}

}  // namespace

const fuzz_tcp::Harness fuzz_tcp::kHarness{
    .protocol = "ldap", .lead = fuzz_tcp::Lead::kUnused, .check_record = CheckRecord};
