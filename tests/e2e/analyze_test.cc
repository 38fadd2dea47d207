// The analyzer as a process beside the event service: a PCAP file and a
// framed stream replayed into a running `analyze`, parsed by the
// demonstration TCP plugin, reach a running `run` and its event file.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "analyzer/test_packets.h"
#include "process.h"
#include "wire/frame.h"
#include "wire/io.h"

namespace vtl::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace pk = analyzer::testing;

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
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A directory with the demonstration TCP plugin, a rule per line value and a
// configuration shared by both processes.
std::string Prepare() {
  std::string dir = MakeTempDir();
  fs::create_directories(dir + "/plugins");
  fs::copy(std::string(VTL_BINARY_DIR) + "/plugins/demo_tcp", dir + "/plugins/demo_tcp",
           fs::copy_options::recursive);
  fs::create_directories(dir + "/rules");
  WriteText(dir + "/rules/main.vtl", R"(rule "hello" do on "demo_tcp.message" when demo_tcp.value == "hello"
    emit "demo.hello" do message = "hello seen" end end)");
  return dir;
}

// source: which flows' records the analyzer emits ("network": captured
// packets, "endpoint": framed streams).
std::function<std::string(int)> Config(const std::string& source) {
  return [source](int port) {
    return R"({"rules": ["rules/main.vtl"], "plugins": ["plugins"], "sensor_id": "e2e",
    "capture": {"application_source": ")" +
           source + R"("}, "metrics": "127.0.0.1:)" + std::to_string(port) + "\"}";
  };
}

// One TCP connection to the demo port: handshake, "hello\n" from the client,
// "world\n" from the server, orderly close.
pk::Buf DemoCapture(int64_t t0) {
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

TEST(Analyze, PcapObservationsReachTheRunningService) {
  std::string dir = Prepare();
  ProcessOptions opts;
  opts.cwd = dir;
  auto service = StartRun(opts, Config("network"));
  ASSERT_NE(ReadText(service.proc.err_path).find("service ready"), std::string::npos)
      << ReadText(service.proc.err_path);

  auto pcap = DemoCapture(NowNanos() - 60'000'000'000);
  WriteText(dir + "/demo.pcap", std::string(pcap.begin(), pcap.end()));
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

TEST(Analyze, StreamReplayIntoALiveAnalyzerReachesTheService) {
  std::string dir = Prepare();
  ProcessOptions opts;
  opts.cwd = dir;
  auto service = StartRun(opts, Config("endpoint"));
  auto analyzer = StartVantorel({"analyze"}, opts);
  ASSERT_TRUE(Eventually([&] {
    return ReadText(analyzer.err_path).find("analyzer ready") != std::string::npos;
  })) << ReadText(analyzer.err_path);
  EXPECT_TRUE(Eventually([&] { return fs::exists(dir + "/var/streams.sock.status.json"); }));

  // A second analyzer on the same stream socket is refused and removes nothing.
  auto second = RunVantorel({"analyze"}, opts);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("stream socket already in use"), std::string::npos) << second.err;
  EXPECT_TRUE(fs::exists(dir + "/var/streams.sock"));
  EXPECT_TRUE(fs::exists(dir + "/var/streams.sock.status.json"));

  std::string stream;
  int64_t ts = NowNanos() - 1'000'000'000;
  auto add = [&](wire::Frame f) {
    f.set_version(wire::kStreamVersion);
    f.set_connection_id("e2e-1");
    f.set_timestamp_ns(ts++);
    auto encoded = wire::Encode(f);
    ASSERT_TRUE(encoded);
    stream += *encoded;
  };
  wire::Frame open;
  open.set_kind(wire::Frame::OPEN);
  open.set_protocol("VTL_DEMO_TCP");
  open.set_source_ip("10.0.0.1");
  open.set_source_port(40000);
  open.set_destination_ip("10.0.0.2");
  open.set_destination_port(19090);
  add(open);
  wire::Frame data;
  data.set_kind(wire::Frame::DATA);
  data.set_originator(true);
  data.set_payload("hello\nhello\n");
  add(data);
  wire::Frame close;
  close.set_kind(wire::Frame::CLOSE);
  add(close);
  WriteText(dir + "/in.stream", stream);

  auto replayed = RunVantorel(
      {"stream-replay", "--input", dir + "/in.stream", "--stream", dir + "/var/streams.sock"}, opts);
  EXPECT_EQ(replayed.exit_code, 0) << replayed.err;

  std::string events = dir + "/var/events.ndjson";
  EXPECT_TRUE(Eventually([&] { return CountLines(ReadText(events), "\"demo.hello\"") == 2; }))
      << ReadText(events) << ReadText(analyzer.err_path) << ReadText(service.proc.err_path)
      << ReadText(dir + "/var/streams.sock.status.json");

  ::kill(analyzer.pid, SIGTERM);
  EXPECT_EQ(Wait(analyzer, 30), 0) << ReadText(analyzer.err_path);
  EXPECT_FALSE(fs::exists(dir + "/var/streams.sock"));
  EXPECT_FALSE(fs::exists(dir + "/var/streams.sock.status.json"));
  ::kill(service.proc.pid, SIGTERM);
  EXPECT_EQ(Wait(service.proc, 30), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vtl::e2e
