// vantorel: one executable, many roles. The first argument picks the role:
// an operator command (short-lived, prints for a human) or an engine command
// (a long-running process or an offline job sharing nine flags).
#include <google/protobuf/stubs/logging.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/config.h"
#include "ops/ops.h"
#include "service/business.h"
#include "service/service.h"
#include "wire/stream_replay.h"

namespace vtl {
namespace {

constexpr const char* kUsage =
    "usage: vantorel {init|setup|applications|strategy|events|explain|tui|version|support|check|"
    "run|analyze|replay|stream-replay|ecapture|endpoint|status|onboard|doctor|diagnose|configure|"
    "verify|rules|recording|plugin|queue|upgrade|rollback} [options]";

struct EngineFlags {
  std::string* config;
  bool* replay_clock;
  std::string* pcap;
  std::string* input;
  std::string* stream;
  std::string* upstream;
  std::string* protocol;
  std::string* role;
  std::string* sensor;
};

EngineFlags RegisterEngineFlags(FlagSet& fs) {
  EngineFlags f;
  f.config = fs.String("config", "vantorel.json", "configuration file");
  f.replay_clock =
      fs.Bool("replay-clock", false, "offline event time; flush windows when run stops");
  f.pcap = fs.String("pcap", "", "offline PCAP input for analyzer");
  f.input = fs.String("input", "-", "NDJSON observations or framed stream file");
  f.stream = fs.String("stream", "", "plaintext stream socket");
  f.upstream = fs.String("upstream", "ws://127.0.0.1:28257/", "eCapture WebSocket endpoint");
  f.protocol = fs.String("protocol", "http", "application protocol");
  f.role = fs.String("role", "client", "captured process role: auto, client or server");
  f.sensor = fs.String("sensor", "local", "sensor ID");
  return f;
}

Status RunEngine(const std::string& word, const std::vector<std::string>& args) {
  FlagSet fs(word);
  EngineFlags flags = RegisterEngineFlags(fs);
  if (auto st = fs.Parse(args); !st) return st;

  // Signals stay captured until the command returns, so a second SIGINT or
  // SIGTERM during shutdown does not kill the process.
  SignalCapture signals;
  Context ctx = signals.context();

  if (word == "stream-replay") return wire::StreamReplay(ctx, *flags.input, *flags.stream);

  // Every other word, known or not, first loads the configuration, so a
  // missing file is reported before anything else.
  auto loaded = config::Load(*flags.config);
  if (!loaded) return Err(loaded.error());
  config::Config& cfg = loaded->config;
  model::Schema& schema = loaded->schema;

  if (word == "check") {
    auto business = service::Business::New(cfg.business);
    if (!business) return Err(business.error());
    auto rules = service::LoadRules(schema, cfg);
    if (!rules) return Err(rules.error());
    std::cout << "configuration valid; " << rules->size() << " rules\n";
    return Ok();
  }

  if (word == "run" || word == "replay") {
    bool replay = word == "replay" || *flags.replay_clock;
    auto svc = service::Service::New(std::move(schema), replay, std::move(cfg));
    if (!svc) return Err(svc.error());
    service::Service& s = **svc;
    Status result = Ok();
    if (word == "run") {
      service::ReloadSignal reload;
      signals.OnHangup([&reload] { reload.Request(); });
      result = s.Run(ctx, &reload);
      signals.OnHangup(nullptr);
    } else {
      std::ifstream file;
      std::istream* in = &std::cin;
      if (*flags.input != "-") {
        file.open(*flags.input, std::ios::binary);
        if (!file) return Err(SysError("open", *flags.input, errno));
        in = &file;
      }
      result = s.Replay(ctx, *in);
      if (result) {
        s.Deliver(Context().WithTimeout(std::chrono::seconds(30)), true);
        auto stats = s.queue().Stats(Context());
        if (!stats) {
          result = Err(stats.error());
        } else if (stats->events > 0) {
          result = Err(std::to_string(stats->events) + " events remain queued");
        }
      }
    }
    if (auto st = s.Close(); result && !st) result = st;
    return result;
  }

  return Err("unknown command " + Quote(word));
}

int Main(int argc, char** argv) {
  // The protobuf runtime would log decoding complaints about peer input to
  // standard error; every such failure is already returned as an error.
  google::protobuf::SetLogHandler(nullptr);
  if (argc < 2) {
    LogError("vantorel failed", {{"error", kUsage}});
    return 1;
  }
  std::string word = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  Status st = ops::IsOperatorCommand(word) ? ops::Run(Context(), word, args, std::cout)
                                           : RunEngine(word, args);
  std::cout.flush();
  if (!st) {
    LogError("vantorel failed", {{"error", st.error().message()}});
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace vtl

int main(int argc, char** argv) { return vtl::Main(argc, argv); }
