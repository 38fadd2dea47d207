// Rule evaluation throughput against the cost of decoding the same
// observations (DecodeRecord of their NDJSON lines), single thread:
//   (a) 20 stateless rules with where filters,
//   (b) 5 windowed group_by rules (count/avg/distinct_count) over 1,000 groups,
//   (c) a lifecycle rule set,
// and checkpoint encode + restore of a ~10 MiB rule state.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "dsl/compile.h"
#include "dsl/engine.h"
#include "model/record.h"
#include "model/schema.h"

namespace {

using namespace vtl;

// Base event time in nanoseconds. Every generated observation is offset from it, and each engine
// here is constructed with it as its start time.
constexpr int64_t kT0 = 1765760400000000000;
// 65,536 observations per generated set. RunRules and Baseline cycle through the set with an index
// that wraps at its end.
constexpr size_t kObservations = 1 << 16;

// Seven methods, indexed by i % 7 both in Lines and in StatelessRules, so each rule's method
// filter matches about one observation in seven.
const char* kMethods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH", "OPTIONS"};

// Builds the observations as NDJSON lines through EncodeRecord, so the benchmarks start from the
// same text form that DecodeRecord reads. Only the host depends on groups: (i * 7919) % groups.
// With 1,000 groups, i = 1 gives host-919 and i = 2 gives host-838. Because 7919 and 1000 share no
// factor, every 1,000 consecutive observations hit each host exactly once.
std::vector<std::string> Lines(size_t groups) {
  std::vector<std::string> lines;
  lines.reserve(kObservations);
  for (size_t i = 0; i < kObservations; ++i) {
    model::Record r;
    r.type = "http.transaction";
    // The observations span 65,536 × 2 ms = 131.072 s. A 1m window therefore holds 30,000
    // observations, which is 30 per host when there are 1,000 hosts.
    r.timestamp_ns = kT0 + static_cast<int64_t>(i) * 2000000;  // 2 ms apart: windows close
    r.sensor_id = "node-a1";
    // Connection ids cycle through 4,096 values.
    r.connection_id = "c" + std::to_string(i % 4096);
    r.protocol = "http";
    r.service = "checkout";
    r.fields["http.host"] = model::Value("host-" + std::to_string((i * 7919) % groups) + ".example");
    r.fields["http.method"] = model::Value(kMethods[i % 7]);
    // Status is "500" when i is a multiple of 997, which includes i = 0.
    r.fields["http.status"] = model::Value(i % 997 == 0 ? "500" : "200");
    // 37 shares no factor with 1000, so each duration from 0 to 999 occurs once per 1,000
    // observations. Only 999 passes the "> 998" test in the stateless rules.
    r.fields["duration_ms"] = model::Value(static_cast<double>((i * 37) % 1000));
    // Every 13th observation is an error, an overall ratio of about 0.077.
    r.fields["error"] = model::Value(i % 13 == 0);
    r.fields["bytes_sent"] = model::Value(static_cast<double>(i % 5000));
    // 200 distinct source addresses, selected by i % 200.
    r.fields["source.ip"] = model::Value("10.0." + std::to_string(i % 200) + ".7");
    lines.push_back(model::EncodeRecord(r));
  }
  return lines;
}

// Dereferences each DecodeRecord result, so every line must decode under the default schema, as
// lines from Lines are expected to.
std::vector<model::Record> Decode(const std::vector<std::string>& lines) {
  auto schema = model::DefaultSchema();
  std::vector<model::Record> out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.push_back(*model::DecodeRecord(l, schema));
  return out;
}

// Builds twenty rules. Rule i keeps kMethods[i % 7] with a duration floor of i * 40 ms (rule 19
// uses 760). It then emits when the status is "500" or the duration exceeds 998.
std::string StatelessRules() {
  std::string text;
  for (int i = 0; i < 20; ++i) {
    text += "rule \"stateless_" + std::to_string(i) + "\" do\n on \"http.transaction\"\n";
    text += " where http.method == \"" + std::string(kMethods[i % 7]) +
            "\" and not incomplete and duration_ms > " + std::to_string(i * 40) + "\n";
    text += " when http.status == \"500\" or duration_ms > 998\n";
    text += " emit \"slow_or_failed\" do\n  severity = \"error\"\n  message = \"slow\"\n";
    text += "  host = http.host\n  ms = duration_ms\n end\nend\n";
  }
  return text;
}

// Builds five rules that group by host in 1m windows. Their count thresholds run from 1000 to
// 1004, and all require a mean duration above 900.
std::string WindowRules() {
  std::string text;
  for (int i = 0; i < 5; ++i) {
    text += "rule \"window_" + std::to_string(i) + "\" do\n on \"http.transaction\"\n";
    text += " group_by http.host\n window \"1m\"\n";
    text += " when count() > " + std::to_string(1000 + i) + " and avg(duration_ms) > 900\n";
    text += " emit \"busy_host\" do\n  n = count()\n  mean = avg(duration_ms)\n";
    text += "  methods = distinct_count(http.method)\n end\nend\n";
  }
  return text;
}

// Builds three lifecycle rules over 10s windows per host.
std::string LifecycleRules() {
  std::string text;
  for (int i = 0; i < 3; ++i) {
    text += "rule \"lifecycle_" + std::to_string(i) + "\" do\n on \"http.transaction\"\n";
    text += " group_by http.host\n window \"10s\"\n";
    // The threshold is built by concatenating strings: i = 0 gives 0.05, i = 1 gives 0.15 and i =
    // 2 gives 0.25.
    text += " when ratio(error) > 0." + std::to_string(i) + "5\n";
    text += " lifecycle do\n  trigger_windows 2\n  recovery_windows 2\n";
    text += "  recover_when ratio(error) < 0.05\n  repeat \"1m\"\n end\n";
    text += " emit \"error_rate\" do\n  rate = ratio(error)\n  n = count()\n end\nend\n";
  }
  return text;
}

// Times one DecodeRecord per iteration, the per-observation cost that rule evaluation is compared
// against.
void Baseline(benchmark::State& state, size_t groups) {
  auto lines = Lines(groups);
  auto schema = model::DefaultSchema();
  size_t i = 0;
  for (auto _ : state) {
    auto r = model::DecodeRecord(lines[i++ % lines.size()], schema);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void RunRules(benchmark::State& state, const std::string& text, size_t groups) {
  // Decoding happens before the timed loop, so only Process is measured.
  auto records = Decode(Lines(groups));
  auto rules = dsl::Compile("bench.vtl", text, model::DefaultSchema());
  if (!rules) {
    state.SkipWithError(rules.error().message().c_str());
    return;
  }
  dsl::Limits limits;
  // Caps are raised to 100,000 groups and 4 GiB of state.
  limits.max_groups = 100000;
  limits.max_state_bytes = int64_t{1} << 32;
  size_t events = 0;
  int64_t shift = 0;  // keeps event time moving forward across passes
  auto engine = std::make_unique<dsl::Engine>(*rules, limits, kT0, true);
  size_t i = 0;
  for (auto _ : state) {
    model::Record& r = records[i];
    // The shift applies only for the Process call and the original timestamp is put back, so the
    // stored records are identical on every pass.
    int64_t saved = r.timestamp_ns;
    r.timestamp_ns += shift;
    events += engine->Process(r).size();
    r.timestamp_ns = saved;
    if (++i == records.size()) {
      i = 0;
      // After one pass, shift grows by 65,536 × 2 ms. The next pass's first record then lands 2 ms
      // after the previous pass's last record, at kT0 + 65,536 × 2 ms.
      shift += static_cast<int64_t>(records.size()) * 2000000;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // Total number of events emitted across all iterations, not a per-iteration figure.
  state.counters["events"] = static_cast<double>(events);
  state.counters["state_bytes"] = static_cast<double>(engine->state_bytes());
}

void BM_DecodeBaseline(benchmark::State& state) { Baseline(state, 1000); }
void BM_StatelessRules20(benchmark::State& state) { RunRules(state, StatelessRules(), 1000); }
void BM_WindowRules5x1000Groups(benchmark::State& state) { RunRules(state, WindowRules(), 1000); }
void BM_LifecycleRules3(benchmark::State& state) { RunRules(state, LifecycleRules(), 1000); }
BENCHMARK(BM_DecodeBaseline);
BENCHMARK(BM_StatelessRules20);
BENCHMARK(BM_WindowRules5x1000Groups);
BENCHMARK(BM_LifecycleRules3);

// A rule state of about 10 MiB: open windows with distinct sets.
void BM_CheckpointEncodeRestore10MiB(benchmark::State& state) {
  // Groups by host and source address. With 5,000 hosts, the host cycles with i % 5000 and the
  // address with i % 200, and 200 divides 5000. That yields exactly 5,000 groups. The 1h window
  // outlasts the 131 s of data, so every window stays open.
  std::string text =
      "rule \"big\" do on \"http.transaction\" group_by http.host, source.ip window \"1h\" "
      "when count() > 0 emit \"e\" do d = distinct_count(http.method) n = count() end end";
  auto schema = model::DefaultSchema();
  auto rules = dsl::Compile("bench.vtl", text, schema);
  dsl::Limits limits;
  limits.max_groups = 1000000;
  limits.max_state_bytes = int64_t{1} << 32;
  dsl::Engine engine(*rules, limits, kT0, true);
  // Fixes the wall clock that the engine reads at kT0.
  engine.set_wall_clock([] { return kT0; });
  auto lines = Lines(5000);
  auto records = Decode(lines);
  // Fills the state once, outside timing.
  for (auto& r : records) engine.Process(r);
  // A first checkpoint checks that encoding works and provides the reported size.
  auto cp = engine.Checkpoint(schema);
  if (!cp) {
    state.SkipWithError(cp.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    // Each iteration encodes a checkpoint and then restores it into a new engine, and both steps
    // are timed.
    auto c = engine.Checkpoint(schema);
    dsl::Engine fresh(*rules, limits, kT0, true);
    auto n = fresh.Restore(c->bytes, kT0);
    benchmark::DoNotOptimize(n);
  }
  state.counters["checkpoint_bytes"] = static_cast<double>(cp->bytes.size());
  state.counters["state_bytes"] = static_cast<double>(engine.state_bytes());
}
// Reported in milliseconds.
BENCHMARK(BM_CheckpointEncodeRestore10MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
