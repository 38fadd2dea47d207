// The staged rows of `explain` and its argument checks.
#include "ops/explain.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "ops/dispatch.h"

namespace vtl::ops {
namespace {

using nlohmann::json;

// Flattens rows to "stage=state" strings so a whole row sequence compares in one assertion.
std::vector<std::string> States(const nlohmann::ordered_json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    out.push_back(r["stage"].get<std::string>() + "=" + r["state"].get<std::string>());
  }
  return out;
}

// Builds a verification record of the given type, late flag and event count. Incomplete and
// truncated are always false, so late alone decides whether a record is degraded.
json Observation(const std::string& type, bool late, int events) {
  json evs = json::array();
  for (int i = 0; i < events; ++i) evs.push_back({{"event_id", "e"}, {"name", "n"}});
  return {
      {"type", type}, {"incomplete", false}, {"truncated", false}, {"late", late}, {"events", evs}};
}

// Edits one ExplainFacts step by step and reruns ExplainStages each time, so later expectations
// depend on the fields set earlier.
TEST(ExplainStages, RowsByCondition) {
  ExplainFacts f;
  f.sinks = {"file", "vizarav"};
  auto rows = ExplainStages(f);
  // Default facts mean: not ready, no metrics and so no loss row, verification off, and both sinks
  // waiting.
  EXPECT_EQ(States(rows),
            (std::vector<std::string>{"collection=attention", "observation=not_verified",
                                      "predicate=not_verified", "delivery.file=waiting",
                                      "delivery.vizarav=waiting"}));
  // Pins the exact key order and English text of a whole row.
  EXPECT_EQ(
      rows[0].dump(),
      R"({"stage":"collection","state":"attention","reason":"Collection is not ready; inspect findings and target states.","next_action":"Doctor","tui_page":2})");
  EXPECT_EQ(rows[1]["next_action"], "Edit settings: verification.enabled");
  EXPECT_EQ(rows[1]["tui_page"], 8);

  // Metrics in any number form; losses, a failing and an acknowledging sink.
  f.ready = true;
  // Losses total 2, from observations_dropped_total given as a float. File has failing 1 and so is
  // retrying; vizarav has failing 0 and a last success, so it is acknowledged.
  f.main = {{"metrics",
             {{"collector_drops", 0},
              {"observations_dropped_total", 2.0},
              {"delivery_file_failing", 1},
              {"delivery_vizarav_failing", 0},
              {"delivery_vizarav_last_success_seconds", 1.7e9}}}};
  // Verification is now on but observations are unset, which yields the unavailable state.
  f.verification = true;
  rows = ExplainStages(f);
  EXPECT_EQ(States(rows),
            (std::vector<std::string>{"collection=ready", "loss=attention",
                                      "observation=unavailable", "predicate=not_verified",
                                      "delivery.file=retrying", "delivery.vizarav=acknowledged"}));

  // Relevant observations: not analysis events, and of the rule's type.
  f.observations =
      json{{"observations",
            {Observation("http.transaction", true, 2), Observation("http.transaction", false, 0),
             Observation("dns.transaction", true, 1), Observation("analysis.event", false, 1)}}};
  f.rule_type = "http.transaction";
  rows = ExplainStages(f);
  EXPECT_EQ(rows[2]["state"], "observed");
  EXPECT_EQ(rows[2]["reason"],
            "Recent relevant observations: 2; incomplete/truncated/late: 1; associated events: 2.");
  // Without a rule type, three records count: two HTTP and one DNS. Two of them are late, and
  // their events total 2+0+1 = 3; the analysis.event record is skipped.
  f.rule_type.clear();
  EXPECT_EQ(ExplainStages(f)[2]["reason"],
            "Recent relevant observations: 3; incomplete/truncated/late: 2; associated events: 3.");
  // A type that matches no record gives the waiting state.
  f.rule_type = "db.transaction";
  rows = ExplainStages(f);
  EXPECT_EQ(rows[2]["state"], "waiting");
  EXPECT_EQ(rows[2]["next_action"], "Business verification");

  // Chinese switches the reason text only; next_action stays English.
  f.chinese = true;
  rows = ExplainStages(f);
  EXPECT_EQ(rows[0]["reason"], "所选采集范围已就绪；仍需要真实业务请求。");
  EXPECT_EQ(rows[0]["next_action"], "Business verification");
  f.rule_type = "http.transaction";
  EXPECT_EQ(ExplainStages(f)[2]["reason"], "最近的相关观测：2；不完整/截断/迟到：1；关联事件：2。");
}

// Each case must fail with exactly its message. A status fetch would fail with a different
// message, so a match shows the check ran first.
TEST(Explain, ArgumentAndRuleChecksBeforeAnyNetworkAccess) {
  testutil::TempDir dir;
  std::ofstream(dir.File("main.vtl")) << R"(rule "slow" do on "http.transaction"
    when duration_ms > 1 emit "s" do message = "s" end end)";
  // The metrics address is one nobody serves; these checks must fail first.
  std::ofstream(dir.File("vantorel.json"))
      << R"({"rules": ["main.vtl"], "plugins": [], "metrics": "127.0.0.1:1"})";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--rule", "fast"}, "selected rule is not in this configuration"},
      {{"--lang", "fr"}, "--lang requires zh or en"},
      {{"stray"}, "unexpected explain arguments"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--config", dir.File("vantorel.json")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::ostringstream out;
    // Each run gets a fresh output stream and the --config prefix before the case's own arguments.
    auto st = ops::Run(Context(), "explain", args, out);
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().message(), c.message);
  }
}

}  // namespace
}  // namespace vtl::ops
