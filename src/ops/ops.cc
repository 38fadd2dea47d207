#include "ops/ops.h"

#include <functional>
#include <map>

#include "base/json.h"
#include "base/strings.h"
#include "plugin/commands.h"
#include "queue/import.h"
#include "telemetry/telemetry.h"

namespace vtl::ops {

namespace {

using Handler = std::function<Status(const Context&, const std::string& word,
                                     const std::vector<std::string>& args, std::ostream& out)>;

Status NoArguments(const std::string& word, const std::vector<std::string>& args) {
  if (!args.empty()) return Err(word + " takes no arguments");
  return Ok();
}

Status Version(const Context&, const std::string& word, const std::vector<std::string>& args,
               std::ostream& out) {
  if (auto st = NoArguments(word, args); !st) return st;
  out << PrintJSON(telemetry::BuildInfo());
  return Ok();
}

Status Support(const Context&, const std::string& word, const std::vector<std::string>& args,
               std::ostream& out) {
  if (auto st = NoArguments(word, args); !st) return st;
  nlohmann::json doc = {{"build", telemetry::BuildInfo()},
                        {"matrix", telemetry::SupportMatrix()}};
  out << PrintJSON(doc);
  return Ok();
}

Status Queue(const Context&, const std::string&, const std::vector<std::string>& args,
             std::ostream& out) {
  return queue::ImportCommand(args, out);
}

Status Plugin(const Context& ctx, const std::string&, const std::vector<std::string>& args,
              std::ostream& out) {
  return plugin::PluginCommand(ctx, args, out);
}

const std::map<std::string, Handler>& Table() {
  static const std::map<std::string, Handler> table = {
      {"version", Version},
      {"support", Support},
      {"queue", Queue},
      {"plugin", Plugin},
  };
  return table;
}

}  // namespace

bool IsOperatorCommand(const std::string& word) { return Table().count(word) > 0; }

Status Run(const Context& ctx, const std::string& word, const std::vector<std::string>& args,
           std::ostream& out) {
  auto it = Table().find(word);
  if (it == Table().end()) return Err("unknown management command " + Quote(word));
  Status st = it->second(ctx, word, args, out);
  out.flush();
  return st;
}

}  // namespace vtl::ops
