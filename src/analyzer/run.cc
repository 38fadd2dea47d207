/*
 * Runs the analyzer in one of three ways. `Run` wires the engine between an output, an optional
 * recorder and either a PCAP replay or live inputs: the stream server and an optional capture
 * thread. A timed loop then flushes statistics, expires flows, rewrites the status file and
 * applies plugin reloads. Shutdown runs in a fixed order so that no input is still feeding the
 * engine while it ends its flows. `Check` validates the configuration without running, and
 * `Replay` drives a fresh engine over a PCAP or framed stream file into a caller's emit function.
 */
#include "analyzer/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "analyzer/capture_linux.h"
#include "analyzer/engine.h"
#include "analyzer/filter.h"
#include "analyzer/output.h"
#include "analyzer/pcap_replay.h"
#include "analyzer/recording.h"
#include "analyzer/run_counters.h"
#include "analyzer/status_file.h"
#include "analyzer/stream_server.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/log.h"
#include "recording/config.h"
#include "recording/recorder.h"
#include "wire/io.h"

namespace vtl::analyzer {

namespace {

using namespace std::chrono_literals;

// Only these three HTTP options are copied; the engine's other HTTP state is left as it was.
void CopyHTTPSettings(Engine& engine, const config::Config& cfg) {
  engine.http().request_events = cfg.http.request_events;
  engine.http().headers = cfg.http.headers;
  engine.http().query_keys = cfg.http.query_keys;
}

// Moves what the run loop counted since the last call into the engine's
// quality counters, which its statistics and status report.
class CounterBridge {
 public:
  CounterBridge(RunCounters& run, telemetry::Counters& quality) : run_(run), quality_(quality) {}
  // Adds only the growth since the previous flush. On the first flush `seen_` starts at zero, so
  // the whole value is added. A value that shrank adds nothing but becomes the new baseline.
  void Flush() {
    for (const auto& [name, value] : run_.Snapshot()) {
      uint64_t& seen = seen_[name];
      if (value > seen) quality_.Add(name, value - seen);
      seen = value;
    }
  }

 private:
  RunCounters& run_;
  telemetry::Counters& quality_;
  std::map<std::string, uint64_t> seen_;
};

// Any failure in creating the engine or loading descriptors returns before the settings are
// applied, so callers never see a half-configured engine.
Result<std::unique_ptr<Engine>> NewEngine(const Context& ctx, const model::Schema& schema,
                                          const config::Config& cfg, EmitFunc emit) {
  auto engine = Engine::New(ctx, cfg.plugins, schema, cfg.sensor_id, cfg.service, std::move(emit));
  if (!engine) return Err(engine.error());
  VTL_RETURN_IF_ERROR((*engine)->LoadDescriptors(cfg.grpc.descriptors));
  CopyHTTPSettings(**engine, cfg);
  (*engine)->set_source(cfg.capture.application_source);
  (*engine)->set_verification(cfg.verification.enabled);
  return engine;
}

}  // namespace

Status Run(const Context& ctx, const model::Schema& schema, const std::string& pcap,
           const config::Config& cfg, ReloadRequests* reload) {
  if (!pcap.empty() && cfg.recording.enabled && cfg.recording.mode == recording::kModeEvent)
    return Err("event recording requires a live analyzer");
  // The parsed filter is discarded; this only rejects a bad expression before anything starts, and
  // the filter text itself goes on to capture or replay.
  if (auto filter = ParseFilter(cfg.capture.filter); !filter) return Err(filter.error());

  RunCounters run_counters;
  Output output(cfg.socket, run_counters);
  output.Start();
  // Declared before the recorder and the engine, so it is destroyed after both, on every return
  // path including early errors; the output drains whatever the closing engine emitted.
  struct OutputStop {
    Output& o;
    ~OutputStop() {
      o.Drain();
      o.Stop();
    }
  } output_stop{output};

  // The recorder outlives the engine, which may still end flows as it closes.
  auto opened = recording::Recorder::Open(cfg.recording);
  if (!opened) return Err(opened.error());
  std::unique_ptr<recording::Recorder> recorder = std::move(*opened);
  std::unique_ptr<ArchiveRecorder> recorder_port;
  if (recorder) recorder_port = std::make_unique<ArchiveRecorder>(recorder.get());
  auto stop_recorder = [&] {
    if (!recorder) return;
    recorder->Stop();
    recorder->Close();
  };

  // The engine closes when `created` goes, before the output drains.
  auto created = NewEngine(ctx, schema, cfg, [&output](model::Record r) { output.Send(r); });
  if (!created) return Err(created.error());
  Engine& engine = **created;
  if (recorder_port) engine.set_recorder(recorder_port.get());
  CounterBridge counters(run_counters, *engine.quality());

  // Shared by both modes: the output's drops are folded into the engine first, so the last
  // statistics record includes them.
  auto final_stats = [&] {
    engine.Drops.fetch_add(output.TakeDrops());
    counters.Flush();
    output.Send(engine.Stats(output.buffered_bytes()));
  };

  if (!pcap.empty()) {
    // A file can wait for the service, unlike live traffic: the replay keeps
    // to the pace of the output instead of overflowing its queue.
    Status st = ReadPCAP(ctx, &engine, pcap, cfg.capture.application_source, cfg.capture.filter,
                         [&] { output.WaitForRoom(ctx); });
    // Flows are ended while the recorder is still open, so it can record them, and the replay's
    // own status is returned even after the final statistics.
    engine.EndAll(Context());
    stop_recorder();
    final_stats();
    return st;
  }

  // Live: the stream socket, the status file, optional capture.
  if (auto st = MakePrivateDir(DirName(cfg.stream_socket)); !st) return st;
  // A separate stop source, forwarded from ctx, lets shutdown stop serving and capture even when
  // the loop ends because capture failed rather than because ctx was cancelled.
  std::stop_source serving_stop;
  std::stop_callback forward(ctx.token(), [&] { serving_stop.request_stop(); });
  Context serving(serving_stop.get_token());
  auto server = StreamServer::Listen(
      cfg.stream_socket,
      StreamHandlers{
          .frame = [&](uint64_t owner,
                       const wire::Frame& f) { engine.Handle(serving, owner, f, false); },
          .end = [&](uint64_t owner,
                     bool complete) { engine.EndOwner(Context(), owner, !complete); },
          .rejected = [&] { engine.Drops.fetch_add(1); },
      },
      run_counters);
  if (!server) return Err(server.error());
  // A no-op by default, so shutdown can call it whether or not a recorder is listening.
  std::function<void()> stop_control = [] {};
  if (recorder) {
    auto listening = recorder->Listen(serving, cfg.stream_socket + ".recording.sock");
    if (!listening) return Err(listening.error());
    stop_control = std::move(*listening);
  }
  StatusFile status(cfg.stream_socket);
  (*server)->Start();

  // The capture thread writes `capture_result` before storing the flag, and the loop reads it only
  // after loading the flag as true, so the atomic store and load order the two.
  std::atomic<bool> capture_done{false};
  Status capture_result = Ok();
  std::thread capture;
  if (!cfg.capture.interface.empty()) {
    capture = std::thread([&] {
      capture_result = Capture(serving, &engine, cfg.capture.interface,
                               cfg.capture.application_source, cfg.capture.filter);
      capture_done.store(true);
    });
  }
  // The status file exists before the analyzer says it is ready, so that
  // whoever waits for the log line finds it.
  counters.Flush();
  status.Update(engine.StatusDocument());
  LogInfo("analyzer ready", {{"stream_socket", cfg.stream_socket},
                             {"plugins", static_cast<int64_t>(engine.PluginCount())}});

  // Each deadline is reset from the current time, not advanced by one period, so a slow iteration
  // never triggers a burst of catch-up work; with the 20 ms sleep each timer fires at most about
  // 20 ms late.
  auto next_status = Clock::now() + 1s;
  auto next_expire = Clock::now() + 1s;
  auto next_stats = Clock::now() + 10s;
  Status result = Ok();
  while (true) {
    if (ctx.Cancelled()) break;
    if (capture_done.load()) {
      result = capture_result;
      break;
    }
    if (reload && reload->Take()) {
      // A rejected reload leaves the running plugins untouched; only the counters and the log
      // record the failure.
      if (auto st = engine.Reload(serving); st) {
        run_counters.Add(RunCounter::kReloads);
        LogInfo("plugins reloaded; existing streams retain their version", {});
      } else {
        run_counters.Add(RunCounter::kReloadFailures);
        LogError("plugin reload rejected; previous versions retained",
                 {{"error", st.error().message()}});
      }
    }
    auto now = Clock::now();
    if (now >= next_stats) {
      engine.Drops.fetch_add(output.TakeDrops());
      counters.Flush();
      output.Send(engine.Stats(output.buffered_bytes()));
      next_stats = now + 10s;
    }
    if (now >= next_expire) {
      engine.Expire(serving);
      next_expire = now + 1s;
    }
    if (now >= next_status) {
      counters.Flush();
      status.Update(engine.StatusDocument());
      next_status = now + 1s;
    }
    (void)ctx.SleepFor(20ms);
  }

  // Orderly shutdown: stop serving, end every flow, a last statistics record.
  serving_stop.request_stop();
  (*server)->Stop();
  if (capture.joinable()) capture.join();
  engine.EndAll(Context());
  // The recording control socket closes before the recorder itself stops.
  stop_control();
  stop_recorder();
  final_stats();
  status.Remove();
  return result;
}

Status Check(const Context& ctx, const model::Schema& schema, const config::Config& cfg) {
  if (auto filter = ParseFilter(cfg.capture.filter); !filter) return Err(filter.error());
  // The descriptor sets are checked whether or not plugins are configured.
  GrpcMethods descriptors;
  VTL_RETURN_IF_ERROR(descriptors.Load(cfg.grpc.descriptors));
  // Without plugins, the filter and descriptors are the whole check.
  if (cfg.plugins.empty()) return Ok();
  auto engine =
      Engine::New(ctx, cfg.plugins, schema, cfg.sensor_id, cfg.service, [](model::Record) {});
  if (!engine) return Err(engine.error());
  (*engine)->Close();
  return Ok();
}

Status Replay(const Context& ctx, const model::Schema& schema, const std::string& format,
              const std::string& path, const std::function<void(model::Record)>& emit,
              const config::Config& cfg) {
  if (format != "pcap" && format != "stream")
    return Err("parser replay format must be pcap or stream");
  auto created = NewEngine(ctx, schema, cfg, emit);
  if (!created) return Err(created.error());
  Engine& engine = **created;
  // The file is read with the "network" source and no pacing callback, because emit is the
  // caller's own.
  if (format == "pcap") return ReadPCAP(ctx, &engine, path, "network", cfg.capture.filter);

  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Err(SysError("open", path, errno));
  wire::FdReader raw(fd.get(), &ctx);
  wire::BufferedReader in(raw);
  wire::Frame frame;
  for (;;) {
    // Only a clean end of stream reaches `EndAll`; any other read error or a cancelled ctx returns
    // with the flows still open.
    if (auto st = wire::ReadInto(in, frame); !st) {
      if (st.error().Is(ErrorKind::kEndOfStream)) break;
      return st;
    }
    if (auto st = ctx.Check(); !st) return st;
    engine.Handle(ctx, 1, frame, false);
  }
  engine.EndAll(ctx);
  return Ok();
}

}  // namespace vtl::analyzer
