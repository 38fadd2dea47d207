/*
 * Rejects any argument, naming the word in the error, then writes the build information as JSON to
 * the call's output.
 */
#include "base/json.h"
#include "ops/words.h"
#include "telemetry/telemetry.h"

namespace vtl::ops {

Status RunVersion(const OperatorCall& call) {
  if (!call.args.empty()) return Err(std::string(call.word) + " takes no arguments");
  call.out << PrintJSON(telemetry::BuildInfo());
  return Ok();
}

}  // namespace vtl::ops
