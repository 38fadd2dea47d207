/*
 * Replays observations through one or two rule sets in private replay-mode engines and builds a
 * report without writing anything. ReplayRuleSets checks the request, loads the configuration and
 * gives the Replayer the configured rule set first and the optional candidate file second. It then
 * feeds every record, read from NDJSON lines or from the analyzer's replay of a PCAP or framed
 * stream file, to each set's engine. Finish then flushes what the engines still hold, and Report
 * builds the document. Each set keeps its own event count, per-rule trace counts from an engine
 * hook and up to preview_limit redacted events.
 */
#include "ops/rule_replay.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>

#include "analyzer/run.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/strings.h"
#include "config/config.h"
#include "dsl/engine.h"
#include "model/record.h"
#include "service/service.h"

namespace vtl::ops {

namespace {

// Used when --config is not given.
constexpr std::string_view kDefaultConfig = "/etc/vantorel/vantorel.json";
constexpr std::string_view kUsage =
    "usage: rules test --config FILE --input FILE --format ndjson|pcap|stream [--compare-rules "
    "FILE]";
// The event service's allowance for observations behind a sensor's clock.
constexpr int64_t kLatenessNanos = 5'000'000'000;

// Current system-clock time in nanoseconds since the epoch; each engine receives it once, when it
// is created in AddSet.
int64_t WallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One rule set with its own engine, counts and preview.
struct RuleSet {
  // The rule files as given, reported unchanged under "files".
  std::vector<std::string> files;
  std::vector<dsl::Rule> rules;                             // as compiled, for the report
  // Take uses it to find the observation type of an event's rule, so the privacy policy can redact
  // by type.
  std::map<std::string, std::string, std::less<>> on_type;  // rule ID -> observation type
  // Owned per set, so two sets never share window or group state.
  std::unique_ptr<dsl::Engine> engine;
  // rule ID -> reason -> count; filled by the trace hook.
  std::map<std::string, std::map<std::string, uint64_t, std::less<>>, std::less<>> traces;
  // Counts every event, including those beyond the preview limit.
  uint64_t events = 0;
  nlohmann::ordered_json preview = nlohmann::ordered_json::array();
};

// Holds a reference to the loaded configuration, so the Loaded must outlive the Replayer. Sets are
// kept in the order added, and Report lists them in that order.
class Replayer {
 public:
  Replayer(const config::Loaded& loaded, int64_t preview_limit)
      : loaded_(loaded), preview_limit_(preview_limit) {}

  // Copies the loaded configuration, swaps in the given rule files and compiles them. A compile
  // error returns before anything is added, so a broken candidate file fails the whole command.
  Status AddSet(std::vector<std::string> files) {
    config::Config cfg = loaded_.config;
    cfg.rules = files;
    auto rules = service::LoadRules(loaded_.schema, cfg);
    if (!rules) return Err(rules.error());
    auto set = std::make_unique<RuleSet>();
    set->files = std::move(files);
    set->rules = *rules;
    for (const auto& r : *rules) {
      set->on_type[r.id] = r.on;
      set->traces[r.id];  // present even when nothing happens
    }
    // The configured limits are narrowed to int for the engine; lateness is fixed at five seconds.
    dsl::Limits limits;
    limits.max_groups = static_cast<int>(cfg.limits.groups_per_rule);
    limits.max_distinct = static_cast<int>(cfg.limits.distinct_per_aggregate);
    limits.max_state_bytes = cfg.limits.state_bytes;
    limits.lateness = kLatenessNanos;
    set->engine = dsl::NewEngine(std::move(*rules), limits, WallNanos(), /*replay=*/true);
    // The set lives on the heap behind a unique_ptr, so this pointer stays valid after the move
    // into sets_ and when sets_ reallocates.
    RuleSet* raw = set.get();
    set->engine->set_trace([raw](std::string_view rule, std::string_view reason) {
      auto it = raw->traces.find(rule);
      // A reason for a rule ID missing from traces creates its entry rather than being dropped.
      if (it == raw->traces.end())
        it = raw->traces.emplace(std::string(rule), decltype(it->second){}).first;
      auto r = it->second.find(reason);
      if (r == it->second.end()) r = it->second.emplace(std::string(reason), 0).first;
      ++r->second;
    });
    sets_.push_back(std::move(set));
    return Ok();
  }

  // records_ counts each record once, however many sets there are; every set's engine sees the
  // same record.
  void Process(const model::Record& rec) {
    ++records_;
    for (auto& set : sets_) Take(*set, set->engine->Process(rec));
  }

  // Collects what the engines emit only at the end, such as a window still open when the input
  // ends. It is called once, after the last Process.
  void Finish() {
    for (auto& set : sets_) Take(*set, set->engine->Finish());
  }

  nlohmann::ordered_json Report() const {
    nlohmann::ordered_json versions = nlohmann::ordered_json::array();
    for (const auto& set : sets_) {
      nlohmann::ordered_json compiled = nlohmann::ordered_json::array();
      for (const auto& r : set->rules) {
        compiled.push_back({{"id", r.id}, {"version", r.version}, {"on", r.on}});
      }
      nlohmann::ordered_json rules = nlohmann::ordered_json::object();
      // traces is a std::map, so rule IDs come out in byte order. A rule that never traced reports
      // an empty object because AddSet pre-creates its entry.
      for (const auto& [id, reasons] : set->traces) {
        nlohmann::ordered_json counts = nlohmann::ordered_json::object();
        for (const auto& [reason, n] : reasons) counts[reason] = n;
        rules[id] = std::move(counts);
      }
      // Keys in byte order, as the operator printer writes maps.
      nlohmann::ordered_json v = nlohmann::ordered_json::object();
      v["compiled_rules"] = std::move(compiled);
      v["events"] = set->events;
      v["files"] = set->files;
      v["late"] = set->engine->late();
      v["preview"] = set->preview;
      v["rules"] = std::move(rules);
      v["state_overflows"] = set->engine->overflow();
      versions.push_back(std::move(v));
    }
    // Top-level keys are also assigned in byte order.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["dry_run"] = true;
    out["preview_limit"] = preview_limit_;
    out["records"] = records_;
    out["versions"] = std::move(versions);
    return out;
  }

 private:
  // Every event raises the count. Only the first preview_limit_ events are redacted and encoded,
  // so a limit of 0 keeps counts and leaves the preview empty.
  void Take(RuleSet& set, std::vector<model::Event> events) {
    for (auto& ev : events) {
      ++set.events;
      // preview.size() is unsigned; the cast compares it with the signed limit.
      if (static_cast<int64_t>(set.preview.size()) >= preview_limit_) continue;
      auto on = set.on_type.find(ev.rule_id);
      // An event whose rule ID is not in on_type is redacted with an empty type.
      std::string_view type = on == set.on_type.end() ? std::string_view() : on->second;
      model::Event redacted = loaded_.config.privacy.Apply(loaded_.schema, type, std::move(ev));
      // The event form of the event file, member order kept.
      set.preview.push_back(nlohmann::ordered_json::parse(model::EncodeEvent(redacted)));
    }
  }

  const config::Loaded& loaded_;
  int64_t preview_limit_;
  uint64_t records_ = 0;
  std::vector<std::unique_ptr<RuleSet>> sets_;
};

Status ReplayNDJSON(const Context& ctx, std::istream& in, const model::Schema& schema,
                    bool force_incomplete, Replayer& replayer) {
  // Lines longer than the observation maximum fail with the given message.
  LineReader lines(in, model::kMaxObservationBytes, "line exceeds 1048576 bytes");
  int64_t n = 0;
  for (;;) {
    auto line = lines.Next();
    // A read error names the line being read, which is one past the last counted record.
    if (!line) return Err(line.error().Wrap("record " + std::to_string(n + 1) + ": "));
    if (!*line) return Ok();
    // Blank lines are skipped and not numbered. In the test fixture a blank line follows the first
    // record, yet the third observation is still "record 3".
    if ((*line)->empty()) continue;
    ++n;
    auto rec = model::DecodeRecord(**line, schema);
    if (!rec) return Err(rec.error().Wrap("record " + std::to_string(n) + ": "));
    if (force_incomplete) rec->incomplete = true;
    replayer.Process(*rec);
    // Cancellation is checked after each record, so a cancelled context stops the loop with its
    // error.
    VTL_RETURN_IF_ERROR(ctx.Check());
  }
}

// Each record the analyzer emits is encoded and decoded against the schema. An invalid record is
// skipped, but its error is kept, and the last one fails the call after the replay; later valid
// records are still processed. A replay error comes first, then cancellation, then the invalid
// record.
Status ReplayCapture(const Context& ctx, const config::Loaded& loaded, const std::string& format,
                     const std::string& path, bool force_incomplete, Replayer& replayer) {
  std::optional<Error> last_invalid;
  bool cancelled = false;
  std::string buf;
  auto st = analyzer::Replay(
      ctx, loaded.schema, format, path,
      [&](model::Record r) {
        // Once cancellation is seen, the remaining callbacks return at once; the ctx.Check after
        // the replay turns this into the error.
        if (cancelled) return;
        // The same road as an NDJSON line: what the analyzer emits is checked
        // against the schema as the service would.
        buf.clear();
        model::EncodeRecord(buf, r);
        auto rec = model::DecodeRecord(buf, loaded.schema);
        if (!rec) {
          last_invalid = rec.error();
          return;
        }
        if (force_incomplete) rec->incomplete = true;
        replayer.Process(*rec);
        cancelled = ctx.Cancelled();
      },
      loaded.config);
  if (!st) return st;
  VTL_RETURN_IF_ERROR(ctx.Check());
  if (last_invalid) return Err(*last_invalid);
  return Ok();
}

}  // namespace

// All request checks run before the configuration is loaded. For example, --format pcap with the
// default input "-" fails on the stdin rule without touching the file system.
Result<nlohmann::ordered_json> ReplayRuleSets(const Context& ctx, const RuleReplayRequest& req,
                                              std::istream& stdin_stream) {
  if (req.preview < 0 || req.preview > kMaxPreview) return Err("preview must be 0..1000");
  if (req.format != "ndjson" && req.format != "pcap" && req.format != "stream") {
    return Err("input format must be ndjson, pcap or stream");
  }
  if (req.format != "ndjson" && req.input == "-") {
    return Err("pcap and stream input must be a file");
  }
  auto loaded = config::Load(req.config);
  if (!loaded) return Err(loaded.error());
  Replayer replayer(*loaded, req.preview);
  // The configured set becomes versions[0]; a candidate file becomes versions[1] as a one-file
  // set.
  VTL_RETURN_IF_ERROR(replayer.AddSet(loaded->config.rules));
  if (!req.compare_rules.empty()) VTL_RETURN_IF_ERROR(replayer.AddSet({req.compare_rules}));

  if (req.format == "ndjson") {
    std::ifstream file;
    std::istream* in = &stdin_stream;
    if (req.input != "-") {
      // Binary mode keeps line bytes as they are.
      file.open(req.input, std::ios::binary);
      if (!file) return Err(SysError("open", req.input, errno));
      in = &file;
    }
    VTL_RETURN_IF_ERROR(ReplayNDJSON(ctx, *in, loaded->schema, req.force_incomplete, replayer));
  } else {
    VTL_RETURN_IF_ERROR(
        ReplayCapture(ctx, *loaded, req.format, req.input, req.force_incomplete, replayer));
  }
  // Reached only when the whole input replayed without error.
  replayer.Finish();
  return replayer.Report();
}

// The word "test" must come first; the flags are parsed from the words after it, and any leftover
// positional argument yields the usage text. --preview is only range-checked in ReplayRuleSets.
// force_incomplete comes from the caller, not from a flag.
Status RunRulesTest(const Context& ctx, const std::vector<std::string>& args, std::ostream& out,
                    bool force_incomplete) {
  if (args.empty() || args[0] != "test") return Err(std::string(kUsage));
  FlagSet flags("rules test");
  RuleReplayRequest req;
  auto* config = flags.String("config", std::string(kDefaultConfig), "configuration file");
  auto* input = flags.String("input", "-", "input fixture");
  auto* format = flags.String("format", "ndjson", "ndjson, pcap or stream");
  auto* compare = flags.String("compare-rules", "", "candidate rule file");
  auto* preview = flags.Int("preview", 100, "maximum redacted preview events, 0..1000");
  VTL_RETURN_IF_ERROR(flags.Parse({args.begin() + 1, args.end()}));
  if (!flags.Args().empty()) return Err(std::string(kUsage));
  req.config = *config;
  req.input = *input;
  req.format = *format;
  req.compare_rules = *compare;
  req.preview = *preview;
  req.force_incomplete = force_incomplete;
  // Standard input is read only when --input is "-" with ndjson.
  auto report = ReplayRuleSets(ctx, req, std::cin);
  if (!report) return Err(report.error());
  out << PrintOrderedJSON(*report);
  return Ok();
}

}  // namespace vtl::ops
