// Replay throughput of the event service over the demo sample against the
// floor it pays anyway: decoding and validating the same observations.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "config/config.h"
#include "model/record.h"
#include "service/service.h"

namespace {

using namespace vtl;

// The demo sample repeated with shifted timestamps, so windows keep closing.
const std::string& Sample(size_t copies) {
  static std::map<size_t, std::string> cache;
  auto& out = cache[copies];
  if (!out.empty()) return out;
  auto text = ReadFile(std::string(VTL_SOURCE_DIR) + "/examples/observations.ndjson");
  if (!text) std::abort();
  const int64_t span = 700'000'000'000;  // longer than the sample
  for (size_t c = 0; c < copies; ++c) {
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      auto pos = line.find("\"timestamp_ns\":") + 15;
      auto end = line.find(',', pos);
      int64_t t = std::stoll(line.substr(pos, end - pos)) + static_cast<int64_t>(c) * span;
      out += line.substr(0, pos) + std::to_string(t) + line.substr(end) + "\n";
    }
  }
  return out;
}

size_t Lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

void BM_DecodeValidate(benchmark::State& state) {
  const std::string& data = Sample(static_cast<size_t>(state.range(0)));
  auto schema = model::DefaultSchema();
  for (auto _ : state) {
    size_t start = 0;
    while (start < data.size()) {
      size_t nl = data.find('\n', start);
      auto r = model::DecodeRecord(std::string_view(data).substr(start, nl - start), schema);
      benchmark::DoNotOptimize(r);
      start = nl + 1;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Lines(data)));
}

void BM_Replay(benchmark::State& state) {
  const std::string& data = Sample(static_cast<size_t>(state.range(0)));
  std::string dir = std::filesystem::temp_directory_path() / "vtl-bench-replay";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto cfg = config::DefaultConfig();
    cfg.rules = {std::string(VTL_SOURCE_DIR) + "/examples/rules/demo.vtl"};
    cfg.plugins.clear();
    cfg.queue.path = dir + "/events.wal";
    cfg.file.path = dir + "/events.ndjson";
    auto svc = service::Service::New(model::DefaultSchema(), true, cfg);
    if (!svc) std::abort();
    std::istringstream in(data);
    state.ResumeTiming();
    auto st = (*svc)->Replay(Context(), in);
    (*svc)->Deliver(Context(), true);
    if (!st) std::abort();
    state.PauseTiming();
    (void)(*svc)->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Lines(data)));
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_DecodeValidate)->Arg(25)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Replay)->Arg(25)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
