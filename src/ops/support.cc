/*
 * Prints build information and the support matrix as one JSON document under keys build and
 * matrix, and rejects any arguments.
 */
#include "base/json.h"
#include "ops/words.h"
#include "telemetry/telemetry.h"

namespace vtl::ops {

Status RunSupport(const OperatorCall& call) {
  if (!call.args.empty()) return Err(std::string(call.word) + " takes no arguments");
  nlohmann::json doc = {{"build", telemetry::BuildInfo()}, {"matrix", telemetry::SupportMatrix()}};
  call.out << PrintJSON(doc);
  return Ok();
}

}  // namespace vtl::ops
