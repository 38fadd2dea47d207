// The plugin host: one Call of the TCP demonstration parser with 1 KiB of
// data and one emitted record, against the same parser compiled natively and
// called directly; building an instance from a cached module; how long an
// endless loop holds a call with call_timeout_ms 50. Prints the ratio after
// the runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "plugin/host.h"
#include "plugin/manifest.h"

// The natively compiled parser (plugins/demo_tcp/parser.cc in this binary)
// and the host function it calls, which copies like the host's emit does.
extern "C" int32_t vtl_process(int32_t kind, uint64_t handle, int32_t originator,
                               int64_t timestamp_ns, const uint8_t* ptr, uint32_t size);
namespace {
std::vector<std::string>* native_records = nullptr;
}
extern "C" uint32_t vtl_host_emit(uint64_t, const void* ptr, uint32_t size) {
  native_records->emplace_back(static_cast<const char*>(ptr), size);
  return 0;
}

namespace {

using namespace vtl;

std::map<std::string, double>& Results() {
  static std::map<std::string, double> r;
  return r;
}

plugin::Manifest LoadPackage(const std::string& name) {
  auto m = plugin::Discover({std::string(PLUGIN_PACKAGES_DIR) + "/" + name});
  if (!m) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), m.error().message().c_str());
    std::abort();
  }
  return (*m)[0];
}

// 1 KiB: one line of 1,023 bytes and its LF.
std::string Line() {
  std::string s(1024, 'a');
  s.back() = '\n';
  return s;
}

void BM_CallTcpDemo(benchmark::State& state) {
  wasm::Engine cache;
  auto inst = plugin::New(Context(), cache, LoadPackage("demo_tcp"));
  if (!inst) std::abort();
  std::string data = Line();
  std::vector<std::string> records;
  if (!(*inst)->Call(Context(), plugin::kOpen, 1, true, 0, std::string_view("VTL_DEMO_TCP"), records))
    std::abort();
  Context ctx;
  for (auto _ : state) {
    Status st = (*inst)->Call(ctx, plugin::kData, 1, true, 1, data, records);
    if (!st || records.size() != 1) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(records.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_CallTcpDemo);

void BM_NativeTcpDemo(benchmark::State& state) {
  std::string data = Line();
  std::vector<std::string> records;
  native_records = &records;
  vtl_process(plugin::kOpen, 1, 1, 0, reinterpret_cast<const uint8_t*>("VTL_DEMO_TCP"), 12);
  for (auto _ : state) {
    records.clear();
    int32_t r = vtl_process(plugin::kData, 1, 1, 1, reinterpret_cast<const uint8_t*>(data.data()),
                            static_cast<uint32_t>(data.size()));
    if (r != 0 || records.size() != 1) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(records.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_NativeTcpDemo);

// The host's own cost of a call: the probe module answers an empty Close
// with one short record.
void BM_CallMinimal(benchmark::State& state) {
  wasm::Engine cache;
  plugin::Manifest m = LoadPackage("demo_tcp");
  std::ifstream in(std::string(PLUGIN_PROBE_WASM), std::ios::binary);
  m.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  auto inst = plugin::New(Context(), cache, m);
  if (!inst) std::abort();
  std::vector<std::string> records;
  Context ctx;
  for (auto _ : state) {
    Status st = (*inst)->Call(ctx, plugin::kClose, 1, false, 1, std::string_view(), records);
    if (!st || records.size() != 1) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(records.data());
  }
}
BENCHMARK(BM_CallMinimal);

// Rebuilding an instance after a failure: the module comes from the cache.
void BM_NewFromCache(benchmark::State& state) {
  wasm::Engine cache;
  plugin::Manifest m = LoadPackage("demo_tcp");
  for (auto _ : state) {
    auto inst = plugin::New(Context(), cache, m);
    if (!inst) state.SkipWithError("new failed");
    benchmark::DoNotOptimize(inst->get());
  }
}
BENCHMARK(BM_NewFromCache);

// Wall time from the call to the error for an endless loop in vtl_process
// under call_timeout_ms 50.
void BM_EndlessLoopTimeout(benchmark::State& state) {
  wasm::Engine cache;
  // The demo's manifest with the probe module, whose "l" command loops.
  plugin::Manifest m = LoadPackage("demo_tcp");
  m.timeout_ms = 50;
  std::ifstream in(std::string(PLUGIN_PROBE_WASM), std::ios::binary);
  m.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::vector<std::string> records;
  for (auto _ : state) {
    state.PauseTiming();
    auto inst = plugin::New(Context(), cache, m);
    if (!inst) std::abort();
    state.ResumeTiming();
    Status st = (*inst)->Call(Context(), plugin::kData, 1, true, 0, std::string_view("l"), records);
    if (st || !(*inst)->broken()) state.SkipWithError("the loop was not interrupted");
  }
}
BENCHMARK(BM_EndlessLoopTimeout)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      Results()[r.benchmark_name()] = r.GetAdjustedRealTime();
      Results()[r.benchmark_name() + "/cpu"] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& r = Results();
  if (r.count("BM_CallTcpDemo") && r.count("BM_NativeTcpDemo")) {
    // CPU time as well as wall time: on a shared machine the wall time also
    // counts the time other processes held the core.
    double host = r["BM_CallTcpDemo"], native = r["BM_NativeTcpDemo"];
    double host_cpu = r["BM_CallTcpDemo/cpu"], native_cpu = r["BM_NativeTcpDemo/cpu"];
    std::printf(
        "\nCall of the TCP demo parser, 1 KiB and one record: %.0f ns wall, %.0f ns CPU (goal < "
        "2000 ns)\n",
        host, host_cpu);
    std::printf(
        "throughput (CPU time): plugin %.1f MB/s, native %.1f MB/s; plugin/native ratio %.2fx\n",
        1024.0 / host_cpu * 1e3, 1024.0 / native_cpu * 1e3, host_cpu / native_cpu);
    std::printf("plugin/native ratio in wall time %.2fx\n", host / native);
  }
  benchmark::Shutdown();
  return 0;
}
