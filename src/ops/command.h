// The command table: every word of the executable is one entry here, with
// its group, its help line and its run function. An operator command parses
// its own flags; an engine command receives the nine flags that every engine
// word shares.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace vtl::ops {

// The nine flags of the engine commands.
struct EngineFlags {
  std::string config = "vantorel.json";
  bool replay_clock = false;
  std::string pcap;
  std::string input = "-";
  std::string stream;
  std::string upstream = "ws://127.0.0.1:28257/";
  std::string protocol = "http";
  std::string role = "client";
  std::string sensor = "local";
};

// One operator command call: the word and the arguments after it.
struct OperatorCall {
  const Context& ctx;
  std::string_view word;
  const std::vector<std::string>& args;
  std::ostream& out;
};

// One engine command call. loaded is the configuration and schema for the
// words that load them (null for the others).
struct EngineCall {
  const Context& ctx;
  SignalCapture& signals;
  const EngineFlags& flags;
  config::Loaded* loaded;
  std::ostream& out;
};

enum class Group { kOperator, kEngine };

struct Command {
  std::string_view word;
  Group group;
  std::string_view help;
  Status (*run_operator)(const OperatorCall&) = nullptr;
  Status (*run_engine)(EngineCall&) = nullptr;
  // Engine words only: the configuration is loaded before the command runs.
  bool loads_config = true;
};

// Every word this build knows, in the order of the usage line.
std::span<const Command> Commands();
// The entry for word, or null.
const Command* FindCommand(std::string_view word);

}  // namespace vtl::ops
