// Queue log benchmarks.
//
// Commit: one EnqueueBatch of 1 or 64 events (about 400 bytes of JSON each)
// per iteration, against a raw loop of write + fdatasync of the same number
// of bytes on the same file system. Recovery: Open of a log holding 256 MiB,
// against reading the same file sequentially. CRC-32C: the hardware path
// against the table-driven fallback.
#include <benchmark/benchmark.h>
#include <fcntl.h>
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
  for (auto _ : state) {
    state.PauseTiming();
    evs.clear();
    for (int i = 0; i < per_frame; ++i) evs.push_back(SampleEvent(n++));
    bytes = FrameBytes(evs);
    state.ResumeTiming();
    if (auto s = (*q)->EnqueueBatch(ctx, evs); !s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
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
  for (auto _ : state) {
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
        ::fdatasync(fd) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.counters["frame_bytes"] = static_cast<double>(data.size());
  state.SetItemsProcessed(state.iterations() * per_frame);
  ::close(fd);
  std::filesystem::remove(path);
}
BENCHMARK(BM_RawWriteFdatasync)->Arg(1)->Arg(64)->UseRealTime();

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
