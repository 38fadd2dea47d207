// The vantorel.tls package built with the guest toolchain and run in the
// plugin host: exact tls.handshake records for hellos built byte by byte,
// with records and handshake messages split across DATA calls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plugin/host.h"
#include "plugin/manifest.h"
#include "plugin/package_test_util.h"

namespace vtl::plugin {
namespace {

using nlohmann::json;
using package_test::Case;
using package_test::kMs;
using package_test::kT0;
using package_test::Step;

// Opens with "tls". C and S carry client and server bytes. Gap is marked on the client side and
// carries no data.
Step Open() { return {kOpen, true, "tls", 0}; }
Step C(std::string d, int64_t at) { return {kData, true, std::move(d), at}; }
Step S(std::string d, int64_t at) { return {kData, false, std::move(d), at}; }
Step Close(int64_t at) { return {kClose, false, "", at}; }
Step Gap(int64_t at) { return {kGap, true, "", at}; }

// --- Wire building ---

std::string U8(unsigned v) { return std::string(1, static_cast<char>(v & 0xFF)); }
// Big-endian, high byte first. U24 takes the top byte of 24 bits, then the low 16.
std::string U16(unsigned v) { return U8(v >> 8) + U8(v); }
std::string U24(unsigned v) { return U8(v >> 16) + U16(v & 0xFFFF); }
// V8, V16 and V24 prefix a length of 1, 2 or 3 bytes. A size too large for the prefix is truncated
// by U8, U16 or U24.
std::string V8(const std::string& s) { return U8(static_cast<unsigned>(s.size())) + s; }
std::string V16(const std::string& s) { return U16(static_cast<unsigned>(s.size())) + s; }
std::string V24(const std::string& s) { return U24(static_cast<unsigned>(s.size())) + s; }

std::string Record(unsigned type, const std::string& body) {
  // Record header: the content type, a fixed 0x0303 version, and a two-byte body length.
  return U8(type) + U16(0x0303) + V16(body);
}
// Handshake header: the message type, then a three-byte length.
std::string Handshake(unsigned type, const std::string& body) { return U8(type) + V24(body); }
std::string Ext(unsigned type, const std::string& body) { return U16(type) + V16(body); }

// A server_name list with a single entry whose name type is 0.
std::string SNI(const std::string& host) { return Ext(0, V16(U8(0) + V16(host))); }
// Each protocol name gets a one-byte length, inside a list with a two-byte length.
std::string ALPN(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& n : names) list += V8(n);
  return Ext(16, V16(list));
}
// Extension 43 with a one-byte list length, unlike ALPN's two.
std::string ClientVersions(const std::vector<unsigned>& vs) {
  std::string list;
  for (unsigned v : vs) list += U16(v);
  return Ext(43, V8(list));
}

const std::string kRandom(32, 'r');

std::string ClientHello(const std::string& exts) {
  // Version, random, a 32-byte session id, two cipher suites, and one compression method of 0.
  std::string body =
      U16(0x0303) + kRandom + V8(std::string(32, 's')) + V16(U16(0x1301) + U16(0xC02F)) + V8(U8(0));
  // An empty exts leaves out the extensions block entirely; the "no extensions" case relies on
  // this.
  if (!exts.empty()) body += V16(exts);
  return Handshake(1, body);
}
std::string ServerHello(unsigned version, unsigned cipher, const std::string& exts) {
  // The version argument fills only the legacy field. TLS 1.3 is signalled through extension 43,
  // as in sh13.
  std::string body = U16(version) + kRandom + V8(std::string(32, 's')) + U16(cipher) + U8(0);
  if (!exts.empty()) body += V16(exts);
  return Handshake(2, body);
}
std::string Certificate(const std::vector<std::string>& certs) {
  std::string list;
  for (const auto& c : certs) list += V24(c);
  // Every certificate is a three-byte-length entry inside one three-byte-length list.
  return Handshake(11, V24(list));
}
// Level and code. For example, Alert(2, 40) is a 7-byte record: a 5-byte header and 2 body bytes.
std::string Alert(unsigned level, unsigned code) { return Record(21, U8(level) + U8(code)); }

// fields plus the common ones: milliseconds from the client's first bytes
// to the record, and the record bytes each side sent until then.
json Want(json fields, int ms, size_t sent, size_t received, bool incomplete = false) {
  // duration_ms is measured from the client's first bytes to the emit. bytes_sent and
  // bytes_received count record bytes each side sent until then.
  fields["duration_ms"] = ms;
  fields["bytes_sent"] = sent;
  fields["bytes_received"] = received;
  json r = {{"type", "tls.handshake"}, {"fields", std::move(fields)}};
  if (incomplete) r["incomplete"] = true;
  return r;
}

json Anomaly(const char* reason) {
  return {{"type", "analysis.anomaly"},
          {"fields", {{"analysis.reason", reason}}},
          {"incomplete", true}};
}

class TLS : public package_test::PackageTest {
 protected:
  void SetUp() override { Load("tls", "vantorel.tls"); }
};

TEST_F(TLS, Handshakes) {
  // GREASE (0x3A3A) in the offer is left out of tls.supported_versions.
  const std::string ch13 =
      Record(22, ClientHello(SNI("www.example.test") + ALPN({"h2", "http/1.1"}) +
                             ClientVersions({0x3A3A, 0x0304, 0x0303})));
  // The legacy version field says 0x0303, but extension 43 carries 0x0304, and the record reports
  // "1.3".
  const std::string sh13 = Record(22, ServerHello(0x0303, 0x1301, Ext(43, U16(0x0304))));
  const std::string app = Record(23, std::string(40, 'x'));
  // Emitted at the ServerHello: the rest of the server's flight is encrypted.
  const json hs13 = Want({{"tls.version", "1.3"},
                          {"tls.server_name", "www.example.test"},
                          {"tls.cipher", "TLS_AES_128_GCM_SHA256"},
                          {"tls.client_alpn", "h2,http/1.1"},
                          {"tls.supported_versions", "1.3,1.2"},
                          {"error", false}},
                         2, ch13.size(), sh13.size());

  // TLS 1.3 carries the server's ALPN in EncryptedExtensions; TLS 1.2 in
  // the ServerHello.
  const std::string ch12 = Record(22, ClientHello(SNI("api.example.test")));
  // Only this first, leaf certificate appears in tls.certificate_der, as lowercase hex.
  const std::string cert = std::string("\x30\x03\x02\x01\x05", 5);
  const std::string flight12 =
      Record(22, ServerHello(0x0303, 0xC030, ALPN({"http/1.1"})) +
                     Certificate({cert, std::string("\x30\x00", 2)}) + Handshake(14, ""));
  const std::string ccs = Record(20, U8(1));
  const json fields12 = {{"tls.version", "1.2"},
                         {"tls.server_name", "api.example.test"},
                         {"tls.cipher", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
                         {"tls.alpn", "http/1.1"},
                         {"tls.certificate_der", "3003020105"},
                         {"error", false}};
  json warned = fields12;
  // A warning alert with code 0 keeps error false.
  warned["tls.alert"] = 0;

  // The ServerHello message cut across two records, the first record split
  // inside its header.
  const std::string sh_msg = ServerHello(0x0302, 0x1234, "");
  // The ServerHello message is cut after 10 bytes, across two records.
  const std::string split_sh = Record(22, sh_msg.substr(0, 10)) + Record(22, sh_msg.substr(10));
  const std::string bare_ch = Record(22, ClientHello(""));

  RunCases({
      {"TLS 1.3 in one call each way: the certificate and the data stay encrypted, said once",
       {Open(), C(ch13, 1), S(sh13 + app, 3), C(app, 4), Close(5)},
       {hs13, Anomaly("tls13_certificate_encrypted"), Anomaly("tls_application_data_encrypted")}},
      {"TLS 1.3 with every record split byte by byte",
       [&] {
         // One step per byte, so every length field is read across calls.
         std::vector<Step> steps{Open()};
         for (char b : ch13) steps.push_back(C(std::string(1, b), 1));
         for (char b : sh13) steps.push_back(S(std::string(1, b), 3));
         steps.push_back(Close(5));
         return steps;
       }(),
       {hs13, Anomaly("tls13_certificate_encrypted")}},
      {"TLS 1.2 with the leaf certificate, emitted at the server's ChangeCipherSpec",
       {Open(), C(ch12, 1), S(flight12.substr(0, 3), 2), S(flight12.substr(3) + ccs, 3), C(app, 4),
        Close(5)},
       {Want(fields12, 2, ch12.size(), flight12.size() + ccs.size()),
        Anomaly("tls_application_data_encrypted")}},
      {"no extensions; a handshake message across records; unknown cipher",
       {Open(), C(bare_ch, 1), S(split_sh.substr(0, 2), 2), S(split_sh.substr(2), 3), Close(4)},
       {Want({{"tls.version", "1.1"}, {"tls.cipher", "0x1234"}, {"error", false}}, 3,
             bare_ch.size(), split_sh.size())}},
      {"a client hello without a reply is incomplete",
       {Open(), C(ch12, 1), Close(6)},
       {Want({{"tls.server_name", "api.example.test"}, {"error", false}}, 5, ch12.size(), 0,
             true)}},
      {"a gap ends the handshake; nothing after it is read",
       {Open(), C(ch12, 1), Gap(2), S(flight12, 3), C(ch12, 4), Close(5)},
       {Want({{"tls.server_name", "api.example.test"}, {"error", false}}, 1, ch12.size(), 0,
             true)}},
      {"a fatal alert in clear",
       {Open(), C(ch12, 1), S(Alert(2, 40), 2), Close(3)},
       {Want({{"tls.server_name", "api.example.test"}, {"tls.alert", 40}, {"error", true}}, 1,
             ch12.size(), 7, true)}},
      {"a warning alert is reported without error",
       {Open(), C(ch12, 1), S(flight12, 2), C(Alert(1, 0), 3), Close(4)},
       {Want(warned, 3, ch12.size() + 7, flight12.size())}},
  });
}

TEST_F(TLS, Malformed) {
  // This is a bare handshake message, not a record; each case wraps it or pieces of it as needed.
  const std::string good_ch = ClientHello(SNI("a.test"));
  // After tls_not_tls, the valid record at time 2 yields nothing. A record length of 20000 is
  // refused from the header alone. The ALPN case announces a 9-byte name with only 3 bytes left.
  RunCases({
      {"not TLS at all",
       {Open(), C("GET / HTTP/1.1\r\n\r\n", 1), C(Record(22, good_ch), 2), Close(3)},
       {Anomaly("tls_not_tls")}},
      {"a record longer than TLS allows",
       {Open(), C(U8(22) + U16(0x0303) + U16(20000), 1), Close(2)},
       {Anomaly("tls_not_tls")}},
      {"an extension length past its block",
       {Open(), C(Record(22, ClientHello(U16(0) + U16(50) + "ab")), 1), Close(2)},
       {Anomaly("tls_malformed_handshake")}},
      {"a session id longer than the message",
       {Open(), C(Record(22, Handshake(1, U16(0x0303) + kRandom + U8(200))), 1), Close(2)},
       {Anomaly("tls_malformed_handshake")}},
      {"an ALPN name running out of its list",
       {Open(), C(Record(22, ClientHello(Ext(16, U16(4) + U8(9) + "h2x"))), 1), Close(2)},
       {Anomaly("tls_malformed_handshake")}},
      {"a handshake message announced beyond the limit",
       {Open(), C(Record(22, U8(1) + U24(0xFFFFFF)), 1), Close(2)},
       {Anomaly("tls_handshake_message_too_large")}},
      {"an alert of the wrong size",
       {Open(), C(Record(21, "\x02"), 1), Close(2)},
       {Anomaly("tls_malformed_alert")}},
  });
}

// Unfinished handshake messages over all connections stay within the
// package's budget: past it a direction stops with one anomaly, and the
// memory comes back when those connections end.
TEST_F(TLS, HeldBytesStayWithinTheBudget) {
  // 240,000 of an announced 250,000-byte message, in 16 records.
  std::string big = Record(22, U8(11) + U24(250000) + std::string(14996, 'c'));
  // The first record holds the 4-byte handshake header and 14996 bytes. Fifteen more records of
  // 15000 bytes bring the total to 240,000 of the announced 250,000.
  for (int i = 1; i < 16; ++i) big += Record(22, std::string(15000, 'c'));
  // Calls the instance directly: client direction, time kT0, one handle per connection. Every call
  // must succeed, even when memory is refused.
  auto call = [&](int32_t kind, uint64_t handle, const std::string& data) {
    std::vector<std::string> records;
    Status st = inst_->Call(Context(), kind, handle, true, kT0, data, records);
    EXPECT_TRUE(st) << st.error().message();
    return records;
  };
  constexpr uint64_t kConnections = 64;  // 64 x 240,000 bytes is past 8 MiB
  size_t refused = 0;
  for (uint64_t h = 1; h <= kConnections; ++h) {
    call(kOpen, h, "tls");
    for (const auto& r : call(kData, h, big)) {
      // Any record from a refused connection must be exactly the memory-limit anomaly, one per
      // connection.
      EXPECT_EQ(json::parse(r), Anomaly("tls_memory_limit"));
      ++refused;
    }
  }
  // Some connections fit the budget and some do not, so the limit spans all connections, not just
  // one.
  EXPECT_GT(refused, 0u);
  EXPECT_LT(refused, kConnections);
  // Closing every connection should give back the held bytes.
  for (uint64_t h = 1; h <= kConnections; ++h) call(kClose, h, "");

  // Room again: a whole big handshake goes through.
  handle_ = 1000;
  const std::string ch = Record(22, ClientHello(SNI("after.test")));
  // The whole 240,000-byte message is now held without an anomaly. The close at 2 gives 1 ms, and
  // the record is incomplete because no server reply came.
  RunCases({{"after the budget is released",
             {Open(), C(ch, 1), C(big, 1), Close(2)},
             {Want({{"tls.server_name", "after.test"}, {"error", false}}, 1, ch.size() + big.size(),
                   0, true)}}});
}

}  // namespace
}  // namespace vtl::plugin
