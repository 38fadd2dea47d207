// Recorder benchmarks.
//
// Record: continuous mode, packets of 200 bytes spread round-robin over 10,
// 32, 100 or 500 open connections (every flow has a segment, so beyond the
// open-file cap of 32 the files must take turns), with the real 1 s tick and
// its syncs. Reports packets/s recorded and the fsync calls per second; the
// producer waits for the writer every 512 packets, so the figure is the
// writer's sustained rate.
// Enqueue: the capture thread's cost of handing one packet to the recorder.
// List/Export: an archive of 4,096 small segments listed, and one capture of
// 64 MiB exported.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "recording/catalog.h"
#include "recording/recorder.h"

namespace {

using vtl::recording::Config;
using vtl::recording::Recorder;

// Builds a template such as "<temp dir>/vtl-bench-rec-record-XXXXXX". mkdtemp creates the
// directory and rewrites the six X's in place with a unique suffix. The returned char* points into
// tmpl, and it is copied into the result string while tmpl is still alive.
std::string FreshDir(const std::string& name) {
  std::string leaf = "vtl-bench-rec-";
  leaf.append(name).append("-XXXXXX");
  std::string tmpl = (std::filesystem::temp_directory_path() / leaf).string();
  return ::mkdtemp(tmpl.data());
}

// Every run gets its archive under <dir>/archive. The caps are set large for the runs below.
// max_files 4096 matches the 4,096 captures of ListArchive. max_total_bytes is 1 TiB (1 << 40),
// and max_file_bytes is 1 GiB (1 << 30), which is well above the 64 MiB single capture of
// BM_Export64MiB. buffer_bytes is 256 MiB (256 << 20).
Config BenchConfig(const std::string& dir) {
  Config c;
  c.enabled = true;
  c.directory = dir + "/archive";
  c.protocols = {"*"};
  c.max_flows = 4096;
  c.max_files = 4096;
  c.max_total_bytes = 1LL << 40;
  c.max_file_bytes = 1LL << 30;
  c.buffer_bytes = 256LL << 20;
  return c;
}

// This is the version-1 OPEN frame with protocol "http" that every benchmark passes to
// OpenConnection along with the connection id.
vtl::wire::Frame Open(const std::string& id) {
  vtl::wire::Frame f;
  f.set_version(1);
  f.set_kind(vtl::wire::Frame::OPEN);
  f.set_connection_id(id);
  f.set_protocol("http");
  return f;
}

// state.range(0) picks the flow count: 10, 32, 100 or 500. Each benchmark iteration enqueues 512
// packets and then waits in Drain. The reported rates come from this function's own steady_clock
// span, not from the framework's per-iteration time.
void BM_RecordInterleaved(benchmark::State& state) {
  const int flows = static_cast<int>(state.range(0));
  std::string dir = FreshDir("record");
  auto opened = Recorder::Open(BenchConfig(dir));
  // Open can fail in two ways: as an error result or as a null recorder. Both are checked before
  // the double dereference below.
  if (!opened || !*opened) {
    state.SkipWithError("open failed");
    return;
  }
  auto& r = **opened;
  std::vector<std::string> ids;
  for (int i = 0; i < flows; ++i) {
    std::string id = "conn-";
    id.append(std::to_string(i));
    ids.push_back(std::move(id));
    r.OpenConnection(ids.back(), Open(ids.back()), "network");
  }
  std::vector<uint8_t> packet(200, 0x42);
  vtl::recording::PacketMeta info{1700000000000000000, 200, 200, 1};
  // Every flow has its segment before the clock starts.
  for (const auto& id : ids) r.Packet(id, packet, info);
  // Waiting here keeps the writes of the first packets out of the timed span, so each flow's
  // segment exists before t0 is taken.
  r.Drain();
  uint64_t sent = 0;
  // fsyncs0 is a baseline taken after setup, so fsyncs_per_s counts only the syncs made during the
  // measured loop.
  const uint64_t fsyncs0 = r.Fsyncs();
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int k = 0; k < 512; ++k) {
      // The modulo walks the connections round-robin. With 10 flows, packet 9 goes to conn-9 and
      // packet 10 goes back to conn-0, so consecutive packets never share a flow when there are
      // two or more flows.
      r.Packet(ids[sent % ids.size()], packet, info);
      ++sent;
    }
    // Waiting for the writer after every batch means each iteration's time includes the writing of
    // all 512 packets, not only their hand-off.
    r.Drain();
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto counters = r.Counters();
  state.counters["packets_per_s"] = static_cast<double>(sent) / secs;
  state.counters["fsyncs_per_s"] = static_cast<double>(r.Fsyncs() - fsyncs0) / secs;
  // sent counts every Packet call, including dropped ones. A non-zero drops figure therefore means
  // packets_per_s overstates what reached disk.
  state.counters["drops"] = static_cast<double>(counters["queue_drops"] + counters["write_errors"]);
  state.counters["peak_open_files"] = r.Snapshot()["peak_open_files"].get<double>();
  // The recorder is destroyed before its directory is deleted, so its files are closed first.
  opened->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordInterleaved)->Arg(10)->Arg(32)->Arg(100)->Arg(500)->MinTime(3.0)->UseRealTime();

// Manual time covers only the 256 Packet calls. The Drain after them runs untimed, so the writer's
// work is excluded and the queue is empty at the start of every iteration.
void BM_Enqueue(benchmark::State& state) {
  std::string dir = FreshDir("enqueue");
  auto opened = Recorder::Open(BenchConfig(dir));
  if (!opened || !*opened) {
    state.SkipWithError("open failed");
    return;
  }
  auto& r = **opened;
  r.OpenConnection("c", Open("c"), "network");
  std::vector<uint8_t> packet(200, 0x42);
  vtl::recording::PacketMeta info{1700000000000000000, 200, 200, 1};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < 256; ++k) r.Packet("c", packet, info);
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    r.Drain();
  }
  // Each iteration counts 256 items, so the reported per-item time is per packet. For example,
  // 1,000 iterations report 256,000 items.
  state.SetItemsProcessed(state.iterations() * 256);
  opened->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Enqueue)->UseManualTime();

// An archive of 4,096 closed single-packet captures.
const std::string& ListArchive() {
  // The archive is built once, on the first call, and every BM_List4096 iteration reuses it. Each
  // of the 4,096 connections gets an open, one 200-byte packet and a close.
  static std::string dir = [] {
    std::string d = FreshDir("list");
    Config c = BenchConfig(d);
    auto r = std::move(*Recorder::Open(c));
    std::vector<uint8_t> packet(200, 0x42);
    vtl::recording::PacketMeta info{1700000000000000000, 200, 200, 1};
    for (int i = 0; i < 4096; ++i) {
      std::string id = "c";
      id.append(std::to_string(i));
      r->OpenConnection(id, Open(id), "network");
      r->Packet(id, packet, info);
      r->CloseConnection(id, false, 1);
      // The recorder drains at i = 0, 256, ..., 3840, which is 16 times, so the writer catches up
      // periodically while the captures are created.
      if (i % 256 == 0) r->Drain();
    }
    // Close runs before the path is returned, so the archive is complete before it is first
    // listed.
    r->Close();
    std::atexit([] { std::filesystem::remove_all(ListArchive()); });
    return d;
  }();
  return dir;
}

void BM_List4096(benchmark::State& state) {
  const std::string dir = ListArchive() + "/archive";
  for (auto _ : state) {
    auto l = vtl::recording::List(dir, {});
    // The size is checked on every iteration: a listing that comes back with any other count than
    // 4,096 marks the run as an error.
    if (!l || l->size() != 4096) state.SkipWithError("list failed");
  }
}
BENCHMARK(BM_List4096)->Unit(benchmark::kMillisecond);

// The untimed setup writes one capture of 1,024 packets of 64 KiB each, which is 64 MiB. Only the
// Export calls are timed, over exactly 3 iterations.
void BM_Export64MiB(benchmark::State& state) {
  std::string dir = FreshDir("export");
  {
    Config c = BenchConfig(dir);
    auto r = std::move(*Recorder::Open(c));
    r->OpenConnection("big", Open("big"), "network");
    std::vector<uint8_t> packet(65536, 0x42);
    vtl::recording::PacketMeta info{1700000000000000000, 65536, 65536, 1};
    for (int i = 0; i < 1024; ++i) {
      r->Packet("big", packet, info);
      // The recorder drains at i = 0, 64, ..., 960, which is 16 times during the 1,024 writes.
      if (i % 64 == 0) r->Drain();
    }
    r->CloseConnection("big", false, 1);
    r->Close();
  }
  int n = 0;
  for (auto _ : state) {
    std::string out = dir;
    // Each iteration exports to its own directory (out0, out1, out2), so no export meets an
    // earlier run's output.
    out.append("/out").append(std::to_string(n++));
    auto b = vtl::recording::Export(vtl::Context(), dir + "/archive", {}, out);
    if (!b) state.SkipWithError(b.error().message().c_str());
  }
  // The arithmetic is 1,024 × (65,536 + 16) = 67,125,248 bytes per iteration.
  state.SetBytesProcessed(state.iterations() * 1024 * (65536 + 16));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Export64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
