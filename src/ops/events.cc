// `events`: the local event history, newest first, and for one event ID the
// running service's delivery receipts.
#include <string_view>
#include <tuple>

#include "base/flags.h"
#include "base/json.h"
#include "config/config.h"
#include "history/delivery_client.h"
#include "history/event_query.h"
#include "history/history_reader.h"
#include "ops/words.h"

namespace vtl::ops {

namespace {

constexpr std::string_view kDefaultConfig = "/etc/vantorel/vantorel.json";

// A word the operator can paste into a shell as it stands.
std::string ShellWord(std::string_view s) {
  // An empty string is never plain, so it comes back as ''.
  bool plain = !s.empty();
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("_./:=@%+,-").find(c) != std::string_view::npos;
    plain = plain && ok;
  }
  // Plain words are returned unquoted.
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A quote ends the quoted run, adds an escaped quote and reopens the run; for example, a'b
      // becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace

Status RunEvents(const OperatorCall& call) {
  FlagSet flags("events");
  auto* config = flags.String("config", std::string(kDefaultConfig), "configuration file");
  auto* service = flags.String("service", "", "exact service");
  auto* rule = flags.String("rule", "", "rule ID");
  auto* name = flags.String("name", "", "event name");
  auto* severity = flags.String("severity", "", "severity");
  auto* protocol = flags.String("protocol", "", "protocol");
  auto* id = flags.String("id", "", "event ID");
  auto* connection = flags.String("connection", "", "connection ID");
  auto* limit = flags.Int("limit", 100, "1..1000 results");
  auto* since = flags.String("since", "", "inclusive RFC3339 timestamp");
  auto* until = flags.String("until", "", "inclusive RFC3339 timestamp");
  VTL_RETURN_IF_ERROR(flags.Parse(call.args));
  if (!flags.Args().empty()) return Err("unexpected events arguments");

  // since and until start at 0 and are filled from the flags below. The limit is passed on as
  // given.
  history::EventQuery q{*service, *rule,       *name, *severity, *protocol,
                        *id,      *connection, 0,     0,         *limit};
  // Each flag's parse error is prefixed with its own flag name.
  for (auto [text, bound, flag] :
       {std::tuple{since, &q.since, "--since: "}, std::tuple{until, &q.until, "--until: "}}) {
    if (text->empty()) continue;
    auto t = history::ParseTime(*text);
    if (!t) return Err(t.error().Wrap(flag));
    *bound = *t;
  }
  // The bounds are checked before the configuration is read, so a bad range fails even when the
  // configuration file is missing.
  VTL_RETURN_IF_ERROR(history::CheckBounds(q.since, q.until));

  auto loaded = config::Load(*config);
  if (!loaded) return Err(loaded.error());
  const config::Config& cfg = loaded->config;
  auto h = history::ReadHistory({cfg.file.enabled, cfg.file.path, cfg.file.keep}, q);
  if (!h) return Err(h.error());

  // Keys in byte order; the history keeps its declared member order.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["acknowledgment_semantics"] =
      "file append or Vizarav HTTP acceptance; backend indexing not verified";
  out["content_fields"] = "omitted, including message and emitted fields";
  if (!id->empty()) {
    // A failed receipt fetch does not fail the command; the reason is reported beside
    // "unconfirmed".
    auto delivery = history::FetchDelivery(call.ctx, cfg.metrics, *id);
    if (delivery) {
      out["delivery"] = *delivery;
    } else {
      out["delivery"] = "unconfirmed";
      out["delivery_error"] = delivery.error().message();
    }
  }
  // Re-parsed as ordered_json so the history keeps the member order it was encoded in.
  out["history"] = nlohmann::ordered_json::parse(history::EncodeHistory(*h));
  out["ordering"] = "newest append first; concurrent rotation is a best-effort snapshot";
  if (!id->empty()) {
    // Both values go through ShellWord, so the line can be pasted into a shell whatever characters
    // they hold.
    out["raw_capture_command"] =
        "vantorel recording list --config " + ShellWord(*config) + " --event-id " + ShellWord(*id);
  }
  call.out << PrintOrderedJSON(out);
  return Ok();
}

}  // namespace vtl::ops
