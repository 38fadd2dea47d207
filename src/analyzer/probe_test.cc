/*
 * Checks StreamProbe, ManifestLookup, NetworkAnalyzes and RouteDatagram against a small hand-built
 * plugin set and against the built-in manifests. Manifests() supplies a port-routed HTTP plugin
 * with request and response signatures, a greeting plugin with a responder-side signature and one
 * placed past the prefix limit, a plugin whose signature overlaps HTTP's request line, and a DNS
 * plugin routed only by UDP port. CountingLookup wraps the real lookup so each case can assert
 * whether signatures were consulted at all, which shows that port routes win before any signature
 * is tried.
 */
#include "analyzer/probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyzer/test_packets.h"

namespace vtl::analyzer {
namespace {

using testing::Addr4;

// Builds a signature whose pattern is the text as lowercase hex, two digits per byte (the byte 'A'
// becomes "41"), at the given offset with optional accepted line endings.
plugin::Signature Sig(const std::string& protocol, bool originator, const std::string& text,
                      int64_t offset = 0, std::vector<std::string> line_suffixes = {}) {
  plugin::Signature s;
  s.protocol = protocol;
  s.originator = originator;
  s.offset = offset;
  for (unsigned char c : text) {
    static const char* hex = "0123456789abcdef";
    s.hex += hex[c >> 4];
    s.hex += hex[c & 15];
  }
  s.line_suffixes = std::move(line_suffixes);
  return s;
}

std::vector<plugin::Manifest> Manifests() {
  plugin::Manifest http;
  http.id = "test.http";
  http.protocols = {"http"};
  http.tcp_ports = {{"http", {80}}};
  // The table shows that a request line ending in neither suffix, such as "GET / FTP\r\n", leaves
  // the probe waiting; the responder signature lets a server's status line decide too.
  http.detection = {Sig("http", true, "GET ", 0, {" HTTP/1.1", " HTTP/1.0"}),
                    Sig("http", false, "HTTP/1.")};
  plugin::Manifest greet;
  greet.id = "test.greeting";
  greet.protocols = {"greeting", "far"};
  // The "far" pattern sits at offset 4100, past the 4096 bytes a probe keeps per side, so it can
  // never match; the "pattern past the first 4096 bytes" case relies on that.
  greet.detection = {Sig("greeting", false, "HELLO "), Sig("far", true, "MARK", 4100)};
  plugin::Manifest clash;
  clash.id = "test.clash";
  clash.protocols = {"clash"};
  // The pattern overlaps HTTP's request signature, so a request for /clash matches two protocols
  // and makes detection ambiguous.
  clash.detection = {Sig("clash", true, "GET /clash")};
  plugin::Manifest dns;
  dns.id = "test.dns";
  dns.protocols = {"dns"};
  // The DNS plugin has a UDP route only, no TCP ports and no signatures; it serves the UDP routing
  // test.
  dns.udp_ports = {{"dns", {53}}};
  return {http, greet, clash, dns};
}

// Counts signature lookups so a test can tell that port routes came first.
class CountingLookup : public ProtocolLookup {
 public:
  // Holds a reference, so the wrapped lookup must outlive this one.
  explicit CountingLookup(const ProtocolLookup& inner) : inner_(inner) {}
  std::optional<plugin::PortMatch> PortProtocol(plugin::Transport t, uint16_t s,
                                                uint16_t d) const override {
    return inner_.PortProtocol(t, s, d);
  }
  Result<plugin::Detection> Detect(std::string_view prefix) const override {
    ++detects;
    return inner_.Detect(prefix);
  }
  // Mutable so the const Detect override can count its calls.
  mutable int detects = 0;

 private:
  const ProtocolLookup& inner_;
};

Bytes B(const std::string& s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Each case names the first packet's ports, the chunks in order, and the status, protocol, reverse
// flag and signature use the last Add must report.
TEST(ProbeTest, RoutesThenSignatures) {
  const auto manifests = Manifests();
  ManifestLookup lookup(manifests);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Chunk {
    bool originator;
    std::string data;
  };
  struct Case {
    const char* name;
    uint16_t sport, dport;
    std::vector<Chunk> chunks;
    ProbeStatus want;
    std::string protocol;
    bool reverse;
    bool signatures_used;
  } cases[] = {
      {"request line on an unrouted port",
       40000,
       8081,
       {{true, request}},
       ProbeStatus::kDetected,
       "http",
       false,
       true},
      {"routed port skips signatures",
       40000,
       80,
       {{true, request}},
       ProbeStatus::kDetected,
       "http",
       false,
       false},
      {"first packet from the routed server port",
       80,
       40000,
       {{true, "HTTP/1.1 200 OK\r\n"}},
       ProbeStatus::kDetected,
       "http",
       true,
       false},
      {"server speaks first",
       40000,
       7000,
       {{false, "HELLO there\r\n"}},
       ProbeStatus::kDetected,
       "greeting",
       false,
       true},
      {"first packet was the server's response",
       8081,
       40000,
       {{true, "HTTP/1.1 200 OK\r\n"}},
       ProbeStatus::kDetected,
       "http",
       true,
       true},
      {"responder chunks are matched together",
       40000,
       7000,
       {{false, "HELLO"}, {false, " x"}},
       ProbeStatus::kDetected,
       "greeting",
       false,
       true},
      {"waits for more bytes", 40000, 8081, {{true, "GE"}}, ProbeStatus::kWaiting, "", false, true},
      {"waits, then a later chunk decides",
       40000,
       8081,
       {{true, "GET / HTTP/1.1"}, {true, "\r\n"}},
       ProbeStatus::kDetected,
       "http",
       false,
       true},
      {"request line not ending in a version",
       40000,
       8081,
       {{true, "GET / FTP\r\n"}},
       ProbeStatus::kWaiting,
       "",
       false,
       true},
      {"signatures disagree",
       40000,
       8081,
       {{true, "GET /clash HTTP/1.1\r\n"}},
       ProbeStatus::kAmbiguous,
       "",
       false,
       true},
      {"pattern past the first 4096 bytes",
       40000,
       9,
       {{true, std::string(4100, '.') + "MARK"}},
       ProbeStatus::kWaiting,
       "",
       false,
       true},
  };
  // A fresh counter and probe per case; every chunk is added with timestamp 7, and only the last
  // Add's result is checked.
  for (const auto& c : cases) {
    CountingLookup counting(lookup);
    StreamProbe probe(c.sport, c.dport);
    ProbeResult r;
    for (const auto& ch : c.chunks) r = probe.Add(counting, ch.originator, B(ch.data), 7);
    EXPECT_EQ(r.status, c.want) << c.name;
    EXPECT_EQ(r.protocol, c.protocol) << c.name;
    EXPECT_EQ(r.reverse, c.reverse) << c.name;
    EXPECT_EQ(counting.detects > 0, c.signatures_used) << c.name;
    // Detection never clears the buffer, so every chunk added is still held whatever the outcome.
    EXPECT_EQ(probe.chunks(), c.chunks.size()) << c.name;
  }
}

TEST(ProbeTest, BufferedChunksInArrivalOrderAndFlipped) {
  const auto manifests = Manifests();
  ManifestLookup lookup(manifests);
  // Port 80 is routed and is the source of the first packet, so every Add matches the route on the
  // source side and reports reverse.
  StreamProbe probe(80, 40000);
  ASSERT_EQ(probe.Add(lookup, true, B("first"), 1).status, ProbeStatus::kDetected);
  ASSERT_EQ(probe.Add(lookup, false, B("second"), 2).status, ProbeStatus::kDetected);
  // With reverse, the first chunk, added as originator, comes back as the responder's, and the
  // second flips the other way; timestamps are kept.
  auto chunks = probe.Take(true);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(std::string(chunks[0].data.begin(), chunks[0].data.end()), "first");
  EXPECT_FALSE(chunks[0].originator);
  EXPECT_EQ(chunks[0].ts, 1);
  EXPECT_TRUE(chunks[1].originator);
  EXPECT_EQ(probe.chunks(), 0u);
}

TEST(ProbeTest, GivesUpAfter64KiB) {
  const auto manifests = Manifests();
  ManifestLookup lookup(manifests);
  StreamProbe probe(40000, 9);
  const std::string block(16384, 'x');
  // Four 16384-byte blocks reach exactly 65536 bytes, which the strict limit still accepts; the
  // single extra byte makes 65537 and gives up.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(probe.Add(lookup, i % 2 == 0, B(block), i).status, ProbeStatus::kWaiting) << i;
  }
  EXPECT_EQ(probe.bytes(), 65536u);
  EXPECT_EQ(probe.Add(lookup, true, B("y"), 5).status, ProbeStatus::kOverLimit);
  EXPECT_EQ(probe.chunks(), 0u);  // the buffered copies are released
}

TEST(ProbeTest, EndpointSourceAnalyzesOnlyTlsAndDnsFromTheNetwork) {
  struct Case {
    const char* source;
    const char* protocol;
    bool recorded;
    bool want;
  } cases[] = {
      {"network", "http", false, true}, {"endpoint", "http", false, false},
      {"endpoint", "tls", false, true}, {"endpoint", "dns_tcp", false, true},
      {"endpoint", "http", true, true}, {"endpoint", "mysql", false, false},
  };
  // Only "endpoint" without recorded network flows narrows the set to "tls" and "dns_tcp"; every
  // other combination analyzes.
  for (const auto& c : cases) {
    EXPECT_EQ(NetworkAnalyzes(c.source, c.protocol, c.recorded), c.want)
        << c.source << " " << c.protocol;
  }
}

TEST(ProbeTest, UdpRoutes) {
  const auto manifests = Manifests();
  ManifestLookup lookup(manifests);
  const IpAddress client = IpAddress::From(Addr4("10.0.0.5"));
  const IpAddress server = IpAddress::From(Addr4("10.0.0.53"));
  auto query = RouteDatagram(lookup, PacketMeta{client, server, kProtoUdp, 5000, 53}, "10/");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->protocol, "dns");
  EXPECT_TRUE(query->originator);
  EXPECT_EQ(query->key, "10//10.0.0.5:5000/10.0.0.53:53");

  // The answer comes from the routed port, so it is not the originator and its meta is swapped
  // back to the client's view.
  auto answer = RouteDatagram(lookup, PacketMeta{server, client, kProtoUdp, 53, 5000}, "10/");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->originator);
  EXPECT_EQ(answer->key, query->key);  // the same flow
  EXPECT_EQ(answer->meta.src, client);
  EXPECT_EQ(answer->meta.source, 5000);
  EXPECT_EQ(answer->meta.destination, 53);

  // Neither 5000 nor 5001 is routed, so there is no route.
  EXPECT_FALSE(RouteDatagram(lookup, PacketMeta{client, server, kProtoUdp, 5000, 5001}, ""));
}

// The standard parser set routes the real DNS capture: UDP and TCP port 53.
TEST(ProbeTest, BuiltinManifestsRouteDns) {
  // Every built-in manifest must decode; one failure ends the test before the lookup is built.
  std::vector<plugin::Manifest> builtins;
  for (const auto& f : plugin::BuiltinManifestFiles()) {
    auto m = plugin::DecodeManifest(f.content);
    ASSERT_TRUE(m) << f.name << ": " << m.error().message();
    builtins.push_back(std::move(*m));
  }
  ManifestLookup lookup(builtins);
  StreamProbe probe(45485, 53);
  // A two-byte TCP chunk to port 53 is enough because the built-in routes settle it by port.
  auto r = probe.Add(lookup, true, B(std::string("\x00\x39", 2)), 1);
  EXPECT_EQ(r.status, ProbeStatus::kDetected);
  EXPECT_EQ(r.protocol, "dns_tcp");
  const IpAddress lo = IpAddress::From(Addr4("127.0.0.1"));
  auto u = RouteDatagram(lookup, PacketMeta{lo, lo, kProtoUdp, 59932, 53}, "");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->protocol, "dns");

  // Port 8081 is not routed, so the built-in HTTP request signature has to recognize the request
  // line on its own.
  StreamProbe web(40000, 8081);
  r = web.Add(lookup, true, B("GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n"), 1);
  EXPECT_EQ(r.status, ProbeStatus::kDetected);
  EXPECT_EQ(r.protocol, "http");
}

}  // namespace
}  // namespace vtl::analyzer
