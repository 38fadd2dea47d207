#include "ops/words.h"
#include "service/service.h"

namespace vtl::ops {

// The event service until SIGINT or SIGTERM; SIGHUP asks for a rule reload
// (one pending request at most).
Status RunService(EngineCall& call) {
  auto svc = service::Service::New(std::move(call.loaded->schema), call.flags.replay_clock,
                                   std::move(call.loaded->config));
  if (!svc) return Err(svc.error());
  service::Service& s = **svc;
  service::ReloadSignal reload;
  call.signals.OnHangup([&reload] { reload.Request(); });
  Status result = s.Run(call.ctx, &reload);
  call.signals.OnHangup(nullptr);
  if (auto st = s.Close(); result && !st) result = st;
  return result;
}

}  // namespace vtl::ops
