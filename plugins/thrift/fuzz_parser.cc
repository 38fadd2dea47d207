// Fuzz hooks of the Thrift package (see ../common/fuzz_tcp.h): a lead byte
// that says nothing; records are RPC transactions naming their method and
// request id, with JSON arguments and results, or anomalies.
#include "../common/fuzz_rpc.h"

namespace {

void CheckRecord(const nlohmann::json& doc) {
  const auto& type = doc["type"];
  if (type != "rpc.transaction" && type != "analysis.anomaly") abort();
  const auto& f = doc["fields"];
  if (type == "rpc.transaction") {
    if (!f.contains("rpc.method") || !f.contains("rpc.request_id")) abort();
    fuzz_rpc::CheckPayloads(f);
  }
}

}  // namespace

const fuzz_tcp::Harness fuzz_tcp::kHarness{
    .protocol = "thrift", .lead = fuzz_tcp::Lead::kUnused, .check_record = CheckRecord};
