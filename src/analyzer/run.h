// The analyzer process around the engine: `analyze` (live capture and the
// stream socket, or a PCAP file), the analyzer's part of `check`, and the
// replays of operator commands.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "model/record.h"
#include "model/schema.h"

namespace vtl::analyzer {

// Plugin reload requests (SIGHUP, delivered by the process's signal capture,
// which owns the signal). One request at most is pending: hangups that
// arrive before the run loop takes it count once.
class ReloadRequests {
 public:
  void Request() { pending_.store(true); }
  bool Take() { return pending_.exchange(false); }

 private:
  std::atomic<bool> pending_{false};
};

// Runs the analyzer until ctx ends (SIGINT or SIGTERM) or the live capture
// fails. With a pcap path, replays that file instead of serving the stream
// socket and returns at its end. In live mode every request in reload (when
// given) reloads the plugin set.
Status Run(const Context& ctx, const model::Schema& schema, const std::string& pcap,
           const config::Config& cfg, ReloadRequests* reload = nullptr);

// The analyzer's part of `check`: the capture filter compiles and the plugin
// set loads (discovery, schema checks, budgets, instantiation).
Status Check(const Context& ctx, const model::Schema& schema, const config::Config& cfg);

// Runs the engine over a file for an operator command: format "pcap" (through
// the network input) or "stream" (framed stream, owner 1). Every observation
// goes to emit.
Status Replay(const Context& ctx, const model::Schema& schema, const std::string& format,
              const std::string& path, const std::function<void(model::Record)>& emit,
              const config::Config& cfg);

}  // namespace vtl::analyzer
