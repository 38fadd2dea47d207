/*
 * Holds the fixed table of command words, each marked as an operator or engine command with its
 * help text and the function that runs it. Operator entries carry only an operator run function,
 * and engine entries carry only an engine run function plus whether they load a configuration.
 * Commands() returns the whole table in declaration order. FindCommand does an exact,
 * case-sensitive linear search and returns a pointer into the static array, which stays valid for
 * the life of the program, or null when nothing matches.
 */
#include <algorithm>
#include <array>

#include "ops/command.h"
#include "ops/words.h"

namespace vtl::ops {

namespace {

// Leaves the engine function null and loads_config false, so callers can tell the group from which
// pointer is set as well as from the group field.
constexpr Command Operator(std::string_view word, std::string_view help,
                           Status (*run)(const OperatorCall&)) {
  return Command{word, Group::kOperator, help, run, nullptr, false};
}

// The mirror of Operator: the operator function stays null, and loads_config is stated for each
// engine command ("stream-replay" is the only one that passes false).
constexpr Command Engine(std::string_view word, std::string_view help, Status (*run)(EngineCall&),
                         bool loads_config) {
  return Command{word, Group::kEngine, help, nullptr, run, loads_config};
}

// Words of the usage line that this build does not carry yet are absent:
// they fail like any unknown word.
const std::array kCommands = {
    Operator("events", "event history", RunEvents),
    Operator("version", "print build information", RunVersion),
    Operator("support", "print build information and the support matrix", RunSupport),
    Engine("check", "validate configuration, analyzer set-up and rules", RunCheck, true),
    Engine("run", "event service", RunService, true),
    Engine("analyze", "traffic analyzer (live capture, or offline with --pcap)", RunAnalyze, true),
    Engine("replay", "event service fed from a file, then drained", RunReplay, true),
    Engine("stream-replay", "send a framed stream file to a stream socket", RunStreamReplay, false),
    Operator("plugin", "plugin management", RunPlugin),
    Operator("queue", "offline import of an event export into a new queue log", RunQueue),
    Operator("status", "component liveness, readiness and collection coverage", RunStatus),
    Operator("doctor", "preflight checks of configuration, plugins, rules and platform", RunDoctor),
    Operator("diagnose", "write the preflight report into a private bundle", RunDiagnose),
    Operator("verify", "prove that traffic flows through parser, rules and outputs", RunVerify),
    Operator("onboard", "wait for readiness, then verify", RunOnboard),
    Operator("rules", "dry replay of observations through the rules", RunRules),
    Operator("strategy", "generate a new rule file from a detection template", RunStrategy),
    Operator("configure", "write a first configuration without questions", RunConfigure),
    Operator("explain", "why a service and rule did or did not produce events", RunExplain),
    Operator("recording", "packet recording archive: list, export, replay, pin, unpin",
             RunRecording),
};

}  // namespace

// The span covers the whole static table; order and count follow the initializer above.
std::span<const Command> Commands() { return kCommands; }

const Command* FindCommand(std::string_view word) {
  // The first entry with an equal word wins, so a duplicated word would hide every later entry
  // with that word.
  auto it = std::find_if(kCommands.begin(), kCommands.end(),
                         [word](const Command& c) { return c.word == word; });
  // Returns null for an unknown word, including the empty word, since no entry has an empty word.
  return it == kCommands.end() ? nullptr : &*it;
}

}  // namespace vtl::ops
