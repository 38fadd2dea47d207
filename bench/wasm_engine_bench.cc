// The WebAssembly engine against wabt's interpreter and native code on the
// same C programs, plus host-to-guest call cost and translation throughput.
// Prints the ratios (and their geometric means) after the runs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "wasm/engine.h"
#include "wasm_native.h"
#include "wasm_wabt_baseline.h"

namespace {

using vtl::wasm::Value;

// Reads a module from WASM_BENCH_DIR as raw bytes. It aborts the whole process if the file cannot
// be opened, because no benchmark can run without its module.
std::vector<uint8_t> ReadModule(const std::string& name) {
  std::ifstream in(std::string(WASM_BENCH_DIR) + "/" + name, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s/%s\n", WASM_BENCH_DIR, name.c_str());
    std::abort();
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each entry's name is both the module's base name ("<name>.wasm") and the suffix of its three
// benchmark names. native is the same C program built into the host binary.
struct Program {
  const char* name;
  unsigned (*native)(unsigned);
};
const Program kPrograms[] = {
    {"sha256", wasm_native::Sha256},
    {"json", wasm_native::Json},
    {"http", wasm_native::Http},
    {"sort", wasm_native::Sort},
    {"calls", wasm_native::Calls},
};

// Compiles the module, instantiates it through its own linker with memory capped at 1024 pages (64
// MiB of 64 KiB wasm pages) and looks up one export. Members are destroyed in reverse order: fn
// first, then instance, linker and module.
struct EngineRun {
  std::shared_ptr<const vtl::wasm::Module> module;
  vtl::wasm::Linker linker;
  std::optional<vtl::wasm::Instance> instance;
  vtl::wasm::Function fn;

  explicit EngineRun(const std::string& file, const char* export_name) {
    auto m = vtl::wasm::Module::Compile(ReadModule(file));
    if (!m) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), m.error().message().c_str());
      std::abort();
    }
    module = *m;
    vtl::wasm::InstanceOptions opts;
    opts.limits.max_memory_pages = 1024;
    auto inst = linker.Instantiate(module, opts);
    if (!inst) std::abort();
    instance.emplace(std::move(*inst));
    fn = *instance->GetFunction(export_name);
  }
};

// The first Invoke runs outside the timed loop. Each program builds its static input on its first
// call, so the loop times only the work. That first call also checks the result against native(1)
// before any timing.
void BM_Engine(benchmark::State& state, const Program* p) {
  EngineRun run(std::string(p->name) + ".wasm", "run");
  Value args[] = {Value::I32(1)};
  Value results[1];
  // A deadline one hour away leaves every timed call unbounded in practice.
  auto deadline = vtl::wasm::Clock::now() + std::chrono::hours(1);
  if (!run.instance->Invoke(run.fn, args, results, deadline)) std::abort();  // builds the input
  uint32_t expect = p->native(1);
  if (results[0].u32() != expect) {
    state.SkipWithError("engine result differs from native");
    return;
  }
  // Each iteration is one guest call with argument 1, so it runs one pass of the program.
  for (auto _ : state) {
    auto st = run.instance->Invoke(run.fn, args, results, deadline);
    benchmark::DoNotOptimize(results[0].bits);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
}

// Mirrors BM_Engine for wabt: one checked warm-up call builds the input and matches native(1),
// then the loop calls with argument 1.
void BM_Wabt(benchmark::State& state, const Program* p) {
  auto wabt = WabtBaseline::Load(ReadModule(std::string(p->name) + ".wasm"), "run");
  if (!wabt) {
    state.SkipWithError("wabt cannot load the module");
    return;
  }
  uint32_t result = 0;
  if (!wabt->Call(1, &result) || result != p->native(1)) {
    state.SkipWithError("wabt result differs from native");
    return;
  }
  for (auto _ : state) {
    wabt->Call(1, &result);
    benchmark::DoNotOptimize(result);
  }
}

// The untimed first call builds the program's static data, as the warm-up does in the other two
// runners.
void BM_Native(benchmark::State& state, const Program* p) {
  p->native(1);
  for (auto _ : state) {
    unsigned r = p->native(1);
    benchmark::DoNotOptimize(r);
  }
}

// Times a host-to-guest call with no arguments and no results. It uses the empty export, which
// common.h gives every program.
void BM_EmptyCall(benchmark::State& state) {
  EngineRun run("sort.wasm", "empty");
  auto deadline = vtl::wasm::Clock::now() + std::chrono::hours(1);
  for (auto _ : state) {
    auto st = run.instance->Invoke(run.fn, {}, {}, deadline);
    benchmark::DoNotOptimize(st);
  }
}

// Compiles the same bytes on every iteration. SetBytesProcessed then reports module bytes per
// second; for example, 500 iterations of a 100,000-byte module count 50,000,000 bytes.
void BM_Translate(benchmark::State& state) {
  auto bytes = ReadModule("translate.wasm");
  for (auto _ : state) {
    auto m = vtl::wasm::Module::Compile(bytes);
    if (!m) state.SkipWithError(m.error().message().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Collects the time per iteration of each run for the ratio summary.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // GetAdjustedCPUTime gives time per iteration in the run's own unit. All three runners of a
  // program use microseconds, so their ratios carry no unit.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // CPU time: the machine is shared, so wall time is noisy.
      if (r.iterations > 0) ns_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
  }
  // Prints one row per program that has all three times, then geometric means as exp of the mean
  // log ratio. For engine 100, wabt 800 and native 50, the row shows 8.00x and 2.00x.
  void Finalize() override {
    ConsoleReporter::Finalize();
    double log_vs_wabt = 0, log_vs_native = 0;
    int n = 0;
    std::printf("\n%-8s %14s %14s %14s %12s %12s\n", "program", "engine", "wabt", "native",
                "wabt/engine", "engine/native");
    for (const auto& p : kPrograms) {
      // operator[] yields 0 for a run that did not happen, for example one excluded by a filter,
      // and the check below skips that program.
      double e = ns_[std::string("engine/") + p.name];
      double w = ns_[std::string("wabt/") + p.name];
      double nat = ns_[std::string("native/") + p.name];
      if (e <= 0 || w <= 0 || nat <= 0) continue;
      std::printf("%-8s %14.0f %14.0f %14.0f %11.2fx %11.2fx\n", p.name, e, w, nat, w / e, e / nat);
      log_vs_wabt += std::log(w / e);
      log_vs_native += std::log(e / nat);
      ++n;
    }
    // With no complete program, n stays 0 and the geomean line is left out rather than dividing by
    // zero.
    if (n) {
      std::printf("geomean: %.2fx faster than wabt, %.2fx of native\n", std::exp(log_vs_wabt / n),
                  std::exp(log_vs_native / n));
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

// Each registration keeps &p, which points into the static kPrograms array, so the pointer
// outlives every run.
int main(int argc, char** argv) {
  for (const auto& p : kPrograms) {
    benchmark::RegisterBenchmark((std::string("engine/") + p.name).c_str(), BM_Engine, &p)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("wabt/") + p.name).c_str(), BM_Wabt, &p)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("native/") + p.name).c_str(), BM_Native, &p)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("engine/empty_call", BM_EmptyCall);
  benchmark::RegisterBenchmark("engine/translate", BM_Translate)->Unit(benchmark::kMicrosecond);
  // Registration comes first, so flags such as a benchmark filter parsed here can select among all
  // of the benchmarks.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
