#include "analyzer/run.h"
#include "ops/words.h"

namespace vtl::ops {

// The traffic analyzer: live capture and the stream socket until SIGINT or
// SIGTERM, or one PCAP file with --pcap; SIGHUP reloads the plugins.
Status RunAnalyze(EngineCall& call) {
  analyzer::ReloadRequests reload;
  call.signals.OnHangup([&reload] { reload.Request(); });
  Status result =
      analyzer::Run(call.ctx, call.loaded->schema, call.flags.pcap, call.loaded->config, &reload);
  call.signals.OnHangup(nullptr);
  return result;
}

}  // namespace vtl::ops
