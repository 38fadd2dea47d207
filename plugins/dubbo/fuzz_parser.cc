// Fuzz hooks of the Dubbo package (see ../common/fuzz_tcp.h): a lead byte
// that says nothing; records are RPC transactions naming their request id,
// with JSON arguments and results, or anomalies.
#include "../common/fuzz_rpc.h"

namespace {

void CheckRecord(const nlohmann::json& doc) {
  const auto& type = doc["type"];
  if (type != "rpc.transaction" && type != "analysis.anomaly") abort();
  const auto& f = doc["fields"];
  if (type == "rpc.transaction") {
    // The method is read from the body: only a body that did not decode
    // may leave it out, and then it says why.
    if (!f.contains("rpc.request_id") ||
        (!f.contains("rpc.method") && !f.contains("rpc.decode_status"))) {
      abort();
    }
    fuzz_rpc::CheckPayloads(f);
  }
}

}  // namespace

const fuzz_tcp::Harness fuzz_tcp::kHarness{
    .protocol = "dubbo", .lead = fuzz_tcp::Lead::kUnused, .check_record = CheckRecord};
