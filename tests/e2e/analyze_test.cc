// The analyzer as a process beside the event service: a PCAP file and a
// framed stream replayed into a running `analyze`, parsed by the
// demonstration TCP plugin, reach a running `run` and its event file.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analyzer/test_packets.h"
#include "process.h"
#include "wire/frame.h"
#include "wire/io.h"

namespace vtl::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace pk = analyzer::testing;

// Polls f every 20 ms until it returns true or the limit passes. The tests use it to wait for
// files that other processes write. On timeout it returns false, and f is not called again after
// the deadline.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  // Counts occurrences of needle, not lines. The search resumes one byte past each hit, so
  // overlapping matches count too.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A directory with the demonstration TCP plugin, a rule per line value and a
// configuration shared by both processes.
std::string Prepare() {
  // A fresh directory for both processes. The demo_tcp package is copied from the build tree, and
  // one rule fires for each demo_tcp.message whose value is "hello".
  std::string dir = MakeTempDir();
  fs::create_directories(dir + "/plugins");
  fs::copy(std::string(VTL_BINARY_DIR) + "/plugins/demo_tcp", dir + "/plugins/demo_tcp",
           fs::copy_options::recursive);
  fs::create_directories(dir + "/rules");
  // Each demo.hello event in the service's event file is one rule firing; the tests count these.
  WriteText(dir + "/rules/main.vtl", R"(rule "hello" do on "demo_tcp.message" when demo_tcp.value == "hello"
    emit "demo.hello" do message = "hello seen" end end)");
  return dir;
}

// source: which flows' records the analyzer emits ("network": captured
// packets, "endpoint": framed streams).
std::function<std::string(int)> Config(const std::string& source) {
  // Returns a function that builds the JSON text for a given metrics port; StartRun is given the
  // function, not finished text.
  return [source](int port) {
    return R"({"rules": ["rules/main.vtl"], "plugins": ["plugins"], "sensor_id": "e2e",
    "capture": {"application_source": ")" +
           source + R"("}, "metrics": "127.0.0.1:)" + std::to_string(port) + "\"}";
  };
}

// One TCP connection to the demo port: handshake, "hello\n" from the client,
// "world\n" from the server, orderly close.
pk::Buf DemoCapture(int64_t t0) {
  // Nanosecond, little-endian PCAP, one packet every 1000 ns after t0. The client's SYN at 100
  // uses one sequence number, so its data starts at 101. The 6 bytes of "hello\n" move it to 107,
  // and each FIN uses one more: client 107 to 108, server 507 to 508.
  pk::PcapWriter w(/*nanosecond=*/true, /*big_endian=*/false);
  auto packet = [&](bool client, uint32_t seq, uint32_t ack, uint8_t flags, std::string_view data) {
    pk::TcpSpec t;
    t.sport = client ? 40000 : 19090;
    t.dport = client ? 19090 : 40000;
    t.seq = seq;
    t.ack = ack;
    t.flags = flags;
    t.payload = pk::Text(data);
    pk::Ip4Spec ip;
    // Server-to-client packets swap the spec's source and destination addresses.
    if (!client) std::swap(ip.src, ip.dst);
    return pk::Ethernet(0x0800, pk::Ip4(ip, pk::Tcp(t)));
  };
  int64_t t = t0;
  w.Add(t += 1000, packet(true, 100, 0, 0x02, ""));       // SYN
  w.Add(t += 1000, packet(false, 500, 101, 0x12, ""));    // SYN ACK
  w.Add(t += 1000, packet(true, 101, 501, 0x10, ""));     // ACK
  w.Add(t += 1000, packet(true, 101, 501, 0x18, "hello\n"));
  w.Add(t += 1000, packet(false, 501, 107, 0x18, "world\n"));
  w.Add(t += 1000, packet(true, 107, 507, 0x11, ""));     // FIN
  w.Add(t += 1000, packet(false, 507, 108, 0x11, ""));    // FIN
  w.Add(t += 1000, packet(true, 108, 508, 0x10, ""));
  return w.bytes();
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One connection as a framed stream: OPEN under protocol, one DATA frame from
// the client, and a CLOSE when close is set.
std::string FramedStream(const std::string& id, const std::string& protocol,
                         const std::string& payload, bool close) {
  std::string stream;
  // Timestamps start one second in the past and rise by 1 ns per frame, so frames stay ordered.
  int64_t ts = NowNanos() - 1'000'000'000;
  // Each frame gets the stream version, connection id and next timestamp before encoding. A frame
  // that fails to encode is reported and left out of the stream.
  auto add = [&](wire::Frame f) {
    f.set_version(wire::kStreamVersion);
    f.set_connection_id(id);
    f.set_timestamp_ns(ts++);
    auto encoded = wire::Encode(f);
    EXPECT_TRUE(encoded);
    if (encoded) stream += *encoded;
  };
  wire::Frame open;
  open.set_kind(wire::Frame::OPEN);
  open.set_protocol(protocol);
  open.set_source_ip("10.0.0.1");
  open.set_source_port(40000);
  open.set_destination_ip("10.0.0.2");
  open.set_destination_port(19090);
  add(open);
  wire::Frame data;
  data.set_kind(wire::Frame::DATA);
  // Marks the DATA frame as sent by the client side of the connection.
  data.set_originator(true);
  data.set_payload(payload);
  add(data);
  if (close) {
    wire::Frame end;
    end.set_kind(wire::Frame::CLOSE);
    add(end);
  }
  return stream;
}

// Connects to the analyzer's stream socket, writes bytes and closes the
// connection.
void SendToStreamSocket(const std::string& socket_path, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path so its terminating zero fits. It is copied with that
  // zero.
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  size_t done = 0;
  // Writes may be partial, so the loop runs until every byte is accepted. The close that follows
  // is the end of stream the analyzer sees.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0) << std::strerror(errno);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// The analyzer's status document, or null while it cannot be read.
nlohmann::json AnalyzerStatus(const std::string& dir) {
  // A missing or half-written file does not parse. It yields a null json instead of throwing, so
  // the callers can keep polling.
  std::string text = ReadText(dir + "/var/streams.sock.status.json");
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return doc.is_discarded() ? nlohmann::json() : doc;
}

uint64_t StatusCounter(const std::string& dir, const std::string& name) {
  nlohmann::json doc = AnalyzerStatus(dir);
  // A non-object document or an absent counter reads as 0, which leaves Eventually polling.
  if (!doc.is_object() || !doc["counters"].contains(name)) return 0;
  return doc["counters"][name].get<uint64_t>();
}

// A live analyzer in dir, started once it logged that it is ready.
Background StartAnalyzer(const ProcessOptions& opts) {
  // Waits for the ready line in the stderr log. A timeout is recorded as a test failure, but the
  // process is still returned so the caller can stop it.
  auto analyzer = StartVantorel({"analyze"}, opts);
  EXPECT_TRUE(Eventually([&] {
    return ReadText(analyzer.err_path).find("analyzer ready") != std::string::npos;
  })) << ReadText(analyzer.err_path);
  return analyzer;
}

void Stop(const Background& proc) {
  ::kill(proc.pid, SIGTERM);
  EXPECT_EQ(Wait(proc, 30), 0) << ReadText(proc.err_path);
}

// One-shot PCAP analysis beside a long-running service: the capture's hello line must reach the
// event file exactly once.
TEST(Analyze, PcapObservationsReachTheRunningService) {
  std::string dir = Prepare();
  ProcessOptions opts;
  opts.cwd = dir;
  // "network" makes the analyzer emit records for captured packets, which is where this test's
  // input comes from.
  auto service = StartRun(opts, Config("network"));
  ASSERT_NE(ReadText(service.proc.err_path).find("service ready"), std::string::npos)
      << ReadText(service.proc.err_path);

  auto pcap = DemoCapture(NowNanos() - 60'000'000'000);
  WriteText(dir + "/demo.pcap", std::string(pcap.begin(), pcap.end()));
  // A one-shot analyze over the file. Its records reach the service, and the service writes the
  // event file polled below.
  auto analyzed = RunVantorel({"analyze", "--pcap", dir + "/demo.pcap"}, opts);
  EXPECT_EQ(analyzed.exit_code, 0) << analyzed.err;

  std::string events = dir + "/var/events.ndjson";
  EXPECT_TRUE(Eventually([&] { return CountLines(ReadText(events), "\"demo.hello\"") == 1; }))
      << ReadText(events) << ReadText(service.proc.err_path);
  ::kill(service.proc.pid, SIGTERM);
  EXPECT_EQ(Wait(service.proc, 30), 0);
  fs::remove_all(dir);
}

// A real capture (curl against nginx, five exchanges on one keep-alive
// connection) through the protocols package: the failing request fires its
// rule once, with the values the parser reported.
TEST(Analyze, RealHttpCaptureFiresARule) {
  std::string dir = MakeTempDir();
  fs::create_directories(dir + "/plugins");
  fs::copy(std::string(VTL_BINARY_DIR) + "/plugins/protocols", dir + "/plugins/protocols",
           fs::copy_options::recursive);
  fs::copy(std::string(VTL_SOURCE_DIR) + "/tests/data/http/http11_keepalive_curl_nginx.pcap",
           dir + "/capture.pcap");
  fs::create_directories(dir + "/rules");
  // Skips transactions flagged incomplete and fires only on error ones. The copied fields are
  // checked in the event text.
  WriteText(dir + "/rules/main.vtl", R"(rule "server_errors" do
  on "http.transaction"
  where not incomplete
  when error
  emit "http.server_error" do
    method = http.method
    path = http.path
    status = http.status
  end
end)");
  ProcessOptions opts;
  opts.cwd = dir;
  auto service = StartRun(opts, Config("network"));
  ASSERT_NE(ReadText(service.proc.err_path).find("service ready"), std::string::npos)
      << ReadText(service.proc.err_path);
  auto analyzed = RunVantorel({"analyze", "--pcap", dir + "/capture.pcap"}, opts);
  EXPECT_EQ(analyzed.exit_code, 0) << analyzed.err;

  std::string events = dir + "/var/events.ndjson";
  EXPECT_TRUE(Eventually([&] {
    return CountLines(ReadText(events), "\"http.server_error\"") == 1;
  })) << ReadText(events) << ReadText(service.proc.err_path);
  std::string text = ReadText(events);
  // The path is sensitive: the service's privacy policy redacts it.
  EXPECT_NE(text.find(R"("fields":{"method":"GET","path":"[REDACTED]","status":"500"})"),
            std::string::npos)
      << text;
  ::kill(service.proc.pid, SIGTERM);
  EXPECT_EQ(Wait(service.proc, 30), 0);
  fs::remove_all(dir);
}

// Real database and cache captures through their packages: every error
// reply fires the database error rule, with the operation and error code the
// parser reported.
TEST(Analyze, RealDatabaseCapturesFireTheDatabaseErrorRule) {
  // errors is the exact number of db.error events the capture must produce. one is the literal
  // fields text of one of those events.
  struct Want {
    const char* package;
    const char* capture;
    int errors;
    const char* one;  // the fields of one of the events
  };
  const Want cases[] = {
      {"redis", "pcaps/redis/error_replies.pcap", 5,
       R"("fields":{"code":"WRONGTYPE","operation":"GET","system":"redis"})"},
      {"memcached", "pcaps/memcached/text_noreply_errors.pcap", 6,
       R"("fields":{"code":"CLIENT_ERROR","operation":"INCR","system":"memcached"})"},
      {"postgresql", "pcaps/postgresql/psql_errors.pcap", 6,
       R"("fields":{"code":"23505","operation":"INSERT","system":"postgresql"})"},
      {"mysql", "pcaps/mysql/cli_errors.pcap", 5,
       R"("fields":{"code":"1062","operation":"INSERT","system":"mysql"})"},
      {"mongodb", "pcaps/mongodb/crud.pcap", 1,
       R"("fields":{"code":"59","operation":"frobnicate","system":"mongodb"})"},
  };
  // Each case gets its own directory, package, service and analyzer run, so events from one case
  // cannot be counted in another.
  for (const Want& c : cases) {
    SCOPED_TRACE(c.package);
    std::string dir = MakeTempDir();
    fs::create_directories(dir + "/plugins");
    fs::copy(std::string(VTL_BINARY_DIR) + "/plugins/" + c.package,
             dir + "/plugins/" + c.package, fs::copy_options::recursive);
    fs::copy(std::string(VTL_SOURCE_DIR) + "/tests/data/" + c.capture, dir + "/capture.pcap");
    fs::create_directories(dir + "/rules");
    WriteText(dir + "/rules/main.vtl", R"(rule "db_errors" do
  on "db.transaction"
  where not incomplete
  when error
  emit "db.error" do
    system = db.system
    operation = db.operation
    code = db.error_code
  end
end)");
    ProcessOptions opts;
    opts.cwd = dir;
    auto service = StartRun(opts, Config("network"));
    ASSERT_NE(ReadText(service.proc.err_path).find("service ready"), std::string::npos)
        << ReadText(service.proc.err_path);
    auto analyzed = RunVantorel({"analyze", "--pcap", dir + "/capture.pcap"}, opts);
    EXPECT_EQ(analyzed.exit_code, 0) << analyzed.err;

    std::string events = dir + "/var/events.ndjson";
    EXPECT_TRUE(Eventually([&] {
      return CountLines(ReadText(events), "\"db.error\"") == c.errors;
    })) << ReadText(events) << ReadText(service.proc.err_path);
    std::string text = ReadText(events);
    // The fields must match exactly, in the key order the event file uses.
    EXPECT_NE(text.find(c.one), std::string::npos) << text;
    ::kill(service.proc.pid, SIGTERM);
    EXPECT_EQ(Wait(service.proc, 30), 0);
    fs::remove_all(dir);
  }
}

TEST(Analyze, StreamReplayIntoALiveAnalyzerReachesTheService) {
  std::string dir = Prepare();
  ProcessOptions opts;
  opts.cwd = dir;
  // "endpoint" makes the analyzer emit records for framed streams instead of captured packets.
  auto service = StartRun(opts, Config("endpoint"));
  // Started directly instead of through StartAnalyzer, so a missing ready line stops the test
  // here.
  auto analyzer = StartVantorel({"analyze"}, opts);
  ASSERT_TRUE(Eventually([&] {
    return ReadText(analyzer.err_path).find("analyzer ready") != std::string::npos;
  })) << ReadText(analyzer.err_path);
  // Ready means the status file is there, and names the plugins loaded.
  EXPECT_TRUE(fs::exists(dir + "/var/streams.sock.status.json"));
  EXPECT_NE(ReadText(analyzer.err_path)
                .find("analyzer ready stream_socket=" + dir + "/var/streams.sock plugins=1\n"),
            std::string::npos)
      << ReadText(analyzer.err_path);

  // A second analyzer on the same stream socket is refused and removes nothing.
  auto second = RunVantorel({"analyze"}, opts);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("stream socket already in use"), std::string::npos) << second.err;
  EXPECT_TRUE(fs::exists(dir + "/var/streams.sock"));
  EXPECT_TRUE(fs::exists(dir + "/var/streams.sock.status.json"));

  // Two hello lines in one DATA frame give two demo.hello events, as counted below.
  WriteText(dir + "/in.stream", FramedStream("e2e-1", "VTL_DEMO_TCP", "hello\nhello\n", true));

  // stream-replay forwards the file into the live analyzer's stream socket.
  auto replayed = RunVantorel(
      {"stream-replay", "--input", dir + "/in.stream", "--stream", dir + "/var/streams.sock"}, opts);
  EXPECT_EQ(replayed.exit_code, 0) << replayed.err;

  std::string events = dir + "/var/events.ndjson";
  EXPECT_TRUE(Eventually([&] { return CountLines(ReadText(events), "\"demo.hello\"") == 2; }))
      << ReadText(events) << ReadText(analyzer.err_path) << ReadText(service.proc.err_path)
      << ReadText(dir + "/var/streams.sock.status.json");

  ::kill(analyzer.pid, SIGTERM);
  EXPECT_EQ(Wait(analyzer, 30), 0) << ReadText(analyzer.err_path);
  // On SIGTERM the analyzer removes both its socket and its status file.
  EXPECT_FALSE(fs::exists(dir + "/var/streams.sock"));
  EXPECT_FALSE(fs::exists(dir + "/var/streams.sock.status.json"));
  ::kill(service.proc.pid, SIGTERM);
  EXPECT_EQ(Wait(service.proc, 30), 0);
  fs::remove_all(dir);
}

TEST(Analyze, HangupWithABrokenPackageKeepsTheRunningPlugins) {
  std::string dir = Prepare();
  ProcessOptions opts;
  opts.cwd = dir;
  auto service = StartRun(opts, Config("endpoint"));
  auto analyzer = StartAnalyzer(opts);

  // A package that cannot be loaded appears beside the running one.
  fs::create_directories(dir + "/plugins/broken");
  // Truncated JSON, so this package's manifest cannot be parsed and the reload fails.
  WriteText(dir + "/plugins/broken/manifest.json", "{\"id\": ");
  ::kill(analyzer.pid, SIGHUP);
  // SIGHUP triggers a plugin reload. The status file's counters show whether it failed or
  // succeeded.
  EXPECT_TRUE(Eventually([&] { return StatusCounter(dir, "reload_failures") == 1; }))
      << ReadText(analyzer.err_path);
  std::string log = ReadText(analyzer.err_path);
  EXPECT_NE(log.find("ERROR plugin reload rejected; previous versions retained error="),
            std::string::npos)
      << log;
  EXPECT_EQ(StatusCounter(dir, "reloads"), 0u);
  nlohmann::json plugins = AnalyzerStatus(dir)["plugins"];
  ASSERT_EQ(plugins.size(), 2u) << plugins;  // one instance per shard
  for (const auto& p : plugins) {
    EXPECT_EQ(p["id"], "vantorel.demo_tcp");
    EXPECT_TRUE(p["current"].get<bool>());
  }

  // The running plugin still parses.
  fs::remove_all(dir + "/plugins/broken");
  WriteText(dir + "/in.stream", FramedStream("kept-1", "VTL_DEMO_TCP", "hello\n", true));
  auto replayed = RunVantorel(
      {"stream-replay", "--input", dir + "/in.stream", "--stream", dir + "/var/streams.sock"}, opts);
  EXPECT_EQ(replayed.exit_code, 0) << replayed.err;
  std::string events = dir + "/var/events.ndjson";
  EXPECT_TRUE(Eventually([&] { return CountLines(ReadText(events), "\"demo.hello\"") == 1; }))
      << ReadText(events) << ReadText(analyzer.err_path);

  // With the package gone the next hangup succeeds.
  ::kill(analyzer.pid, SIGHUP);
  // reloads counts successful reloads; reload_failures must stay at the 1 from the first hangup.
  EXPECT_TRUE(Eventually([&] { return StatusCounter(dir, "reloads") == 1; }))
      << ReadText(analyzer.err_path);
  EXPECT_NE(ReadText(analyzer.err_path)
                .find("INFO plugins reloaded; existing streams retain their version\n"),
            std::string::npos);
  EXPECT_EQ(StatusCounter(dir, "reload_failures"), 1u);

  Stop(analyzer);
  Stop(service.proc);
  fs::remove_all(dir);
}

// The engine's probe plugin reports every call, the Close call included, as
// a test.call record that carries the connection's incomplete flag.
void AddProbePackage(const std::string& dir) {
  // Installs the probe module under the VTL_PROBE protocol that FramedStream opens, with memory
  // and call-time limits. It also replaces the rule file: two rules split kind-4 calls by the
  // incomplete flag, one event name each.
  std::string pkg = dir + "/plugins/probe";
  fs::create_directories(pkg);
  fs::copy_file(std::string(ENGINE_TESTDATA_DIR) + "/engine_probe.wasm", pkg + "/parser.wasm");
  WriteText(pkg + "/manifest.json", R"({"id": "test.probe", "version": "1.0.0", "abi_version": 1,
    "module": "parser.wasm", "protocols": ["VTL_PROBE"], "schema": "schema.json",
    "memory_mib": 4, "call_timeout_ms": 1000})");
  WriteText(pkg + "/schema.json", R"({"test.call": {"test.kind": {"type": "number"},
    "test.handle": {"type": "number"}, "test.originator": {"type": "number"},
    "test.ts": {"type": "number"}, "test.size": {"type": "number"},
    "test.hex": {"type": "string"}}})");
  WriteText(dir + "/rules/main.vtl", R"(rule "clean" do on "test.call" when test.kind == 4 and not incomplete
    emit "probe.clean" do message = "clean end" end end
rule "broken" do on "test.call" when test.kind == 4 and incomplete
    emit "probe.broken" do message = "broken end" end end)");
}

TEST(Analyze, StreamClientsEndCompleteOnCloseAndIncompleteWhenBrokenMidFrame) {
  std::string dir = Prepare();
  AddProbePackage(dir);
  ProcessOptions opts;
  opts.cwd = dir;
  auto service = StartRun(opts, Config("endpoint"));
  auto analyzer = StartAnalyzer(opts);
  std::string socket = dir + "/var/streams.sock";
  std::string events = dir + "/var/events.ndjson";
  auto count = [&](const std::string& name) {
    return CountLines(ReadText(events), "\"" + name + "\"");
  };

  // Disconnects between frames without a CLOSE: the flow ends complete.
  SendToStreamSocket(socket, FramedStream("clean-1", "VTL_PROBE", "abc", false));
  EXPECT_TRUE(Eventually([&] { return count("probe.clean") == 1; }))
      << ReadText(events) << ReadText(analyzer.err_path) << ReadText(service.proc.err_path);
  EXPECT_EQ(count("probe.broken"), 0);

  // Breaks off in the middle of a frame: the flow ends incomplete.
  std::string next = FramedStream("broken-2", "VTL_PROBE", "def", true);
  // A whole stream for broken-1, followed by only the first 5 bytes of the next stream. That is
  // too few for any whole frame, so the connection ends inside a frame.
  std::string cut = FramedStream("broken-1", "VTL_PROBE", "abc", false) + next.substr(0, 5);
  SendToStreamSocket(socket, cut);
  EXPECT_TRUE(Eventually([&] { return count("probe.broken") == 1; }))
      << ReadText(events) << ReadText(analyzer.err_path);
  // Still 1: the cut connection did not also end as complete.
  EXPECT_EQ(count("probe.clean"), 1);

  Stop(analyzer);
  Stop(service.proc);
  fs::remove_all(dir);
}

TEST(Analyze, CheckReportsCaptureFilterErrors) {
  struct Case {
    std::string filter;
    std::string error;  // as logged
  };
  // Each filter must fail check with exit 1 and nothing on standard output. The log must carry the
  // error text shown, with quotes escaped as the log writes them.
  const Case cases[] = {
      {"tcp and port", "error=\"capture filter port missing\""},
      {"port 65536", "error=\"invalid capture filter port\""},
      {"host 10.0.0.256", "error=\"invalid capture filter host\""},
      {"(tcp or udp", "error=\"unclosed capture filter\""},
      {"tcp or", "error=\"invalid capture filter\""},
      {"icmp", "error=\"unsupported capture filter term \\\"icmp\\\"\""},
      {"tcp )", "error=\"unsupported capture filter near \\\")\\\"\""},
      {std::string(1025, ' '), "error=\"capture filter exceeds 1024 bytes\""},
  };
  std::string dir = Prepare();
  ProcessOptions opts;
  opts.cwd = dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    // The configuration file is rewritten for each case in the same directory.
    WriteText(dir + "/vantorel.json",
              nlohmann::json{{"rules", {"rules/main.vtl"}},
                             {"plugins", {"plugins"}},
                             {"capture", {{"filter", c.filter}}}}
                  .dump());
    auto r = RunVantorel({"check"}, opts);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("ERROR vantorel failed " + c.error + "\n"), std::string::npos) << r.err;
  }
  // The same configuration with a valid filter passes.
  WriteText(dir + "/vantorel.json",
            nlohmann::json{{"rules", {"rules/main.vtl"}},
                           {"plugins", {"plugins"}},
                           {"capture", {{"filter", "tcp and (port 19090 or host ::1)"}}}}
                .dump());
  auto ok = RunVantorel({"check"}, opts);
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  // The one rule comes from the rule file Prepare wrote.
  EXPECT_EQ(ok.out, "configuration valid; 1 rules\n");
  fs::remove_all(dir);
}

TEST(Analyze, PcapWithEventRecordingIsRefused) {
  std::string dir = Prepare();
  ProcessOptions opts;
  opts.cwd = dir;
  // Event recording is configured while the PCAP is analyzed in a one-shot run, which the command
  // refuses.
  WriteText(dir + "/vantorel.json",
            nlohmann::json{{"rules", {"rules/main.vtl"}},
                           {"plugins", {"plugins"}},
                           {"recording",
                            {{"enabled", true},
                             {"directory", "rec"},
                             {"mode", "event"},
                             {"protocols", {"VTL_DEMO_TCP"}},
                             {"event_names", {"demo.hello"}}}}}
                .dump());
  auto pcap = DemoCapture(NowNanos());
  WriteText(dir + "/demo.pcap", std::string(pcap.begin(), pcap.end()));
  auto r = RunVantorel({"analyze", "--pcap", dir + "/demo.pcap"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("ERROR vantorel failed error=\"event recording requires a live analyzer\"\n"),
            std::string::npos)
      << r.err;
  // The refusal happens before anything is recorded, so the recording directory is never created.
  EXPECT_FALSE(fs::exists(dir + "/rec"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vtl::e2e
