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
#include "wire/io.h"
#include "base/socket.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using namespace vtl;

// The demo sample repeated with shifted timestamps, so windows keep closing.
const std::string& Sample(size_t copies) {
  // The cache is keyed by the copy count, so each count is built only once. References stay valid
  // because std::map never moves its nodes.
  static std::map<size_t, std::string> cache;
  auto& out = cache[copies];
  // A non-empty entry means this copy count was already built.
  if (!out.empty()) return out;
  auto text = ReadFile(std::string(VTL_SOURCE_DIR) + "/examples/observations.ndjson");
  if (!text) std::abort();
  // Copy c adds c × 700,000,000,000 ns to every timestamp. For example, copy 2 of a line stamped T
  // becomes T + 1,400,000,000,000.
  const int64_t span = 700'000'000'000;  // longer than the sample
  for (size_t c = 0; c < copies; ++c) {
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      // The 15 skipped characters are the length of "timestamp_ns": with its quotes and colon. The
      // number runs from there up to the next comma.
      auto pos = line.find("\"timestamp_ns\":") + 15;
      auto end = line.find(',', pos);
      int64_t t = std::stoll(line.substr(pos, end - pos)) + static_cast<int64_t>(c) * span;
      out += line.substr(0, pos) + std::to_string(t) + line.substr(end) + "\n";
    }
  }
  return out;
}

// CLOCK_PROCESS_CPUTIME_ID sums CPU time over every thread of the process, which here includes the
// service's own threads. The value is returned in milliseconds.
double ProcessCPUMillis() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Sample ends every line with '\n', so the newline count equals the number of observations.
size_t Lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// This is the in-memory floor for BM_Replay at the same argument: it splits on '\n' and decodes
// each line, with no file reads and no rules.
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
    // Building the config and the service happens outside the measurement. Only Replay and Deliver
    // are timed.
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
    // Deliver runs inside the timed span, so the figure includes delivering the events, not just
    // evaluating the rules. st is checked only after Deliver.
    auto st = (*svc)->Replay(Context(), in);
    (*svc)->Deliver(Context(), true);
    if (!st) std::abort();
    // Close also runs untimed.
    state.PauseTiming();
    (void)(*svc)->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Lines(data)));
  std::filesystem::remove_all(dir);
}

// Frames as the analyzer writes them: version 1, kind OBSERVATION, payload.
std::string ObservationFrames(const std::string& ndjson, size_t limit, int64_t now) {
  std::string out;
  size_t start = 0, n = 0;
  while (start < ndjson.size() && n < limit) {
    size_t nl = ndjson.find('\n', start);
    std::string line = ndjson.substr(start, nl - start);
    start = nl + 1;
    ++n;
    // Live intake checks the clock and the sensor: restamp both.
    auto pos = line.find("\"timestamp_ns\":") + 15;
    auto end = line.find(',', pos);
    line = line.substr(0, pos) + std::to_string(now) + line.substr(end);
    auto s = line.find("\"sensor_id\":\"demo\"");
    // 18 is the length of "sensor_id":"demo" with its quotes, so exactly that text is replaced.
    line.replace(s, 18, "\"sensor_id\":\"local\"");
    wire::Frame f;
    f.set_version(1);
    f.set_kind(wire::Frame::OBSERVATION);
    f.set_payload(line);
    out += *wire::Encode(f);
  }
  return out;
}

void BM_LiveIngest(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  std::string dir = std::filesystem::temp_directory_path() / "vtl-bench-live";
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // The copy count is rounded up: (count + 3999) / 4000 gives 1 copy for 4,000 and 5 copies for
  // 20,000.
  std::string frames = ObservationFrames(Sample((count + 3999) / 4000), count, now);
  int64_t dropped = 0;
  double latency_ms = 0;
  double cpu_ms = 0;  // every thread of the process, sender included
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto cfg = config::DefaultConfig();
    // The demo rules plus one stateless rule without a cooldown for the
    // latency probe.
    {
      std::ofstream probe(dir + "/probe.vtl");
      probe << "rule \"probe\" do on \"http.transaction\" when http.host == \"probe\" "
               "emit \"probe\" do message = \"probe\" end end\n";
    }
    cfg.rules = {std::string(VTL_SOURCE_DIR) + "/examples/rules/demo.vtl", dir + "/probe.vtl"};
    cfg.plugins.clear();
    cfg.metrics = "";
    cfg.socket = dir + "/ingest.sock";
    cfg.stream_socket = dir + "/streams.sock";
    cfg.queue.path = dir + "/events.wal";
    cfg.file.path = dir + "/events.ndjson";
    // false is passed here, unlike BM_Replay, which passes true.
    auto svc = service::Service::New(model::DefaultSchema(), false, cfg);
    if (!svc) std::abort();
    service::Service& s = **svc;
    std::stop_source stop;
    // Run serves on its own thread until stop is requested. The join below waits for it to return.
    std::thread runner([&] { (void)s.Run(Context(stop.get_token()), nullptr); });
    UniqueFd conn;
    // Dialing retries until the runner thread's socket accepts a connection.
    while (!conn) {
      auto dial = DialUnix(cfg.socket, std::chrono::seconds(1));
      if (dial) conn = std::move(*dial);
    }
    int fd = conn.get();
    state.ResumeTiming();
    const double cpu0 = ProcessCPUMillis();
    size_t off = 0;
    while (off < frames.size()) {
      ssize_t n = ::write(fd, frames.data() + off, frames.size() - off);
      if (n <= 0) std::abort();
      off += static_cast<size_t>(n);
    }
    // Every frame must be counted as accepted, dropped or invalid before the clock stops. Polling
    // every 200 µs puts about 0.2 ms of slack on the measured time.
    while (s.metrics().Get("observations_total") + s.metrics().Get("observations_dropped_total") +
               s.metrics().Get("observations_invalid_total") <
           static_cast<int64_t>(count))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    cpu_ms += ProcessCPUMillis() - cpu0;
    state.PauseTiming();
    dropped += s.metrics().Get("observations_dropped_total");
    // Latency of one event from frame sent to line in the event file.
    int64_t before = s.metrics().Get("delivery_file_events_total");
    // Only the probe rule matches http.host "probe", so this single frame should add one event to
    // the file. now + 1 gives it a fresh timestamp.
    std::string one = ObservationFrames(R"({"type":"http.transaction","timestamp_ns":1,"sensor_id":"demo","connection_id":"x","service":"shop","protocol":"http","fields":{"http.status":"200","http.host":"probe"}})" "\n", 1, now + 1);
    auto t0 = std::chrono::steady_clock::now();
    if (::write(fd, one.data(), one.size()) != static_cast<ssize_t>(one.size())) std::abort();
    // The loop waits for the file delivery counter to move past its earlier value and aborts after
    // 30 s.
    while (s.metrics().Get("delivery_file_events_total") == before) {
      if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(30)) std::abort();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    latency_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    conn.reset();
    stop.request_stop();
    runner.join();
    (void)s.Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["event_latency_ms"] = latency_ms / static_cast<double>(state.iterations());
  // cpu_ms is converted to microseconds and divided by the total observations. For example, 80 ms
  // over one iteration of 4,000 gives 20 µs.
  state.counters["cpu_us_per_observation"] =
      cpu_ms * 1000 / static_cast<double>(state.iterations() * count);
  std::filesystem::remove_all(dir);
}

// Argument 25 makes the decode floor and the replay work on the same 25-copy sample.
BENCHMARK(BM_DecodeValidate)->Arg(25)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveIngest)->Arg(4000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Replay)->Arg(25)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
