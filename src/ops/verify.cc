// `verify`: proves that traffic flows end to end, either with a synthetic
// HTTP canary written into the analyzer's stream socket or by waiting for
// new observations of a business service, following them through the
// service's verification log to the rules and, when an event is expected,
// to every configured sink's acknowledgment.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "base/flags.h"
#include "base/json.h"
#include "model/record.h"
#include "ops/readiness.h"
#include "ops/words.h"
#include "wire/frame.h"
#include "wire/io.h"

namespace vtl::ops {

namespace {

using namespace std::chrono_literals;

// Service name stamped on canary frames; --service may not name it, so business verification
// cannot match canary traffic.
constexpr std::string_view kCanaryService = "vantorel-verification";
constexpr std::string_view kCanaryType = "http.transaction";
constexpr std::string_view kCanaryEvent = "vantorel.verification";
// Caps how many distinct event ids are collected and sent back to the service on each poll.
constexpr size_t kMaxCollectedEvents = 16;
// Pause between polls; every wait goes through the context, so the deadline cuts it short.
constexpr auto kPollInterval = 100ms;

// Wall-clock nanoseconds since the epoch, used only to timestamp the canary frames.
int64_t WallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes all of bytes, giving up at the context's deadline.
Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a peer that closed the socket into an EPIPE error instead of SIGPIPE; a
    // short write trims the sent bytes and loops, and a send timeout set by the caller makes send
    // fail and ends the loop with an error.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Err(std::string("canary write: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// One synthetic HTTP exchange on the stream socket: OPEN, the request, the
// response and CLOSE, all under the connection id.
Status SendCanary(const Context& ctx, const config::Config& cfg, const std::string& id) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err("analyzer stream socket unavailable");
  // Closes the socket on every return path below, including the early error returns.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path plus its terminating NUL, so a path of exactly sizeof sun_path
  // bytes is rejected too; the memcpy below copies that NUL.
  if (cfg.stream_socket.size() >= sizeof addr.sun_path) {
    return Err("analyzer stream socket unavailable");
  }
  std::memcpy(addr.sun_path, cfg.stream_socket.c_str(), cfg.stream_socket.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Err("analyzer stream socket unavailable");
  }
  // Turns the remaining context time into a send timeout so a stalled analyzer cannot block the
  // write past the deadline; 2,500,000 us left becomes tv {2, 500000}. With no deadline, sends
  // stay blocking.
  if (auto deadline = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return Err("context deadline exceeded");
    timeval tv{static_cast<time_t>(left.count() / 1000000),
               static_cast<suseconds_t>(left.count() % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  // One base time for all four frames, which get now, now+1, now+2 and now+3 ns and so stay in
  // order.
  const int64_t now = WallNanos();
  std::string stream;
  // Stamps version, connection id and timestamp on a frame and appends its encoding; every frame
  // is encoded before anything is written, so an encoding error sends nothing.
  auto add = [&](wire::Frame f, int64_t offset) -> Status {
    f.set_version(wire::kStreamVersion);
    f.set_connection_id(id);
    f.set_timestamp_ns(now + offset);
    auto encoded = wire::Encode(f);
    if (!encoded) return Err(encoded.error());
    stream += *encoded;
    return Ok();
  };
  // Only OPEN carries the sensor id, protocol, canary service and loopback addresses; the later
  // frames carry just kind, connection id, timestamp and their data.
  wire::Frame open;
  open.set_kind(wire::Frame::OPEN);
  open.set_sensor_id(cfg.sensor_id);
  open.set_protocol("http");
  open.set_service(std::string(kCanaryService));
  open.set_source_ip("127.0.0.1");
  open.set_source_port(40000);
  open.set_destination_ip("127.0.0.1");
  open.set_destination_port(80);
  VTL_RETURN_IF_ERROR(add(open, 0));
  wire::Frame request;
  request.set_kind(wire::Frame::DATA);
  request.set_originator(true);
  // The Host header embeds the connection id under the .invalid domain.
  request.set_payload("GET /__vantorel_verify__ HTTP/1.1\r\nHost: " + id + ".invalid\r\n\r\n");
  VTL_RETURN_IF_ERROR(add(request, 1));
  wire::Frame response;
  response.set_kind(wire::Frame::DATA);
  response.set_originator(false);
  response.set_payload("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  VTL_RETURN_IF_ERROR(add(response, 2));
  wire::Frame close;
  close.set_kind(wire::Frame::CLOSE);
  VTL_RETURN_IF_ERROR(add(close, 3));
  // The whole exchange goes out as one buffer.
  return WriteAll(fd, stream);
}

// Returns the string at key, or an empty string when the key is missing or not a string.
std::string Str(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

// Reads a non-negative integer: missing or non-numeric keys give 0, negatives clamp to 0 and
// floats truncate, so -3 gives 0 and 7.9 gives 7.
uint64_t Uint(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) return static_cast<uint64_t>(std::max<int64_t>(0, it->get<int64_t>()));
  return static_cast<uint64_t>(std::max(0.0, it->get<double>()));
}

// The analyzer as the service sees it: ready, with a status less than 5
// seconds old.
bool AnalyzerAvailable(const nlohmann::json& main) {
  // ready alone is not enough: updated_at, compared against NowSeconds, must be under 5 seconds
  // old, so at time 1000 an updated_at of 996.5 passes and 994 fails.
  auto it = main.find("analyzer");
  if (it == main.end() || !IsTrue(*it, "ready")) return false;
  auto at = it->find("updated_at");
  if (at == it->end() || !at->is_number()) return false;
  return static_cast<double>(NowSeconds()) - at->get<double>() < 5;
}

// Holds the four check states in print order and the result document that Print emits on both
// success and failure.
class Verification {
 public:
  Verification() {
    // Capture and delivery start not_verified until evidence arrives; parser and rules start
    // waiting.
    checks_ = {{"capture", {"not_verified", "no business traffic observed yet"}},
               {"parser", {"waiting", "waiting for a new complete observation"}},
               {"rules", {"waiting", "waiting for rule evaluation"}},
               {"delivery", {"not_verified", "use --expect-event to verify configured outputs"}}};
    // passed stays false unless RunVerify reaches its success path.
    doc_["passed"] = false;
    doc_["acknowledgment_semantics"] =
        "file append or Vizarav HTTP acceptance; backend indexing is not verified";
  }

  // Replaces the state and detail of the named check; an unknown name changes nothing.
  void Set(const std::string& name, std::string state, std::string detail) {
    for (auto& [n, c] : checks_) {
      if (n == name) c = {std::move(state), std::move(detail)};
    }
  }
  // Returns the named check's state, or an empty string for an unknown name.
  const std::string& State(const std::string& name) const {
    for (const auto& [n, c] : checks_) {
      if (n == name) return c.first;
    }
    static const std::string none;
    return none;
  }
  nlohmann::json& doc() { return doc_; }

  // Rebuilds checks from the current states on each call, so the stage where a failure stopped
  // shows in the output.
  std::string Print() {
    nlohmann::json checks = nlohmann::json::array();
    for (const auto& [name, c] : checks_)
      checks.push_back({{"name", name}, {"state", c.first}, {"detail", c.second}});
    doc_["checks"] = std::move(checks);
    return PrintJSON(doc_);
  }

 private:
  // A vector rather than a map keeps capture, parser, rules, delivery in that order in the output.
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> checks_;
  nlohmann::json doc_ = nlohmann::json::object();
};

}  // namespace

// Parses flags, checks preconditions, takes a baseline snapshot, optionally sends the canary, then
// polls snapshots until a matching observation, rule evaluation and, if an event is expected, full
// sink acknowledgment are seen, or the timeout ends the run.
Status RunVerify(const OperatorCall& call) {
  FlagSet flags("verify");
  auto* config_path = flags.String("config", std::string(kOperatorConfig), "configuration file");
  auto* canary = flags.Bool(
      "canary", false,
      "send a controlled HTTP stream through parser, rules, queue and configured outputs");
  auto* service_flag =
      flags.String("service", "", "wait for new observations from this business service");
  auto* expect_type = flags.String("expect-type", "", "required observation type");
  auto* expect_event = flags.String(
      "expect-event", "", "require this event and acknowledgment from every configured sink");
  auto* connection_flag =
      flags.String("connection-id", "", "optional exact business connection ID");
  auto* endpoint_config =
      flags.String("endpoint-config", "", "optional endpoint collection coverage prerequisite");
  auto* timeout_text = flags.String("timeout", "30s", "verification deadline (1s to 2m)");
  VTL_RETURN_IF_ERROR(flags.Parse(call.args));
  auto timeout = ParseDuration(*timeout_text);
  // Only parse failure is caught here; the 1s..2m range is checked with the other flags below.
  if (!timeout) return Err("invalid value \"" + *timeout_text + "\" for flag -timeout: parse error");

  // Canary mode fixes service, event and connection itself, so those flags are refused with
  // --canary; service mode needs a service other than the canary one.
  const bool selection_ok =
      (*canary && service_flag->empty() && expect_event->empty() && connection_flag->empty()) ||
      (!*canary && !service_flag->empty() && *service_flag != kCanaryService);
  // Positional arguments, a timeout outside 1s..2m, oversized metadata or a bad mode choice all
  // give one usage error; --timeout 500ms or a 300-character --service is refused.
  if (!flags.Args().empty() || *timeout < 1s || *timeout > 2min || service_flag->size() > 256 ||
      expect_type->size() > 128 || expect_event->size() > 256 || connection_flag->size() > 512 ||
      !selection_ok) {
    return Err("select --canary or --service; use bounded metadata and timeout 1s..2m");
  }
  auto loaded = config::Load(*config_path);
  if (!loaded) return Err(loaded.error());
  const config::Config& cfg = loaded->config;
  // Without verification enabled and a metrics endpoint configured, the run stops before any
  // network call.
  if (!cfg.verification.enabled || cfg.metrics.empty()) {
    return Err("verify requires verification.enabled and a local metrics endpoint");
  }
  // Every later fetch, sleep and the canary write share this deadline.
  const Context ctx = call.ctx.WithTimeout(*timeout);

  std::string service = *service_flag, want_type = *expect_type, want_event = *expect_event,
              connection = *connection_flag;
  Verification v;
  if (*canary) {
    service = std::string(kCanaryService);
    want_type = std::string(kCanaryType);
    want_event = std::string(kCanaryEvent);
    // A fresh connection id per run means only this run's canary observations pass the connection
    // filter.
    connection = "verify_" + model::NewID();
    // Capture stays not_verified in canary mode because the frames are written straight into the
    // stream socket; only its detail changes.
    v.Set("capture", "not_verified", "synthetic stream bypasses packet capture and TLS probes");
    v.doc()["scope"] = "synthetic_pipeline";
  } else {
    v.doc()["scope"] = want_event.empty() ? "business_observation" : "business_end_to_end";
  }
  v.doc()["service"] = service;
  // From here on every failure records its message as reason, prints the document with the checks
  // as they stand, then returns the same error.
  auto fail = [&](const Error& e) -> Status {
    v.doc()["reason"] = e.message();
    call.out << v.Print();
    return Err(e);
  };

  auto main = FetchStatus(ctx, cfg);
  if (!main) return fail(main.error());
  // A reachable service that is not live stops verification before any snapshot is read.
  if (!IsTrue(*main, "live")) return fail(Error("main service is not live"));

  // Runs the status operator in-process with --require-ready for the endpoint component and reads
  // its JSON output; a not-ready status fails with its error wrapped.
  if (!endpoint_config->empty()) {
    std::ostringstream out;
    std::vector<std::string> args = {"--config",          *config_path, "--component",
                                     "endpoint",          "--endpoint-config",
                                     *endpoint_config,    "--require-ready"};
    OperatorCall status_call{ctx, "status", args, out};
    if (auto st = RunStatus(status_call); !st) {
      return fail(st.error().Wrap("endpoint coverage is not ready: "));
    }
    auto doc = ParseJSON(out.str());
    if (!doc) return fail(doc.error());
    // In service mode some target must be attached for exactly this service; canary mode skips the
    // target check.
    if (!*canary) {
      bool found = false;
      if (auto t = doc->find("targets"); doc->is_object() && t != doc->end() && t->is_array()) {
        for (const auto& target : *t) {
          found = found || (target.is_object() && Str(target, "service") == service &&
                            Str(target, "state") == "attached");
        }
      }
      if (!found) return fail(Error("no attached endpoint target for service"));
    }
  }

  // Baseline fetch from cursor 0 with no event ids: its epoch and cursor mark where new evidence
  // starts, so observations stored before this run never count.
  auto first = FetchVerification(ctx, cfg, 0, service, {});
  if (!first) return fail(first.error());
  const nlohmann::json epoch = first->value("epoch", nlohmann::json());
  uint64_t cursor = Uint(*first, "cursor");

  if (*canary) {
    while (true) {
      // The canary is sent once, as soon as a fresh ready analyzer status is seen; until then
      // status is re-fetched every poll interval up to the deadline.
      if (AnalyzerAvailable(*main)) {
        if (auto st = SendCanary(ctx, cfg, connection); !st) return fail(st.error());
        break;
      }
      if (!ctx.SleepFor(kPollInterval)) {
        return fail(Error("analyzer is not ready before verification deadline"));
      }
      main = FetchStatus(ctx, cfg);
      if (!main) {
        // A fetch that fails because the deadline passed reports the readiness timeout rather than
        // the transport error.
        if (ctx.Cancelled()) return fail(Error("analyzer is not ready before verification deadline"));
        return fail(main.error());
      }
    }
  }

  const Error deadline("verification deadline reached; inspect failed or waiting stages with "
                       "status and doctor");
  bool observed = false;
  std::vector<std::string> collected;
  while (true) {
    if (ctx.Cancelled()) return fail(deadline);
    // Each poll asks for observations after cursor and for the delivery states of the event ids
    // collected so far.
    auto snap = FetchVerification(ctx, cfg, cursor, service, collected);
    if (!snap) return fail(ctx.Cancelled() ? deadline : snap.error());
    // A changed epoch means the service restarted, so its sequence numbers no longer follow the
    // baseline.
    if (snap->value("epoch", nlohmann::json()) != epoch) {
      return fail(Error("main service restarted during verification; run again"));
    }
    // An oldest retained sequence beyond cursor+1 means observations in between were dropped
    // unseen; with cursor 5, oldest 6 is fine but oldest 40 fails.
    if (Uint(*snap, "oldest_sequence") > cursor + 1) {
      return fail(Error(
          "verification observations expired before inspection; narrow traffic scope or retry"));
    }
    // delivery maps each event id to an object of sink name to state.
    const nlohmann::json delivery = snap->value("delivery", nlohmann::json::object());
    if (auto obs = snap->find("observations"); obs != snap->end() && obs->is_array()) {
      for (const auto& o : *obs) {
        if (!o.is_object()) continue;
        const std::string type = Str(o, "type");
        const std::string conn = Str(o, "connection_id");
        // A qualifying observation is not an analysis.event, has the wanted type and connection
        // (any when empty), and is complete, untruncated and not late; connection_id keeps the
        // last one seen.
        if (type != "analysis.event" && (want_type.empty() || type == want_type) &&
            (connection.empty() || conn == connection) && !IsTrue(o, "incomplete") &&
            !IsTrue(o, "truncated") && !IsTrue(o, "late")) {
          observed = true;
          v.doc()["connection_id"] = conn;
          v.Set("parser", "passed", "new complete observation received");
          if (!*canary) {
            v.Set("capture", "passed", "new business observation reached the main service");
          }
          // Rules pass only when rules_evaluated is above 0; parser and capture can pass without
          // it.
          if (Uint(o, "rules_evaluated") > 0) {
            v.Set("rules", "passed", "matching observation type evaluated by loaded rules");
          }
        }
        // Event ids come from observations on the wanted connection, or any connection when none
        // is set; in service mode analysis.event observations are searched whatever their
        // connection.
        if (!want_event.empty() &&
            ((connection.empty() || conn == connection) ||
             (!*canary && type == "analysis.event"))) {
          if (auto events = o.find("events"); events != o.end() && events->is_array()) {
            for (const auto& e : *events) {
              if (!e.is_object() || Str(e, "name") != want_event) continue;
              const std::string id = Str(e, "event_id");
              // Empty ids, duplicates and ids beyond the first 16 are skipped, keeping the list
              // sent back bounded.
              if (id.empty() || collected.size() >= kMaxCollectedEvents ||
                  std::find(collected.begin(), collected.end(), id) != collected.end()) {
                continue;
              }
              collected.push_back(id);
            }
          }
        }
      }
    }
    // Delivery is judged only after an observation and rule evaluation have passed; with no
    // expected event that alone is success.
    if (observed && v.State("rules") == "passed") {
      if (want_event.empty()) break;
      bool acknowledged = false;
      for (const auto& id : collected) {
        auto sinks = delivery.find(id);
        // An id counts only when its sink map is non-empty and every sink reads acknowledged:
        // {file: pending} keeps waiting, two sinks both acknowledged pass.
        if (sinks == delivery.end() || !sinks->is_object() || sinks->empty()) continue;
        bool all = true;
        for (const auto& [sink, state] : sinks->items()) all = all && state == "acknowledged";
        if (!all) continue;
        v.Set("delivery", "passed", "all configured sinks acknowledged the event");
        v.doc()["event_id"] = id;
        v.doc()["sinks"] = *sinks;
        acknowledged = true;
        break;
      }
      if (acknowledged) break;
      // No collected id is fully acknowledged yet, so polling continues.
      v.Set("delivery", "waiting", "waiting for expected event and independent sink acknowledgments");
    }
    // The next poll starts after this snapshot's cursor.
    cursor = Uint(*snap, "cursor");
    // A sleep cut short by the context means the deadline passed.
    if (!ctx.SleepFor(kPollInterval)) return fail(deadline);
  }
  // Reached only through the breaks above, so passed is true only when every required stage
  // passed.
  v.doc()["passed"] = true;
  call.out << v.Print();
  return Ok();
}

}  // namespace vtl::ops
