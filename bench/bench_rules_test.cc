// `rules test --format ndjson` over 1,000,000 observations with a mixed
// rule set, against decode + validate alone of the same file in the same
// run: the rule pipeline beyond parsing should cost no more than parsing.
// Counters: obs_per_s, and peak_rss_mib (the process's high-water mark
// after the run; the decode baseline runs first, so its figure is the
// floor).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/line_reader.h"
#include "model/record.h"
#include "model/schema.h"
#include "ops/observability_rules.h"
#include "ops/rule_replay.h"

namespace {

// BM_RulesTestNDJSON checks the replayed record count against this number and marks the run as an
// error when they differ.
constexpr int kObservations = 1000000;

// Stateless filters, cooldowns, windows with aggregates and a distinct count
// over HTTP, database and DNS observations, plus the built-in rules.
constexpr const char* kRules = R"(rule "http_5xx" do
  on "http.transaction"
  when not incomplete and http.status == "503"
  emit "http.5xx" do
    message = "server error"
    path = http.path
  end
end
rule "checkout_slow" do
  on "http.transaction"
  where service == "checkout"
  group_by http.host
  cooldown "10s"
  when duration_ms >= 250 and matches(http.path, "^/v1/orders/")
  emit "checkout.slow" do
    message = "slow checkout"
  end
end
rule "per_host_minute" do
  on "http.transaction"
  group_by service, http.host
  window "60s"
  when count() >= 100 and avg(duration_ms) > 20
  emit "http.busy" do
    message = "busy host"
    requests = count()
    clients = distinct_count(source.ip)
  end
end
rule "db_errors" do
  on "db.transaction"
  group_by db.system
  window "60s"
  when count_if(error) >= 5
  emit "db.errors" do
    message = "database errors"
    errors = count_if(error)
    worst = max(duration_ms)
  end
end
)";

// bytes holds the input file's size, newlines included. Both benchmarks use it for
// SetBytesProcessed.
struct Fixture {
  std::string dir;
  std::string input;
  std::string config;
  int64_t bytes = 0;
};

// The fixture is built once per process and shared by both benchmarks, so the decode baseline and
// the rule replay read the same file. The config lists the two rule files and leaves plugins and
// metrics empty.
const Fixture& Data() {
  static const Fixture f = [] {
    Fixture f;
    f.dir = (std::filesystem::temp_directory_path() / "vtl-bench-rules-test").string();
    // Starting from an empty directory means plugins/ and the rule files hold nothing left over
    // from an earlier run.
    std::filesystem::remove_all(f.dir);
    std::filesystem::create_directories(f.dir + "/plugins");
    f.input = f.dir + "/in.ndjson";
    f.config = f.dir + "/vantorel.json";
    std::ofstream(f.dir + "/main.vtl") << kRules;
    std::ofstream(f.dir + "/observability.vtl") << vtl::ops::kObservabilityRules;
    std::ofstream(f.config) << R"({"rules": ["main.vtl", "observability.vtl"], "plugins": [],
      "metrics": ""})";
    std::ofstream out(f.input, std::ios::binary);
    const int64_t t0 = 1765760400000000000;
    std::string line;
    for (int i = 0; i < kObservations; ++i) {
      // 1000 observations per second of event time.
      std::string ts = std::to_string(t0 + int64_t{i} * 1000000);
      // There are 16 hosts (api0 to api15). The source address is 10.2.(i % 7).(i % 251), so i =
      // 300 gives 10.2.6.49.
      std::string host = "api" + std::to_string(i % 16) + ".shop.example";
      std::string ip = "10.2." + std::to_string(i % 7) + "." + std::to_string(i % 251);
      // The mix is 20% db (i % 10 is 0 or 1), 10% dns (i % 10 is 2) and 70% http. For example, i =
      // 12 becomes a dns line.
      switch (i % 10) {
        case 0:
        case 1:
          line =
              R"({"type":"db.transaction","timestamp_ns":)" + ts +
              R"(,"sensor_id":"node-a1","connection_id":"db)" + std::to_string(i % 64) +
              R"(","protocol":"postgresql","service":"orders","incomplete":false,"truncated":false,"fields":{"db.operation":"SELECT","db.system":"postgresql","duration_ms":)" +
              std::to_string(i % 40) + R"(,"error":)" + (i % 97 == 0 ? "true" : "false") + "}}";
          break;
        case 2:
          line =
              R"({"type":"dns.transaction","timestamp_ns":)" + ts +
              R"(,"sensor_id":"node-a1","connection_id":"dns)" + std::to_string(i % 32) +
              R"(","protocol":"dns","service":"resolver","incomplete":false,"truncated":false,"fields":{"dns.query":"a.example","dns.rcode":")" +
              (i % 50 == 2 ? "NXDOMAIN" : "NOERROR") + R"(","duration_ms":1}})";
          break;
        default:
          // service is checkout when i % 3 == 0, and duration runs from 0.5 to 299.5. Every path
          // has the /v1/orders/ prefix. Status is 503 when i % 211 == 0 and the line is http: i =
          // 211 and i = 422 fall into the db and dns cases, while i = 633 is an http 503.
          line =
              R"({"type":"http.transaction","timestamp_ns":)" + ts +
              R"(,"sensor_id":"node-a1","connection_id":"c)" + std::to_string(i % 512) +
              R"(","protocol":"http","service":")" + (i % 3 == 0 ? "checkout" : "catalog") +
              R"(","incomplete":false,"truncated":false,"fields":{"bytes_received":1289,"bytes_sent":734,"duration_ms":)" +
              std::to_string(i % 300) + R"(.5,"http.host":")" + host +
              R"(","http.method":"POST","http.path":"/v1/orders/)" + std::to_string(i % 1000) +
              R"(/items","http.status":")" + (i % 211 == 0 ? "503" : "201") + R"(","source.ip":")" +
              ip + R"(","source.port":51234}})";
      }
      out << line << '\n';
      // The added 1 counts the '\n' written after each line.
      f.bytes += static_cast<int64_t>(line.size()) + 1;
    }
    return f;
  }();
  return f;
}

// On this platform ru_maxrss is the process-wide high-water mark, and it never goes down. For
// example, 524,288 KiB reads as 512.0 MiB.
double PeakRSSMiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// Each iteration re-reads the whole file through LineReader, with lines capped at
// kMaxObservationBytes, and decodes every line against the default schema. The first decode error
// ends the benchmark with that error's message.
void BM_DecodeValidate(benchmark::State& state) {
  const Fixture& f = Data();
  auto schema = vtl::model::DefaultSchema();
  int64_t n = 0;
  for (auto _ : state) {
    std::ifstream in(f.input, std::ios::binary);
    vtl::LineReader lines(in, vtl::model::kMaxObservationBytes);
    // n is reset on each pass, so after the loop it holds one pass's line count. obs_per_s
    // multiplies it by the iteration count.
    n = 0;
    for (;;) {
      auto line = lines.Next();
      // The loop stops at the first failed read or when the reader yields no more lines.
      if (!line || !*line) break;
      auto rec = vtl::model::DecodeRecord(**line, schema);
      if (!rec) {
        state.SkipWithError(rec.error().message().c_str());
        return;
      }
      benchmark::DoNotOptimize(rec);
      ++n;
    }
  }
  state.counters["obs_per_s"] =
      benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_rss_mib"] = PeakRSSMiB();
  state.SetBytesProcessed(f.bytes * state.iterations());
}
BENCHMARK(BM_DecodeValidate)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_RulesTestNDJSON(benchmark::State& state) {
  const Fixture& f = Data();
  vtl::ops::RuleReplayRequest req;
  req.config = f.config;
  req.input = f.input;
  req.preview = 100;
  std::istringstream no_stdin;
  int64_t records = 0, events = 0;
  for (auto _ : state) {
    auto report = vtl::ops::ReplayRuleSets(vtl::Context(), req, no_stdin);
    if (!report) {
      state.SkipWithError(report.error().message().c_str());
      return;
    }
    records = (*report)["records"].get<int64_t>();
    // The event count is taken from the first entry of the report's "versions" array.
    events = (*report)["versions"][0]["events"].get<int64_t>();
  }
  // Only the last iteration's count is checked, and it must equal kObservations exactly.
  if (records != kObservations) state.SkipWithError("not every observation was replayed");
  state.counters["obs_per_s"] = benchmark::Counter(
      static_cast<double>(records) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["events"] = static_cast<double>(events);
  state.counters["peak_rss_mib"] = PeakRSSMiB();
  state.SetBytesProcessed(f.bytes * state.iterations());
}
BENCHMARK(BM_RulesTestNDJSON)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
