/*
 * Table-driven tests for protocol detection by byte signatures and for port-based routing. Each
 * case gives Detect a prefix, using either the built-in signature set or a hand-made list.
 * ExpectDetect then compares the result with a Want, which stands for a client match, a server
 * match, no match or the ambiguity error. The Rules cases fix how offsets, hex and mask decoding,
 * first-line suffix checks and conflicting matches are expected to behave. The PortRoutes case
 * builds routes from two manifests and checks which protocol and direction each transport and port
 * pair resolves to.
 */
#include "plugin/detection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/manifest.h"

namespace vtl::plugin {
namespace {

using namespace std::string_literals;

// Expected outcome of one Detect call. ExpectDetect reads it in order: a non-empty error comes
// first, and otherwise an empty protocol means the call succeeded with no match.
struct Want {
  std::string protocol;  // empty: no match
  // Client sets this to true and Server to false. It is compared only when a protocol is expected.
  bool originator = false;
  std::string error;  // non-empty: expected error
};
// Shorthands for the four outcomes. None and Ambiguous differ only in the error text, so an
// ambiguous result is a failed Detect call rather than an empty match.
Want Client(std::string p) { return Want{std::move(p), true, ""}; }
Want Server(std::string p) { return Want{std::move(p), false, ""}; }
Want None() { return Want{"", false, ""}; }
Want Ambiguous() { return Want{"", false, "protocol_detection_ambiguous"}; }

// Sets only protocol, direction and pattern hex. Offset, mask and suffix lists keep their
// defaults, and the Rules cases override them one at a time.
Signature Sig(std::string protocol, bool originator, std::string hex) {
  Signature s;
  s.protocol = std::move(protocol);
  s.originator = originator;
  s.hex = std::move(hex);
  return s;
}

// Runs Detect once and tags every failed expectation with label, so the failing table row can be
// found.
void ExpectDetect(std::span<const Signature> sigs, const std::string& prefix, const Want& want,
                  const std::string& label) {
  auto r = Detect(sigs, prefix);
  // Error case: the call must fail, and its message must equal the expected error code exactly.
  if (!want.error.empty()) {
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error().message(), want.error) << label;
    return;
  }
  // ASSERT stops the check before r is dereferenced. The streamed message shows why Detect failed
  // when it was expected to succeed.
  ASSERT_TRUE(r) << label << ": " << r.error().message();
  EXPECT_EQ(r->protocol, want.protocol) << label;
  // Direction means nothing when no protocol matched, so it is compared only for a real match.
  if (!want.protocol.empty()) {
    EXPECT_EQ(r->originator, want.originator) << label;
  }
}

TEST(Detect, BuiltinSignatures) {
  struct Case {
    std::string name;
    std::string prefix;
    Want want;
  };
  // Paired rows differ in one detail. The same GET line is redis with CR LF and no match without
  // it, so a text first line must be complete. The dubbo pair differs only in the 0x80 bit of the
  // third byte. CONNECT with an HTTP version is expected to fail as ambiguous rather than pick a
  // protocol.
  std::vector<Case> cases = {
      {"http request line", "GET /index.html HTTP/1.1\r\nHost: example\r\n\r\n", Client("http")},
      {"http/1.0 post", "POST /submit HTTP/1.0\r\n", Client("http")},
      {"redis inline get", "GET session:42\r\n", Client("redis")},
      {"redis get without line end", "GET session:42", None()},
      {"http get without line end", "GET / HTTP/1.1", None()},
      {"connect is ambiguous", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com\r\n\r\n",
       Ambiguous()},
      {"http response", "HTTP/1.1 200 OK\r\n", Server("http")},
      {"http2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x12\x04"s, Client("http")},
      {"redis resp array", "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n", Client("redis")},
      {"redis lower case", "ping\r\n", Client("redis")},
      {"redis info command", "INFO server\r\n", Client("redis")},
      {"nats server info", "INFO {\"server_id\":\"x\"}\r\n", Server("nats")},
      {"nats server info trailing space", "INFO {\"server_id\":\"x\"} \r\n", Server("nats")},
      {"nats client connect", "CONNECT {\"verbose\":false}\r\n", Client("nats")},
      {"tls client hello", "\x16\x03\x01\x02\x00\x01"s, Client("tls")},
      {"mysql greeting",
       "\x4a\x00\x00\x00\x0a"
       "8.0.36\x00"s,
       Server("mysql")},
      {"postgresql startup", "\x00\x00\x00\x29\x00\x03\x00\x00user\x00"s, Client("postgresql")},
      {"amqp header", "AMQP\x00\x00\x09\x01"s, Client("amqp")},
      {"dubbo request (masked)", "\xda\xbb\xc2\x00"s, Client("dubbo")},
      {"dubbo mask bit clear", "\xda\xbb\x42\x00"s, None()},
      {"mqtt connect", "\x10\x0c\x00\x04MQTT\x04\x02"s, Client("mqtt")},
      {"mqtt with long remaining length", "\x10\x8c\x01\x00\x04MQTT\x05"s, Client("mqtt")},
      {"thrift framed binary", "\x00\x00\x00\x20\x80\x01\x00\x01"s, Client("thrift")},
      {"thrift framed compact", "\x00\x00\x00\x20\x82\x21"s, Client("thrift")},
      {"empty prefix", "", None()},
      {"too short for tls", "\x16"s, None()},
      {"unknown bytes", "\x01\x02\x03\x04", None()},
  };
  // The full built-in set serves every row, so each expectation also checks that no other built-in
  // signature disagrees on that prefix.
  const auto& sigs = BuiltinSignatures();
  for (const auto& c : cases) ExpectDetect(sigs, c.prefix, c.want, c.name);
}

TEST(Detect, Rules) {
  // Local alias so the table below stays compact.
  auto sig = Sig;
  struct Case {
    std::string name;
    std::vector<Signature> sigs;
    std::string prefix;
    Want want;
  };
  // Pattern 4142 at offset 2 means bytes 2 and 3 of the prefix must be 'A' and 'B', so the prefix
  // needs at least four bytes. "..A" is one byte short.
  Signature at2 = sig("p", true, "4142");
  at2.offset = 2;
  // A non-hex digit and an odd digit count. Such signatures are expected to be skipped, and Detect
  // still succeeds on the others.
  Signature bad_hex = sig("bad", true, "4z");
  Signature odd_hex = sig("odd", true, "414");
  Signature short_mask = sig("m", true, "4142");
  short_mask.mask = "ff";  // wrong length: behaves as no mask
  // A mask of the right length that is not hex. It is expected to be ignored, just like the
  // one-byte mask.
  Signature bad_mask = sig("m", true, "4142");
  bad_mask.mask = "zzzz";
  // For "az" to match: 'a' (0x61) AND 0xdf gives 0x41, which is 'A'. The second byte is ANDed with
  // 00, so its value never matters.
  Signature masked = sig("m", true, "4142");
  masked.mask = "df00";  // upper/lower case of the first byte, any second byte
  // suffix requires the first line, ended by CR LF, to end with " END". excluded rejects such a
  // line. Both need the line end to be present before they can match.
  Signature suffix = sig("s", true, "41");
  suffix.line_suffixes = {" END"};
  Signature excluded = sig("x", true, "41");
  excluded.exclude_line_suffixes = {" END"};
  // A negative offset is expected to make the signature skipped, not to read before the prefix.
  Signature negative = sig("n", true, "41");
  negative.offset = -1;
  // The last rows set the conflict rule. Several matches are accepted only when they name the same
  // protocol and the same direction. A signature that does not match takes no part.
  std::vector<Case> cases = {
      {"offset match", {at2}, "..AB", Client("p")},
      {"prefix one byte short", {at2}, "..A", None()},
      {"invalid hex skipped", {bad_hex, sig("ok", false, "41")}, "A", Server("ok")},
      {"odd hex skipped", {odd_hex}, "AB", None()},
      {"empty hex skipped", {sig("e", true, "")}, "A", None()},
      {"negative offset skipped", {negative}, "A", None()},
      {"mask of wrong length ignored", {short_mask}, "AB", Client("m")},
      {"mask of wrong length ignored, no match", {short_mask}, "aB", None()},
      {"undecodable mask ignored", {bad_mask}, "AB", Client("m")},
      {"mask applied", {masked}, "az", Client("m")},
      {"line suffix matches", {suffix}, "A END\r\nrest", Client("s")},
      {"line suffix is on the first line only", {suffix}, "A\r\nB END\r\n", None()},
      {"line suffix needs CR LF", {suffix}, "A END", None()},
      {"exclude suffix needs CR LF", {excluded}, "A", None()},
      {"exclude suffix excludes", {excluded}, "A END\r\n", None()},
      {"exclude suffix admits", {excluded}, "A OTHER\r\n", Client("x")},
      {"agreeing signatures", {sig("p", true, "41"), sig("p", true, "4142")}, "AB", Client("p")},
      {"other direction is ambiguous",
       {sig("p", true, "41"), sig("p", false, "4142")},
       "AB",
       Ambiguous()},
      {"signatures that miss do not count",
       {sig("p", true, "41"), sig("q", true, "43")},
       "AB",
       Client("p")},
      {"other protocol matching is ambiguous",
       {sig("p", true, "41"), sig("q", true, "4142")},
       "AB",
       Ambiguous()},
      {"upper-case hex", {sig("p", true, "4A")}, "J", Client("p")},
  };
  // Each row passes only its own signatures, so built-in ones play no part here.
  for (const auto& c : cases) ExpectDetect(c.sigs, c.prefix, c.want, c.name);
}

TEST(PortRoutes, LookupOrderAndTransport) {
  Manifest web;
  web.protocols = {"http"};
  web.tcp_ports = {{"http", {80, 8080}}};
  Manifest dns;
  dns.protocols = {"dns", "dns_tcp"};
  dns.tcp_ports = {{"dns_tcp", {53}}};
  dns.udp_ports = {{"dns", {53}}};
  // web routes http on TCP 80 and 8080. dns routes dns_tcp on TCP 53 and dns on UDP 53, so port 53
  // resolves differently by transport.
  std::vector<Manifest> loaded = {web, dns};
  PortRoutes routes(loaded);

  struct Case {
    Transport transport;
    uint16_t src, dst;
    // nullopt means no route. Otherwise it holds the protocol and whether the routed port was the
    // destination.
    std::optional<std::pair<std::string, bool>> want;
  };
  // 40000->80 is routed by destination (true) and 8080->40000 by source (false). For 80->53 both
  // ports are routed and the destination's dns_tcp wins. UDP 40000->80 finds nothing, because http
  // is only routed on TCP.
  std::vector<Case> cases = {
      {Transport::kTCP, 40000, 80, std::pair{"http"s, true}},
      {Transport::kTCP, 8080, 40000, std::pair{"http"s, false}},
      // Both ports routed: the destination wins.
      {Transport::kTCP, 80, 53, std::pair{"dns_tcp"s, true}},
      {Transport::kUDP, 53, 5353, std::pair{"dns"s, false}},
      {Transport::kUDP, 40000, 80, std::nullopt},
      {Transport::kTCP, 1, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = routes.Lookup(c.transport, c.src, c.dst);
    std::string label = std::to_string(c.src) + "->" + std::to_string(c.dst);
    if (!c.want) {
      EXPECT_FALSE(got) << label;
      continue;
    }
    ASSERT_TRUE(got) << label;
    EXPECT_EQ(got->protocol, c.want->first) << label;
    EXPECT_EQ(got->destination, c.want->second) << label;
  }
  // A default-built PortRoutes has no routes, while one built from manifests with ports does.
  EXPECT_TRUE(PortRoutes().empty());
  EXPECT_FALSE(routes.empty());
}

}  // namespace
}  // namespace vtl::plugin
