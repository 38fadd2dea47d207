// Queue log benchmarks.
//
// Commit: one EnqueueBatch of 1 or 64 events (about 400 bytes of JSON each)
// per iteration, against a raw loop of write + fdatasync of the same number
// of bytes on the same file system. Recovery: Open of a log holding 256 MiB,
// against reading the same file sequentially. CRC-32C: the hardware path
// against the table-driven fallback.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/hash.h"
#include "model/record.h"
#include "queue/queue.h"
#include "queue/wal_format.h"

namespace {

using vtl::queue::Queue;

std::string BenchDir() {
  static std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vtl-bench-queue-XXXXXX").string();
    std::string d = ::mkdtemp(tmpl.data());
    std::atexit([] { std::filesystem::remove_all(BenchDir()); });
    return d;
  }();
  return dir;
}

vtl::model::Event SampleEvent(int64_t n) {
  vtl::model::Event e;
  e.id = vtl::model::NewID();
  e.timestamp_ns = 1700000000000000000 + n;
  e.name = "slow_request";
  e.rule_id = "http-latency";
  e.rule_version = "3f2a9c";
  e.sensor_id = "sensor-01";
  e.service = "checkout";
  e.protocol = "http";
  e.severity = "warning";
  e.message = "p95 latency above 500 ms for POST /api/v1/orders";
  e.window_start_ns = e.timestamp_ns - 60000000000;
  e.window_end_ns = e.timestamp_ns;
  e.fields["http.method"] = vtl::model::Value("POST");
  e.fields["http.status"] = vtl::model::Value("200");
  e.fields["duration_ms"] = vtl::model::Value(731.5);
  e.fields["count"] = vtl::model::Value(42.0);
  return e;
}

// CPU time of the calling thread (user and kernel) summed over the timed
// parts of a loop, reported per event.
struct CPUMeter {
  double us = 0;
  double at = 0;
  static double Now() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
  }
  void Start() { at = Now(); }
  void Stop() { us += Now() - at; }
  void Report(benchmark::State& state, int64_t events) const {
    state.counters["cpu_us_per_event"] = us / static_cast<double>(events);
  }
};

// Flushes nothing: writes still reach the page cache, so a commit's CPU can
// be set against the same writes without the disk's wait.
class NoSyncEnv : public vtl::queue::LogEnv {
 public:
  vtl::Status Sync(int, const std::string&) override { return vtl::Ok(); }
  vtl::Status SyncDirOf(const std::string&) override { return vtl::Ok(); }
};

// Bytes of one frame holding these events for one sink.
size_t FrameBytes(const std::vector<vtl::model::Event>& evs) {
  size_t n = vtl::queue::wal::kFrameHeaderSize;
  for (const auto& e : evs)
    n += 1 + 4 + e.id.size() + 4 + 4 + 4 + 4 + vtl::model::EncodeEvent(e).size();
  return n;
}

void BM_QueueCommit(benchmark::State& state) {
  const int per_frame = static_cast<int>(state.range(0));
  const std::string path = BenchDir() + "/commit.wal";
  std::filesystem::remove(path);
  auto q = Queue::Open(path, int64_t{1} << 40, {"file"}, 0);
  if (!q) {
    state.SkipWithError(q.error().message().c_str());
    return;
  }
  vtl::Context ctx;
  int64_t n = 0;
  size_t bytes = 0;
  std::vector<vtl::model::Event> evs;
  CPUMeter cpu;
  for (auto _ : state) {
    state.PauseTiming();
    evs.clear();
    for (int i = 0; i < per_frame; ++i) evs.push_back(SampleEvent(n++));
    bytes = FrameBytes(evs);
    state.ResumeTiming();
    cpu.Start();
    if (auto s = (*q)->EnqueueBatch(ctx, evs); !s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
    cpu.Stop();
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
  cpu.Report(state, static_cast<int64_t>(state.iterations()) * per_frame);
  state.SetItemsProcessed(state.iterations() * per_frame);
  (void)(*q)->Close();
  std::filesystem::remove(path);
}
BENCHMARK(BM_QueueCommit)->Arg(1)->Arg(64)->UseRealTime();

// The baseline: append the same number of bytes with write + fdatasync.
void BM_RawWriteFdatasync(benchmark::State& state) {
  const int per_frame = static_cast<int>(state.range(0));
  std::vector<vtl::model::Event> evs;
  for (int i = 0; i < per_frame; ++i) evs.push_back(SampleEvent(i));
  const std::string data(FrameBytes(evs), 'x');
  const std::string path = BenchDir() + "/raw.bin";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  CPUMeter cpu;
  cpu.Start();
  for (auto _ : state) {
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
        ::fdatasync(fd) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  cpu.Stop();
  state.counters["frame_bytes"] = static_cast<double>(data.size());
  cpu.Report(state, static_cast<int64_t>(state.iterations()) * per_frame);
  state.SetItemsProcessed(state.iterations() * per_frame);
  ::close(fd);
  std::filesystem::remove(path);
}
BENCHMARK(BM_RawWriteFdatasync)->Arg(1)->Arg(64)->UseRealTime();

// The queue's own CPU: commits of 64 events without the flush, against
// the same writes alone. Each sink acknowledges the batch (untimed), as
// delivery does, so the index stays the size a running service keeps.
void BM_QueueCommitCPU(benchmark::State& state) {
  const int per_frame = static_cast<int>(state.range(0));
  const std::string path = BenchDir() + "/cpu.wal";
  std::filesystem::remove(path);
  NoSyncEnv env;
  auto q = Queue::Open(path, int64_t{1} << 40, {"file"}, 0, &env);
  if (!q) {
    state.SkipWithError(q.error().message().c_str());
    return;
  }
  vtl::Context ctx;
  int64_t n = 0;
  std::vector<vtl::model::Event> evs;
  std::vector<std::string> ids;
  CPUMeter cpu;
  for (auto _ : state) {
    state.PauseTiming();
    evs.clear();
    ids.clear();
    for (int i = 0; i < per_frame; ++i) {
      evs.push_back(SampleEvent(n++));
      ids.push_back(evs.back().id);
    }
    state.ResumeTiming();
    cpu.Start();
    if (auto s = (*q)->EnqueueBatch(ctx, evs); !s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
    cpu.Stop();
    state.PauseTiming();
    if (auto s = (*q)->Ack(ctx, "file", ids); !s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
    state.ResumeTiming();
  }
  cpu.Report(state, static_cast<int64_t>(state.iterations()) * per_frame);
  state.SetItemsProcessed(state.iterations() * per_frame);
  (void)(*q)->Close();
  std::filesystem::remove(path);
}
BENCHMARK(BM_QueueCommitCPU)->Arg(64);

void BM_RawWriteCPU(benchmark::State& state) {
  const int per_frame = static_cast<int>(state.range(0));
  std::vector<vtl::model::Event> evs;
  for (int i = 0; i < per_frame; ++i) evs.push_back(SampleEvent(i));
  const std::string data(FrameBytes(evs), 'x');
  const std::string path = BenchDir() + "/rawcpu.bin";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  CPUMeter cpu;
  cpu.Start();
  for (auto _ : state) {
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      state.SkipWithError("write failed");
      break;
    }
  }
  cpu.Stop();
  cpu.Report(state, static_cast<int64_t>(state.iterations()) * per_frame);
  state.SetItemsProcessed(state.iterations() * per_frame);
  ::close(fd);
  std::filesystem::remove(path);
}
BENCHMARK(BM_RawWriteCPU)->Arg(64);

// A log of 256 MiB: events of about 4 KiB, 64 to a frame, written directly.
const std::string& BigLog() {
  static std::string path = [] {
    std::string p = BenchDir() + "/big.wal";
    std::string log(vtl::queue::wal::kFileHeader);
    vtl::queue::wal::Batch batch;
    const std::vector<std::string> sinks = {"file", "vizarav"};
    int64_t n = 0;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    (void)!::write(fd, log.data(), log.size());
    size_t total = log.size();
    while (total < (size_t{256} << 20)) {
      batch.Clear();
      for (int i = 0; i < 64; ++i) {
        auto e = SampleEvent(n++);
        e.message.assign(3600, 'm');
        batch.AddEvent(e.id, sinks, vtl::model::EncodeEvent(e));
      }
      std::string_view frame = batch.Seal();
      (void)!::write(fd, frame.data(), frame.size());
      total += frame.size();
    }
    ::fsync(fd);
    ::close(fd);
    return p;
  }();
  return path;
}

void BM_OpenRecover256MiB(benchmark::State& state) {
  const std::string& path = BigLog();
  for (auto _ : state) {
    auto q = Queue::Open(path, int64_t{1} << 40, {"file", "vizarav"}, 0);
    if (!q) {
      state.SkipWithError(q.error().message().c_str());
      break;
    }
    (void)(*q)->Close();
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_OpenRecover256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: read the same file start to end in 1 MiB pieces.
void BM_ReadFile256MiB(benchmark::State& state) {
  const std::string& path = BigLog();
  std::string buf(1 << 20, '\0');
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_ReadFile256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

template <uint32_t (*Fn)(std::span<const uint8_t>, uint32_t)>
void BM_Crc32c(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131);
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = Fn(data, crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK_TEMPLATE(BM_Crc32c, vtl::Crc32c)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK_TEMPLATE(BM_Crc32c, vtl::Crc32cPortable)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
