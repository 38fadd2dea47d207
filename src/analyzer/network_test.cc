/*
 * Tests the network input end to end, from Ethernet frames to engine records. Each test builds
 * frames with the test packet helpers and then does one of two things: it writes them to a PCAP
 * file and replays it with ReadPCAP, or it feeds them straight into a Network with Feed, Flush,
 * Loss and Close. The fixture installs a reporting probe plugin, so every plugin input comes back
 * as a "test.call" record carrying its kind, direction, size and leading bytes. Helpers such as
 * Calls, Sent, Kinds and Anomalies reduce those records for assertions. Tests that loop over cases
 * clear records_ and counters between cases, because the fixture's engine is shared.
 */
#include "analyzer/network.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "analyzer/pcap_replay.h"
#include "analyzer/test_packets.h"

namespace vtl::analyzer {
namespace {

namespace fs = std::filesystem;
using namespace vtl::analyzer::testing;

// Nanoseconds per second: every capture time in these tests is in nanoseconds, as Network::clock()
// reports them.
constexpr int64_t kSecond = 1'000'000'000;
// The base capture time; each test's timestamps are offsets from it.
constexpr int64_t kT0 = 1'765'000'000 * kSecond;

// Kinds of plugin input, as the probe plugin reports them.
enum Kind { kOpen = 1, kData = 2, kGap = 3, kClose = 4, kDatagram = 6 };

// The reporting probe plugin serves every protocol here: "probe" by TCP port route,
// "sig" by its request-line signature, "udpp" by UDP port route and "tls" by
// port. "AMB" at the start of a stream matches two protocols.
constexpr const char* kManifest = R"({
  "id": "test.probe", "version": "1.0.0", "abi_version": 1, "module": "parser.wasm",
  "protocols": ["probe", "sig", "udpp", "tls"],
  "tcp_ports": {"probe": [7070, 8080, 53], "tls": [443]},
  "udp_ports": {"udpp": [5353, 53]},
  "detection": [
    {"protocol": "sig", "originator": true, "hex": "47455420"},
    {"protocol": "sig", "originator": true, "hex": "414d42"},
    {"protocol": "probe", "originator": true, "hex": "414d42"}
  ],
  "memory_mib": 4, "call_timeout_ms": 1000, "schema": "schema.json"
})";
// The package's own schema declares only kind and hex; TestSchema gives the engine the wider set
// of test.call fields that Calls reads.
constexpr const char* kProbeSchema =
    R"({"test.call":{"test.kind":{"type":"number"},"test.hex":{"type":"string"}}})";

// Adds the test.call fields the probe reports to the default schema. Calls reads them with
// fields.at, which throws if a record lacks one.
model::Schema TestSchema() {
  model::Schema s = model::DefaultSchema();
  auto& call = s["test.call"];
  for (const char* f : {"test.kind", "test.handle", "test.originator", "test.ts", "test.size"}) {
    call[f] = model::Field{"number", false};
  }
  call["test.hex"] = model::Field{"string", false};
  return s;
}

// Turns each pair of hex digits into one byte. The loop needs i + 1 < size, so an odd trailing
// digit is dropped: five digits give two bytes. std::stoi throws on a pair that is not hex.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// One plugin call as the probe reported it.
struct Call {
  std::string id;
  std::string protocol;
  int kind = 0;
  bool originator = false;
  int64_t size = 0;
  std::string head;  // the input's first 64 bytes
  // Points into NetworkTest::seen_ and stays valid only until the next Records() call replaces
  // that copy.
  const model::Record* record = nullptr;
};

// A TCP conversation between a client and a server, one packet at a time.
struct Conv {
  const char* client = "10.1.0.1";
  const char* server = "10.1.0.2";
  uint16_t cport = 40000;
  uint16_t sport = 7070;
  uint32_t cisn = 1000;  // initial sequence numbers
  uint32_t sisn = 90000;
  // Tags handed to Ethernet for every frame of this conversation; the vlan test uses one tag for
  // one conversation and two for another.
  std::vector<uint16_t> vlans;

  // A client packet whose payload starts at byte `at` of the client's stream.
  Buf C(uint32_t at, uint8_t flags, std::string_view data = "") const {
    // The SYN uses one sequence number, so payload byte `at` sits at cisn + 1 + at. With cisn 1000
    // and at 16, the segment's seq is 1017.
    return Packet(client, server, cport, sport, cisn + 1 + at, flags, data);
  }
  // The server's side counts the same way from sisn, so S(19, ...) after a 19-byte reply is the
  // server's FIN.
  Buf S(uint32_t at, uint8_t flags, std::string_view data = "") const {
    return Packet(server, client, sport, cport, sisn + 1 + at, flags, data);
  }
  // The SYN carries the initial sequence number itself, one below the first payload byte.
  Buf CSyn() const { return Packet(client, server, cport, sport, cisn, kSyn, ""); }
  Buf SSynAck() const { return Packet(server, client, sport, cport, sisn, kSyn | kAck, ""); }

  // Bit values of the TCP header flags; combine them with |, as in kPsh | kAck.
  static constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

 private:
  // Wraps a TCP segment in IPv4 and then in Ethernet with EtherType 0x0800 (IPv4), adding the
  // conversation's VLAN tags.
  Buf Packet(const char* src, const char* dst, uint16_t sp, uint16_t dp, uint32_t seq,
             uint8_t flags, std::string_view data) const {
    TcpSpec t;
    t.sport = sp;
    t.dport = dp;
    t.seq = seq;
    t.flags = flags;
    t.payload = Text(data);
    Ip4Spec ip;
    ip.src = Addr4(src);
    ip.dst = Addr4(dst);
    return Ethernet(0x0800, Ip4(ip, Tcp(t)), vlans);
  }
};

// Records what the network input and the engine hand the recorder.
class FakeRecorder : public Recorder {
 public:
  // Each recorder call becomes one log string, so tests can compare the exact order in which the
  // network input and the engine reached the recorder.
  void Open(const std::string& id, const wire::Frame&, std::string_view source) override {
    log.push_back("open " + id + " " + std::string(source));
  }
  void Packet(const std::string& id, std::span<const uint8_t> data, const PacketInfo&) override {
    log.push_back("packet " + id + " " + std::to_string(data.size()));
  }
  void Frame(const wire::Frame& frame) override { log.push_back("frame " + frame.connection_id()); }
  void Close(const std::string& id, bool incomplete, int64_t) override {
    log.push_back("close " + id + (incomplete ? " incomplete" : " complete"));
  }
  void MarkIncomplete(const std::string& id, std::string_view issue) override {
    log.push_back("issue " + id + " " + std::string(issue));
  }
  void Loss() override { log.push_back("loss"); }
  void FragmentBufferDrop() override { log.push_back("fragment_buffer_drop"); }
  // Only the "network" source is recorded, so a Network created with source "endpoint" would hand
  // this recorder nothing.
  bool WantsSource(std::string_view source) const override { return source == "network"; }
  std::map<std::string, uint64_t> Counters() const override { return {}; }
  nlohmann::json Snapshot() const override { return {{"enabled", true}}; }

  std::vector<std::string> log;  // the network input's thread only
};

// Each test gets a fresh temporary plugin directory and a new engine, so plugin state never
// carries over between tests.
class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX with a unique name and creates the directory; it returns null on
    // failure, which stops the test.
    char tmpl[] = "/tmp/vtl-network-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::path pkg = fs::path(dir_) / "plugins" / "probe";
    fs::create_directories(pkg);
    std::ofstream(pkg / "manifest.json") << kManifest;
    std::ofstream(pkg / "schema.json") << kProbeSchema;
    // Copies the reporting module from the test data into the package under the name the
    // manifest's "module" field gives.
    std::ifstream module(std::string(ENGINE_TESTDATA_DIR) + "/engine_report.wasm",
                         std::ios::binary);
    std::ofstream(pkg / "parser.wasm", std::ios::binary) << module.rdbuf();
    // The sensor and service names given here are what the observations carry; the mid-stream test
    // checks them. The record callback appends under mu_, the same lock Records takes before
    // copying.
    auto e = Engine::New(Context(), {(fs::path(dir_) / "plugins").string()}, TestSchema(),
                         "sensor-a", "shop", [this](model::Record r) {
                           std::lock_guard lock(mu_);
                           records_.push_back(std::move(r));
                         });
    ASSERT_TRUE(e) << e.error().message();
    engine_ = std::move(*e);
    // The engine's source must match the recorder's WantsSource for packets to be recorded.
    engine_->set_source("network");
  }
  void TearDown() override {
    // The engine goes first, while its plugin directory still exists; removal errors are swallowed
    // into ec.
    engine_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Writes packets (one every millisecond from kT0) as a PCAP file and
  // replays it.
  Status Replay(const std::vector<Buf>& packets, std::string_view filter = "",
                std::string_view source = "network") {
    // Each packet gets its own capture time. Because t is advanced before it is used, the first
    // packet lands at kT0 + 1 ms and the next at kT0 + 2 ms.
    PcapWriter w(true, false);
    int64_t t = kT0;
    for (const Buf& p : packets) w.Add(t += 1'000'000, p);
    return ReplayBytes(w.bytes(), filter, source);
  }
  Status ReplayBytes(const Buf& bytes, std::string_view filter = "",
                     std::string_view source = "network") {
    // Every replay overwrites the same file, so a test can replay several times in a row.
    std::string path = dir_ + "/in.pcap";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return ReadPCAP(Context(), engine_.get(), path, source, filter);
  }

  std::unique_ptr<Network> NewNetwork(std::string source = "network") {
    // An empty filter passes every packet.
    auto n = Network::New(engine_.get(), std::move(source), "");
    EXPECT_TRUE(n);
    return std::move(*n);
  }
  void Feed(Network& n, const Buf& p, int64_t ts, std::optional<uint16_t> vlan = std::nullopt) {
    // The frame size is given as both the captured and the original length, so a fed frame never
    // counts as truncated.
    n.Feed(Bytes(p.data(), p.size()),
           CaptureInfo{ts, static_cast<uint32_t>(p.size()), static_cast<uint32_t>(p.size()), 0},
           LinkType::kEthernet, vlan);
  }

  // The records emitted so far (kept for the calls that point into them).
  const std::vector<model::Record>& Records() {
    // Copies the shared list under the lock. Returning the copy keeps the records stable while a
    // test reads them, even if the callback appends more.
    std::lock_guard lock(mu_);
    seen_ = records_;
    return seen_;
  }
  std::vector<Call> Calls() {
    std::vector<Call> out;
    for (const auto& r : Records()) {
      // Only probe reports are plugin calls; connection and anomaly records are skipped.
      if (r.type != "test.call") continue;
      Call c;
      c.id = r.connection_id;
      c.protocol = r.protocol;
      c.kind = static_cast<int>(r.fields.at("test.kind").as_number());
      // The probe reports direction as the number 1 for the originator.
      c.originator = r.fields.at("test.originator").as_number() == 1;
      c.size = static_cast<int64_t>(r.fields.at("test.size").as_number());
      c.head = Unhex(r.fields.at("test.hex").as_string());
      c.record = &r;
      out.push_back(std::move(c));
    }
    return out;
  }
  std::vector<const model::Record*> OfType(std::string_view type) {
    std::vector<const model::Record*> out;
    for (const auto& r : Records()) {
      if (r.type == type) out.push_back(&r);
    }
    return out;
  }
  std::vector<std::string> Anomalies() {
    std::vector<std::string> out;
    // Reasons come back in emission order, which several tests compare exactly.
    for (const auto* r : OfType("analysis.anomaly")) {
      out.push_back(r->fields.at("analysis.reason").as_string());
    }
    return out;
  }
  // The bytes one side sent in Data calls, concatenated (short streams only).
  std::string Sent(bool originator) {
    std::string s;
    for (const auto& c : Calls()) {
      // head holds at most 64 bytes of each call, so this reproduces a stream only when every Data
      // call is that short.
      if (c.kind == kData && c.originator == originator) s += c.head;
    }
    return s;
  }
  std::vector<int> Kinds() {
    std::vector<int> k;
    for (const auto& c : Calls()) k.push_back(c.kind);
    return k;
  }
  uint64_t Quality(const std::string& name) {
    auto snap = engine_->quality()->Snapshot();
    auto it = snap.find(name);
    // A counter the engine never set reads as 0.
    return it == snap.end() ? 0 : it->second;
  }

  std::string dir_;
  std::unique_ptr<Engine> engine_;
  std::mutex mu_;
  std::vector<model::Record> records_;
  std::vector<model::Record> seen_;
};

// Client segments in arrival order, from the end of the handshake; the
// server answers once and both sides close.
struct StreamCase {
  std::string name;
  uint32_t cisn;
  std::vector<std::pair<uint32_t, std::string>> segments;  // stream offset, bytes
  std::string want;
};

// Each case sends the client's segments in the listed order after the handshake. The server
// replies with 19 bytes, both sides FIN, and a trailing ACK and RST follow, which must start no
// connection.
TEST_F(NetworkTest, ReassemblesReorderedWrappedAndOverlappingSegments) {
  const std::vector<StreamCase> cases = {
      {"in order",
       1000,
       {{0, "GET / HTTP/1.1\r\n"}, {16, "Host: a\r\n\r\n"}},
       "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"reordered 1 3 2", 1000, {{0, "one-"}, {8, "three"}, {4, "two-"}}, "one-two-three"},
      {"sequence wrap",
       0xFFFFFFF0u,
       {{0, "0123456789abcdef"}, {24, "OPQRSTUV"}, {16, "GHIJKLMN"}},
       "0123456789abcdefGHIJKLMNOPQRSTUV"},
      {"overlap and duplicate",
       7,
       {{0, "aaaaaaaaaa"}, {20, "cccccccccc"}, {5, "aaaaabbbbbbbbbbc"}, {0, "aaaaaaaaaa"}},
       "aaaaaaaaaabbbbbbbbbbcccccccccc"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conv c;
    c.cisn = tc.cisn;
    // The handshake and its ACK come before any data, so the connection starts at stream offset 0.
    std::vector<Buf> packets = {c.CSyn(), c.SSynAck(), c.C(0, Conv::kAck)};
    uint32_t end = 0;
    for (const auto& [at, bytes] : tc.segments) {
      packets.push_back(c.C(at, Conv::kPsh | Conv::kAck, bytes));
      // end is one past the highest byte sent, where the client's FIN goes. In the in-order case
      // that is 16 + 11 = 27.
      end = std::max<uint32_t>(end, at + static_cast<uint32_t>(bytes.size()));
    }
    packets.push_back(c.S(0, Conv::kPsh | Conv::kAck, "HTTP/1.1 200 OK\r\n\r\n"));
    packets.push_back(c.C(end, Conv::kFin | Conv::kAck));
    packets.push_back(c.S(19, Conv::kFin | Conv::kAck));
    // What trails the close starts no connection of its own.
    packets.push_back(c.C(end + 1, Conv::kAck));
    // The server's FIN used sequence offset 19, so what trails it starts at 20.
    packets.push_back(c.S(20, Conv::kRst));
    ASSERT_TRUE(Replay(packets));

    EXPECT_EQ(Sent(true), tc.want);
    EXPECT_EQ(Sent(false), "HTTP/1.1 200 OK\r\n\r\n");
    auto calls = Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().kind, kOpen);
    EXPECT_EQ(calls.back().kind, kClose);
    EXPECT_EQ(calls.front().protocol, "probe");
    const model::Record& open = *calls.front().record;
    EXPECT_EQ(open.fields.at("source.ip").as_string(), "10.1.0.1");
    EXPECT_EQ(open.fields.at("source.port").as_number(), 40000);
    EXPECT_EQ(open.fields.at("destination.ip").as_string(), "10.1.0.2");
    EXPECT_EQ(open.fields.at("destination.port").as_number(), 7070);
    auto conns = OfType("connection");
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0]->connection_id, calls.front().id);
    // Counting the reassembled bytes means overlaps and duplicates are not counted twice.
    EXPECT_EQ(conns[0]->fields.at("bytes_sent").as_number(), static_cast<double>(tc.want.size()));
    EXPECT_EQ(conns[0]->fields.at("bytes_received").as_number(), 19);
    EXPECT_FALSE(conns[0]->incomplete);
    EXPECT_EQ(conns[0]->fields.at("error").as_bool(), false);
    EXPECT_TRUE(Anomalies().empty());
    // Every packet is counted, including the trailing ACK and RST that start no connection.
    EXPECT_EQ(engine_->Packets.load(), packets.size());
    EXPECT_EQ(engine_->active(), 0);
    std::lock_guard lock(mu_);
    records_.clear();
    // The fixture's engine is shared by all cases, so records and the packet counter start again
    // from zero.
    engine_->Packets = 0;
  }
}

// Each case varies only the server port, the capture order of the handshake and the request. Port
// 7070 is a TCP route of "probe"; 8081 and 9999 are not routed.
TEST_F(NetworkTest, ProbesByPortRouteThenSignature) {
  struct Case {
    std::string name;
    uint16_t port;
    bool server_first;  // the server's SYN-ACK is captured before the client's SYN
    std::string request;
    std::string protocol;  // "": never analyzed
  };
  const std::vector<Case> cases = {
      {"signature on an unrouted port", 8081, false, "GET /x HTTP/1.1\r\n\r\n", "sig"},
      {"route wins over the signature", 7070, false, "GET /x HTTP/1.1\r\n\r\n", "probe"},
      {"route seen from the server first", 7070, true, "hello\n", "probe"},
      {"nothing matches", 9999, false, "hello\n", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conv c;
    // sport is the server port that the port route is looked up by.
    c.sport = tc.port;
    std::vector<Buf> packets;
    if (tc.server_first) {
      packets = {c.SSynAck(), c.CSyn()};
    } else {
      packets = {c.CSyn(), c.SSynAck()};
    }
    packets.push_back(c.C(0, Conv::kPsh | Conv::kAck, tc.request));
    packets.push_back(c.S(0, Conv::kPsh | Conv::kAck, "ok\n"));
    packets.push_back(c.C(static_cast<uint32_t>(tc.request.size()), Conv::kFin | Conv::kAck));
    packets.push_back(c.S(3, Conv::kFin | Conv::kAck));
    ASSERT_TRUE(Replay(packets));

    auto calls = Calls();
    auto conns = OfType("connection");
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0]->protocol, tc.protocol);
    EXPECT_EQ(conns[0]->fields.at("source.ip").as_string(), "10.1.0.1");
    EXPECT_EQ(conns[0]->fields.at("source.port").as_number(), 40000);
    EXPECT_EQ(conns[0]->fields.at("destination.port").as_number(), tc.port);
    EXPECT_FALSE(conns[0]->incomplete);
    // A connection nothing matched is still reported with its byte counts, but no plugin call is
    // made.
    if (tc.protocol.empty()) {
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(conns[0]->fields.at("bytes_received").as_number(), 3);
      if (!tc.server_first) {
        EXPECT_EQ(conns[0]->fields.at("bytes_sent").as_number(), 6);
      }
    } else {
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.front().kind, kOpen);
      EXPECT_EQ(calls.front().protocol, tc.protocol);
      EXPECT_EQ(Sent(true), tc.request);
      EXPECT_EQ(Sent(false), "ok\n");
    }
    std::lock_guard lock(mu_);
    records_.clear();
  }
}

// b and d arrive first and are held. When a fills offsets 10 to 1009, bytes 10 to 70009 become
// contiguous: 70,000 bytes. These go out as 65,536 and then 4,464 bytes, after the 10 head bytes.
TEST_F(NetworkTest, SplitsLargeChunksIntoDataFramesOf64KiB) {
  Conv c;
  const std::string head = "0123456789";
  const std::string a(1000, 'a'), b(34990, 'b'), d(34010, 'd');
  // b and d wait for a, then go out with it as one 70,000-byte delivery.
  ASSERT_TRUE(Replay({c.CSyn(), c.SSynAck(), c.C(0, Conv::kPsh | Conv::kAck, head),
                      c.C(1010, Conv::kAck, b), c.C(36000, Conv::kAck, d), c.C(10, Conv::kAck, a),
                      c.C(70010, Conv::kFin | Conv::kAck), c.S(0, Conv::kFin | Conv::kAck)}));
  std::vector<int64_t> sizes;
  for (const auto& call : Calls()) {
    if (call.kind == kData) sizes.push_back(call.size);
  }
  EXPECT_EQ(sizes, (std::vector<int64_t>{10, 65536, 4464}));
  EXPECT_TRUE(Anomalies().empty());  // offsets followed on: no stream_gap
  auto conns = OfType("connection");
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]->fields.at("bytes_sent").as_number(), 70010);
  EXPECT_FALSE(conns[0]->incomplete);
}

// Neither side's SYN is seen, so the connection opens mid-stream. It is never analyzed and ends
// incomplete with error set. bytes_sent is the 18-byte request.
TEST_F(NetworkTest, ConnectionPickedUpMidStreamIsNeverAnalyzed) {
  Conv c;
  ASSERT_TRUE(Replay({c.C(100, Conv::kPsh | Conv::kAck, "GET / HTTP/1.1\r\n\r\n"),
                      c.S(50, Conv::kPsh | Conv::kAck, "HTTP/1.1 200 OK\r\n\r\n")}));
  EXPECT_TRUE(Calls().empty());
  auto conns = OfType("connection");
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]->protocol, "");
  EXPECT_TRUE(conns[0]->incomplete);
  EXPECT_EQ(conns[0]->fields.at("error").as_bool(), true);
  EXPECT_EQ(conns[0]->fields.at("bytes_sent").as_number(), 18);
  EXPECT_EQ(conns[0]->sensor_id, "sensor-a");
  EXPECT_EQ(conns[0]->service, "shop");
}

// Port 8081 has no route, and the request starts with the pattern that both the "sig" and "probe"
// detection rules list. The stream gets no protocol, one anomaly and one decode gap.
TEST_F(NetworkTest, AmbiguousSignaturesReportTheStream) {
  Conv c;
  c.sport = 8081;
  ASSERT_TRUE(Replay({c.CSyn(), c.SSynAck(), c.C(0, Conv::kPsh | Conv::kAck, "AMBIGUOUS\n"),
                      c.C(10, Conv::kFin | Conv::kAck), c.S(0, Conv::kFin | Conv::kAck)}));
  EXPECT_TRUE(Calls().empty());
  auto anomalies = OfType("analysis.anomaly");
  ASSERT_EQ(anomalies.size(), 1u);
  EXPECT_EQ(anomalies[0]->fields.at("analysis.reason").as_string(), "protocol_detection_ambiguous");
  auto conns = OfType("connection");
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(anomalies[0]->connection_id, conns[0]->connection_id);
  EXPECT_TRUE(conns[0]->incomplete);
  EXPECT_EQ(Quality("network_decode_gaps"), 1u);
}

// The two conversations are identical except for ports. The 7070 one is routed to "probe" yet
// stays unanalyzed under the "endpoint" source; only the 443 one reaches a plugin.
TEST_F(NetworkTest, EndpointSourceAnalyzesOnlyTLSFromTheNetwork) {
  Conv plain;
  Conv tls;
  tls.cport = 40001;
  tls.sport = 443;
  std::vector<Buf> packets;
  for (const Conv* c : {&plain, &tls}) {
    for (Buf p : {c->CSyn(), c->SSynAck(), c->C(0, Conv::kPsh | Conv::kAck, "hello\n"),
                  c->C(6, Conv::kFin | Conv::kAck), c->S(0, Conv::kFin | Conv::kAck)}) {
      packets.push_back(std::move(p));
    }
  }
  ASSERT_TRUE(Replay(packets, "", "endpoint"));
  auto calls = Calls();
  ASSERT_FALSE(calls.empty());
  for (const auto& call : calls) EXPECT_EQ(call.protocol, "tls");
  auto conns = OfType("connection");
  ASSERT_EQ(conns.size(), 2u);
  std::set<std::string> protocols;
  for (const auto* r : conns) protocols.insert(r->protocol);
  EXPECT_EQ(protocols, (std::set<std::string>{"", "tls"}));
}

// The first replay delivers the trailing fragment before the leading one. The datagram must still
// reassemble into one segment with no anomaly.
TEST_F(NetworkTest, ReassemblesIPFragmentsAndResetsOnConflictingOverlap) {
  Conv c;
  // The client's request as one TCP segment split over two IPv4 fragments:
  // the TCP header and 12 bytes, then the rest.
  TcpSpec t;
  t.sport = c.cport;
  t.dport = c.sport;
  t.seq = c.cisn + 1;
  t.flags = Conv::kPsh | Conv::kAck;
  t.payload = Text("fragmented request\n");
  const Buf segment = Tcp(t);
  auto fragment = [&](uint16_t offset, size_t len, bool more, uint16_t id, Buf bytes = {}) {
    Ip4Spec ip;
    ip.src = Addr4(c.client);
    ip.dst = Addr4(c.server);
    ip.id = id;
    ip.frag_offset = offset;
    ip.more = more;
    if (bytes.empty()) bytes.assign(segment.begin() + offset, segment.begin() + offset + len);
    return Ethernet(0x0800, Ip4(ip, bytes));
  };
  // The second fragment carries everything after the first 32 bytes of the segment.
  const size_t rest = segment.size() - 32;
  ASSERT_TRUE(Replay({c.CSyn(), c.SSynAck(), fragment(32, rest, false, 7), fragment(0, 32, true, 7),
                      c.S(0, Conv::kPsh | Conv::kAck, "ok\n")}));
  EXPECT_EQ(Sent(true), "fragmented request\n");
  EXPECT_TRUE(Anomalies().empty());
  {
    std::lock_guard lock(mu_);
    records_.clear();
  }

  // An identical overlap is accepted; a different one ends everything.
  Buf changed(segment.begin() + 24, segment.end());
  changed.front() ^= 0xFF;
  // Fragment 16 to 31 repeats bytes already held and is accepted. The changed bytes at 24 then end
  // all state: the open connection gets a gap and closes, and one packet drop is counted.
  ASSERT_TRUE(Replay({c.CSyn(), c.SSynAck(), c.C(0, Conv::kPsh | Conv::kAck, "first\n"),
                      fragment(0, 32, true, 8), fragment(16, 16, true, 8),
                      fragment(24, 0, false, 8, changed)}));
  EXPECT_EQ(Anomalies(),
            (std::vector<std::string>{"stream_gap", "ip_fragment_conflicting_overlap"}));
  EXPECT_EQ(Kinds(), (std::vector<int>{kOpen, kData, kGap, kClose}));
  EXPECT_EQ(Quality("network_decode_gaps"), 1u);
  EXPECT_EQ(engine_->PacketDrops.load(), 1u);
}

// Next header 6 is TCP and 44 is the IPv6 fragment header. The request's segment is split at byte
// 24 and its fragments arrive tail first.
TEST_F(NetworkTest, IPv6ConnectionsWithFragmentedSegments) {
  const Buf client = Addr6("2001:db8::1"), server = Addr6("2001:db8::2");
  auto packet = [&](bool from_client, uint32_t seq, uint8_t flags, std::string_view data) {
    TcpSpec t;
    t.sport = from_client ? 40000 : 7070;
    t.dport = from_client ? 7070 : 40000;
    t.seq = seq;
    t.flags = flags;
    t.payload = Text(data);
    return Tcp(t);
  };
  auto ip6 = [&](bool from_client, uint8_t next, const Buf& payload) {
    return Ethernet(
        0x86DD, Ip6(from_client ? client : server, from_client ? server : client, next, payload));
  };
  // The client's SYN used seq 100, so its first payload byte is at 101; the server's reply
  // likewise follows its SYN at 500 with 501.
  const Buf request = packet(true, 101, Conv::kPsh | Conv::kAck, "GET /v6 HTTP/1.1\r\n\r\n");
  const Buf head(request.begin(), request.begin() + 24), tail(request.begin() + 24, request.end());
  ASSERT_TRUE(Replay({ip6(true, 6, packet(true, 100, Conv::kSyn, "")),
                      ip6(false, 6, packet(false, 500, Conv::kSyn | Conv::kAck, "")),
                      ip6(true, 44, Ip6Fragment(6, 24, false, 77, tail)),
                      ip6(true, 44, Ip6Fragment(6, 0, true, 77, head)),
                      ip6(false, 6, packet(false, 501, Conv::kPsh | Conv::kAck, "ok\n"))}));
  auto calls = Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].record->fields.at("source.ip").as_string(), "2001:db8::1");
  EXPECT_EQ(calls[0].record->fields.at("destination.ip").as_string(), "2001:db8::2");
  EXPECT_EQ(Sent(true), "GET /v6 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Sent(false), "ok\n");
  EXPECT_TRUE(Anomalies().empty());
}

// Frames are fed straight into a Network so the recorder log can be compared in exact order,
// including the packets held while a fragment group was incomplete.
TEST_F(NetworkTest, RecorderGetsThePacketsOfEachConnection) {
  FakeRecorder rec;
  engine_->set_recorder(&rec);
  auto net = NewNetwork();
  Conv c;
  // The request as two IPv4 fragments: both packets go to the recorder
  // under the connection once the datagram is complete.
  TcpSpec t;
  t.sport = c.cport;
  t.dport = c.sport;
  t.seq = c.cisn + 1;
  t.flags = Conv::kPsh | Conv::kAck;
  t.payload = Text("fragmented request\n");
  const Buf segment = Tcp(t);
  auto fragment = [&](uint16_t offset, size_t len, bool more) {
    Ip4Spec ip;
    ip.src = Addr4(c.client);
    ip.dst = Addr4(c.server);
    ip.id = 9;
    ip.frag_offset = offset;
    ip.more = more;
    return Ethernet(0x0800, Ip4(ip, Buf(segment.begin() + offset, segment.begin() + offset + len)));
  };
  const Buf syn = c.CSyn(), synack = c.SSynAck(), first = fragment(0, 32, true),
            second = fragment(32, segment.size() - 32, false);
  // A one-byte UDP query to 5353, a UDP route of "udpp", so it opens a flow.
  const Buf query = Ethernet(0x0800, Ip4({.protocol = 17}, Udp(40000, 5353, Text("q"))));
  int64_t ts = kT0;
  for (const Buf* p : {&syn, &synack, &first, &second, &query}) Feed(*net, *p, ts += 1000);
  net->Close();
  engine_->set_recorder(nullptr);

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 6u);  // TCP: open, data, close; UDP: open, datagram, close
  std::string tcp = calls[0].id, udp;
  for (const auto& call : calls) {
    // Calls carry only two ids, so any call not on the TCP connection belongs to the UDP flow.
    if (call.id != tcp) udp = call.id;
  }
  auto size = [](const Buf& b) { return std::to_string(b.size()); };
  const std::vector<std::string> want = {
      "packet " + tcp + " " + size(syn),
      "packet " + tcp + " " + size(synack),
      // The packets of a segment go out before its bytes open the flow.
      "packet " + tcp + " " + size(first),
      "packet " + tcp + " " + size(second),
      "open " + tcp + " network",
      "open " + udp + " network",
      "packet " + udp + " " + size(query),
  };
  // The log can hold more after these entries; only the prefix is compared in order, and the
  // closing entries are compared after sorting.
  ASSERT_GE(rec.log.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(rec.log.begin(), rec.log.begin() + want.size()), want);
  // The end: the engine's close entries for both flows and the network
  // input's own for the connection.
  std::vector<std::string> rest(rec.log.begin() + want.size(), rec.log.end());
  std::sort(rest.begin(), rest.end());
  // The TCP connection never saw a FIN before Close, so both of its close entries are incomplete;
  // the UDP flow's close is complete.
  std::vector<std::string> closes = {"close " + tcp + " incomplete", "close " + tcp + " incomplete",
                                     "close " + udp + " complete"};
  std::sort(closes.begin(), closes.end());
  EXPECT_EQ(rest, closes);
}

// Feeds 1,025 unfinished fragment groups with different ids. The group count is zero afterwards,
// so the overflow came on the last packet and forgot every group, with one recorder drop and one
// anomaly.
TEST_F(NetworkTest, FragmentGroupLimitsCountRecorderDropsAndLoss) {
  FakeRecorder rec;
  engine_->set_recorder(&rec);
  auto net = NewNetwork();
  for (uint16_t id = 0; id <= 1024; ++id) {
    Ip4Spec ip;
    ip.protocol = 17;
    ip.id = id;
    ip.more = true;
    Feed(*net, Ethernet(0x0800, Ip4(ip, Buf(16, 0))), kT0 + id);
  }
  EXPECT_EQ(std::count(rec.log.begin(), rec.log.end(), "fragment_buffer_drop"), 1);
  EXPECT_EQ(Anomalies(), (std::vector<std::string>{"ip_fragment_group_limit"}));
  EXPECT_EQ(net->fragment_groups(), 0u);
  // A group left incomplete at the end is reported; one idle for 30 s of
  // capture time expires.
  Ip4Spec ip;
  ip.protocol = 17;
  ip.more = true;
  // Group 0 starts at 2 s. The group with id 2 arrives 38 s later, so group 0 has been idle past
  // the 30 s timeout and expires; group 2 is left for Close to report as incomplete.
  Feed(*net, Ethernet(0x0800, Ip4(ip, Buf(16, 0))), kT0 + 2 * kSecond);
  ip.id = 2;
  Feed(*net, Ethernet(0x0800, Ip4(ip, Buf(16, 0))), kT0 + 40 * kSecond);
  EXPECT_EQ(net->fragment_groups(), 1u);
  net->Close();
  engine_->set_recorder(nullptr);
  EXPECT_EQ(Anomalies(), (std::vector<std::string>{"ip_fragment_group_limit", "ip_fragment_timeout",
                                                   "ip_fragment_incomplete"}));
  // The limit, the timeout and the incomplete group each count one decode gap and one packet drop.
  EXPECT_EQ(Quality("network_decode_gaps"), 3u);
  EXPECT_EQ(engine_->PacketDrops.load(), 3u);
}

// The fifth packet is written with 4 bytes cut off but with its full original length. It is the
// first loss, so the TCP connection and the UDP flow each get a gap before packet_truncated is
// reported.
TEST_F(NetworkTest, TruncatedPacketEndsAllNetworkState) {
  Conv c;
  Conv u;  // a UDP flow beside it
  PcapWriter w(false, true);
  w.Add(kT0 + 1000, c.CSyn());
  w.Add(kT0 + 2000, c.SSynAck());
  w.Add(kT0 + 3000, c.C(0, Conv::kPsh | Conv::kAck, "hello\n"));
  const Buf query =
      Ethernet(0x0800, Ip4({.src = Addr4("10.1.0.1"), .dst = Addr4("10.1.0.2"), .protocol = 17},
                           Udp(40000, 5353, Text("query"))));
  w.Add(kT0 + 4000, query);
  const Buf more = c.C(6, Conv::kPsh | Conv::kAck, "more bytes\n");
  // The original length is passed as the third argument, so the record shows a frame shorter than
  // it was.
  w.Add(kT0 + 5000, Buf(more.begin(), more.end() - 4), static_cast<int64_t>(more.size()));
  w.Add(kT0 + 6000, c.C(17, Conv::kPsh | Conv::kAck, "after\n"));
  ASSERT_TRUE(ReplayBytes(w.bytes()));

  EXPECT_EQ(Anomalies(),
            (std::vector<std::string>{"stream_gap", "stream_gap", "packet_truncated"}));
  // The TCP flow and the UDP flow each saw a Gap; nothing of the cut
  // packet or after it reached a plugin.
  std::vector<int> kinds;
  for (const auto& call : Calls()) kinds.push_back(call.kind);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), kGap), 2);
  EXPECT_EQ(Sent(true), "hello\n");
  EXPECT_EQ(engine_->PacketDrops.load(), 1u);
  EXPECT_EQ(Quality("network_decode_gaps"), 1u);
  // The segment after the cut starts a connection with no SYN: it ends as
  // an unanalyzed connection observation.
  auto conns = OfType("connection");
  // The three connections are the TCP connection, the UDP flow and the connection the post-cut
  // segment started.
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_EQ(conns.back()->protocol, "");
  EXPECT_TRUE(conns.back()->incomplete);
}

// The three conversations share addresses and ports; they differ only in VLAN tags, in the frame
// or beside it. Each must get its own stream and connection id.
TEST_F(NetworkTest, VlansKeepEqualAddressPairsApart) {
  auto net = NewNetwork();
  Conv a;
  a.vlans = {10};
  Conv b;
  b.vlans = {10, 20};
  Conv k;  // tagged by the kernel: the tag arrives beside the frame
  int64_t t = kT0;
  for (const Conv* c : {&a, &b, &k}) {
    std::optional<uint16_t> tci;
    if (c == &k) tci = 30;
    Feed(*net, c->CSyn(), t += 1000, tci);
    Feed(*net, c->SSynAck(), t += 1000, tci);
    Feed(*net, c->C(0, Conv::kPsh | Conv::kAck, "hello\n"), t += 1000, tci);
  }
  EXPECT_EQ(net->streams(), 3u);
  net->Close();
  std::set<std::string> ids;
  for (const auto& call : Calls()) {
    if (call.kind == kOpen) ids.insert(call.id);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(OfType("connection").size(), 3u);
}

// The port route decides the direction: a flow to 5353 is oriented with 5353 as destination,
// whichever side spoke first.
TEST_F(NetworkTest, UdpDatagramsFormFlowsByPortRoute) {
  auto net = NewNetwork();
  auto udp = [](const char* src, uint16_t sp, const char* dst, uint16_t dp, std::string_view data) {
    return Ethernet(0x0800, Ip4({.src = Addr4(src), .dst = Addr4(dst), .protocol = 17},
                                Udp(sp, dp, Text(data))));
  };
  // The first datagram comes from the routed port: the flow is turned round.
  Feed(*net, udp("10.1.0.2", 5353, "10.1.0.1", 40000, "unsolicited"), kT0);
  Feed(*net, udp("10.1.0.1", 40000, "10.1.0.2", 5353, "query"), kT0 + kSecond / 2);
  EXPECT_EQ(net->udp_flows(), 1u);
  // 121 seconds later the idle flow is closed; the next datagram opens a new one.
  Feed(*net, udp("10.1.0.1", 40001, "10.1.0.2", 9999, "unrouted"), kT0 + 121 * kSecond);
  EXPECT_EQ(net->udp_flows(), 0u);
  Feed(*net, udp("10.1.0.1", 40000, "10.1.0.2", 5353, "again"), kT0 + 122 * kSecond);
  net->Close();

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(Kinds(),
            (std::vector<int>{kOpen, kDatagram, kDatagram, kClose, kOpen, kDatagram, kClose}));
  EXPECT_EQ(calls[0].protocol, "udpp");
  EXPECT_EQ(calls[0].record->fields.at("source.ip").as_string(), "10.1.0.1");
  EXPECT_EQ(calls[0].record->fields.at("source.port").as_number(), 40000);
  EXPECT_EQ(calls[0].record->fields.at("destination.port").as_number(), 5353);
  EXPECT_FALSE(calls[1].originator);
  EXPECT_EQ(calls[1].head, "unsolicited");
  EXPECT_TRUE(calls[2].originator);
  EXPECT_EQ(calls[2].head, "query");
  EXPECT_NE(calls[4].id, calls[0].id);
  EXPECT_EQ(calls[5].head, "again");
  auto conns = OfType("connection");
  ASSERT_EQ(conns.size(), 2u);
  // The client's "query" counts as sent and the server's "unsolicited" as received, despite the
  // order they arrived in. The observation is stamped with the capture time of the flush that
  // ended the flow.
  EXPECT_EQ(conns[0]->fields.at("bytes_sent").as_number(), 5);
  EXPECT_EQ(conns[0]->fields.at("bytes_received").as_number(), 11);
  EXPECT_EQ(conns[0]->timestamp_ns, kT0 + 121 * kSecond);
}

// The state before Loss is an analyzed TCP connection with data, a SYN on unrouted port 9999 and a
// UDP datagram to 53, a "udpp" route. Loss gaps and closes the two analyzed flows, and the third
// ends as a plain connection observation.
TEST_F(NetworkTest, LossGapsEveryOpenFlow) {
  auto net = NewNetwork();
  Conv tcp;
  Conv idle;
  idle.cport = 40002;
  idle.sport = 9999;
  Feed(*net, tcp.CSyn(), kT0);
  Feed(*net, tcp.SSynAck(), kT0 + 1);
  Feed(*net, tcp.C(0, Conv::kPsh | Conv::kAck, "hello\n"), kT0 + 2);
  Feed(*net, idle.CSyn(), kT0 + 3);
  Feed(*net, Ethernet(0x0800, Ip4({.protocol = 17}, Udp(40000, 53, Text("q")))), kT0 + 4);
  net->Loss();
  EXPECT_EQ(net->streams(), 0u);
  EXPECT_EQ(net->udp_flows(), 0u);
  EXPECT_EQ(Kinds(),
            (std::vector<int>{kOpen, kData, kOpen, kDatagram, kGap, kClose, kGap, kClose}));
  EXPECT_EQ(Anomalies(), (std::vector<std::string>{"stream_gap", "stream_gap"}));
  EXPECT_EQ(OfType("connection").size(), 3u);  // two analyzed, one never
  EXPECT_EQ(engine_->active(), 0);
}

// Feeds one more SYN than kMaxNetworkStreams, each from a new client port. The last one hits the
// limit, ending all earlier connections as observations and leaving only itself.
TEST_F(NetworkTest, ConnectionLimitEndsAllStreams) {
  auto net = NewNetwork();
  Conv c;
  c.sport = 9999;
  for (uint32_t i = 0; i <= kMaxNetworkStreams; ++i) {
    c.cport = static_cast<uint16_t>(1024 + i);
    Feed(*net, c.CSyn(), kT0 + i);
  }
  EXPECT_EQ(net->streams(), 1u);
  EXPECT_EQ(Anomalies(), (std::vector<std::string>{"network_connection_limit"}));
  EXPECT_EQ(OfType("connection").size(), kMaxNetworkStreams);
}

TEST_F(NetworkTest, FilterAndFileErrors) {
  // A filter with two primitives and nothing joining them is rejected, and the error names where
  // parsing stopped.
  EXPECT_EQ(ReplayBytes(PcapWriter(false, false).bytes(), "tcp udp").error().message(),
            "unsupported capture filter near \"udp\"");
  auto missing = ReadPCAP(Context(), engine_.get(), dir_ + "/none.pcap", "network", "");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find(dir_ + "/none.pcap"), std::string::npos);

  // A file cut inside a record: what came before is analyzed and ended.
  Conv c;
  PcapWriter w(false, false);
  w.Add(kT0, c.CSyn());
  w.Add(kT0 + 1, c.SSynAck());
  w.Add(kT0 + 2, c.C(0, Conv::kPsh | Conv::kAck, "hello\n"));
  w.Add(kT0 + 3, c.S(0, Conv::kPsh | Conv::kAck, "ok\n"));
  // Removing the last 3 bytes cuts the server's record. The replay fails, but the client's open,
  // data and close still reach the plugin and nothing stays active.
  Buf cut = w.bytes();
  cut.resize(cut.size() - 3);
  auto st = ReplayBytes(cut);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("truncated packet record"), std::string::npos);
  EXPECT_EQ(Kinds(), (std::vector<int>{kOpen, kData, kClose}));
  EXPECT_EQ(engine_->active(), 0);

  // The filter keeps the packets it does not accept from the input.
  {
    std::lock_guard lock(mu_);
    records_.clear();
  }
  Conv other;
  other.sport = 8080;
  // Only the conversation to 8080 passes the filter, so just one connection is reported.
  ASSERT_TRUE(Replay({c.CSyn(), other.CSyn(), c.SSynAck(), other.SSynAck()}, "port 8080"));
  auto conns = OfType("connection");
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]->fields.at("destination.port").as_number(), 8080);
}

// A real capture of five HTTP/1.1 requests on one kept-alive connection to port 8080, which is
// routed to "probe".
TEST_F(NetworkTest, RealCapturesProduceObservations) {
  // curl and nginx: five HTTP/1.1 transactions on one keep-alive connection.
  ASSERT_TRUE(
      ReadPCAP(Context(), engine_.get(),
               std::string(VTL_SOURCE_DIR) + "/tests/data/pcaps/http11_keepalive_curl_nginx.pcap",
               "network", ""));
  std::vector<std::string> requests;
  for (const auto& call : Calls()) {
    if (call.kind == kData && call.originator)
      requests.push_back(call.head.substr(0, call.head.find(' ', 5)));
  }
  EXPECT_EQ(requests,
            (std::vector<std::string>{"GET /index.html", "GET /api/items.json", "HEAD /index.html",
                                      "GET /nope.html", "GET /boom"}));
  auto conns = OfType("connection");
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]->protocol, "probe");
  EXPECT_EQ(conns[0]->fields.at("destination.ip").as_string(), "127.0.0.1");
  EXPECT_EQ(conns[0]->fields.at("destination.port").as_number(), 8080);
  EXPECT_FALSE(conns[0]->incomplete);
  int64_t received = 0;
  for (const auto& call : Calls()) {
    if (call.kind == kData && !call.originator) received += call.size;
  }
  // The received byte count equals the sum of the server's Data sizes.
  EXPECT_EQ(conns[0]->fields.at("bytes_received").as_number(), static_cast<double>(received));
  EXPECT_GT(received, 685 + 3201);
  EXPECT_TRUE(Anomalies().empty());
  {
    std::lock_guard lock(mu_);
    records_.clear();
  }

  // dig and dnsmasq: a truncated UDP answer, then the same question over TCP.
  ASSERT_TRUE(ReadPCAP(
      Context(), engine_.get(),
      std::string(VTL_SOURCE_DIR) + "/tests/data/pcaps/dns_truncated_udp_retry_tcp_big_txt.pcap",
      "network", ""));
  std::vector<std::string> seen;
  for (const auto& call : Calls()) {
    // Each call is coded as protocol:kind plus c or s for direction: "udpp:6s" is a server
    // datagram on the UDP flow.
    seen.push_back(call.protocol + ":" + std::to_string(call.kind) + (call.originator ? "c" : "s"));
  }
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
            (std::vector<std::string>{"udpp:1c", "udpp:6c", "udpp:6s"}));
  // Port 53 is also a TCP route of "probe", so the retried question opens exactly one TCP
  // connection.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "probe:1c"), 1);
  conns = OfType("connection");
  ASSERT_EQ(conns.size(), 2u);
  std::set<std::string> protocols;
  for (const auto* r : conns) protocols.insert(r->protocol);
  EXPECT_EQ(protocols, (std::set<std::string>{"probe", "udpp"}));
}

}  // namespace
}  // namespace vtl::analyzer
