/*
 * Routes a command line through the command table. Main takes argv[1] as the word, sends
 * operator-group words to Run and every other word to RunEngine, and logs any failure with exit
 * status 1. Run looks the word up, calls the command's operator entry with the output stream, and
 * flushes it afterwards. RunEngine parses one fixed flag set for every word, holds signal capture
 * until the command returns, and loads the configuration before acting on the lookup, except for
 * engine commands that declare they load none.
 */
#include "ops/dispatch.h"

#include <google/protobuf/stubs/logging.h>

#include <iostream>

#include "base/flags.h"
#include "base/log.h"
#include "base/strings.h"
#include "ops/command.h"

namespace vtl::ops {

namespace {

// Logged as the error when no command word is given.
constexpr const char* kUsage =
    "usage: vantorel {init|setup|applications|strategy|events|explain|tui|version|support|check|"
    "run|analyze|replay|stream-replay|ecapture|endpoint|status|onboard|doctor|diagnose|configure|"
    "verify|rules|recording|plugin|queue|upgrade|rollback} [options]";

// Defaults come from EngineFlags' member initialisers; every engine word shares these nine flags.
Result<EngineFlags> ParseEngineFlags(const std::string& word,
                                     const std::vector<std::string>& args) {
  FlagSet fs(word);
  EngineFlags f;
  auto* config = fs.String("config", f.config, "configuration file");
  auto* replay_clock =
      fs.Bool("replay-clock", f.replay_clock, "offline event time; flush windows when run stops");
  auto* pcap = fs.String("pcap", f.pcap, "offline PCAP input for analyzer");
  auto* input = fs.String("input", f.input, "NDJSON observations or framed stream file");
  auto* stream = fs.String("stream", f.stream, "plaintext stream socket");
  auto* upstream = fs.String("upstream", f.upstream, "eCapture WebSocket endpoint");
  auto* protocol = fs.String("protocol", f.protocol, "application protocol");
  auto* role = fs.String("role", f.role, "captured process role: auto, client or server");
  auto* sensor = fs.String("sensor", f.sensor, "sensor ID");
  // A parse error returns before signals are captured or the configuration is read.
  if (auto st = fs.Parse(args); !st) return Err(st.error());
  f.config = *config;
  f.replay_clock = *replay_clock;
  f.pcap = *pcap;
  f.input = *input;
  f.stream = *stream;
  f.upstream = *upstream;
  f.protocol = *protocol;
  f.role = *role;
  f.sensor = *sensor;
  return f;
}

}  // namespace

bool IsOperatorCommand(const std::string& word) {
  const Command* c = FindCommand(word);
  return c && c->group == Group::kOperator;
}

Status Run(const Context& ctx, const std::string& word, const std::vector<std::string>& args,
           std::ostream& out) {
  const Command* c = FindCommand(word);
  // Engine words are rejected here with the same message as unknown ones.
  if (!c || c->group != Group::kOperator) return Err("unknown management command " + Quote(word));
  Status st = c->run_operator(OperatorCall{ctx, word, args, out});
  // The stream is flushed even on failure, so partial output reaches the writer.
  out.flush();
  return st;
}

Status RunEngine(const std::string& word, const std::vector<std::string>& args, std::ostream& out) {
  auto flags = ParseEngineFlags(word, args);
  if (!flags) return Err(flags.error());

  // Signals stay captured until the command returns, so a second SIGINT or
  // SIGTERM during shutdown does not kill the process.
  SignalCapture signals;
  Context ctx = signals.context();

  const Command* c = FindCommand(word);
  // Such commands receive a null configuration pointer.
  if (c && c->group == Group::kEngine && !c->loads_config) {
    EngineCall call{ctx, signals, *flags, nullptr, out};
    return c->run_engine(call);
  }
  // Every other word, known or not, first loads the configuration, so a
  // missing file is reported before anything else.
  auto loaded = config::Load(flags->config);
  if (!loaded) return Err(loaded.error());
  if (!c || c->group != Group::kEngine) return Err("unknown command " + Quote(word));
  // The pointer refers to this function's local result and is valid only during the call.
  EngineCall call{ctx, signals, *flags, &*loaded, out};
  return c->run_engine(call);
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
  // Operator commands get a plain Context; engine commands get the one tied to SignalCapture
  // inside RunEngine.
  Status st = IsOperatorCommand(word) ? Run(Context(), word, args, std::cout)
                                      : RunEngine(word, args, std::cout);
  std::cout.flush();
  if (!st) {
    LogError("vantorel failed", {{"error", st.error().message()}});
    return 1;
  }
  return 0;
}

}  // namespace vtl::ops
