/*
 * Compiles a rules file and replays newline-separated input lines through a fresh engine,
 * returning the emitted events one JSON line each, followed by a summary line of late, overflow,
 * state-byte and trace counts. Lines that parse as a JSON object with an "op" key are directives
 * that set or advance the clock, finish, checkpoint or reload rules; every other nonblank line is
 * decoded as a record. The engine's wall clock reads the local now, which only directives change.
 * Each event passes through the privacy policy and, optionally, id renaming before encoding.
 */
#include "dsl/replay.h"

#include <map>

#include <fmt/format.h>

#include "base/json.h"
#include "dsl/compile.h"
#include "privacy/policy.h"

namespace vtl::dsl {

namespace {

// Renames ids by prefix in first-seen order: the first event id becomes "event-1" and the next new
// one "event-2". A repeated id gets its earlier name, and an empty id stays empty.
class IdNamer {
 public:
  std::string Name(const std::string& id, std::string_view prefix) {
    if (id.empty()) return id;
    auto [it, added] = names_.emplace(id, "");
    if (added) it->second = fmt::format("{}-{}", prefix, ++count_[std::string(prefix)]);
    return it->second;
  }

 private:
  std::map<std::string, std::string> names_;
  std::map<std::string, int> count_;
};

}  // namespace

Result<std::string> ReplayRules(std::string_view rules_file, std::string_view rules_text,
                                std::string_view input, const model::Schema& schema,
                                const ReplayOptions& opts) {
  auto rules = Compile(rules_file, rules_text, schema);
  if (!rules) return std::unexpected(rules.error());
  // Lets the policy know each event's observation type. Events from rule ids missing here are
  // given "".
  std::map<std::string, std::string, std::less<>> on_type;  // rule ID -> type
  for (const auto& r : *rules) on_type[r.id] = r.on;

  int64_t now = opts.start_ns;
  auto engine = NewEngine(std::move(*rules), opts.limits, now, opts.replay);
  std::map<std::string, std::map<std::string, uint64_t>> traces;
  auto hook = [&traces](std::string_view rule, std::string_view reason) {
    ++traces[std::string(rule)][std::string(reason)];
  };
  engine->set_trace(hook);
  // Captures now by reference, so clock changes made by directives are seen by the engine.
  engine->set_wall_clock([&now] { return now; });

  const privacy::Policy& policy = opts.policy;
  IdNamer namer;
  std::string out;
  auto emit = [&](std::vector<model::Event> events) {
    for (auto& e : events) {
      auto type = on_type.find(e.rule_id);
      model::Event ev = policy.Apply(schema, type == on_type.end() ? "" : type->second,
                                     std::move(e));
      if (opts.stable_ids) {
        ev.id = namer.Name(ev.id, "event");
        ev.incident_id = namer.Name(ev.incident_id, "incident");
      }
      model::EncodeEvent(out, ev);
      out.push_back('\n');
    }
  };

  size_t line_no = 0;
  size_t pos = 0;
  while (pos < input.size()) {
    size_t nl = input.find('\n', pos);
    std::string_view line =
        input.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? input.size() : nl + 1;
    ++line_no;
    // Blank lines are skipped but still counted, so error line numbers match the input.
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto fail = [&](std::string_view msg) {
      return Err(fmt::format("input line {}: {}", line_no, msg));
    };
    bool directive = false;
    // Only lines containing the quoted text "op" are parsed here. A valid JSON object without an
    // "op" key falls through to record decoding, while invalid JSON fails.
    if (line.find("\"op\"") != std::string_view::npos) {
      auto doc = ParseJSON(line);
      if (!doc) return fail(doc.error().message());
      if (doc->is_object() && doc->contains("op")) {
        directive = true;
        const nlohmann::json& d = *doc;
        // A non-string op becomes "" and is reported as an unknown directive.
        std::string op = d["op"].is_string() ? d["op"].get<std::string>() : "";
        auto now_arg = [&]() -> bool {
          auto it = d.find("now_ns");
          if (it == d.end() || !it->is_number_integer()) return false;
          now = it->get<int64_t>();
          return true;
        };
        if (op == "now") {
          if (!now_arg()) return fail("now requires now_ns");
        } else if (op == "advance") {
          if (!now_arg()) return fail("advance requires now_ns");
          emit(engine->Advance(now));
        } else if (op == "finish") {
          emit(engine->Finish());
        } else if (op == "checkpoint") {
          // Handled below with checkpoint_each.
        } else if (op == "reload") {
          auto it = d.find("rules");
          if (it == d.end() || !it->is_string() || !opts.load_rules) {
            return fail("reload requires rules");
          }
          std::string name = it->get<std::string>();
          auto text = opts.load_rules(name);
          if (!text) return fail(text.error().message());
          auto next = Compile(name, *text, schema);
          if (!next) return std::unexpected(next.error());
          // Alerts retired by the new rule set are emitted before the engine is replaced. on_type
          // is merged, not reset, so ids from the old rules still resolve.
          emit(engine->RetiredAlerts(*next, now));
          for (const auto& r : *next) on_type[r.id] = r.on;
          engine = engine->Reload(std::move(*next), now);
        } else {
          return fail("unknown directive " + op);
        }
        // The checkpoint directive does its own round trip only when checkpoint_each is off,
        // because otherwise the per-line round trip below already covers it.
        if (op == "checkpoint" && !opts.checkpoint_each) {
          auto cp = engine->Checkpoint(schema);
          if (!cp) return fail(cp.error().message());
          auto n = engine->Restore(cp->bytes, now);
          if (!n) return fail("restore: " + n.error().message());
        }
      }
    }
    if (!directive) {
      auto rec = model::DecodeRecord(line, schema);
      if (!rec) return fail(rec.error().message());
      emit(engine->Process(*rec));
    }
    if (opts.checkpoint_each) {
      auto cp = engine->Checkpoint(schema);
      if (!cp) return fail(cp.error().message());
      auto n = engine->Restore(cp->bytes, now);
      if (!n) return fail("restore: " + n.error().message());
    }
  }
  // The final Finish runs only when both replay and finish are set.
  if (opts.replay && opts.finish) emit(engine->Finish());

  nlohmann::json summary = {{"late", engine->late()},
                            {"overflow", engine->overflow()},
                            {"state_bytes", engine->state_bytes()},
                            {"traces", traces}};
  out += EncodeJSON(summary);
  out.push_back('\n');
  return out;
}

}  // namespace vtl::dsl
