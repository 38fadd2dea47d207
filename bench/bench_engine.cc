// The analyzer engine: frames and records per second through Handle with 4
// stream clients whose connections spread over both shards, each DATA frame
// asking the echo test plugin for one http.transaction record; the same with
// frames that produce no record; and the parts of one record's way on their
// own (the plugin call, parsing the emitted JSON, completion with validation,
// and encoding for the output), to show where the time goes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "analyzer/engine.h"
#include "wire/frame.h"
#include "wire/io.h"
#include "plugin/host.h"

namespace {

using namespace vtl;
namespace fs = std::filesystem;

constexpr const char* kRecord =
    R"({"type":"http.transaction","fields":{"http.method":"GET","http.host":"shop.example",)"
    R"("http.path":"/cart/42","http.status":"200"}})";

std::string ReadModule() {
  std::ifstream in(std::string(ENGINE_TESTDATA_DIR) + "/engine_echo.wasm", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One package directory for the whole run, removed at exit.
char package_dir[] = "/tmp/vtl-bench-engine-XXXXXX";

const std::string& PackageDir() {
  static const std::string dir = [] {
    if (!mkdtemp(package_dir)) std::abort();
    fs::path pkg = fs::path(package_dir) / "echo";
    fs::create_directories(pkg);
    std::ofstream(pkg / "manifest.json")
        << R"({"id":"bench.echo","version":"1","abi_version":1,"module":"parser.wasm",)"
        << R"("protocols":["echo"],"memory_mib":16,"call_timeout_ms":1000})";
    std::ofstream(pkg / "parser.wasm", std::ios::binary) << ReadModule();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(package_dir, ec);
    });
    return std::string(package_dir);
  }();
  return dir;
}

std::atomic<uint64_t> emitted{0};

analyzer::Engine& SharedEngine() {
  static std::unique_ptr<analyzer::Engine> engine = [] {
    auto e = analyzer::Engine::New(Context(), {PackageDir()}, model::DefaultSchema(), "bench",
                                   "shop", [](model::Record r) {
                                     benchmark::DoNotOptimize(r);
                                     emitted.fetch_add(1, std::memory_order_relaxed);
                                   });
    if (!e) {
      std::fprintf(stderr, "engine: %s\n", e.error().message().c_str());
      std::abort();
    }
    return std::move(*e);
  }();
  return *engine;
}

wire::Frame Open(const std::string& id) {
  wire::Frame f;
  f.set_version(1);
  f.set_kind(wire::Frame::OPEN);
  f.set_connection_id(id);
  f.set_protocol("echo");
  f.set_timestamp_ns(1);
  f.set_source_ip("10.0.0.1");
  f.set_source_port(40000);
  f.set_destination_ip("10.0.0.2");
  f.set_destination_port(80);
  return f;
}

// Each thread is one stream client with 16 connections, which the shard
// hash spreads over both shards.
void RunClients(benchmark::State& state, const std::string& payload) {
  analyzer::Engine& engine = SharedEngine();
  static std::atomic<uint64_t> run{0};
  uint64_t owner = static_cast<uint64_t>(state.thread_index()) + 1;
  std::string prefix = "r";
  prefix += std::to_string(run.fetch_add(1));
  prefix += '-';
  constexpr int kFlows = 16;
  std::vector<wire::Frame> data(kFlows);
  for (int i = 0; i < kFlows; ++i) {
    std::string id = prefix;
    id += std::to_string(i);
    engine.Handle(Context(), owner, Open(id), false);
    data[i].set_version(1);
    data[i].set_kind(wire::Frame::DATA);
    data[i].set_connection_id(id);
    data[i].set_timestamp_ns(2);
    data[i].set_originator(true);
    data[i].set_payload(payload);
  }
  uint64_t before = emitted.load();
  size_t i = 0;
  for (auto _ : state) {
    wire::Frame& f = data[i];
    engine.Handle(Context(), owner, f, false);
    f.set_offset(f.offset() + payload.size());
    i = (i + 1) % kFlows;
  }
  engine.EndOwner(Context(), owner, false);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
  if (state.thread_index() == 0) {
    // Records of all threads, as a rate over this thread's time.
    state.counters["records"] = benchmark::Counter(static_cast<double>(emitted.load() - before),
                                                   benchmark::Counter::kIsRate);
  }
  if (engine.Drops.load() != 0) state.SkipWithError("frames were rejected");
}

void BM_HandleDataWithRecord(benchmark::State& state) {
  RunClients(state, std::string(kRecord) + "\n");
}
BENCHMARK(BM_HandleDataWithRecord)->Threads(1)->Threads(4)->UseRealTime();

void BM_HandleDataNoRecord(benchmark::State& state) {
  RunClients(state, std::string(static_cast<size_t>(state.range(0)), 'x'));
}
BENCHMARK(BM_HandleDataNoRecord)->Arg(64)->Arg(16384)->Threads(4)->UseRealTime();

// --- The parts of one record's way ---

void BM_PluginCallOneRecord(benchmark::State& state) {
  wasm::Engine cache;
  auto manifests = plugin::Discover({PackageDir()});
  if (!manifests) std::abort();
  auto inst = plugin::New(Context(), cache, (*manifests)[0]);
  if (!inst) std::abort();
  std::string payload = std::string(kRecord) + "\n";
  std::vector<std::string> records;
  for (auto _ : state) {
    auto st = (*inst)->Call(Context(), plugin::kData, 1, true, 1, payload, records);
    if (!st || records.size() != 1) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PluginCallOneRecord);

void BM_ParseEmittedRecord(benchmark::State& state) {
  for (auto _ : state) {
    auto r = model::ParseEmittedRecord(kRecord);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseEmittedRecord);

// Completion as the engine does it: host fields merged in, then validated.
void BM_CompleteAndValidate(benchmark::State& state) {
  model::Schema schema = model::DefaultSchema();
  auto emitted_record = model::ParseEmittedRecord(kRecord);
  if (!emitted_record) std::abort();
  for (auto _ : state) {
    model::Record r;
    r.type = emitted_record->type;
    r.timestamp_ns = 1;
    r.sensor_id = "bench";
    r.service = "shop";
    r.connection_id = "r0-1";
    r.protocol = "echo";
    r.fields = emitted_record->fields;
    r.fields.emplace("source.ip", "10.0.0.1");
    r.fields.emplace("destination.ip", "10.0.0.2");
    r.fields.emplace("source.port", 40000);
    r.fields.emplace("destination.port", 80);
    auto v = model::ValidateRecord(std::move(r), schema);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompleteAndValidate);

// What the output does with each record before queueing it: JSON, frame.
void BM_OutputSend(benchmark::State& state) {
  auto r = model::ParseEmittedRecord(kRecord);
  if (!r) std::abort();
  r->timestamp_ns = 1;
  r->sensor_id = "bench";
  r->connection_id = "r0-1";
  for (auto _ : state) {
    wire::Frame frame;
    frame.set_version(wire::kStreamVersion);
    frame.set_kind(wire::Frame::OBSERVATION);
    model::EncodeRecord(*frame.mutable_payload(), *r);
    auto encoded = wire::Encode(frame);
    benchmark::DoNotOptimize(encoded);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OutputSend);

}  // namespace

BENCHMARK_MAIN();
