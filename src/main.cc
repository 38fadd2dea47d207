// vantorel: one executable, many roles. The first argument picks the role:
// an operator command (short-lived, prints for a human) or an engine command
// (a long-running process or an offline job sharing nine flags).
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

  return Err("unknown command " + Quote(word));
}

int Main(int argc, char** argv) {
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
