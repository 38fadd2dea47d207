#include <cerrno>
#include <fstream>
#include <iostream>

#include "ops/words.h"
#include "service/service.h"

namespace vtl::ops {

// The event service over an NDJSON file in observation time, then one
// draining delivery; events still queued afterwards fail the command.
Status RunReplay(EngineCall& call) {
  auto svc =
      service::Service::New(std::move(call.loaded->schema), true, std::move(call.loaded->config));
  if (!svc) return Err(svc.error());
  service::Service& s = **svc;
  Status result = Ok();
  std::ifstream file;
  std::istream* in = &std::cin;
  if (call.flags.input != "-") {
    file.open(call.flags.input, std::ios::binary);
    if (!file) result = Err(SysError("open", call.flags.input, errno));
    in = &file;
  }
  if (result) result = s.Replay(call.ctx, *in);
  if (result) {
    s.Deliver(Context().WithTimeout(std::chrono::seconds(30)), true);
    auto stats = s.queue().Stats(Context());
    if (!stats) {
      result = Err(stats.error());
    } else if (stats->events > 0) {
      result = Err(std::to_string(stats->events) + " events remain queued");
    }
  }
  if (auto st = s.Close(); result && !st) result = st;
  return result;
}

}  // namespace vtl::ops
