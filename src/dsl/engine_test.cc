/*
 * Tests drive the rule engine end to end: the order of events from `Process`, checkpoint round
 * trips, the refusal of damaged or oversized checkpoints, budgets on restore, windows left out of
 * a checkpoint, reload with retired alerts, and very deep expressions. `Rules` compiles the rule
 * text against a schema, `Obs` builds observations at an offset from a fixed minute, and `Loaded`
 * feeds two of them so every stateful rule holds state. Checkpoint tests compare the JSON text
 * byte for byte. Restore tests also check that a refused checkpoint leaves the engine's own
 * checkpoint unchanged.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "dsl/compile.h"
#include "dsl/engine.h"
#include "model/schema.h"

namespace vtl::dsl {
namespace {

// Times are in nanoseconds, matching the engine's timestamps and `Limits::lateness`.
constexpr int64_t kS = 1000000000;
constexpr int64_t kM = 60 * kS;
// Because `kT0` falls on a minute boundary, the one-minute windows start at `kT0`. `Obs(10 * kS)`
// lands in minute 0 and `Obs(70 * kS)` lands in minute 1.
constexpr int64_t kT0 = 1699999980 * kS;  // a whole minute
// Engines are built with this as their start and with replay set, so windows that begin before it
// are not treated as warming.
constexpr int64_t kNow = kT0 + 10 * kM;    // wall time of the tests

// The four rules cover every kind of state: two windowed rules grouped by host (one with an alert
// lifecycle), one cooldown rule, and one stateless rule. Their order here is the rule order that
// the event-order test checks.
const char* kRules = R"(
rule "win" do
  on "http.transaction"
  group_by http.host
  window "1m"
  when count() > 0
  emit "w" do
    n = count()
    methods = distinct_count(http.method)
  end
end
rule "cool" do
  on "http.transaction"
  group_by http.host
  cooldown "10m"
  when true
  emit "c" do end
end
rule "alert" do
  on "http.transaction"
  group_by http.host
  window "1m"
  when count() > 0
  lifecycle do
    recover_when count() == 0
  end
  emit "a" do end
end
rule "plain" do
  on "http.transaction"
  when true
  emit "p" do end
end
)";

// A compile error is reported as a test failure, and an empty rule list is returned so the calling
// test can still run.
std::vector<Rule> Rules(const model::Schema& schema = model::DefaultSchema(),
                        const char* text = kRules) {
  auto r = Compile("rules.vtl", text, schema);
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : std::vector<Rule>{};
}

// `t` is an offset from `kT0`. Every observation comes from sensor "s1", so all of them advance
// the same event-time clock.
model::Record Obs(int64_t t, std::string host, std::string method = "GET") {
  model::Record r;
  r.type = "http.transaction";
  r.timestamp_ns = kT0 + t;
  r.sensor_id = "s1";
  r.connection_id = "c1";
  r.protocol = "http";
  r.service = "shop";
  r.fields["http.host"] = model::Value(std::move(host));
  r.fields["http.method"] = model::Value(std::move(method));
  return r;
}

// The wall clock is pinned to `kNow` so idle advances and checkpoint clocks are deterministic.
// Afterwards "win" holds one open window (minute 1), "cool" holds one cooldown entry and "alert"
// holds one firing alert state, all for host "a".
std::unique_ptr<Engine> Loaded(Limits limits = {}) {
  auto e = std::make_unique<Engine>(Rules(), limits, kNow, true);
  e->set_wall_clock([] { return kNow; });
  e->Process(Obs(10 * kS, "a"));
  e->Process(Obs(70 * kS, "a", "POST"));  // closes minute 0: the alert fires
  return e;
}

// The first observation only opens windows, so only "cool" and "plain" emit. The second one, from
// a new host, closes minute 0. The events of that closed window ("win", then the firing "alert")
// come before the per-observation events of "cool" and "plain".
TEST(Engine, EventOrderClosedWindowsFirst) {
  auto e = std::make_unique<Engine>(Rules(), Limits{}, kNow, true);
  auto first = e->Process(Obs(10 * kS, "a"));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].rule_id, "cool");
  EXPECT_EQ(first[1].rule_id, "plain");
  auto second = e->Process(Obs(70 * kS, "b"));
  std::vector<std::string> ids;
  for (const auto& ev : second) ids.push_back(ev.rule_id + "/" + ev.alert_state);
  EXPECT_EQ(ids, (std::vector<std::string>{"win/", "alert/firing", "cool/", "plain/"}));
  // The alert key is 64 characters, the length of a hex SHA-256 digest; the incident ID is 32
  // characters.
  EXPECT_EQ(second[1].alert_key.size(), 64u);
  EXPECT_EQ(second[1].incident_id.size(), 32u);
  EXPECT_EQ(second[0].sources.at("http.host"), std::vector<std::string>{"http.host"});
}

// A checkpoint restored into a fresh engine must reproduce both the state byte charge and the
// exact checkpoint text. `Started` records the `kNow` the engine was built with.
TEST(Engine, CheckpointRoundTripKeepsState) {
  auto e = Loaded();
  auto cp = e->Checkpoint(model::DefaultSchema());
  ASSERT_TRUE(cp) << cp.error().message();
  EXPECT_EQ(cp->skipped_windows, 0);
  auto doc = ParseJSON(cp->bytes);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["Version"], 1);
  EXPECT_EQ((*doc)["Rules"]["win"]["Buckets"].size(), 1u);
  EXPECT_EQ((*doc)["Rules"]["cool"]["Cooldown"].size(), 1u);
  EXPECT_EQ((*doc)["Rules"]["alert"]["Alerts"].size(), 1u);
  EXPECT_EQ((*doc)["Rules"]["win"]["Started"], kNow);

  Engine fresh(Rules(), Limits{}, kNow, true);
  auto n = fresh.Restore(cp->bytes, kNow);
  ASSERT_TRUE(n) << n.error().message();
  // All four rules in `kRules` are counted, including "plain", which has no state.
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(fresh.state_bytes(), e->state_bytes());
  EXPECT_EQ(fresh.Checkpoint(model::DefaultSchema())->bytes, cp->bytes);

  auto summary = fresh.AlertSummary();
  EXPECT_EQ(summary["firing"], 1);
  EXPECT_EQ(summary["pending"], 0);
  EXPECT_EQ(summary["sample_limit"], 100);
  ASSERT_EQ(summary["items"].size(), 1u);
  EXPECT_EQ(summary["items"][0]["rule_id"], "alert");
  EXPECT_EQ(summary["items"][0]["service"], "shop");
  EXPECT_EQ(summary["items"][0]["incident_id"].get<std::string>().size(), 32u);
}

// An empty checkpoint is accepted as "nothing to restore" rather than as a parse error.
TEST(Engine, EmptyCheckpointRestoresNothing) {
  Engine e(Rules(), Limits{}, kNow, true);
  auto n = e.Restore("", kNow);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

// One damaged-checkpoint case: a label, an edit applied to a parsed copy of a good checkpoint, and
// the exact error message `Restore` must return.
struct Corruption {
  const char* name;
  std::function<void(nlohmann::json&)> mutate;
  std::string msg;
};

// Each case edits a fresh copy of `base`, so the edits never accumulate between cases.
TEST(Engine, RestoreRefusesCorruptCheckpoints) {
  auto e = Loaded();
  auto cp = e->Checkpoint(model::DefaultSchema());
  ASSERT_TRUE(cp);
  nlohmann::json base = *ParseJSON(cp->bytes);
  // The first open window of "win", as an lvalue so the cases can edit it in place.
  auto bucket = [](nlohmann::json& j) -> nlohmann::json& {
    return j["Rules"]["win"]["Buckets"].begin().value();
  };
  auto alert = [](nlohmann::json& j) -> nlohmann::json& {
    return j["Rules"]["alert"]["Alerts"].begin().value();
  };
  // Replaces the object's first entry with the same value under a new key, which tests key
  // validation alone.
  auto rekey = [](nlohmann::json& obj, const std::string& key) {
    auto v = obj.begin().value();
    obj = nlohmann::json::object();
    obj[key] = v;
  };
  std::string digest(64, 'a');
  std::vector<Corruption> cases = {
      {"not an object", [](nlohmann::json& j) { j = nlohmann::json::array(); }, "invalid rule checkpoint"},
      {"version type", [](nlohmann::json& j) { j["Version"] = "1"; }, "invalid rule checkpoint"},
      {"rules type", [](nlohmann::json& j) { j["Rules"] = 5; }, "invalid rule checkpoint"},
      {"aggregate type", [&](nlohmann::json& j) { bucket(j)["Aggregates"][0]["N"] = 1.5; },
       "invalid rule checkpoint"},
      {"version 2", [](nlohmann::json& j) { j["Version"] = 2; }, "unsupported or oversized rule checkpoint"},
      {"257 clocks",
       [](nlohmann::json& j) {
         // This is one clock over `kMaxSensorClocks`, and the existing "s1" clock comes on top of
         // it.
         for (int i = 0; i < 257; ++i) {
           j["Clocks"]["x" + std::to_string(i)] = {{"Value", 1}, {"IdleBase", 1}, {"Arrived", 1}};
         }
       },
       "unsupported or oversized rule checkpoint"},
      {"clock from the future", [](nlohmann::json& j) { j["Clocks"]["s1"]["Arrived"] = kNow + 61 * kS; },
       "invalid checkpoint clock"},
      {"clock never arrived", [](nlohmann::json& j) { j["Clocks"]["s1"]["Arrived"] = 0; },
       "invalid checkpoint clock"},
      {"clock behind its base",
       [](nlohmann::json& j) { j["Clocks"]["s1"]["IdleBase"] = j["Clocks"]["s1"]["Value"].get<int64_t>() + 1; },
       "invalid checkpoint clock"},
      {"long sensor ID",
       [](nlohmann::json& j) {
         // A sensor ID of 129 characters is refused even though its clock values are valid.
         j["Clocks"][std::string(129, 's')] = {{"Value", 1}, {"IdleBase", 1}, {"Arrived", 1}};
       },
       "invalid checkpoint clock"},
      {"started later than now", [](nlohmann::json& j) { j["Rules"]["win"]["Started"] = kNow + 1; },
       "invalid checkpoint rule limits"},
      {"alert on a rule without lifecycle",
       [&](nlohmann::json& j) { j["Rules"]["win"]["Alerts"] = j["Rules"]["alert"]["Alerts"]; },
       "invalid checkpoint alert"},
      {"alert key", [&](nlohmann::json& j) { rekey(j["Rules"]["alert"]["Alerts"], "xyz"); },
       "invalid checkpoint alert"},
      {"alert window end", [&](nlohmann::json& j) { alert(j)["LastEnd"] = kT0 + 1; },
       "invalid checkpoint alert"},
      {"alert bad count", [&](nlohmann::json& j) { alert(j)["Bad"] = 2; }, "invalid checkpoint alert"},
      {"pending alert with event", [&](nlohmann::json& j) { alert(j)["Firing"] = false; },
       "invalid checkpoint alert"},
      {"firing alert incident", [&](nlohmann::json& j) { alert(j)["Event"]["incident_id"] = "x"; },
       "invalid checkpoint alert"},
      {"firing alert rule", [&](nlohmann::json& j) { alert(j)["Event"]["rule_id"] = "win"; },
       "invalid checkpoint alert"},
      {"null alert", [&](nlohmann::json& j) { alert(j) = nullptr; }, "invalid checkpoint alert"},
      {"cooldown key", [&](nlohmann::json& j) { rekey(j["Rules"]["cool"]["Cooldown"], "abc"); },
       "invalid checkpoint cooldown key"},
      {"null window", [&](nlohmann::json& j) { bucket(j) = nullptr; }, "invalid checkpoint window"},
      {"window on a rule without window",
       [&](nlohmann::json& j) { j["Rules"]["cool"]["Buckets"] = j["Rules"]["win"]["Buckets"]; },
       "invalid checkpoint window"},
      {"window length", [&](nlohmann::json& j) { bucket(j)["End"] = bucket(j)["End"].get<int64_t>() + 1; },
       "invalid checkpoint window"},
      {"window alignment",
       [&](nlohmann::json& j) {
         // Shifting both ends by one nanosecond keeps the window's length but breaks its alignment
         // to the minute.
         bucket(j)["Start"] = bucket(j)["Start"].get<int64_t>() + 1;
         bucket(j)["End"] = bucket(j)["End"].get<int64_t>() + 1;
       },
       "invalid checkpoint window"},
      {"window type", [&](nlohmann::json& j) { bucket(j)["Record"]["type"] = "connection"; },
       "invalid checkpoint window"},
      {"window slots", [&](nlohmann::json& j) { bucket(j)["Aggregates"].erase(1); },
       "invalid checkpoint window"},
      {"window key length", [&](nlohmann::json& j) { rekey(j["Rules"]["win"]["Buckets"], std::string(101, '1')); },
       "invalid checkpoint window"},
      {"grouping", [&](nlohmann::json& j) { bucket(j)["Record"]["fields"]["http.method"] = "GET"; },
       "invalid checkpoint grouping"},
      {"missing grouping",
       [&](nlohmann::json& j) {
         // The host field is removed and another field added, so the snapshot has fields but no
         // value for the group field.
         bucket(j)["Record"]["fields"].erase("http.host");
         bucket(j)["Record"]["fields"]["http.method"] = "GET";
       },
       "missing checkpoint grouping"},
      {"window key", [&](nlohmann::json& j) { bucket(j)["Record"]["fields"]["http.host"] = "b"; },
       "invalid checkpoint window key"},
      {"window without clock",
       [&](nlohmann::json& j) {
         // Same group, other sensor: the key moves with the sensor.
         j["Clocks"].erase("s1");
         // The alerts are emptied too, so the refusal comes from the window whose sensor has no
         // clock.
         j["Rules"]["alert"]["Alerts"] = nlohmann::json::object();
       },
       "checkpoint window has no clock"},
      {"aggregate counts", [&](nlohmann::json& j) { bucket(j)["Aggregates"][0]["Yes"] = 5; },
       "invalid checkpoint aggregate"},
      {"negative bytes", [&](nlohmann::json& j) { bucket(j)["Aggregates"][1]["Bytes"] = -1; },
       "invalid checkpoint aggregate"},
      {"distinct budget", [&](nlohmann::json& j) { bucket(j)["Aggregates"][2]["Bytes"] = 100; },
       "invalid checkpoint distinct budget"},
      {"distinct key",
       [&](nlohmann::json& j) {
         // One distinct entry is swapped for a key of another form while the entry count stays the
         // same.
         auto& d = bucket(j)["Aggregates"][2]["Distinct"];
         d.erase(d.begin());
         d["zz"] = nlohmann::json::object();
       },
       "invalid checkpoint distinct key"},
  };
  // This is the reference text that every refused restore must leave intact.
  std::string before = e->Checkpoint(model::DefaultSchema())->bytes;
  for (const auto& c : cases) {
    nlohmann::json j = base;
    // An edit that throws, such as reading a missing checkpoint member, fails only its own case
    // and the loop goes on.
    try {
      c.mutate(j);
    } catch (const std::exception& ex) {
      ADD_FAILURE() << c.name << ": " << ex.what();
      continue;
    }
    auto r = e->Restore(EncodeJSON(j), kNow);
    if (r) {
      ADD_FAILURE() << c.name << ": restored";
      continue;
    }
    EXPECT_EQ(r.error().message(), c.msg) << c.name;
    // A refused checkpoint leaves the engine as it was.
    EXPECT_EQ(e->Checkpoint(model::DefaultSchema())->bytes, before) << c.name;
  }
  // Text that does not parse gets the same message as a document of the wrong shape.
  EXPECT_EQ(e->Restore("{not json", kNow).error().message(), "invalid rule checkpoint");

  // 59 seconds of clock skew pass.
  nlohmann::json j = base;
  // Arriving 59 seconds ahead of the restore time is accepted, while 61 seconds (an earlier case)
  // is refused, so the skew allowance lies between the two.
  j["Clocks"]["s1"]["Arrived"] = kNow + 59 * kS;
  EXPECT_TRUE(e->Restore(EncodeJSON(j), kNow));
}

// One byte below the restored state's charge is enough to refuse a restore. Checkpoint text padded
// by 1 MiB gets a different message from state that is over the limit, and a group limit of 0 is
// refused as a rule-limit error.
TEST(Engine, RestoreBudgets) {
  auto e = Loaded();
  std::string bytes = e->Checkpoint(model::DefaultSchema())->bytes;
  Limits small;
  small.max_state_bytes = e->state_bytes() - 1;
  Engine tight(Rules(), small, kNow, true);
  EXPECT_EQ(tight.Restore(bytes, kNow).error().message(),
            "checkpoint exceeds current rule state limits");
  small.max_state_bytes = 10;
  Engine tiny(Rules(), small, kNow, true);
  EXPECT_EQ(tiny.Restore(bytes + std::string(1048576, ' '), kNow).error().message(),
            "rule checkpoint exceeds state budget");
  Limits few;
  few.max_groups = 0;
  Engine narrow(Rules(), few, kNow, true);
  EXPECT_EQ(narrow.Restore(bytes, kNow).error().message(), "invalid checkpoint rule limits");
}

// Adding a field to the schema changes the compiled rules enough that no saved rule state matches.
// The restore still succeeds, but it restores zero rules and charges no bytes.
TEST(Engine, RestoreSkipsRulesWithAnotherStateVersion) {
  auto e = Loaded();
  std::string bytes = e->Checkpoint(model::DefaultSchema())->bytes;
  model::Schema changed = model::DefaultSchema();
  changed["http.transaction"]["extra"] = model::Field{"string", false};
  Engine other(Rules(changed), Limits{}, kNow, true);
  auto n = other.Restore(bytes, kNow);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(other.state_bytes(), 0);
}

// A group value of the form "token=abc" is left out of the checkpoint, once per windowed rule. The
// rule that lost windows is saved with `Started` 0, while "plain" keeps `kNow`.
TEST(Engine, CheckpointLeavesOutUnsafeWindows) {
  auto e = std::make_unique<Engine>(Rules(), Limits{}, kNow, true);
  e->Process(Obs(10 * kS, "token=abc"));
  e->Process(Obs(11 * kS, "b"));
  auto cp = e->Checkpoint(model::DefaultSchema());
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->skipped_windows, 2);  // one per windowed rule
  auto doc = *ParseJSON(cp->bytes);
  EXPECT_EQ(doc["Rules"]["win"]["Started"], 0);
  EXPECT_EQ(doc["Rules"]["win"]["Buckets"].size(), 1u);
  EXPECT_EQ(doc["Rules"]["plain"]["Started"], kNow);

  // A group field that became sensitive drops every window of the rule.
  model::Schema schema = model::DefaultSchema();
  // With the group field marked sensitive, all four windows are dropped (two hosts times two
  // windowed rules). "cool", which has no windows, also loses its `Started`.
  schema["http.transaction"]["http.host"].sensitive = true;
  auto cp2 = e->Checkpoint(schema);
  ASSERT_TRUE(cp2);
  EXPECT_EQ(cp2->skipped_windows, 4);
  auto doc2 = *ParseJSON(cp2->bytes);
  EXPECT_EQ(doc2["Rules"]["win"]["Buckets"].size(), 0u);
  EXPECT_EQ(doc2["Rules"]["cool"]["Started"], 0);  // grouped by the field, no windows
  EXPECT_EQ(doc2["Rules"]["plain"]["Started"], kNow);

  // Restoring into a one-byte budget is expected to fail, and its result is ignored; the engine
  // must still produce a checkpoint afterwards.
  Limits small;
  small.max_state_bytes = 1;
  Engine tiny(Rules(), small, kNow, true);
  (void)tiny.Restore(cp->bytes, kNow);
  EXPECT_TRUE(tiny.Checkpoint(model::DefaultSchema()));
}

// Each host leaves one cooldown entry. The group limit is raised to 20000 so that all 15000 fit
// and the checkpoint grows past 1 MiB.
TEST(Engine, CheckpointTooLarge) {
  Limits small;
  small.max_state_bytes = 1;
  const char* text = R"(rule "r" do on "http.transaction" group_by http.host cooldown "10m" when true emit "e" do end end)";
  Limits wide;
  wide.max_groups = 20000;
  Engine e(Rules(model::DefaultSchema(), text), wide, kNow, true);
  e.set_wall_clock([] { return kNow; });
  // The observations are `i` nanoseconds apart, so all of them fall at the very start of minute 0.
  for (int i = 0; i < 15000; ++i) e.Process(Obs(i, "h" + std::to_string(i)));
  auto cp = e.Checkpoint(model::DefaultSchema());
  ASSERT_TRUE(cp);
  EXPECT_GT(cp->bytes.size(), 1048576u);
  Engine narrow(Rules(model::DefaultSchema(), text), small, kNow, true);
  // An empty restore succeeds even under a one-byte budget; only the large text is refused.
  ASSERT_TRUE(narrow.Restore("", kNow));
  EXPECT_EQ(narrow.Restore(cp->bytes, kNow).error().message(),
            "rule checkpoint exceeds state budget");
}

// Reloading the same rules carries over every byte of state and retires no alert.
TEST(Engine, ReloadKeepsCompatibleStateAndRecountsBytes) {
  auto e = Loaded();
  int64_t bytes = e->state_bytes();
  auto same = e->Reload(Rules(), kNow);
  EXPECT_EQ(same->state_bytes(), bytes);
  EXPECT_TRUE(e->RetiredAlerts(Rules(), kNow).empty());

  auto changed_rules = Rules(model::DefaultSchema(), R"(
rule "alert" do
  on "http.transaction" group_by http.host window "1m" when count() > 1
  lifecycle do recover_when count() == 0 end
  emit "a" do end
end)");
  // Changing only the `when` condition of "alert" retires its firing incident. The "closed" event
  // is stamped with the time passed in, not with the observation time.
  auto retired = e->RetiredAlerts(changed_rules, kNow + 5);
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0].alert_state, "closed");
  EXPECT_EQ(retired[0].alert_reason, "rule_replaced_or_removed");
  EXPECT_EQ(retired[0].timestamp_ns, kNow + 5);
  EXPECT_EQ(retired[0].rule_id, "alert");
  auto next = e->Reload(std::move(changed_rules), kNow);
  // The changed rule starts with no carried state and no firing alerts.
  EXPECT_EQ(next->state_bytes(), 0);
  EXPECT_EQ(next->AlertSummary()["firing"], 0);
}

TEST(Engine, DeepExpressionsEvaluate) {
  // The longest chain the compiler accepts evaluates without exhausting
  // the stack.
  std::string sum = "duration_ms";
  // The loop adds 4094 terms, so the expression is a chain of 4095 operands.
  for (int i = 1; i < 4095; ++i) sum += " + 1";
  std::string text = R"(rule "r" do on "http.transaction" when )" + sum +
                     R"( > 0 emit "e" do end end)";
  Engine e(Rules(model::DefaultSchema(), text.c_str()), Limits{}, kNow, true);
  model::Record r = Obs(1, "a");
  // With `duration_ms` set to 1 the sum is positive, so the rule emits exactly one event.
  r.fields["duration_ms"] = model::Value(1.0);
  EXPECT_EQ(e.Process(r).size(), 1u);
}

}  // namespace
}  // namespace vtl::dsl
