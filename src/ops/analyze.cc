#include "analyzer/run.h"
#include "ops/words.h"

namespace vtl::ops {

// The traffic analyzer: live capture and the stream socket until SIGINT or
// SIGTERM, or one PCAP file with --pcap.
Status RunAnalyze(EngineCall& call) {
  return analyzer::Run(call.ctx, call.loaded->schema, call.flags.pcap, call.loaded->config);
}

}  // namespace vtl::ops
