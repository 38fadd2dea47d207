// `doctor`: every preflight check in order, printed with the main status.
#include "base/json.h"
#include "ops/diagnostics.h"
#include "ops/words.h"

namespace vtl::ops {

Status RunDoctor(const OperatorCall& call) {
  auto flags = ParseDiagnosticsFlags("doctor", call.args);
  if (!flags) return Err(flags.error());
  auto loaded = config::Load(flags->config);
  if (!loaded) return Err(loaded.error());
  auto report = RunPreflight(call.ctx, *loaded, *flags);
  if (!report) return Err(report.error());
  call.out << PrintJSON(report->doc);
  if (report->failed) return Err("preflight checks failed");
  return Ok();
}

}  // namespace vtl::ops
