/*
 * Builds the `explain` report for the configured service and rule. RunExplain checks the flags,
 * loads the configuration and rules, and resolves an optional rule to its observation type. It
 * then gathers the readiness report and, when verification is enabled, the verification log, and
 * packs them into ExplainFacts. ExplainStages turns those facts into ordered stage rows, reading
 * loss and delivery counters through Metric so that a missing or malformed field counts as zero.
 * RunExplain prints everything as one ordered JSON object, with an optional rule replay of a
 * fixture under "replay".
 */
#include "ops/explain.h"

#include <cmath>
#include <sstream>

#include "base/flags.h"
#include "base/json.h"
#include "config/config.h"
#include "ops/prompt.h"
#include "ops/readiness.h"
#include "ops/rule_replay.h"
#include "ops/words.h"
#include "service/service.h"

namespace vtl::ops {

namespace {

// Reported as the scope's recent_observation_capacity. The kWaiting text states the same 256 in
// words, so the two must change together.
constexpr int kRecentObservations = 256;

// A message in both output languages. ExplainStages picks one field through its tr lambda, chosen
// by ExplainFacts::chinese.
struct Reason {
  const char* en;
  const char* zh;
};

constexpr Reason kCollectionReady{
    "Selected collection scope is ready; business requests are still required.",
    "所选采集范围已就绪；仍需要真实业务请求。"};
constexpr Reason kCollectionNotReady{"Collection is not ready; inspect findings and target states.",
                                     "采集尚未就绪；请检查发现项和目标状态。"};
constexpr Reason kLoss{
    "Cumulative losses exist in this process lifetime; these do not identify a particular "
    "request.",
    "本进程运行期间存在累计丢失；这些计数无法对应到某个具体请求。"};
constexpr Reason kTracingDisabled{
    "Observation tracing is disabled; absence of traffic or predicate matches is unknown.",
    "观测跟踪已关闭；无法确定是没有流量还是没有命中条件。"};
constexpr Reason kTracingUnavailable{"Observation endpoint unavailable.", "观测端点不可用。"};
// Fill replaces the three %d marks in order with the relevant, degraded and events counts, so both
// language texts must keep that order.
constexpr Reason kObserved{
    "Recent relevant observations: %d; incomplete/truncated/late: %d; associated events: %d.",
    "最近的相关观测：%d；不完整/截断/迟到：%d；关联事件：%d。"};
constexpr Reason kWaiting{
    "No matching service/rule type in the last 256 observations; older observations may have "
    "expired.",
    "最近 256 条观测中没有匹配的服务/规则类型；更早的观测可能已过期。"};
constexpr Reason kPredicate{
    "Live metadata does not retain operand values or per-rule decisions. Replay a fixture to "
    "inspect filters, windows, cooldown and late data.",
    "实时元数据不保留操作数取值和逐条规则判定。请回放样本以检查过滤、窗口、冷却和迟到数据。"};
constexpr Reason kRetrying{
    "Output is failing and retrying with backoff; inspect backlog and failure state.",
    "输出失败，正在退避重试；请检查积压和失败状态。"};
constexpr Reason kAcknowledged{
    "This output has acknowledged events; query individual event IDs for receipts.",
    "该输出已确认过事件；可按事件 ID 查询投递回执。"};
constexpr Reason kNoAck{"No successful acknowledgment confirmed for this output.",
                        "该输出尚无已确认的成功投递。"};

// Replaces the "%d" marks in order.
std::string Fill(std::string_view text, std::initializer_list<int64_t> values) {
  std::string out;
  auto it = values.begin();
  // Extra values beyond the marks are ignored, and marks past the last value stay literal: Fill("a
  // %d b %d", {3}) gives "a 3 b %d".
  for (size_t i = 0; i < text.size(); ++i) {
    // At the last character, substr yields a single character, so a trailing "%" is copied as is.
    // The extra ++i skips the 'd' of a replaced mark.
    if (text.substr(i, 2) == "%d" && it != values.end()) {
      out += std::to_string(*it++);
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A metric of the status document as a number, whatever its JSON form;
// absent or not a number counts as 0.
double Metric(const nlohmann::json& main, const std::string& name) {
  if (!main.is_object()) return 0;
  auto m = main.find("metrics");
  if (m == main.end() || !m->is_object()) return 0;
  auto v = m->find(name);
  if (v == m->end() || !v->is_number()) return 0;
  double d = v->get<double>();
  // Infinite and NaN values also read as 0, so the summed losses stay finite. A JSON boolean is
  // not a number here and reads as 0 too.
  return std::isfinite(d) ? d : 0;
}

// True only for a present JSON boolean true; a string "true" or the number 1 reads as false.
bool Flag(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Rows come in a fixed order: collection, an optional loss row, observation, predicate, then one
// delivery row per entry of f.sinks in its order. Only the reason follows the language;
// next_action stays English.
nlohmann::ordered_json ExplainStages(const ExplainFacts& f) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  auto row = [&](std::string stage, std::string state, std::string reason, std::string next,
                 int page) {
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    r["stage"] = std::move(stage);
    r["state"] = std::move(state);
    r["reason"] = std::move(reason);
    r["next_action"] = std::move(next);
    r["tui_page"] = page;
    rows.push_back(std::move(r));
  };
  auto tr = [&](const Reason& r) { return std::string(f.chinese ? r.zh : r.en); };

  if (f.ready) {
    row("collection", "ready", tr(kCollectionReady), "Business verification", 1);
  } else {
    row("collection", "attention", tr(kCollectionNotReady), "Doctor", 2);
  }
  // Three process-lifetime counters are summed, and any positive total adds one loss row. With
  // f.main null, all three read 0 and the row is omitted.
  double losses = Metric(f.main, "collector_drops") + Metric(f.main, "collector_bridge_drops") +
                  Metric(f.main, "observations_dropped_total");
  if (losses > 0) row("loss", "attention", tr(kLoss), "Doctor", 1);

  // Verification being off wins even if observations are present. A missing observations value
  // counts as "unavailable" only when verification is on.
  if (!f.verification) {
    row("observation", "not_verified", tr(kTracingDisabled), "Edit settings: verification.enabled",
        8);
  } else if (!f.observations) {
    row("observation", "unavailable", tr(kTracingUnavailable), "Doctor", 1);
  } else {
    int64_t relevant = 0, degraded = 0, events = 0;
    auto obs = f.observations->find("observations");
    if (obs != f.observations->end() && obs->is_array()) {
      for (const auto& o : *obs) {
        if (!o.is_object()) continue;
        std::string type = o.value("type", std::string());
        // Records of type analysis.event are never counted. An empty rule_type, as when no --rule
        // was given, admits every other type.
        if (type == "analysis.event") continue;
        if (!f.rule_type.empty() && type != f.rule_type) continue;
        ++relevant;
        // A record that is incomplete, truncated and late at once still counts once as degraded.
        if (Flag(o, "incomplete") || Flag(o, "truncated") || Flag(o, "late")) ++degraded;
        // Events are counted by array length per relevant record; a missing or non-array events
        // field adds nothing.
        if (auto ev = o.find("events"); ev != o.end() && ev->is_array()) {
          events += static_cast<int64_t>(ev->size());
        }
      }
    }
    // Example: two http.transaction records, one late, holding 2 and 0 events, with rule_type
    // http.transaction, give 2, 1 and 2.
    if (relevant > 0) {
      row("observation", "observed", Fill(tr(kObserved), {relevant, degraded, events}),
          "Replay rules", 3);
    } else {
      row("observation", "waiting", tr(kWaiting), "Business verification", 2);
    }
  }
  // This row is always not_verified, because live metadata lacks operand values and per-rule
  // decisions, so it points to replay.
  row("predicate", "not_verified", tr(kPredicate), "Replay rules", 3);

  for (const auto& sink : f.sinks) {
    std::string prefix = "delivery_" + sink;
    // The sink name forms the metric names, for example delivery_file_failing. A failing value of
    // exactly 1 wins over any past success. Otherwise a positive last-success time means
    // acknowledged, and 0 or absent means waiting.
    if (Metric(f.main, prefix + "_failing") == 1) {
      row("delivery." + sink, "retrying", tr(kRetrying), "Inspect event delivery", 5);
    } else if (Metric(f.main, prefix + "_last_success_seconds") > 0) {
      row("delivery." + sink, "acknowledged", tr(kAcknowledged), "Inspect event delivery", 5);
    } else {
      row("delivery." + sink, "waiting", tr(kNoAck), "Inspect event delivery", 5);
    }
  }
  return rows;
}

// Argument, language and rule checks all come before CompleteStatus, so they fail without
// contacting the service. Output keys keep their insertion order because the object is ordered.
Status RunExplain(const OperatorCall& call) {
  FlagSet flags("explain");
  auto* config_path = flags.String("config", std::string(kOperatorConfig), "configuration file");
  auto* endpoint_config = flags.String("endpoint-config", "", "selected endpoint configuration");
  auto* endpoint_dir = flags.String("endpoint-dir", "", "selected endpoint directory");
  auto* service = flags.String("service", "", "service to investigate");
  auto* rule = flags.String("rule", "", "rule ID to investigate");
  auto* lang = flags.String("lang", DefaultLanguage(), "zh / en");
  auto* input =
      flags.String("input", "", "optional fixture for exact predicate/window/cooldown traces");
  auto* format = flags.String("format", "ndjson", "ndjson / pcap / stream");
  VTL_RETURN_IF_ERROR(flags.Parse(call.args));
  // Positional arguments are rejected; only flags are accepted.
  if (!flags.Args().empty()) return Err("unexpected explain arguments");
  if (*lang != "zh" && *lang != "en") return Err("--lang requires zh or en");

  auto loaded = config::Load(*config_path);
  if (!loaded) return Err(loaded.error());
  const config::Config& cfg = loaded->config;
  auto rules = service::LoadRules(loaded->schema, cfg);
  if (!rules) return Err(rules.error());
  ExplainFacts facts;
  // An unknown rule ID is an error rather than an empty filter. A known rule narrows observation
  // counting to its on type.
  if (!rule->empty()) {
    auto it = std::find_if(rules->begin(), rules->end(),
                           [&](const dsl::Rule& r) { return r.id == *rule; });
    if (it == rules->end()) return Err("selected rule is not in this configuration");
    facts.rule_type = it->on;
  }

  auto report = CompleteStatus(call.ctx, cfg, *endpoint_config, *endpoint_dir);
  if (!report) return Err(report.error());
  facts.ready = report->value("ready", false);
  // A report without "main" leaves facts.main null, which Metric and member read as empty.
  facts.main = report->contains("main") ? (*report)["main"] : nlohmann::json();
  facts.verification = cfg.verification.enabled;
  facts.chinese = *lang == "zh";
  if (cfg.file.enabled) facts.sinks.push_back("file");
  if (cfg.vizarav.enabled) facts.sinks.push_back("vizarav");
  nlohmann::json snapshot;  // null unless read
  if (facts.verification) {
    // Fetches the log from its start, filtered by --service. A failed fetch leaves snapshot null,
    // so the observation row reads unavailable and the output's observations field is null.
    auto log = FetchVerification(call.ctx, cfg, 0, *service, {});
    if (log) {
      snapshot = nlohmann::json::object();
      // Only these five keys are copied; other fields of the log stay out of the output.
      for (const char* key : {"epoch", "cursor", "oldest_sequence", "observations", "delivery"}) {
        if (log->contains(key)) snapshot[key] = (*log)[key];
      }
      facts.observations = snapshot;
    }
  }

  // Returns a top-level key of the status document, or null when the document is not an object or
  // lacks the key.
  auto member = [&](const char* key) {
    return facts.main.is_object() && facts.main.contains(key) ? facts.main[key] : nlohmann::json();
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["backend_indexing"] = "not_verified";
  out["findings"] = report->contains("findings") ? (*report)["findings"] : nlohmann::json::array();
  out["observations"] = snapshot;
  out["privacy"] =
      "no request values; aggregate counters cannot prove an individual request was dropped";
  out["queue"] = member("queue");
  // Runs the rules test command in-process with --preview 20. Its error returns before anything is
  // printed, and its whole output must parse as one JSON document.
  if (!input->empty()) {
    std::ostringstream replay;
    VTL_RETURN_IF_ERROR(RunRulesTest(call.ctx,
                                     {"test", "--config", *config_path, "--input", *input,
                                      "--format", *format, "--preview", "20"},
                                     replay));
    out["replay"] = nlohmann::ordered_json::parse(replay.str());
  }
  out["runtime_rules"] = member("rules");
  nlohmann::ordered_json scope = nlohmann::ordered_json::object();
  scope["recent_observation_capacity"] = kRecentObservations;
  scope["rule"] = *rule;
  scope["service"] = *service;
  out["scope"] = std::move(scope);
  out["stages"] = ExplainStages(facts);
  // Printed only after every step succeeded; any earlier error returns without output.
  call.out << PrintOrderedJSON(out);
  return Ok();
}

}  // namespace vtl::ops
