/*
 * Parses the "queue import" subcommand into ImportOptions, taking the flag defaults from a
 * default-built ImportOptions. It then runs the import and prints the new WAL's path, event count,
 * byte size and format as JSON. Only a first argument of "import" is accepted; anything else
 * returns the usage text.
 */
#include "base/flags.h"
#include "base/json.h"
#include "ops/words.h"
#include "queue/import.h"

namespace vtl::ops {

Status RunQueue(const OperatorCall& call) {
  const auto& args = call.args;
  if (args.empty() || args[0] != "import") {
    return Err("usage: queue import --path WAL --input EXPORT --sinks file,vizarav");
  }
  FlagSet flags("queue import");
  queue::ImportOptions o;
  auto* path = flags.String("path", "", "new WAL path");
  auto* input = flags.String("input", "", "offline NDJSON export");
  auto* sinks = flags.String("sinks", "file", "comma-separated enabled sinks");
  auto* max_bytes = flags.Int("max-bytes", o.max_bytes, "logical event capacity");
  auto* state_budget = flags.Int("state-budget", o.state_budget, "checkpoint capacity");
  if (auto s = flags.Parse(std::vector<std::string>(args.begin() + 1, args.end())); !s) return s;
  o.path = *path;
  o.input = *input;
  o.max_bytes = *max_bytes;
  o.state_budget = *state_budget;
  std::string_view rest = *sinks;
  // Splits --sinks on commas and keeps empty pieces, so "file," yields "file" and "" and the
  // import itself must refuse the empty name.
  for (;;) {
    size_t comma = rest.find(',');
    o.sinks.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  auto done = queue::ImportExportFile(o);
  if (!done) return Err(done.error());
  call.out << PrintJSON({{"path", done->path},
                         {"events", done->events},
                         {"bytes", done->bytes},
                         {"format", queue::kWalFormat}});
  return Ok();
}

}  // namespace vtl::ops
