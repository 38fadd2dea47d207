// The packet recorder inside real analyzer processes and the `recording`
// command over the archive they leave: PCAP and framed stream recordings,
// export readable by tcpdump, protection, dry replay, and an analyzer killed
// in the middle of a recording.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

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
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Wall-clock nanoseconds since the epoch, the scale of the capture timestamps and of
// protected_until_ns.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Builds a working directory with the demo_tcp plugin copied from the build tree and a rule
// emitting "demo.hello" when demo_tcp.value is "hello". The config paths are relative, so the
// binaries must run with this directory as cwd.
std::string Prepare() {
  std::string dir = MakeTempDir();
  fs::create_directories(dir + "/plugins");
  fs::copy(std::string(VTL_BINARY_DIR) + "/plugins/demo_tcp", dir + "/plugins/demo_tcp",
           fs::copy_options::recursive);
  fs::create_directories(dir + "/rules");
  WriteText(dir + "/rules/main.vtl",
            R"(rule "hello" do on "demo_tcp.message" when demo_tcp.value == "hello"
    emit "demo.hello" do message = "hello seen" end end)");
  return dir;
}

// Returns the config as a function of the metrics port, in the form StartRun needs. source sets
// the capture application source; recording is on for every protocol under var/archive.
std::function<std::string(int)> Config(const std::string& source) {
  return [source](int port) {
    return R"({"rules": ["rules/main.vtl"], "plugins": ["plugins"], "sensor_id": "e2e",
    "capture": {"application_source": ")" +
           source + R"("}, "metrics": "127.0.0.1:)" + std::to_string(port) +
           R"(", "recording": {"enabled": true, "directory": "var/archive", "protocols": ["*"]}})";
  };
}

// One TCP connection between client port 40000 and server port 19090, with packets 1000 ns apart.
// The flags are SYN, SYN-ACK, ACK, client PSH-ACK with "hello\n", the server reply, a FIN-ACK from
// each side and a final ACK, eight packets in all. The six-byte request moves the client sequence
// from 101 to 107. A reply of n bytes moves the server's from 501 to 501 + n, and its FIN takes
// one more. With "world\n", n = 6, the server FIN has sequence 507 and the last ACK acknowledges
// 508.
pk::Buf DemoCapture(int64_t t0, const std::string& reply = "world\n") {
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
    // Server packets swap the default addresses so both directions belong to the same connection.
    if (!client) std::swap(ip.src, ip.dst);
    // 0x0800 is the Ethernet type for IPv4.
    return pk::Ethernet(0x0800, pk::Ip4(ip, pk::Tcp(t)));
  };
  int64_t t = t0;
  w.Add(t += 1000, packet(true, 100, 0, 0x02, ""));
  w.Add(t += 1000, packet(false, 500, 101, 0x12, ""));
  w.Add(t += 1000, packet(true, 101, 501, 0x10, ""));
  w.Add(t += 1000, packet(true, 101, 501, 0x18, "hello\n"));
  const uint32_t n = static_cast<uint32_t>(reply.size());
  w.Add(t += 1000, packet(false, 501, 107, 0x18, reply));
  w.Add(t += 1000, packet(true, 107, 501 + n, 0x11, ""));
  w.Add(t += 1000, packet(false, 501 + n, 108, 0x11, ""));
  w.Add(t += 1000, packet(true, 108, 501 + n + 1, 0x10, ""));
  return w.bytes();
}

// An OPEN frame with protocol and endpoints, one DATA frame from the originator, and a CLOSE frame
// only when close is set. Timestamps start one second in the past and rise by 1 ns per frame.
// Leaving out CLOSE gives a connection that the recorder sees as still open.
std::string FramedStream(const std::string& id, const std::string& payload, bool close) {
  std::string stream;
  int64_t ts = NowNanos() - 1'000'000'000;
  auto add = [&](wire::Frame f) {
    f.set_version(wire::kStreamVersion);
    f.set_connection_id(id);
    f.set_timestamp_ns(ts++);
    stream += *wire::Encode(f);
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
  data.set_payload(payload);
  add(data);
  if (close) {
    wire::Frame end;
    end.set_kind(wire::Frame::CLOSE);
    add(end);
  }
  return stream;
}

nlohmann::json Json(const std::string& text) {
  // Parsing without exceptions turns empty, missing or half-written text into a null value instead
  // of aborting the test.
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return doc.is_discarded() ? nlohmann::json() : doc;
}

nlohmann::json Recording(const std::vector<std::string>& args, const ProcessOptions& opts,
                         int expect_code = 0, std::string* err = nullptr) {
  std::vector<std::string> full = {"recording"};
  full.insert(full.end(), args.begin(), args.end());
  auto r = RunVantorel(full, opts);
  // A non-fatal check, so a failing call inside Eventually does not stop the polling. stdout that
  // is not JSON, as on failure, comes back as null.
  EXPECT_EQ(r.exit_code, expect_code) << r.err << r.out;
  if (err) *err = r.err;
  return Json(r.out);
}

Background StartAnalyzer(const ProcessOptions& opts) {
  // The readiness check is non-fatal: the analyzer is returned even if "analyzer ready" never
  // appeared.
  auto analyzer = StartVantorel({"analyze"}, opts);
  EXPECT_TRUE(Eventually([&] {
    return ReadText(analyzer.err_path).find("analyzer ready") != std::string::npos;
  })) << ReadText(analyzer.err_path);
  return analyzer;
}

void Replay(const std::string& dir, const std::string& bytes, const ProcessOptions& opts) {
  // Overwrites in.stream on each call and sends it to the analyzer's socket; the socket path is
  // relative to dir.
  WriteText(dir + "/in.stream", bytes);
  auto r = RunVantorel(
      {"stream-replay", "--input", dir + "/in.stream", "--stream", dir + "/var/streams.sock"},
      opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(Recording, PcapAndStreamRecordingsListExportPinAndReplay) {
  std::string dir = Prepare();
  ProcessOptions opts;
  opts.cwd = dir;
  auto service = StartRun(opts, Config("network"));
  // StartRun also returns a process that never became ready, so readiness is asserted here.
  ASSERT_NE(ReadText(service.proc.err_path).find("service ready"), std::string::npos)
      << ReadText(service.proc.err_path);

  // Continuous recording of a capture file read by `analyze --pcap`.
  auto pcap = DemoCapture(NowNanos() - 60'000'000'000);
  WriteText(dir + "/demo.pcap", std::string(pcap.begin(), pcap.end()));
  auto analyzed = RunVantorel({"analyze", "--pcap", dir + "/demo.pcap"}, opts);
  ASSERT_EQ(analyzed.exit_code, 0) << analyzed.err;

  // A live analyzer records an endpoint stream sent by stream-replay.
  auto analyzer = StartAnalyzer(opts);
  Replay(dir, FramedStream("e2e-rec-1", "hello\n", true), opts);
  nlohmann::json list;
  // One archive from the capture file and one from the stream. Both must be closed before their
  // counts are checked.
  ASSERT_TRUE(Eventually([&] {
    list = Recording({"list", "--config", "vantorel.json"}, opts);
    return list["archives"].size() == 2 && list["archives"][0]["closed"] == true &&
           list["archives"][1]["closed"] == true;
  })) << list.dump(2);
  ::kill(analyzer.pid, SIGTERM);
  // SIGTERM is expected to end the analyzer with status 0.
  EXPECT_EQ(Wait(analyzer, 30), 0) << ReadText(analyzer.err_path);

  EXPECT_EQ(list["directory"], dir + "/var/archive");
  nlohmann::json network, endpoint;
  // Each archive is sorted by its source. If both had the same source one object would stay null,
  // and the assertions below would catch it.
  for (const auto& a : list["archives"]) (a["source"] == "network" ? network : endpoint) = a;
  ASSERT_TRUE(network.is_object()) << list.dump(2);
  ASSERT_TRUE(endpoint.is_object()) << list.dump(2);
  // Every packet up to the closing FIN; the last ACK comes after the
  // analyzer has ended the connection.
  EXPECT_EQ(network["segments"][0]["records"], 7) << network.dump(2);
  EXPECT_EQ(network["incomplete"], false) << network.dump(2);
  EXPECT_EQ(endpoint["connection_id"], "e2e-rec-1");
  EXPECT_EQ(endpoint["segments"][0]["records"], 3) << endpoint.dump(2);  // OPEN, DATA, CLOSE

  // Selectors are required for everything but list.
  std::string err;
  // Without any selector, pin fails with status 1 and names the selectors it accepts.
  Recording({"pin", "--config", "vantorel.json"}, opts, 1, &err);
  EXPECT_NE(
      err.find("select captures using --event-id, --id, --connection-id, --service or --protocol"),
      std::string::npos)
      << err;
  // A protection duration of zero is outside the accepted range.
  Recording({"pin", "--config", "vantorel.json", "--id", network["capture_id"], "--for", "0"}, opts,
            1, &err);
  EXPECT_NE(err.find("protection duration must be >0 and <=8760h"), std::string::npos) << err;
  Recording({"frobnicate"}, opts, 1, &err);
  EXPECT_NE(err.find("unknown recording action"), std::string::npos) << err;
  EXPECT_NE(err.find("frobnicate"), std::string::npos) << err;

  // Pinning by capture_id protects the whole capture identity. The archive is then looked up by
  // its own "id", a separate field, to see the protection time, which is removed again by unpin.
  auto pinned =
      Recording({"pin", "--config", "vantorel.json", "--id", network["capture_id"]}, opts);
  EXPECT_EQ(pinned["capture_identities"], 1);
  EXPECT_EQ(pinned["scope"], "whole_capture_identity_including_rotations_and_episodes");
  auto after = Recording({"list", "--config", "vantorel.json", "--id", network["id"]}, opts);
  EXPECT_GT(after["archives"][0]["protected_until_ns"].get<int64_t>(), NowNanos());
  Recording({"unpin", "--config", "vantorel.json", "--id", network["capture_id"]}, opts);
  after = Recording({"list", "--config", "vantorel.json", "--id", network["id"]}, opts);
  EXPECT_FALSE(after["archives"][0].contains("protected_until_ns"));

  // Export: the PCAP segment opens in tcpdump with every packet recorded.
  Recording({"export", "--config", "vantorel.json", "--id", network["id"]}, opts, 1, &err);
  EXPECT_NE(err.find("--out requires a new directory"), std::string::npos) << err;
  auto exported = Recording({"export", "--config", "vantorel.json", "--protocol",
                             network["protocol"], "--out", dir + "/export"},
                            opts);
  EXPECT_EQ(exported["raw_content"], true);
  std::string seg = network["segments"][0]["file"];
  // Both readers must list 7 lines, one per recorded packet. Their stderr is discarded; a missing
  // reader would print nothing and give a count of 0.
  for (std::string reader : {"tcpdump -nn -r ", "tshark -n -r "}) {
    std::string cmd = reader + dir + "/export/" + seg + " 2>/dev/null | wc -l";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[64] = {};
    ASSERT_NE(::fgets(buf, sizeof buf, p), nullptr);
    ::pclose(p);
    EXPECT_EQ(std::atoi(buf), 7) << reader;
  }
  // The export directory grants owner read, write and search and nothing to group or others.
  EXPECT_EQ(fs::status(dir + "/export").permissions() & fs::perms::all, fs::perms::owner_all);

  // Dry replay of the network capture through the rules: the rule fires once,
  // nothing is delivered, and no scratch directory stays behind.
  std::string tmp = dir + "/tmp";
  fs::create_directories(tmp);
  ProcessOptions replay_opts = opts;
  replay_opts.env = {"TMPDIR=" + tmp};
  auto replay =
      Recording({"replay", "--config", "vantorel.json", "--id", network["id"]}, replay_opts);
  EXPECT_EQ(replay["dry_run"], true) << replay.dump(2);
  EXPECT_EQ(replay["delivery"], false);
  // One capture was replayed, and the rule fired once on its "hello" message.
  ASSERT_EQ(replay["results"].size(), 1u) << replay.dump(2);
  EXPECT_EQ(replay["results"][0]["analysis"]["versions"][0]["events"], 1) << replay.dump(2);
  EXPECT_TRUE(fs::is_empty(tmp));
  // An id of 32 'f' characters matches no capture. The replay fails and still leaves no scratch
  // directory.
  Recording({"replay", "--config", "vantorel.json", "--id", std::string(32, 'f')}, replay_opts, 1,
            &err);
  EXPECT_NE(err.find("no matching capture"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_empty(tmp));

  ::kill(service.proc.pid, SIGTERM);
  EXPECT_EQ(Wait(service.proc, 30), 0);
  fs::remove_all(dir);
}

TEST(Recording, KilledAnalyzerLeavesSealedSegmentsAndReportsTheOpenOne) {
  std::string dir = Prepare();
  ProcessOptions opts;
  opts.cwd = dir;
  // The endpoint source, so only framed streams are recorded.
  auto service = StartRun(opts, Config("endpoint"));
  auto analyzer = StartAnalyzer(opts);
  Replay(dir, FramedStream("sealed-1", "hello\n", true), opts);
  // An endpoint connection that stays open when its input goes away is
  // marked, but remains a recording in progress until the analyzer dies.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = dir + "/var/streams.sock";
  // The copy includes the terminating NUL of the socket path.
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string open_stream = FramedStream("open-1", "hello\n", false);
  ASSERT_EQ(::write(fd, open_stream.data(), open_stream.size()),
            static_cast<ssize_t>(open_stream.size()));
  // The recorder reports itself in the analyzer's status file every second.
  nlohmann::json status;
  ASSERT_TRUE(Eventually([&] {
    status = Json(ReadText(dir + "/var/streams.sock.status.json"));
    // Two files, one per connection, show that both are being recorded.
    return status.is_object() && status["recording"]["files"] == 2;
  })) << status.dump(2);
  EXPECT_EQ(status["recording"]["enabled"], true);
  EXPECT_EQ(status["recording"]["mode"], "continuous");
  EXPECT_EQ(status["recording"]["directory"], dir + "/var/archive");
  EXPECT_GE(status["recording"]["counters"]["records_written"].get<int>(), 4) << status.dump(2);
  nlohmann::json list;
  // The open connection must be listed as active with bytes already counted before the kill.
  ASSERT_TRUE(Eventually([&] {
    list = Recording({"list", "--config", "vantorel.json"}, opts);
    if (list["archives"].size() != 2) return false;
    for (const auto& a : list["archives"])
      if (a["connection_id"] == "open-1" &&
          (a["active"] != true || a["segments"][0]["bytes"].get<int64_t>() == 0))
        return false;
    return true;
  })) << list.dump(2);
  // Wait for the tick that hands the open segment's data to its file.
  std::string open_file;
  for (const auto& a : list["archives"])
    if (a["connection_id"] == "open-1") open_file = a["segments"][0]["file"];
  ASSERT_TRUE(Eventually([&] {
    return fs::exists(dir + "/var/archive/" + open_file) &&
           fs::file_size(dir + "/var/archive/" + open_file) > 0;
  }));
  ::kill(analyzer.pid, SIGKILL);
  // The analyzer was killed by a signal, so Wait returns -1; the result is not checked.
  Wait(analyzer, 30);
  ::close(fd);
  // A temporary index left by the crash is ours to remove at the next start.
  WriteText(dir + "/var/archive/" + open_file + ".json.tmp", "{");
  fs::permissions(dir + "/var/archive/" + open_file + ".json.tmp",
                  fs::perms::owner_read | fs::perms::owner_write);

  auto restarted = StartAnalyzer(opts);
  EXPECT_FALSE(fs::exists(dir + "/var/archive/" + open_file + ".json.tmp"));
  ::kill(restarted.pid, SIGTERM);
  EXPECT_EQ(Wait(restarted, 30), 0) << ReadText(restarted.err_path);
  // After the restart, the sealed connection stays complete. The one cut off by the kill is
  // reported as unsealed with an unclean tail.
  list = Recording({"list", "--config", "vantorel.json"}, opts);
  ASSERT_EQ(list["archives"].size(), 2u) << list.dump(2);
  for (const auto& a : list["archives"]) {
    if (a["connection_id"] == "sealed-1") {
      EXPECT_EQ(a["closed"], true);
      EXPECT_EQ(a["incomplete"], false) << a.dump(2);
    } else {
      EXPECT_EQ(a["closed"], false);
      EXPECT_EQ(a["active"], false);  // the new analyzer does not own it
      EXPECT_EQ(a["issues"], nlohmann::json({"not_sealed", "unclean_tail"})) << a.dump(2);
    }
  }
  ::kill(service.proc.pid, SIGTERM);
  EXPECT_EQ(Wait(service.proc, 30), 0);
  fs::remove_all(dir);
}

// Event mode: nothing is written until the service's rule fires on the
// connection and its trigger reaches the recorder over the control socket.
TEST(Recording, EventModeRecordsWhenTheServiceRuleFires) {
  std::string dir = Prepare();
  ProcessOptions opts;
  opts.cwd = dir;
  // Event mode records only connections that trigger "demo.hello", keeping 60 seconds of earlier
  // data buffered. Retention of 1 hour sets the protection time checked below.
  auto service = StartRun(opts, [](int port) {
    return R"({"rules": ["rules/main.vtl"], "plugins": ["plugins"], "sensor_id": "e2e",
    "capture": {"application_source": "endpoint"}, "metrics": "127.0.0.1:)" +
           std::to_string(port) + R"(", "recording": {"enabled": true, "directory": "var/archive",
    "protocols": ["*"], "mode": "event", "event_names": ["demo.hello"], "pre_seconds": 60,
    "event_retention_hours": 1}})";
  });
  auto analyzer = StartAnalyzer(opts);
  // "nothing" does not match the rule, so quiet-1 must leave no archive. loud-1 sends "hello" and
  // does match.
  Replay(dir, FramedStream("quiet-1", "nothing\n", true), opts);
  Replay(dir, FramedStream("loud-1", "hello\n", true), opts);
  nlohmann::json list;
  ASSERT_TRUE(Eventually([&] {
    list = Recording({"list", "--config", "vantorel.json"}, opts);
    return list["archives"].size() == 1 && list["archives"][0]["closed"] == true;
  })) << list.dump(2)
      << ReadText(analyzer.err_path) << ReadText(service.proc.err_path);
  const auto& a = list["archives"][0];
  EXPECT_EQ(a["connection_id"], "loud-1");
  EXPECT_EQ(a["segments"][0]["records"], 3) << a.dump(2);  // OPEN, DATA, CLOSE from the buffer
  ASSERT_EQ(a["segments"][0]["events"].size(), 1u) << a.dump(2);
  EXPECT_EQ(a["segments"][0]["events"][0]["name"], "demo.hello");
  // An event recording is protected until a time after now.
  EXPECT_GT(a["protected_until_ns"].get<int64_t>(), NowNanos());
  std::string event_id = a["segments"][0]["events"][0]["event_id"];
  // Selecting by the event's id finds that same archive.
  auto by_event = Recording({"list", "--config", "vantorel.json", "--event-id", event_id}, opts);
  EXPECT_EQ(by_event["archives"].size(), 1u);
  ::kill(analyzer.pid, SIGTERM);
  EXPECT_EQ(Wait(analyzer, 30), 0) << ReadText(analyzer.err_path);
  ::kill(service.proc.pid, SIGTERM);
  EXPECT_EQ(Wait(service.proc, 30), 0);
  fs::remove_all(dir);
}

// A replay interrupted by SIGTERM removes its scratch directory, which holds
// raw captures, before it exits.
TEST(Recording, InterruptedReplayRemovesItsScratchDirectory) {
  std::string dir = Prepare();
  ProcessOptions opts;
  opts.cwd = dir;
  // No service is started in this test, so the port only fills in the config text.
  WriteText(dir + "/vantorel.json", Config("endpoint")(9));
  // A long capture written as the recorder would have written it.
  const std::string identity(32, 'a');
  const std::string name = "vtl-" + identity + "-000001.stream";
  std::string stream = FramedStream("long-1", "hello\n", false);
  wire::Frame data;
  data.set_version(wire::kStreamVersion);
  data.set_kind(wire::Frame::DATA);
  data.set_connection_id("long-1");
  data.set_originator(true);
  data.set_payload("hello\n");
  std::string one = *wire::Encode(data);
  // 200000 more DATA frames after OPEN and the first DATA, so records is 2 + 200000 = 200002. The
  // replay then runs long enough to be interrupted.
  for (int i = 0; i < 200000; ++i) stream += one;
  std::string archive = dir + "/archive";
  fs::create_directories(archive);
  fs::permissions(archive, fs::perms::owner_all);
  WriteText(archive + "/" + name, stream);
  // The index is written in this key order, and its byte count is the size of the stream file.
  nlohmann::ordered_json index = {
      {"version", 2},
      {"source", "endpoint"},
      {"open",
       {{"version", 1}, {"kind", 1}, {"connection_id", "long-1"}, {"protocol", "VTL_DEMO_TCP"}}},
      {"file", name},
      {"sequence", 1},
      {"continuation", false},
      {"incomplete", false},
      {"records", 200002},
      {"bytes", stream.size()},
      {"closed", true},
      {"episode", 1},
      {"episode_start", 1}};
  WriteText(archive + "/" + name + ".json", index.dump(2));
  // Owner-only read and write on each file, matching what the recorder leaves.
  for (const auto& e : fs::directory_iterator(archive))
    fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write);

  std::string tmp = dir + "/tmp";
  fs::create_directories(tmp);
  ProcessOptions replay_opts = opts;
  replay_opts.env = {"TMPDIR=" + tmp};
  // --directory points the replay at this archive rather than the one the config names.
  auto replay = StartVantorel({"recording", "replay", "--config", "vantorel.json", "--directory",
                               archive, "--id", identity},
                              replay_opts);
  // Wait until the capture is assembled and being replayed, then interrupt.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : fs::directory_iterator(tmp))
      if (fs::exists(e.path() / "replay-0")) return true;
    return false;
  })) << ReadText(replay.err_path);
  ::kill(replay.pid, SIGTERM);
  // An interrupted replay exits with 1, logs "context canceled" and leaves tmp empty.
  EXPECT_EQ(Wait(replay, 60), 1) << ReadText(replay.err_path);
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_NE(ReadText(replay.err_path).find("context canceled"), std::string::npos)
      << ReadText(replay.err_path);
  fs::remove_all(dir);
}

// The archive's file system refuses to grow (a file size limit, with the
// signal it raises ignored, as a full disk would refuse): the recording is
// marked and counted, and the analysis goes on.
TEST(Recording, StorageFailureKeepsTheAnalyzerAnalyzing) {
  std::string dir = Prepare();
  ProcessOptions opts;
  opts.cwd = dir;
  auto service = StartRun(opts, Config("network"));
  // A reply of 3001 bytes makes the recording larger than the 2048-byte file size limit set below.
  auto pcap = DemoCapture(NowNanos() - 60'000'000'000, std::string(3000, 'x') + "\n");
  WriteText(dir + "/demo.pcap", std::string(pcap.begin(), pcap.end()));
  // An ignored SIGXFSZ stays ignored across exec. Writes past the prlimit bound then fail with an
  // error instead of killing the analyzer; the analyzer's stderr goes to analyze.err.
  std::string cmd = "trap '' XFSZ; exec prlimit --fsize=2048 -- " + std::string(VANTOREL_BIN) +
                    " analyze --pcap " + dir + "/demo.pcap 2>" + dir + "/analyze.err";
  // system returns the shell's wait status, so 0 means the analyzer itself exited with 0.
  int rc = std::system(("cd " + dir + " && sh -c \"" + cmd + "\"").c_str());
  EXPECT_EQ(rc, 0) << ReadText(dir + "/analyze.err");
  std::string events = dir + "/var/events.ndjson";
  // The event reaching var/events.ndjson shows the analysis went on after the recording failed.
  EXPECT_TRUE(Eventually([&] {
    return ReadText(events).find("\"demo.hello\"") != std::string::npos;
  })) << ReadText(events)
      << ReadText(dir + "/analyze.err");
  // The one archive is marked incomplete, and its issues include a failed flush.
  auto list = Recording({"list", "--config", "vantorel.json"}, opts);
  ASSERT_EQ(list["archives"].size(), 1u) << list.dump(2);
  const auto& a = list["archives"][0];
  EXPECT_EQ(a["incomplete"], true) << a.dump(2);
  EXPECT_NE(a["issues"].dump().find("flush_failed"), std::string::npos) << a.dump(2);
  ::kill(service.proc.pid, SIGTERM);
  EXPECT_EQ(Wait(service.proc, 30), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vtl::e2e
