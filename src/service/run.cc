// The live loop of the event service: ingest socket, main loop, delivery
// loops, HTTP endpoints and shutdown.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <optional>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/socket.h"
#include "output/sink.h"
#include "service/http.h"
#include "service/service.h"
#include "telemetry/telemetry.h"
#include "wire/io.h"

namespace vtl::service {

using namespace std::chrono_literals;

namespace {

// A connection gets this long for each next frame, since ServeConnection renews the frame deadline
// before every read.
constexpr auto kIdleConnection = 30s;
constexpr int kDeliveryBatch = 128;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Service::ServeConnection(const Context& ctx, int fd) {
  // raw keeps a pointer to frame_ctx, so reassigning frame_ctx below gives each frame a fresh 30 s
  // deadline.
  Context frame_ctx = ctx.WithTimeout(kIdleConnection);
  wire::FdReader raw(fd, &frame_ctx);
  wire::BufferedReader reader(raw);
  wire::Frame frame;
  while (!ctx.Cancelled()) {
    frame_ctx = ctx.WithTimeout(kIdleConnection);
    if (!wire::ReadInto(reader, frame)) break;  // end, deadline, bad frame: close quietly
    if (frame.kind() != wire::Frame::OBSERVATION) {
      metrics_.Add("input_invalid_frames_total", 1);
      break;
    }
    bool cancelled = false;
    // A payload dropped for the byte budget or a full channel keeps the connection open; only a
    // drop caused by cancellation ends it.
    if (!input_->Push(ctx, std::move(*frame.mutable_payload()), &cancelled) && cancelled) break;
    frame.Clear();
  }
}

void Service::ServeIngest(const Context& ctx, int listen_fd) {
  // Each connection thread holds a pointer to its Conn, so they live in a std::list, whose
  // elements stay put as others are added or erased; done tells reap the thread has returned.
  struct Conn {
    std::thread thread;
    std::atomic<bool> done{false};
    int fd;
  };
  std::list<Conn> conns;
  auto reap = [&] {
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->done.load()) {
        it->thread.join();
        ::close(it->fd);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  };
  while (!ctx.Cancelled()) {
    pollfd p{listen_fd, POLLIN, 0};
    // The 50 ms poll bounds how long cancellation and reaping of finished connections wait when no
    // client connects.
    int n = ::poll(&p, 1, 50);
    reap();
    if (n <= 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      break;
    }
    // At the limit the client is accepted and closed at once, so it sees its connection end.
    if (static_cast<int64_t>(conns.size()) >= cfg_.limits.max_connections) {
      metrics_.Add("input_connection_rejections_total", 1);
      ::close(fd);
      continue;
    }
    auto& c = conns.emplace_back();
    c.fd = fd;
    Conn* cp = &c;
    c.thread = std::thread([this, ctx, cp] {
      ServeConnection(ctx, cp->fd);
      // Unblock nothing else: the reader notices cancellation by itself.
      cp->done.store(true);
    });
  }
  // shutdown wakes a read blocked on the connection so the join can finish; closing only after the
  // join keeps the descriptor number from being reused while the thread may still read it.
  for (auto& c : conns) {
    ::shutdown(c.fd, SHUT_RDWR);
    c.thread.join();
    ::close(c.fd);
  }
}

// Evaluates the given payload and up to 63 more taken without waiting, releasing each payload's
// bytes from the input budget as its evaluation starts, storing events whenever 64 have piled up
// and once more for the rest, which may be empty.
void Service::ProcessBatch(const Context& ctx, std::string first) {
  // Live batches go through the group committer when it runs.
  auto store = [&](std::vector<model::Event> events) {
    if (!replay_ && committer_.joinable()) {
      SubmitWithCheckpoint(std::move(events));
    } else {
      (void)Store(ctx, std::move(events));
    }
  };
  std::vector<model::Event> pending;
  std::optional<std::string> next = std::move(first);
  for (size_t i = 0; i < 64 && next; ++i) {
    input_->Release(next->size());
    auto events = Evaluate(*next);
    if (!events) {
      LogWarn("observation rejected", {{"error", events.error().message()}});
    } else {
      for (auto& e : *events) pending.push_back(std::move(e));
    }
    if (pending.size() >= 64) {
      store(std::move(pending));
      pending.clear();
    }
    // At i = 63 no further payload is taken, so one call handles at most 64 and the main loop
    // regains control for ticks and reloads.
    next = i + 1 < 64 ? input_->TryPop() : std::nullopt;
  }
  store(std::move(pending));
}

void Service::Tick(const Context& ctx) {
  // The engine is advanced only in live mode and only while no payload waits; with input queued
  // the advance is left to a later tick, while the gauges below are set on every tick.
  if (!replay_ && input_->Empty()) {
    // The tick compares with the last committed checkpoint: let the
    // committer finish first.
    DrainCommitter();
    auto events = engine_->Advance(NowNanos());
    (void)StoreWithCheckpoint(ctx, std::move(events), false, /*skip_unchanged=*/true);
  }
  metrics_.Set("rule_state_bytes", engine_->state_bytes());
  metrics_.Set("input_bytes", input_->Bytes());
  if (auto st = queue_->Stats(ctx.WithTimeout(1s))) {
    metrics_.Set("queue_events", static_cast<int64_t>(st->events));
    metrics_.Set("queue_bytes", static_cast<int64_t>(st->bytes));
  }
}

Status Service::Run(const Context& ctx, ReloadSignal* reload) {
  auto listening = ListenUnixStream(cfg_.socket);
  if (!listening) return Err(listening.error());
  std::optional<int> listen_fd(listening->release());
  std::stop_source child_stop;
  // child is cancelled when ctx is, and can also be cancelled alone, which shutdown does only
  // after the committer has stopped.
  std::stop_callback forward(ctx.token(), [&] { child_stop.request_stop(); });
  Context child(child_stop.get_token());

  if (cfg_.recording.enabled && !replay_)
    notifier_ = std::make_unique<RecorderNotifier>(config::RecordingControlPath(cfg_.stream_socket),
                                                   &metrics_);

  std::unique_ptr<HttpServer> http;
  if (!cfg_.metrics.empty()) {
    auto server = HttpServer::Start(this, cfg_.metrics);
    // Nothing else has started yet, so only the listener just created is closed and its path
    // removed.
    if (!server) {
      ::close(*listen_fd);
      ::unlink(cfg_.socket.c_str());
      return Err(server.error());
    }
    http = std::move(*server);
  }
  std::thread ingest([this, child, fd = *listen_fd] { ServeIngest(child, fd); });
  std::thread delivery([this, child] { Deliver(child, false); });
  if (!replay_) StartCommitter();
  LogInfo("service ready", {{"sensor", cfg_.sensor_id}, {"socket", cfg_.socket}});

  auto next_tick = Clock::now() + 1s;
  while (!ctx.Cancelled()) {
    if (reload && reload->Take()) {
      if (auto st = Reload(child); !st)
        LogError("rule reload rejected; previous rules retained",
                 {{"error", st.error().message()}});
    }
    auto now = Clock::now();
    if (now >= next_tick) {
      Tick(child);
      next_tick = now + 1s;
      continue;
    }
    // Batches merged while the committer was flushing need their checkpoint
    // before it can take them.
    FinalizeWaiting(/*force=*/false);
    // The wait is capped at 100 ms and at the time left to the tick; duration_cast truncates, so
    // 0.4 ms left becomes 0, and the added 1 ms keeps Pop from getting a zero timeout.
    auto wait = std::min<Clock::duration>(next_tick - now, 100ms);
    if (auto payload =
            input_->Pop(std::chrono::duration_cast<std::chrono::milliseconds>(wait) + 1ms))
      ProcessBatch(child, std::move(*payload));
  }

  // Shutdown: commit what was evaluated, stop intake, delivery and the
  // endpoints (their clients are let go at once), then drain what was
  // accepted.
  StopCommitter();
  child_stop.request_stop();
  if (http) http->Stop();
  ingest.join();
  ::close(*listen_fd);
  ::unlink(cfg_.socket.c_str());
  delivery.join();
  // child is cancelled by now, so draining uses a fresh context that ends after 10 s.
  Context drain = Context().WithTimeout(10s);
  while (auto payload = input_->TryPop()) {
    input_->Release(payload->size());
    (void)Accept(drain, *payload);
  }
  if (replay_) (void)Store(drain, engine_->Finish());
  // A single pass: each sink loop returns when its pending list is empty or after its first
  // failure.
  Deliver(drain, true);
  if (http) http->Stop();
  if (notifier_) notifier_->Stop();
  return Ok();
}

// Starts one thread per configured sink, each building its own sink instance, and returns when
// every loop has ended.
void Service::Deliver(const Context& ctx, bool once) {
  std::vector<std::thread> loops;
  for (const auto& sink : sinks_)
    loops.emplace_back([this, ctx, &sink, once] { DeliveryLoop(ctx, sink, once); });
  for (auto& t : loops) t.join();
}

void Service::DeliveryLoop(const Context& ctx, const output::ConfiguredSink& configured,
                           bool once) {
  std::unique_ptr<output::Sink> sink = configured.make();
  // Whatever ends the loop, the sink lets go of what it holds.
  struct CloseOnExit {
    output::Sink& sink;
    ~CloseOnExit() { sink.Close(); }
  } close_on_exit{*sink};
  const std::string name(sink->name());
  const std::string prefix = "delivery_" + name;
  auto backoff = 1s;
  std::vector<model::Event> events;
  std::vector<std::string> ids;
  while (!ctx.Cancelled()) {
    auto items = queue_->Pending(ctx, name, kDeliveryBatch);
    Status st = Ok();
    std::chrono::seconds retry_after{0};
    if (!items) {
      st = Err(items.error());
    } else if (items->empty()) {
      if (once) return;
      // While idle, the loop ends if either the queue wait or the 50 ms pause reports false.
      if (!queue_->Wait(ctx, name)) return;
      if (!ctx.SleepFor(50ms)) return;
      continue;
    } else {
      ids.clear();
      events.clear();
      for (auto& it : *items) {
        ids.push_back(it.id);
        events.push_back(std::move(it.event));
      }
      st = sink->Deliver(ctx, events, &retry_after);
      // Events are acknowledged only after the sink accepted them; a failed ack takes the failure
      // path below like a failed delivery.
      if (st) st = queue_->Ack(ctx, name, ids);
    }
    if (st) {
      metrics_.Set(prefix + "_failing", 0);
      metrics_.Set(prefix + "_next_retry_seconds", 0);
      metrics_.Set(prefix + "_last_success_seconds", NowSeconds());
      metrics_.Add(prefix + "_events_total", static_cast<int64_t>(items->size()));
      backoff = 1s;
      continue;
    }
    metrics_.Add(prefix + "_failures_total", 1);
    metrics_.Set(prefix + "_failing", 1);
    metrics_.Set(prefix + "_last_failure_seconds", NowSeconds());
    LogError("event delivery failed; pending events retained",
             {{"sink", name}, {"error", st.error().message()}});
    if (once) return;
    // The receiver's requested delay wins when it is longer than our own.
    std::chrono::seconds delay = std::max(backoff, retry_after);
    metrics_.Set(prefix + "_next_retry_seconds", NowSeconds() + delay.count());
    if (!ctx.SleepFor(delay)) return;
    // Doubling only while under 60 s gives delays of 1, 2, 4, 8, 16, 32 and then 64 s; a receiver
    // asking for 120 s gets 120.
    if (backoff < 60s) backoff *= 2;
  }
}

std::string Service::MetricsText() {
  std::string out;
  metrics_.AppendPrometheus(out);
  business_->Prometheus(out);
  return out;
}

nlohmann::json Service::StatusDocument() {
  Context ctx = Context().WithTimeout(1s);
  nlohmann::json doc = nlohmann::json::object();
  int64_t now = NowSeconds();
  doc["updated_at"] = now;
  doc["pid"] = static_cast<int64_t>(::getpid());
  nlohmann::json proc = nlohmann::json::object();
  for (const auto& [k, v] : telemetry::ProcessStats(::getpid())) proc[k] = v;
  doc["process"] = proc;
  doc["version"] = telemetry::kVersion;
  doc["binary_sha256"] = telemetry::ExecutableSHA256();

  auto stats = queue_->Stats(ctx);
  auto wal = queue_->WALSize(ctx);
  auto sinks = queue_->SinkStatus(ctx);
  // The three queue queries share one 1 s deadline, and the queue counts as live only when all
  // three answered; missing numbers below read 0.
  bool live = stats && wal && sinks;
  nlohmann::json q = {{"available", live}, {"format", "vtl-wal-v1"}};
  q["events"] = stats ? stats->events : 0;
  q["bytes"] = stats ? stats->bytes : 0;
  q["wal_bytes"] = wal ? *wal : 0;
  nlohmann::json sink_doc = nlohmann::json::object();
  if (sinks) {
    for (const auto& s : *sinks)
      sink_doc[s.sink] = {{"pending_events", s.pending_events},
                          {"oldest_event_timestamp_ns", s.oldest_event_timestamp_ns}};
  }
  q["sinks"] = sink_doc;
  doc["queue"] = q;
  doc["live"] = live;

  auto m = metrics_.Snapshot();
  nlohmann::json metrics = nlohmann::json::object();
  for (const auto& [k, v] : m) metrics[k] = v;
  doc["metrics"] = metrics;
  // The count check makes an absent heartbeat read 0; with now = 1000 a heartbeat at 971 is fresh
  // and one at 970 is not.
  int64_t seen = m.count("collector_last_seen_seconds") ? m["collector_last_seen_seconds"] : 0;
  bool fresh = seen > 0 && now - seen < 30;
  doc["collector_heartbeat_fresh"] = fresh;

  nlohmann::json analyzer = nullptr;
  std::string status_path = config::AnalyzerStatusPath(cfg_.stream_socket);
  // A read that fails or reaches 1 MiB leaves analyzer null, as does text that does not parse.
  if (auto text = ReadFileLimited(status_path, 1 << 20); text && text->size() < (1u << 20)) {
    if (auto parsed = ParseJSON(*text)) analyzer = std::move(*parsed);
  }
  // The analyzer's own status file must say ready and have been updated less than 5 s ago.
  bool analyzer_ready = analyzer.is_object() && analyzer.value("ready", false) == true &&
                        analyzer.contains("updated_at") && analyzer["updated_at"].is_number() &&
                        now - analyzer["updated_at"].get<int64_t>() < 5;
  doc["analyzer"] = analyzer;
  doc["ready"] = live && fresh && analyzer_ready;
  {
    std::lock_guard lock(info_mu_);
    doc["rules"] = rule_info_;
    doc["alerts"] = alert_info_;
  }
  doc["business"] = business_->Snapshot(20);
  return doc;
}

}  // namespace vtl::service
