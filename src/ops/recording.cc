// `recording list|export|replay|pin|unpin`: the packet recording archive for
// the operator, a thin layer over the archive tools.
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "base/flags.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/config.h"
#include "ops/recording_replay.h"
#include "ops/words.h"
#include "recording/catalog.h"

namespace vtl::ops {

namespace {

// Used when --config is not given; the file is read only when --directory is empty.
constexpr std::string_view kDefaultConfig = "/etc/vantorel/vantorel.json";
constexpr std::string_view kUsage =
    "usage: recording list|export|replay|pin|unpin --config FILE [--event-id ID | --id CAPTURE] "
    "[--out NEW_DIRECTORY]";
// The most captures one replay will take.
constexpr int64_t kMaxReplayCaptures = 128;

// "24h", "90m", "3600s", "1h30m": hours, minutes and seconds.
Result<int64_t> ParseDurationNanos(std::string_view text) {
  // Each number has at most 12 digits and must be followed by h, m or s. "1h30m" gives
  // 5400000000000 ns, while a bare "90" fails because no unit follows. The running total is capped
  // at 100 years.
  if (text.empty()) return Err("invalid duration " + Quote(text));
  int64_t total = 0;
  size_t i = 0;
  if (text == "0") return int64_t{0};
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // Reaching the end of the text here means the digits had no unit after them.
    if (i == start || i - start > 12 || i == text.size())
      return Err("invalid duration " + Quote(text));
    int64_t n = std::stoll(std::string(text.substr(start, i - start)));
    int64_t unit = 0;
    if (text[i] == 'h')
      unit = 3600;
    else if (text[i] == 'm')
      unit = 60;
    else if (text[i] == 's')
      unit = 1;
    else
      return Err("invalid duration " + Quote(text));
    ++i;
    total += n * unit * 1000000000LL;
    if (total > 100LL * 365 * 24 * 3600 * 1000000000LL)
      return Err("invalid duration " + Quote(text));
  }
  return total;
}

}  // namespace

// Validates the action, parses flags and resolves the archive directory. It then lists the
// matching archives and either prints, protects, exports or replays them.
Status RunRecording(const OperatorCall& call) {
  if (call.args.empty()) return Err(std::string(kUsage));
  const std::string action = call.args[0];
  if (action != "list" && action != "export" && action != "replay" && action != "pin" &&
      action != "unpin")
    return Err("unknown recording action " + Quote(action));

  FlagSet flags("recording " + action);
  auto* config = flags.String("config", std::string(kDefaultConfig), "configuration file");
  auto* directory =
      flags.String("directory", "", "archive directory; defaults to recording.directory");
  auto* event_id = flags.String("event-id", "", "committed event ID");
  auto* id = flags.String("id", "", "capture ID or capture:episode");
  auto* connection = flags.String("connection-id", "", "connection ID");
  auto* service = flags.String("service", "", "service name");
  auto* protocol = flags.String("protocol", "", "protocol ID");
  auto* out = flags.String("out", "", "new private export directory");
  auto* for_text = flags.String("for", "24h", "manual protection duration, >0 and <=8760h");
  auto* preview = flags.Int("preview", 20, "redacted replay event preview per capture, 0..1000");
  // Flags follow the action word.
  std::vector<std::string> rest(call.args.begin() + 1, call.args.end());
  VTL_RETURN_IF_ERROR(flags.Parse(rest));
  if (!flags.Args().empty()) return Err("unexpected recording arguments");

  std::string dir = *directory;
  // --directory takes precedence. The configuration file is loaded only without it, and recording
  // must be enabled there.
  if (dir.empty()) {
    auto loaded = config::Load(*config);
    if (!loaded) return Err(loaded.error());
    if (!loaded->config.recording.enabled)
      return Err("recording is disabled; select an existing --directory");
    dir = loaded->config.recording.directory;
  }

  recording::Query q;
  q.event_id = *event_id;
  q.connection_id = *connection;
  q.service = *service;
  q.protocol = *protocol;
  q.id = *id;
  auto archives = recording::List(dir, q);
  if (!archives) return Err(archives.error());

  // list needs no selector and prints every archive that matches, even with none given.
  if (action == "list") {
    nlohmann::ordered_json doc;
    auto list = nlohmann::ordered_json::array();
    for (const auto& a : *archives) list.push_back(recording::ArchiveJSON(a));
    doc["archives"] = std::move(list);
    doc["directory"] = dir;
    call.out << PrintOrderedJSON(doc);
    return Ok();
  }

  // Every other action needs at least one selector, so none of them acts on the whole archive
  // unselected.
  if (q.event_id.empty() && q.id.empty() && q.connection_id.empty() && q.service.empty() &&
      q.protocol.empty())
    return Err("select captures using --event-id, --id, --connection-id, --service or --protocol");
  if (archives->empty()) return Err("no matching capture");

  if (action == "pin" || action == "unpin") {
    // unpin passes a duration of 0 to Protect.
    int64_t duration = 0;
    if (action == "pin") {
      auto d = ParseDurationNanos(*for_text);
      // Accepts up to exactly 8760h and rejects zero, including "0".
      if (!d || *d <= 0 || *d > 8760LL * 3600 * 1000000000LL)
        return Err("protection duration must be >0 and <=8760h");
      duration = *d;
    }
    // Archives that share a capture_id are protected once, and protection covers the whole
    // identity, as the scope field reports.
    std::set<std::string> identities;
    for (const auto& a : *archives) identities.insert(a.capture_id);
    for (const auto& identity : identities)
      VTL_RETURN_IF_ERROR(recording::Protect(dir, identity, duration));
    nlohmann::ordered_json doc;
    doc["action"] = action;
    doc["capture_identities"] = identities.size();
    doc["scope"] = "whole_capture_identity_including_rotations_and_episodes";
    call.out << PrintOrderedJSON(doc);
    return Ok();
  }

  if (action == "export") {
    // Export writes into the new directory named by --out.
    if (out->empty()) return Err("--out requires a new directory");
    auto bundle = recording::Export(call.ctx, dir, q, *out);
    if (!bundle) return Err(bundle.error());
    nlohmann::ordered_json doc;
    doc["bundle"] = recording::BundleJSON(*bundle);
    doc["directory"] = *out;
    doc["raw_content"] = true;
    call.out << PrintOrderedJSON(doc);
    return Ok();
  }

  // replay
  if (static_cast<int64_t>(archives->size()) > kMaxReplayCaptures)
    return Err("replay limit is 128 captures; narrow the selector");
  // The capture limit above and this preview range are checked only after listing, since the count
  // comes from the matching archives.
  if (*preview < 0 || *preview > 1000) return Err("preview must be 0..1000");
  auto report = ReplayCaptures(call.ctx, *config, dir, q, *preview);
  if (!report) return Err(report.error());
  call.out << PrintOrderedJSON(*report);
  return Ok();
}

}  // namespace vtl::ops
