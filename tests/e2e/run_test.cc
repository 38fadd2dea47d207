// The live event service as the analyzer and an operator meet it: frames on
// the ingest socket, the loopback endpoints, SIGHUP and SIGTERM.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "process.h"
#include "support/fake_gateway.h"

namespace vtl::e2e {
namespace {

using namespace std::chrono_literals;

// Appends v as a base-128 varint: the low seven bits go first, and the high bit is set on every
// byte but the last. For example, 300 becomes 0xAC 0x02, and any value below 128 takes one byte.
void Varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// One length-prefixed frame: version 1, the kind, the payload.
std::string Frame(int kind, const std::string& payload) {
  std::string body = "\x08\x01";
  body.push_back('\x10');
  // The kind and the payload length are varints, so neither has a fixed width.
  Varint(body, static_cast<uint64_t>(kind));
  body.push_back('\x4a');
  Varint(body, payload.size());
  body += payload;
  // The four-byte prefix is the body length in big-endian order and does not count itself; a
  // 10-byte body gives 00 00 00 0A.
  std::string out(4, '\0');
  uint32_t n = static_cast<uint32_t>(body.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + body;
}

// Returns a stream socket connected to the Unix socket path, or -1 after closing it on failure. A
// path longer than sun_path is cut to fit, and the zeroed address keeps the copy terminated.
int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connects, writes the bytes whole and closes; false when any step fails.
bool SendOnce(const std::string& path, const std::string& bytes) {
  int fd = Connect(path);
  if (fd < 0) return false;
  // A single write call; a partial write reports false.
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

// Uses wall-clock time, because observation timestamps and the status file's updated_at are
// compared with real time.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The division truncates to whole seconds, the unit of the status file's updated_at.
int64_t NowSeconds() { return NowNanos() / 1000000000; }

// Polls f every 20 ms until it returns true or the limit passes; false means the condition never
// held in time. Side effects inside f, such as the assignment to committed below, keep the last
// value read.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Fetches /metrics and returns the value of vantorel_<name>, or -1 when the endpoint does not
// answer or the metric is absent, so startup waits can poll for any value >= 0. The key ends in a
// space and is searched after a newline, so a longer name sharing the text does not match; the
// body's first line is checked separately because no newline precedes it.
int64_t Metric(httplib::Client& c, const std::string& name) {
  auto res = c.Get("/metrics");
  if (!res || res->status != 200) return -1;
  std::string key = "vantorel_" + name + " ";
  auto pos = res->body.find("\n" + key);
  if (pos == std::string::npos) return res->body.rfind(key, 0) == 0 ? std::stoll(res->body.substr(key.size())) : -1;
  return std::stoll(res->body.substr(pos + 1 + key.size()));
}

// Stamped with the current time; only the status varies, and the connection id is always c1.
std::string Observation(const std::string& status) {
  return R"({"type":"http.transaction","timestamp_ns":)" + std::to_string(NowNanos()) +
         R"(,"sensor_id":"local","connection_id":"c1","service":"shop","protocol":"http","fields":{"http.status":")" +
         status + R"("}})";
}

TEST(Run, IngestsFramesServesEndpointsReloadsAndStops) {
  std::string dir = MakeTempDir();
  std::filesystem::create_directories(dir + "/rules");
  WriteText(dir + "/rules/main.vtl", R"(rule "errors" do on "http.transaction" when http.status == "500"
    emit "http.error" do message = "server error" end end)");
  ProcessOptions opts;
  opts.cwd = dir;
  // A limit of one connection makes the second connection below the one that is rejected.
  auto started = StartRun(opts, [&](int port) {
    return R"({"rules": ["rules/main.vtl"], "plugins": [],
    "limits": {"max_connections": 1}, "metrics": "127.0.0.1:)" + std::to_string(port) + "\"}";
  });
  auto& proc = started.proc;
  const int port = started.port;
  std::string sock = dir + "/var/ingest.sock";
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(sock); })) << ReadText(proc.err_path);
  httplib::Client http("127.0.0.1", port);
  // rule_state_bytes serves as a startup probe: any value >= 0 means the metrics endpoint answers.
  ASSERT_TRUE(Eventually([&] { return Metric(http, "rule_state_bytes") >= 0; }));
  EXPECT_NE(ReadText(proc.err_path).find("INFO service ready sensor=local socket=" + sock),
            std::string::npos);
  // A first start restored nothing, and says so.
  EXPECT_EQ(Metric(http, "rule_state_restored_rules"), 0);
  {
    auto first = http.Get("/status");
    ASSERT_TRUE(first);
    EXPECT_EQ(nlohmann::json::parse(first->body)["metrics"]["rule_state_restored_rules"], 0);
  }

  // Two observations on one connection; the second makes an event.
  int fd = Connect(sock);
  ASSERT_GE(fd, 0);
  // Both frames go out in one write, so the service has to split them by their length prefixes;
  // the 200 makes no event and the 500 makes one.
  std::string frames = Frame(5, Observation("200")) + Frame(5, Observation("500"));
  ASSERT_EQ(::write(fd, frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
  ASSERT_TRUE(Eventually([&] { return Metric(http, "observations_total") == 2; }));
  ASSERT_TRUE(Eventually([&] { return Metric(http, "delivery_file_events_total") == 1; }));
  EXPECT_NE(ReadText(dir + "/var/events.ndjson").find("\"name\":\"http.error\""), std::string::npos);

  // A second connection beyond the limit of one is refused and counted.
  int extra = Connect(sock);
  ASSERT_TRUE(Eventually([&] { return Metric(http, "input_connection_rejections_total") == 1; }));
  char byte;
  EXPECT_EQ(::read(extra, &byte, 1), 0);
  ::close(extra);

  // A DATA frame closes the connection; the next connection works.
  std::string data = Frame(2, "bytes");
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // The service answers the frame by closing, so the read returns 0; the counter below records it
  // as an invalid frame.
  EXPECT_EQ(::read(fd, &byte, 1), 0);
  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return Metric(http, "input_invalid_frames_total") == 1; }));
  // With a limit of one connection, sending is retried until a connect and a whole write succeed.
  // A frame of the observation kind whose payload is not JSON counts as an invalid observation,
  // not an invalid frame.
  ASSERT_TRUE(Eventually([&] { return SendOnce(sock, Frame(5, "{not json")); }));
  EXPECT_TRUE(Eventually([&] { return Metric(http, "observations_invalid_total") == 1; }));

  // Endpoints.
  auto status = http.Get("/status");
  ASSERT_TRUE(status);
  auto doc = nlohmann::json::parse(status->body);
  EXPECT_EQ(doc["live"], true);
  EXPECT_EQ(doc["ready"], false);  // no analyzer heartbeat
  EXPECT_EQ(doc["rules"][0]["id"], "errors");
  // /readyz follows ready and answers 503, while /healthz reports liveness alone.
  EXPECT_EQ(http.Get("/readyz")->status, 503);
  EXPECT_EQ(http.Get("/healthz")->body, "ok\n");
  // /delivery needs an ids query and accepts only GET.
  EXPECT_EQ(http.Get("/delivery")->status, 400);
  EXPECT_EQ(http.Post("/delivery", "", "text/plain")->status, 405);
  // An id that was never produced is still reported for each sink; the file sink says
  // "unconfirmed" rather than failing the request.
  auto receipt = http.Get("/delivery?ids=" + std::string(32, 'a'));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(nlohmann::json::parse(receipt->body)["delivery"][std::string(32, 'a')]["file"],
            "unconfirmed");
  // /verification answers 404 here, where verification is not enabled in the config.
  EXPECT_EQ(http.Get("/verification")->status, 404);
  EXPECT_EQ(http.Get("/nope")->status, 404);

  // SIGHUP reloads the rule files; a broken file keeps the old rules.
  WriteText(dir + "/rules/main.vtl", R"(rule "errors2" do on "http.transaction" when http.status == "503"
    emit "http.error" do message = "server error" end end)");
  ::kill(proc.pid, SIGHUP);
  // The new rule file is valid, so the reload counter reaches 1; the broken file that follows
  // raises only the failure counter.
  EXPECT_TRUE(Eventually([&] { return Metric(http, "rule_reloads_total") == 1; }));
  WriteText(dir + "/rules/main.vtl", "rule broken");
  ::kill(proc.pid, SIGHUP);
  EXPECT_TRUE(Eventually([&] { return Metric(http, "rule_reload_failures_total") == 1; }));
  EXPECT_TRUE(Eventually([&] {
    return ReadText(proc.err_path).find("rule reload rejected; previous rules retained") !=
           std::string::npos;
  }));

  ::kill(proc.pid, SIGTERM);
  // SIGTERM gives a clean exit 0, and the ingest socket file is removed on the way out.
  EXPECT_EQ(Wait(proc, 30), 0) << ReadText(proc.err_path);
  EXPECT_FALSE(std::filesystem::exists(sock));
  std::filesystem::remove_all(dir);
}

TEST(Run, ReadinessFollowsTheCollectorHeartbeatAndTheAnalyzerStatusFile) {
  std::string dir = MakeTempDir();
  WriteText(dir + "/r.vtl", "");
  ProcessOptions opts;
  opts.cwd = dir;
  auto started = StartRun(opts, [&](int port) {
    return R"({"rules": ["r.vtl"], "plugins": [], "metrics": "127.0.0.1:)" +
                                        std::to_string(port) + "\"}";
  });
  auto& proc = started.proc;
  const int port = started.port;
  httplib::Client http("127.0.0.1", port);
  ASSERT_TRUE(Eventually([&] { return Metric(http, "rule_state_bytes") >= 0; })) << ReadText(proc.err_path);

  int64_t now_s = NowSeconds();
  int64_t now_ns = now_s * 1000000000LL;
  // Collector fields surface as metrics with the dot turned into an underscore, so
  // collector.packets becomes vantorel_collector_packets; 1e300 is far beyond int64.
  std::string stats = R"({"type":"collector.stats","timestamp_ns":)" + std::to_string(now_ns) +
                      R"(,"sensor_id":"local","connection_id":"collector","fields":{"collector.packets":12,"collector.capture_kernel_drops":1e300}})";
  ASSERT_TRUE(SendOnce(dir + "/var/ingest.sock", Frame(5, stats)));
  ASSERT_TRUE(Eventually([&] { return Metric(http, "collector_packets") == 12; }));
  // A collector value beyond the integer range saturates.
  EXPECT_EQ(Metric(http, "collector_capture_kernel_drops"), INT64_MAX);

  // A stale analyzer status keeps the service unready; a fresh one makes it ready.
  std::string status_file = dir + "/var/streams.sock.status.json";
  // An updated_at 60 seconds old counts as stale even though the collector heartbeat just sent is
  // fresh; readiness needs both.
  WriteText(status_file, R"({"ready": true, "updated_at": )" + std::to_string(now_s - 60) + "}");
  auto stale = http.Get("/readyz");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 503);
  EXPECT_EQ(nlohmann::json::parse(stale->body)["collector_heartbeat_fresh"], true);
  EXPECT_EQ(http.Get("/healthz")->body, "ok\n");
  // A current timestamp makes the same file fresh, and /readyz turns to 200.
  WriteText(status_file, R"({"ready": true, "updated_at": )" +
                             std::to_string(NowSeconds()) +
                             "}");
  auto ready = http.Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200) << ready->body;
  EXPECT_EQ(nlohmann::json::parse(ready->body)["analyzer"]["ready"], true);

  ::kill(proc.pid, SIGTERM);
  EXPECT_EQ(Wait(proc, 30), 0);
  std::filesystem::remove_all(dir);
}

TEST(Run, RefusesASecondServiceOnTheSameSocket) {
  std::string dir = MakeTempDir();
  WriteText(dir + "/r.vtl", "");
  WriteText(dir + "/vantorel.json", R"({"rules": ["r.vtl"], "plugins": [], "metrics": ""})");
  ProcessOptions opts;
  opts.cwd = dir;
  // This service has metrics disabled, so its startup is detected by the socket file appearing.
  auto first = StartVantorel({"run"}, opts);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir + "/var/ingest.sock"); }));
  // Its own queue and event file, the same ingest socket.
  WriteText(dir + "/second.json", R"({"rules": ["r.vtl"], "plugins": [], "metrics": "",
    "socket": "var/ingest.sock", "queue": {"path": "var2/q.wal"}, "file": {"path": "var2/e.ndjson"}})");
  auto second = RunVantorel({"run", "--config", dir + "/second.json"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("another service is listening"), std::string::npos) << second.err;
  ::kill(first.pid, SIGINT);
  EXPECT_EQ(Wait(first, 30), 0);
  std::filesystem::remove_all(dir);
}

TEST(Run, RefusesASecondServiceOnTheSameMetricsAddress) {
  std::string dir = MakeTempDir();
  WriteText(dir + "/r.vtl", "");
  ProcessOptions opts;
  opts.cwd = dir;
  auto started = StartRun(opts, [&](int port) {
    return R"({"rules": ["r.vtl"], "plugins": [], "metrics": "127.0.0.1:)" + std::to_string(port) +
           "\"}";
  });
  auto& first = started.proc;
  const int port = started.port;
  const std::string metrics = "127.0.0.1:" + std::to_string(port);
  httplib::Client http("127.0.0.1", port);
  ASSERT_TRUE(Eventually([&] { return Metric(http, "rule_state_bytes") >= 0; })) << ReadText(first.err_path);
  // Its own socket, queue and event file; the same metrics address.
  WriteText(dir + "/second.json", R"({"rules": ["r.vtl"], "plugins": [], "metrics": ")" + metrics +
                                      R"(", "socket": "var2/ingest.sock", "stream_socket": "var2/streams.sock",
    "queue": {"path": "var2/q.wal"}, "file": {"path": "var2/e.ndjson"}})");
  ProcessOptions once;
  // Bounds the run in case the second service does not exit.
  once.timeout_seconds = 20;
  auto second = RunVantorel({"run", "--config", dir + "/second.json"}, once);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("error=\"listen tcp " + metrics + ": bind: address already in use\""),
            std::string::npos)
      << second.err;
  // The failing service leaves no ingest socket file behind.
  EXPECT_FALSE(std::filesystem::exists(dir + "/var2/ingest.sock"));
  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(Wait(first, 30), 0);
  std::filesystem::remove_all(dir);
}

TEST(Run, RuleAndConfigurationFilesThatAreNotRegularFilesFailAtOnce) {
  std::string dir = MakeTempDir();
  // FIFOs with no writer: opening one for reading blocks, so the service must reject these files
  // by type instead of reading them.
  ASSERT_EQ(::mkfifo((dir + "/fifo.vtl").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo.json").c_str(), 0600), 0);
  struct Case {
    std::string rules;  // the configured rule file
    std::string config;
    std::string error;
  };
  // In the third case both files are FIFOs, and the error names the configuration file, which has
  // to be read before the rules it lists.
  const Case cases[] = {
      {dir + "/fifo.vtl", dir + "/vantorel.json", dir + "/fifo.vtl: not a regular file"},
      {"/dev/zero", dir + "/vantorel.json", "/dev/zero: not a regular file"},
      {dir + "/fifo.vtl", dir + "/fifo.json", dir + "/fifo.json: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    WriteText(dir + "/vantorel.json", R"({"rules": [")" + c.rules + R"("], "plugins": [], "metrics": ""})");
    // check and run must fail with the same error.
    for (const char* cmd : {"check", "run"}) {
      ProcessOptions opts;
      opts.cwd = dir;
      // Bounds each run.
      opts.timeout_seconds = 20;
      auto r = RunVantorel({cmd, "--config", c.config}, opts);
      EXPECT_EQ(r.exit_code, 1) << cmd;
      EXPECT_NE(r.err.find("error=\"" + c.error + "\""), std::string::npos) << cmd << ": " << r.err;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(Run, FailedReloadOfAFifoDeviceOrOversizedRuleFileKeepsTheRules) {
  std::string dir = MakeTempDir();
  std::filesystem::create_directories(dir + "/rules");
  const std::string rules = dir + "/rules/main.vtl";
  WriteText(rules, R"(rule "errors" do on "http.transaction" when http.status == "500"
    emit "http.error" do message = "server error" end end)");
  ProcessOptions opts;
  opts.cwd = dir;
  auto started = StartRun(opts, [&](int port) {
    return R"({"rules": ["rules/main.vtl"], "plugins": [], "metrics": "127.0.0.1:)" +
                                        std::to_string(port) + "\"}";
  });
  auto& proc = started.proc;
  const int port = started.port;
  httplib::Client http("127.0.0.1", port);
  ASSERT_TRUE(Eventually([&] { return Metric(http, "rule_state_bytes") >= 0; })) << ReadText(proc.err_path);

  struct Case {
    std::string name;
    std::function<void()> replace;
    std::string error;
  };
  // The symlink resolves to a device; the oversized file is one byte over 1 MiB, and its error is
  // reported at position 1:1.
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(rules.c_str(), 0600), 0); }, rules + ": not a regular file"},
      {"device", [&] { ASSERT_EQ(::symlink("/dev/zero", rules.c_str()), 0); },
       rules + ": not a regular file"},
      {"over 1 MiB", [&] { WriteText(rules, std::string((1 << 20) + 1, ' ')); },
       rules + ":1:1: rule file exceeds 1 MiB"},
  };
  int failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old rule file is removed first, because mkfifo and symlink fail on a path that exists.
    std::filesystem::remove(rules);
    c.replace();
    ::kill(proc.pid, SIGHUP);
    // failures counts the rejections so far, since the metric is cumulative across cases.
    ++failures;
    EXPECT_TRUE(Eventually([&] { return Metric(http, "rule_reload_failures_total") == failures; }));
    EXPECT_NE(ReadText(proc.err_path).find("rule reload rejected; previous rules retained error=\"" + c.error + "\""),
              std::string::npos)
        << ReadText(proc.err_path);
  }
  // The previous rule still works.
  auto status = http.Get("/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(nlohmann::json::parse(status->body)["rules"][0]["id"], "errors");
  // After three rejected reloads, the original "errors" rule still fires on a 500.
  ASSERT_TRUE(SendOnce(dir + "/var/ingest.sock", Frame(5, Observation("500"))));
  EXPECT_TRUE(Eventually([&] { return Metric(http, "events_committed_total") == 1; }));

  ::kill(proc.pid, SIGTERM);
  EXPECT_EQ(Wait(proc, 30), 0) << ReadText(proc.err_path);
  std::filesystem::remove_all(dir);
}

// A TCP connection to the metrics port, or -1.
int ConnectTCP(int port) {
  // Connects over loopback only, where the metrics address listens; close-on-exec keeps the
  // descriptor out of any program this process executes.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes (or the receive timeout passes); true on a
// close. A peer that closes with our unread bytes in its buffer resets.
bool ClosedByPeer(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    // A receive timeout shows as EAGAIN or EWOULDBLOCK and gives false; a reset counts as closed.
    if (n < 0) return errno == ECONNRESET;
  }
}

TEST(Run, EndpointsStayAvailableWhileIdleAndSlowClientsHoldConnections) {
  std::string dir = MakeTempDir();
  WriteText(dir + "/r.vtl", "");
  ProcessOptions opts;
  opts.cwd = dir;
  auto started = StartRun(opts, [&](int port) {
    return R"({"rules": ["r.vtl"], "plugins": [], "metrics": "127.0.0.1:)" +
                                        std::to_string(port) + "\"}";
  });
  auto& proc = started.proc;
  const int port = started.port;
  httplib::Client http("127.0.0.1", port);
  ASSERT_TRUE(Eventually([&] { return Metric(http, "rule_state_bytes") >= 0; })) << ReadText(proc.err_path);

  // The answer's bytes are the same on every connection kind.
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  // Each of the 64 connections gets one complete answer and then stays open, idle, under HTTP/1.1
  // keep-alive.
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) {
    int fd = ConnectTCP(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    char buf[512];
    // The short answer is expected to arrive whole in a single read.
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    std::string answer(buf, static_cast<size_t>(n));
    // The first 17 bytes are the status line with its CRLF; the last 7 are the blank line and the
    // "ok\n" body.
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n") << answer;
    EXPECT_EQ(answer.substr(answer.size() - 7), "\r\n\r\nok\n") << answer;
    idle.push_back(fd);  // kept alive, and idle from now on
  }
  // Slow clients send a request head one line at a time and never finish it.
  std::vector<int> slow;
  // Each slow client sends a request line and one header, but never the blank line that would end
  // the head.
  for (int i = 0; i < 16; ++i) {
    int fd = ConnectTCP(port);
    ASSERT_GE(fd, 0);
    std::string start = "GET /status HTTP/1.1\r\nHost: x\r\n";
    ASSERT_EQ(::write(fd, start.data(), start.size()), static_cast<ssize_t>(start.size()));
    slow.push_back(fd);
  }
  std::atomic<bool> dripping{true};
  // Every 200 ms one more header goes to each slow client, so none of their connections is ever
  // silent.
  std::thread drip([&] {
    while (dripping) {
      for (int fd : slow) (void)!::write(fd, "X-Drip: 1\r\n", 11);
      std::this_thread::sleep_for(200ms);
    }
  });

  // A new client is served while all of them are connected.
  httplib::Client fresh("127.0.0.1", port);
  // Short timeouts make a service stalled by the held connections fail these requests quickly.
  fresh.set_connection_timeout(2, 0);
  fresh.set_read_timeout(2, 0);
  const std::pair<const char*, int> answers[] = {
      {"/healthz", 200}, {"/readyz", 503}, {"/status", 200}, {"/metrics", 200}};  // no analyzer: unready
  for (const auto& [path, code] : answers) {
    auto res = fresh.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, code) << path;
  }

  // Slow request heads are cut off; idle connections are closed later.
  timeval tv{10, 0};
  for (int fd : slow) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_TRUE(ClosedByPeer(fd));
  }
  // The drip thread is stopped and joined before the slow descriptors are closed, so it never
  // writes to a closed or reused descriptor.
  dripping = false;
  drip.join();
  for (int fd : slow) ::close(fd);

  // Shutdown closes the idle connections that are left at once.
  ::kill(proc.pid, SIGTERM);
  for (int fd : idle) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
  }
  EXPECT_EQ(Wait(proc, 30), 0) << ReadText(proc.err_path);
  std::filesystem::remove_all(dir);
}

TEST(Run, CommittedEventsSurviveKillAndReachTheFile) {
  std::string dir = MakeTempDir();
  std::filesystem::create_directories(dir + "/rules");
  WriteText(dir + "/rules/main.vtl", R"(rule "errors" do on "http.transaction" when http.status == "500"
    emit "http.error" do message = "server error" end end)");
  ProcessOptions opts;
  opts.cwd = dir;
  std::string sock = dir + "/var/ingest.sock";
  auto started = StartRun(opts, [&](int port) {
    return R"({"rules": ["rules/main.vtl"], "plugins": [],
    "metrics": "127.0.0.1:)" + std::to_string(port) + "\"}";
  });
  auto& proc = started.proc;
  httplib::Client http("127.0.0.1", started.port);

  ASSERT_TRUE(Eventually([&] { return Metric(http, "rule_state_bytes") >= 0; }));
  int fd = Connect(sock);
  ASSERT_GE(fd, 0);
  std::string frames;
  // The 2000 frames are written from a separate thread, because the write can block once the
  // socket buffer fills.
  for (int i = 0; i < 2000; ++i) frames += Frame(5, Observation("500"));
  std::thread writer([&] {
    size_t off = 0;
    while (off < frames.size()) {
      ssize_t n = ::write(fd, frames.data() + off, frames.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  });
  int64_t committed = 0;
  // committed keeps the last value read, the minimum number of events that must survive the kill.
  ASSERT_TRUE(Eventually([&] { return (committed = Metric(http, "events_committed_total")) >= 200; }));
  ::kill(proc.pid, SIGKILL);
  // SIGKILL gives the service no chance to flush or clean up, so its exit status is not checked.
  Wait(proc, 30);
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown makes any blocked write return, so the writer thread can be joined.
  writer.join();
  ::close(fd);

  // After a restart everything committed before the kill is delivered.
  auto again = StartVantorel({"run"}, opts);
  // The old client reaches the restarted service on the same metrics port; queue_events at 0 means
  // the restored queue has been delivered.
  ASSERT_TRUE(Eventually([&] { return Metric(http, "queue_events") == 0; })) << ReadText(again.err_path);
  std::set<std::string> ids;
  std::istringstream in(ReadText(dir + "/var/events.ndjson"));
  std::string line;
  while (std::getline(in, line)) {
    auto ev = nlohmann::json::parse(line);  // no torn line survives the repair
    EXPECT_EQ(ev["name"], "http.error");
    ids.insert(ev["event_id"].get<std::string>());
  }
  // Ids are collected in a set because lines may repeat after the crash; every committed event
  // must appear at least once.
  EXPECT_GE(static_cast<int64_t>(ids.size()), committed);
  ::kill(again.pid, SIGTERM);
  EXPECT_EQ(Wait(again, 30), 0);
  std::filesystem::remove_all(dir);
}

// Input that arrives faster than the disk flushes is committed in merged
// transactions: every event is stored and delivered, and a graceful stop
// commits what was evaluated before it. (Delivery is at least once: a batch
// written just as the stop arrives is written again by the final drain.)
TEST(Run, MergedCommitsStoreEveryEvent) {
  std::string dir = MakeTempDir();
  std::filesystem::create_directories(dir + "/rules");
  WriteText(dir + "/rules/main.vtl", R"(rule "errors" do on "http.transaction" when http.status == "500"
    emit "http.error" do message = "server error" end end)");
  ProcessOptions opts;
  opts.cwd = dir;
  auto started = StartRun(opts, [&](int port) {
    return R"({"rules": ["rules/main.vtl"], "plugins": [],
    "metrics": "127.0.0.1:)" + std::to_string(port) + "\"}";
  });
  auto& proc = started.proc;
  httplib::Client http("127.0.0.1", started.port);
  ASSERT_TRUE(Eventually([&] { return Metric(http, "rule_state_bytes") >= 0; }));
  // 3000 frames sent in one write arrive faster than the events can be committed one at a time.
  constexpr int kCount = 3000;
  std::string frames;
  for (int i = 0; i < kCount; ++i) frames += Frame(5, Observation("500"));
  ASSERT_TRUE(SendOnce(dir + "/var/ingest.sock", frames));
  ASSERT_TRUE(Eventually([&] { return Metric(http, "observations_total") == kCount; }, 60s));
  ::kill(proc.pid, SIGTERM);
  EXPECT_EQ(Wait(proc, 30), 0) << ReadText(proc.err_path);

  std::set<std::string> ids;
  std::istringstream in(ReadText(dir + "/var/events.ndjson"));
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    ids.insert(nlohmann::json::parse(line)["event_id"].get<std::string>());
  }
  // The line count may exceed kCount because of repeated delivery, but the distinct ids must match
  // it exactly.
  EXPECT_GE(lines, kCount);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCount));
  std::filesystem::remove_all(dir);
}

TEST(Run, GatewayDeliveryRetriesWithoutFollowingRedirectsAndVerificationTraces) {
  // The gateway answers the first request with 500 and the second with 302; the test expects the
  // third to be accepted.
  test_support::FakeGateway gw({{500, ""}, {302, ""}});
  std::string dir = MakeTempDir();
  std::filesystem::create_directories(dir + "/rules");
  // With an empty rule file, the only rule evaluated and the only event come from the verification
  // setting.
  WriteText(dir + "/rules/main.vtl", "");
  ProcessOptions opts;
  opts.cwd = dir;
  opts.env = {"VANTOREL_VIZARAV_TOKEN=s3cret"};
  auto started = StartRun(opts, [&](int port) {
    return R"({"rules": ["rules/main.vtl"], "plugins": [],
    "verification": {"enabled": true}, "file": {"enabled": false},
    "vizarav": {"enabled": true, "url": "http://127.0.0.1:)" + std::to_string(gw.port()) + R"(/base/"},
    "metrics": "127.0.0.1:)" + std::to_string(port) + "\"}";
  });
  auto& proc = started.proc;
  const int port = started.port;
  httplib::Client http("127.0.0.1", port);
  ASSERT_TRUE(Eventually([&] { return Metric(http, "rule_state_bytes") >= 0; })) << ReadText(proc.err_path);

  // A controlled verification exchange produces the verification event.
  int64_t now = NowNanos();
  std::string id = "verify_" + std::string(32, 'a');
  // The service name and the path /__vantorel_verify__ mark this as a verification exchange, and
  // the trace lookup below filters by that service.
  std::string obs = R"({"type":"http.transaction","timestamp_ns":)" + std::to_string(now) +
                    R"(,"sensor_id":"local","connection_id":")" + id +
                    R"(","service":"vantorel-verification","protocol":"http","fields":{"http.method":"GET",)"
                    R"("http.path":"/__vantorel_verify__","http.status":"200","http.host":"probe-1"}})";
  ASSERT_TRUE(SendOnce(dir + "/var/ingest.sock", Frame(5, obs)));

  // 500, then a redirect that is not followed, then accepted.
  ASSERT_TRUE(Eventually([&] { return Metric(http, "delivery_vizarav_events_total") == 1; }, 30s))
      << ReadText(proc.err_path);
  // The failing gauge returns to 0 once a delivery succeeds.
  EXPECT_EQ(Metric(http, "delivery_vizarav_failures_total"), 2);
  EXPECT_EQ(Metric(http, "delivery_vizarav_failing"), 0);
  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Every attempt, the retry after the redirect included, goes to the configured base path with
  // the token and nanosecond precision.
  for (const auto& r : reqs) {
    EXPECT_EQ(r.path, "/base/v1/write/logging");
    EXPECT_EQ(r.token, "s3cret");
    EXPECT_EQ(r.precision, "ns");
  }
  // The accepted body starts with "vantorel", then tags for sensor, rule, service and protocol,
  // then the message field.
  EXPECT_NE(reqs[2].body.find("vantorel,sensor_id=local,rule_id=__vantorel_verification,"
                              "service=vantorel-verification,protocol=http message="),
            std::string::npos)
      << reqs[2].body;
  // The token never reaches the log.
  EXPECT_EQ(ReadText(proc.err_path).find("s3cret"), std::string::npos);
  EXPECT_NE(ReadText(proc.err_path).find("error=\"Vizarav returned HTTP 302\""), std::string::npos);

  auto trace = http.Get("/verification?service=vantorel-verification");
  ASSERT_TRUE(trace);
  ASSERT_EQ(trace->status, 200);
  auto doc = nlohmann::json::parse(trace->body);
  ASSERT_GE(doc["observations"].size(), 1u);
  EXPECT_EQ(doc["observations"][0]["connection_id"], id);
  EXPECT_EQ(doc["observations"][0]["rules_evaluated"], 1);
  ASSERT_EQ(doc["observations"][0]["events"].size(), 1u);
  EXPECT_EQ(doc["observations"][0]["events"][0]["name"], "vantorel.verification");
  // A non-numeric after parameter is rejected with 400.
  EXPECT_EQ(http.Get("/verification?after=abc")->status, 400);
  std::string event_id = doc["observations"][0]["events"][0]["event_id"];
  auto delivered = http.Get("/delivery?ids=" + event_id);
  EXPECT_EQ(nlohmann::json::parse(delivered->body)["delivery"][event_id]["vizarav"], "acknowledged");

  ::kill(proc.pid, SIGTERM);
  EXPECT_EQ(Wait(proc, 30), 0);
  std::filesystem::remove_all(dir);
}

TEST(Run, StoredEventsSendRecordingTriggers) {
  std::string dir = MakeTempDir();
  std::filesystem::create_directories(dir + "/rules");
  std::filesystem::create_directories(dir + "/var");
  WriteText(dir + "/rules/main.vtl", R"(
    rule "errors" do on "http.transaction" when http.status == "500"
      emit "http.error" do message = "server error" end end
    rule "quiet" do on "http.transaction" when http.status == "404"
      emit "http.missing" do message = "not found" end end)");
  // A datagram receiver stands in for the analyzer's recorder.
  std::string control = dir + "/var/streams.sock.recording.sock";
  // The datagram socket is bound at the path where the service sends triggers, before the service
  // starts; var has to exist first for the bind to succeed.
  int rx = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, control.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A 20-second receive timeout makes a missing trigger fail the test instead of blocking.
  timeval tv{20, 0};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  ProcessOptions opts;
  opts.cwd = dir;
  auto started = StartRun(opts, [&](int port) {
    return R"({"rules": ["rules/main.vtl"], "plugins": [],
    "recording": {"enabled": true, "directory": "archive", "protocols": ["*"], "event_names": ["http.error"]},
    "metrics": "127.0.0.1:)" + std::to_string(port) + "\"}";
  });
  auto& proc = started.proc;
  httplib::Client http("127.0.0.1", started.port);
  ASSERT_TRUE(Eventually([&] { return Metric(http, "rule_state_bytes") >= 0; })) << ReadText(proc.err_path);
  // The 404 goes first, so a trigger for it would arrive before the one for the 500.
  ASSERT_TRUE(SendOnce(dir + "/var/ingest.sock", Frame(5, Observation("404")) + Frame(5, Observation("500"))));

  char buf[4096];
  ssize_t n = ::recv(rx, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  auto trigger = nlohmann::json::parse(std::string(buf, static_cast<size_t>(n)));
  EXPECT_EQ(trigger["name"], "http.error");  // "http.missing" is not a recorded event name
  EXPECT_EQ(trigger["connection_id"], "c1");
  EXPECT_EQ(trigger["protocol"], "http");
  EXPECT_EQ(trigger["event_id"].get<std::string>().size(), 32u);
  EXPECT_TRUE(Eventually([&] { return Metric(http, "recording_triggers_sent_total") == 1; }));
  // Both rules stored an event; the event_names filter limits only the triggers.
  EXPECT_EQ(Metric(http, "events_committed_total"), 2);
  ::kill(proc.pid, SIGTERM);
  EXPECT_EQ(Wait(proc, 30), 0);
  ::close(rx);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vtl::e2e
