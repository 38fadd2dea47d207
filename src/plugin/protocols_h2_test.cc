// HTTP/2, gRPC and WebSocket in the vantorel.protocols package, built with
// the guest toolchain and run in the plugin host: exact records for the
// framing cases real captures rarely show. Header blocks are made by
// nghttp2's HPACK encoder (dynamic table and Huffman code included) and
// compressed WebSocket messages by zlib.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "plugin/package_test_util.h"

namespace vtl::plugin {
namespace {

using nlohmann::json;
using package_test::Step;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Connections open as http by default. One case opens with http2 instead.
Step Open(const char* protocol = "http") { return {kOpen, true, protocol, 0}; }
Step C(std::string data, int64_t at = 0) { return {kData, true, std::move(data), at}; }
Step S(std::string data, int64_t at = 0) { return {kData, false, std::move(data), at}; }
Step Close(int64_t at = 0) { return {kClose, false, "", at}; }
// Gap takes a side because cases test gaps in either direction.
Step Gap(bool originator, int64_t at = 0) { return {kGap, originator, "", at}; }

// Sizes are cast to int so they equal the JSON integers in the records.
int N(const std::string& s) { return static_cast<int>(s.size()); }

// incomplete and truncated are added only when set, because records compare exactly and absent
// keys must stay absent.
json Record(const char* type, json fields, bool incomplete = false, bool truncated = false) {
  json r = {{"type", type}, {"fields", std::move(fields)}};
  if (incomplete) r["incomplete"] = true;
  if (truncated) r["truncated"] = true;
  return r;
}

json Anomaly(const char* reason) {
  return Record("analysis.anomaly", {{"analysis.reason", reason}}, true);
}

// --- HTTP/2 ---

// One direction's HPACK encoder.
class Encoder {
 public:
  // Each Encoder keeps its HPACK dynamic table across Block calls. Blocks must therefore reach the
  // decoder in the order they were made, and a case on a new handle needs new encoders, because
  // that handle starts with empty tables.
  Encoder() { nghttp2_hd_deflate_new(&d_, 4096); }
  ~Encoder() { nghttp2_hd_deflate_del(d_); }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // The next block starts with a dynamic table size update.
  void Resize(size_t size) { nghttp2_hd_deflate_change_table_size(d_, size); }

  // The name and value pointers point into fields, which outlives the encode. The const casts
  // exist only to fit nghttp2_nv.
  std::string Block(const Fields& fields) {
    std::vector<nghttp2_nv> nv;
    for (const auto& [name, value] : fields) {
      nv.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
                    const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())),
                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    // The buffer is sized to the library's upper bound, then cut down to the n bytes actually
    // written.
    std::string out(nghttp2_hd_deflate_bound(d_, nv.data(), nv.size()), '\0');
    auto n = nghttp2_hd_deflate_hd(d_, reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                   nv.data(), nv.size());
    EXPECT_GE(n, 0);
    out.resize(static_cast<size_t>(n));
    return out;
  }

 private:
  nghttp2_hd_deflater* d_ = nullptr;
};

// HTTP/2 frame flag bits.
constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;

// The 9-byte header is a 24-bit length, the type, the flags and a 32-bit stream id, all
// big-endian. Data(3, "bee", kEndStream) gives 00 00 03 00 01 00 00 00 03 then "bee", 12 bytes in
// all.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f = {static_cast<char>(payload.size() >> 16),
                   static_cast<char>(payload.size() >> 8),
                   static_cast<char>(payload.size()),
                   static_cast<char>(type),
                   static_cast<char>(flags),
                   static_cast<char>(stream >> 24),
                   static_cast<char>(stream >> 16),
                   static_cast<char>(stream >> 8),
                   static_cast<char>(stream)};
  return f + payload;
}

// Used for RST_STREAM codes, promised stream ids and priority dependencies.
std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// A SETTINGS frame (type 4) on stream 0 with one six-byte entry. kSettingsAck is the same type
// with flag 1 and no payload.
const std::string kSettings = Frame(4, 0, 0, std::string("\x00\x03\x00\x00\x00\x64", 6));
const std::string kSettingsAck = Frame(4, 1, 0, "");

std::string Data(uint32_t stream, const std::string& body, uint8_t flags = 0) {
  return Frame(0, flags, stream, body);
}

// The request part of an HTTP/2 record.
json Req(const std::string& method, const std::string& path, json headers = json::object(),
         const std::string& query = "") {
  // Pseudo-headers become method, path and host, and the other headers are dumped as JSON.
  // nlohmann::json objects keep keys sorted, so the expected string lists headers in name order.
  // http.query appears only when given.
  json f = {{"http.method", method},
            {"http.path", path},
            {"http.host", "h"},
            {"http.version", "2"},
            {"http.request_headers", headers.dump()}};
  if (!query.empty()) f["http.query"] = query;
  return f;
}

json Request(json req) { return Record("http.request", std::move(req)); }

// error compares status as strings: "404" gives false, "503" gives true, and no status gives
// false. extra is applied last and can override it, as the reset cases do.
json Txn(json req, int stream, const std::string& status, json response_headers, double ms,
         int sent, int received, json extra = json::object(), bool incomplete = false) {
  json f = std::move(req);
  if (!status.empty()) {
    f["http.status"] = status;
    f["http.response_headers"] = response_headers.dump();
  }
  f["http.stream_id"] = stream;
  f["duration_ms"] = ms;
  f["bytes_sent"] = sent;
  f["bytes_received"] = received;
  f["error"] = !status.empty() && status >= "500";
  f.update(extra);
  return Record("http.transaction", std::move(f), incomplete);
}

// a with the fields of b added.
json Merge(json a, const json& b) {
  a.update(b);
  return a;
}

// Body("http.response", "bee") gives http.response "bee" and http.response_encoding "identity".
json Body(const char* field, const std::string& text, const char* encoding = "identity") {
  return {{field, text}, {std::string(field) + "_encoding", encoding}};
}

class ProtocolsH2 : public package_test::PackageTest {
 protected:
  void SetUp() override { Load("protocols", "vantorel.protocols"); }
};

// user-agent is the only regular header, which is why the expected request headers are
// {"user-agent":"t"}.
Fields Get(const std::string& path) {
  return {{":method", "GET"},
          {":scheme", "http"},
          {":authority", "h"},
          {":path", path},
          {"user-agent", "t"}};
}

TEST_F(ProtocolsH2, Streams) {
  std::vector<package_test::Case> cases;
  {
    // The server's SETTINGS come first; two streams answered out of order;
    // the second request's fields come from the client's dynamic table.
    Encoder ce, se;
    // ce encodes h1 before h3, and they are sent in that order. h3 repeats most of h1's fields as
    // indices into ce's dynamic table, which the EXPECT_LT checks.
    std::string h1 = Frame(1, kEndStream | kEndHeaders, 1, ce.Block(Get("/a?x=1")));
    std::string h3 = Frame(1, kEndStream | kEndHeaders, 3, ce.Block(Get("/b")));
    EXPECT_LT(h3.size(), h1.size());
    std::string r3 =
        Frame(1, kEndHeaders, 3, se.Block({{":status", "200"}, {"content-type", "text/plain"}}));
    std::string d3 = Data(3, "bee", kEndStream);
    std::string r1 = Frame(1, kEndStream | kEndHeaders, 1, se.Block({{":status", "404"}}));
    json ua = {{"user-agent", "t"}};
    // A request record is expected per stream when its headers arrive, and transactions come in
    // the order the streams end. Stream 3 ends at 3 ms (2 after its request at 1), stream 1 at 4
    // ms. bytes_sent counts each stream's own frames, not the preface or SETTINGS.
    cases.push_back(
        {"out of order on one connection",
         {S(kSettings), C(kPreface + kSettings + h1 + h3, 1), S(kSettingsAck + r3 + d3, 3),
          S(r1, 4), Close(5)},
         {Request(Req("GET", "/a", ua, "x=1")), Request(Req("GET", "/b", ua)),
          Txn(Req("GET", "/b", ua), 3, "200", {{"content-type", "text/plain"}}, 2, N(h3),
              N(r3) + N(d3), Body("http.response", "bee")),
          Txn(Req("GET", "/a", ua, "x=1"), 1, "404", json::object(), 3, N(h1), N(r1))}});
  }
  {
    // A padded, prioritised HEADERS continued by CONTINUATION; padded DATA.
    Encoder ce, se;
    std::string block = ce.Block(Get("/c"));
    // The block is split after 5 bytes: HEADERS carries the first part and CONTINUATION the rest.
    std::string half = block.substr(0, 5);
    // The payload is pad length 2, a 4-byte dependency and one weight byte (there because of
    // kPriority), the first part of the block, then the 2 pad bytes. END_STREAM is on HEADERS, but
    // END_HEADERS is only on the CONTINUATION.
    std::string head = Frame(1, kEndStream | kPadded | kPriority, 5,
                             std::string("\x02", 1) + U32(0) + "\x10" + half + "pp");
    std::string cont = Frame(9, kEndHeaders, 5, block.substr(5));
    std::string r = Frame(1, kEndHeaders | kPadded, 5,
                          std::string("\x01", 1) + se.Block({{":status", "200"}}) + "p");
    // A pad length of 3, the body "abc", then 3 pad bytes. The expected body leaves out the
    // padding, while the byte counts include it.
    std::string d = Data(5, std::string("\x03", 1) + "abc" + "ppp", kEndStream | kPadded);
    json ua = {{"user-agent", "t"}};
    cases.push_back({"CONTINUATION, padding and priority",
                     {C(kPreface + head), C(cont, 1), S(r + d, 2)},
                     {Request(Req("GET", "/c", ua)),
                      Txn(Req("GET", "/c", ua), 5, "200", json::object(), 2, N(head) + N(cont),
                          N(r) + N(d), Body("http.response", "abc"))}});
  }
  {
    // Trailers both ways, an interim 100 that is not the status.
    Encoder ce, se;
    Fields post = {{":method", "POST"},
                   {":authority", "h"},
                   {":path", "/up"},
                   {"content-type", "application/json"}};
    // HEADERS without END_STREAM is followed by DATA and a trailing HEADERS that ends the stream.
    std::string h = Frame(1, kEndHeaders, 1, ce.Block(post));
    std::string d = Data(1, "{}");
    std::string t = Frame(1, kEndHeaders | kEndStream, 1, ce.Block({{"x-sum", "1"}}));
    // The interim 100 counts in bytes_received, but the expected status is the later 200.
    std::string interim = Frame(1, kEndHeaders, 1, se.Block({{":status", "100"}}));
    std::string r = Frame(1, kEndHeaders, 1, se.Block({{":status", "200"}}));
    std::string rd = Data(1, "ok");
    std::string rt = Frame(1, kEndHeaders | kEndStream, 1, se.Block({{"x-t", "done"}}));
    // The transaction's request headers include the trailer x-sum, while the request record
    // emitted at the first HEADERS has only content-type.
    json req = Req("POST", "/up", {{"content-type", "application/json"}, {"x-sum", "1"}});
    cases.push_back({"trailers of both directions are their headers",
                     {C(kPreface + h), S(interim, 1), C(d + t, 2), S(r + rd, 3), S(rt, 4)},
                     {Request(Req("POST", "/up", {{"content-type", "application/json"}})),
                      Txn(req, 1, "200", {{"x-t", "done"}}, 4, N(h) + N(d) + N(t),
                          N(interim) + N(r) + N(rd) + N(rt),
                          Merge(Body("http.request", "{}"), Body("http.response", "ok")), false)}});
  }
  {
    Encoder ce, se;
    std::string h = Frame(1, kEndHeaders | kEndStream, 1, ce.Block(Get("/slow")));
    std::string r = Frame(1, kEndHeaders, 1, se.Block({{":status", "200"}}));
    std::string d = Data(1, "par");
    // RST_STREAM (type 3) from the client carries code 8, expected as http.reset_code. The late
    // DATA after it adds to no record.
    std::string rst = Frame(3, 0, 1, U32(8));
    json ua = {{"user-agent", "t"}};
    cases.push_back(
        {"a stream reset by the client during the response",
         {C(kPreface + h), S(r + d, 1), C(rst, 2), S(Data(1, "late"), 3)},
         {Request(Req("GET", "/slow", ua)),
          Txn(Req("GET", "/slow", ua), 1, "200", json::object(), 2, N(h) + N(rst), N(r) + N(d),
              Merge({{"http.reset_code", 8}, {"error", true}}, Body("http.response", "par")))}});
    // A fresh encoder, because the next case runs on a new handle whose decoder table starts
    // empty.
    Encoder ce2;
    std::string h2 = Frame(1, kEndHeaders | kEndStream, 1, ce2.Block(Get("/x")));
    // A reset with code 7 before any response leaves the stream with no status and incomplete, and
    // the reset's bytes count as received.
    std::string refused = Frame(3, 0, 1, U32(7));
    cases.push_back({"a stream refused before any response is incomplete",
                     {C(kPreface + h2), S(refused, 1)},
                     {Request(Req("GET", "/x", ua)),
                      Txn(Req("GET", "/x", ua), 1, "", json::object(), 1, N(h2), N(refused),
                          {{"http.reset_code", 7}, {"error", true}}, true)}});
  }
  {
    // A pushed response: one transaction on the promised stream.
    Encoder ce, se;
    std::string h = Frame(1, kEndHeaders | kEndStream, 1, ce.Block(Get("/")));
    // PUSH_PROMISE (type 5) on stream 1 carries the promised id 2, then a block from se, since the
    // promise travels server to client and shares that direction's table. se encodes the promise
    // before r1 and r2, which is the order they are sent.
    std::string promise =
        Frame(5, kEndHeaders, 1,
              U32(2) + se.Block({{":method", "GET"}, {":authority", "h"}, {":path", "/s.css"}}));
    std::string r1 = Frame(1, kEndHeaders | kEndStream, 1, se.Block({{":status", "204"}}));
    std::string r2 = Frame(1, kEndHeaders, 2, se.Block({{":status", "200"}}));
    std::string d2 = Data(2, "css", kEndStream);
    json ua = {{"user-agent", "t"}};
    // The pushed stream gets no request record and no user-agent. Its bytes_sent is 0, and the
    // promise's bytes count as received on stream 2.
    cases.push_back(
        {"server push",
         {C(kPreface + h), S(promise + r1, 1), S(r2 + d2, 2)},
         {Request(Req("GET", "/", ua)),
          Txn(Req("GET", "/", ua), 1, "204", json::object(), 1, N(h), N(r1)),
          Txn(Req("GET", "/s.css"), 2, "200", json::object(), 1, 0, N(promise) + N(r2) + N(d2),
              Merge({{"http.push", true}}, Body("http.response", "css")))}});
  }
  {
    Encoder ce;
    std::string h = Frame(1, kEndHeaders | kEndStream, 1, ce.Block(Get("/")));
    json ua = {{"user-agent", "t"}};
    // The server-side gap at 1 ms leaves stream 1 incomplete with no status, and the expected
    // duration is 0.
    cases.push_back({"opened as http2; a gap leaves the open stream incomplete",
                     {Open("http2"), C(kPreface + h), Gap(false, 1)},
                     {Request(Req("GET", "/", ua)), Txn(Req("GET", "/", ua), 1, "", json::object(),
                                                        0, N(h), 0, json::object(), true)}});
    // This case expects the anomaly, then the open stream as incomplete, then retirement.
    cases.push_back(
        {"an HPACK index past both tables ends the connection",
         {C(kPreface + h), S(Frame(1, kEndHeaders, 1, "\xff\x7f"), 1)},
         {Request(Req("GET", "/", ua)), Anomaly("http2_hpack_error"),
          Txn(Req("GET", "/", ua), 1, "", json::object(), 0, N(h), 0, json::object(), true)},
         true});
    // Nothing was decoded before the bad client block, so only the anomaly is expected.
    cases.push_back({"a Huffman string with bad padding",
                     {C(kPreface + Frame(1, kEndHeaders, 1, "\x40\x81\x00\x81\x1f"))},
                     {Anomaly("http2_hpack_error")},
                     true});
  }
  {
    // A table shrunk to 100 bytes evicts as it fills: each later block may
    // only refer to what is left.
    Encoder ce, se;
    // ce's first block begins with a size update to 100. An x-n entry takes 3 + 30 + 32 = 65 bytes
    // under HPACK's size rule, so adding another entry evicts older ones. The values alternate
    // between 30 a's and 30 b's.
    ce.Resize(100);
    std::string out;
    std::vector<std::string> heads;
    for (int i = 0; i < 4; ++i) {
      Fields f = Get("/t");
      f.push_back({"x-n", std::string(30, static_cast<char>('a' + i % 2))});
      // The streams are 1, 3, 5 and 7.
      heads.push_back(Frame(1, kEndStream | kEndHeaders, 1 + 2 * i, ce.Block(f)));
      out += heads.back();
    }
    std::vector<json> records;
    for (int i = 0; i < 4; ++i) {
      records.push_back(
          Request(Req("GET", "/t", {{"user-agent", "t"}, {"x-n", std::string(30, 'a' + i % 2)}})));
    }
    // Only stream 7 is answered, so the one transaction carries i = 3's value of b's.
    std::string r = Frame(1, kEndStream | kEndHeaders, 7, se.Block({{":status", "200"}}));
    records.push_back(Txn(Req("GET", "/t", {{"user-agent", "t"}, {"x-n", std::string(30, 'b')}}), 7,
                          "200", json::object(), 1, N(heads[3]), N(r)));
    cases.push_back(
        {"a dynamic table size update and eviction", {C(kPreface + out), S(r, 1)}, records});
  }
  // Only a 9-byte frame header follows the preface, so the anomaly and retirement come from the
  // header alone.
  cases.push_back({"a frame past 1 MiB is not followed",
                   {C(kPreface + std::string("\x20\x00\x00\x00\x00\x00\x00\x00\x01", 9))},
                   {Anomaly("http2_frame_limit")},
                   true});
  // The HEADERS lacks END_HEADERS, so the next frame must be a CONTINUATION. A DATA frame there is
  // expected to be malformed.
  cases.push_back({"CONTINUATION due but another frame came",
                   {C(kPreface + Frame(1, 0, 1, "\x82") + Data(1, "x"))},
                   {Anomaly("http2_malformed_frame")},
                   true});
  // A QUIC stream step is answered with an anomaly and retirement.
  cases.push_back({"HTTP/3 streams belong to another package",
                   {{kQUICStream, true, std::string(17, '\0'), 0}},
                   {Anomaly("http3_not_decoded")},
                   true});
  RunCases(cases);
}

TEST_F(ProtocolsH2, Grpc) {
  Fields call = {{":method", "POST"},
                 {":authority", "h"},
                 {":path", "/pkg.Svc/Get"},
                 {"content-type", "application/grpc"},
                 {"te", "trailers"}};
  json call_headers = {{"content-type", "application/grpc"}, {"te", "trailers"}};
  // A 5-byte gRPC prefix and 2 payload bytes, which grpc.request_bytes 2 counts. http.request
  // holds the whole DATA payload as hex.
  std::string message = std::string("\x00\x00\x00\x00\x02\x08\x01", 7);
  std::vector<package_test::Case> cases;
  {
    Encoder ce, se;
    std::string h = Frame(1, kEndHeaders, 1, ce.Block(call));
    std::string d = Data(1, message, kEndStream);
    // A trailers-only reply: status, content-type and grpc-status in one HEADERS with END_STREAM.
    // grpc-status 5 makes error true despite HTTP 200.
    std::string r = Frame(1, kEndHeaders | kEndStream, 1,
                          se.Block({{":status", "200"},
                                    {"content-type", "application/grpc"},
                                    {"grpc-status", "5"},
                                    {"grpc-message", "nope"}}));
    cases.push_back({"a trailers-only reply with a failing status",
                     {C(kPreface + h + d), S(r, 1)},
                     {Request(Req("POST", "/pkg.Svc/Get", call_headers)),
                      Txn(Req("POST", "/pkg.Svc/Get", call_headers), 1, "200",
                          {{"content-type", "application/grpc"},
                           {"grpc-message", "nope"},
                           {"grpc-status", "5"}},
                          1, N(h) + N(d), N(r),
                          {{"http.request", "00000000020801"},
                           {"http.request_encoding", "identity"},
                           {"grpc.status", "5"},
                           {"grpc.request_encoding", "identity"},
                           {"grpc.response_encoding", "identity"},
                           {"grpc.request_messages", 1},
                           {"grpc.response_messages", 0},
                           {"grpc.request_bytes", 2},
                           {"grpc.response_bytes", 0},
                           {"grpc.compressed", false},
                           {"error", true}})}});
  }
  {
    // Messages split across DATA frames, two in one frame, compressed with
    // an encoding the host cannot read.
    Encoder ce, se;
    Fields snappy = call;
    snappy.push_back({"grpc-encoding", "snappy"});
    std::string h = Frame(1, kEndHeaders, 1, ce.Block(snappy));
    // These 12 bytes hold two framed messages, counted as 2 messages and 3 payload bytes. The
    // extra byte in d2 shows up only in http.request's hex.
    std::string two = std::string("\x01\x00\x00\x00\x01\x41\x01\x00\x00\x00\x02\x42", 12);
    // d1 ends after 3 bytes, inside the first message's prefix.
    std::string d1 = Data(1, two.substr(0, 3));
    std::string d2 = Data(1, two.substr(3) + "\x43", kEndStream);
    std::string r = Frame(1, kEndHeaders, 1, se.Block({{":status", "200"}}));
    std::string t = Frame(1, kEndHeaders | kEndStream, 1, se.Block({{"grpc-status", "0"}}));
    json headers = call_headers;
    headers["grpc-encoding"] = "snappy";
    // grpc.compressed is true, and the unsupported-compression anomaly follows the transaction.
    cases.push_back({"snappy-compressed messages are said to be unsupported",
                     {C(kPreface + h + d1 + d2), S(r + t, 1)},
                     {Request(Req("POST", "/pkg.Svc/Get", headers)),
                      Txn(Req("POST", "/pkg.Svc/Get", headers), 1, "200", {{"grpc-status", "0"}}, 1,
                          N(h) + N(d1) + N(d2), N(r) + N(t),
                          {{"http.request",
                            "010000000141010000000242"
                            "43"},
                           {"http.request_encoding", "identity"},
                           {"grpc.status", "0"},
                           {"grpc.request_encoding", "snappy"},
                           {"grpc.response_encoding", "identity"},
                           {"grpc.request_messages", 2},
                           {"grpc.response_messages", 0},
                           {"grpc.request_bytes", 3},
                           {"grpc.response_bytes", 0},
                           {"grpc.compressed", true}}),
                      Anomaly("grpc_unsupported_compression")}});
  }
  {
    // A proxy's HTTP error instead of a gRPC reply.
    Encoder ce, se;
    std::string h = Frame(1, kEndHeaders | kEndStream, 1, ce.Block(call));
    std::string r = Frame(1, kEndHeaders | kEndStream, 1,
                          se.Block({{":status", "503"}, {"content-type", "text/plain"}}));
    // With no grpc-status, the 503 gives grpc.status 14 and error true. With no DATA, there is no
    // http.request field.
    cases.push_back({"an HTTP 503 without grpc-status is UNAVAILABLE",
                     {C(kPreface + h), S(r, 1)},
                     {Request(Req("POST", "/pkg.Svc/Get", call_headers)),
                      Txn(Req("POST", "/pkg.Svc/Get", call_headers), 1, "503",
                          {{"content-type", "text/plain"}}, 1, N(h), N(r),
                          {{"grpc.status", "14"},
                           {"grpc.request_encoding", "identity"},
                           {"grpc.response_encoding", "identity"},
                           {"grpc.request_messages", 0},
                           {"grpc.response_messages", 0},
                           {"grpc.request_bytes", 0},
                           {"grpc.response_bytes", 0},
                           {"grpc.compressed", false},
                           {"error", true}})}});
  }
  RunCases(cases);
}

// --- WebSocket ---

// The handshake with the key and answer of RFC 6455's example.
const std::string kUpgrade =
    "GET /chat HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
// The extensions header is added only when given. The blank line ends the head.
std::string Switch(const std::string& extensions = "") {
  std::string r =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  if (!extensions.empty()) r += "Sec-WebSocket-Extensions: " + extensions + "\r\n";
  return r + "\r\n";
}

// Request and response both arrive at time 0, hence duration 0. bytes_received depends on the
// extensions passed.
json Switched(const std::string& extensions = "") {
  json req = {{"host", "h"},
              {"upgrade", "websocket"},
              {"connection", "Upgrade"},
              {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
              {"sec-websocket-version", "13"}};
  json resp = {{"upgrade", "websocket"},
               {"connection", "Upgrade"},
               {"sec-websocket-accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}};
  if (!extensions.empty()) resp["sec-websocket-extensions"] = extensions;
  return Record("http.transaction", {{"http.method", "GET"},
                                     {"http.path", "/chat"},
                                     {"http.host", "h"},
                                     {"http.version", "1.1"},
                                     {"http.request_headers", req.dump()},
                                     {"http.status", "101"},
                                     {"http.response_headers", resp.dump()},
                                     {"duration_ms", 0},
                                     {"bytes_sent", N(kUpgrade)},
                                     {"bytes_received", N(Switch(extensions))},
                                     {"error", false}});
}

// Reuses the header string from Switched, so the two expectations cannot drift apart.
json UpgradeRequest() {
  return Record("http.request",
                {{"http.method", "GET"},
                 {"http.path", "/chat"},
                 {"http.host", "h"},
                 {"http.version", "1.1"},
                 {"http.request_headers", Switched()["fields"]["http.request_headers"]}});
}

// A frame; the client's are masked.
std::string WsFrame(bool client, uint8_t first, const std::string& payload) {
  // The first byte carries FIN, RSV1 and the opcode as given: 0x81 is a final text frame.
  std::string f(1, static_cast<char>(first));
  uint8_t mask_bit = client ? 0x80 : 0;
  // Lengths under 126 fit in 7 bits, under 65536 use 126 plus 16 bits, and larger ones use 127
  // plus 64 bits. "hel" from the client is 1 + 1 + 4 + 3 = 9 bytes. 40000 bytes from the server is
  // 1 + 1 + 2 + 40000.
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size()));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i)
      f.push_back(static_cast<char>(uint64_t{payload.size()} >> (8 * i)));
  }
  if (!client) return f + payload;
  // A fixed mask. Payload byte i is XORed with key[i & 3].
  const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
  f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i)
    f.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
  return f;
}

// Lowercase hex, two digits per byte, as websocket.payload and the gRPC http.request fields
// expect.
std::string Hex(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// bytes is the unmasked payload length, and wire is the whole frame with header and mask. extra
// overrides the defaults.
json Msg(const char* direction, int opcode, const std::string& payload, int wire,
         json extra = json::object(), bool incomplete = false, bool truncated = false) {
  json f = {{"websocket.direction", direction},     {"websocket.opcode", opcode},
            {"websocket.payload", Hex(payload)},    {"websocket.bytes", payload.size()},
            {"websocket.wire_bytes", wire},         {"websocket.compressed", false},
            {"websocket.decode_status", "identity"}};
  f.update(extra);
  return Record("websocket.message", std::move(f), incomplete, truncated);
}

// permessage-deflate: one raw deflate stream per direction (or one per
// message without context takeover), each message ended with a sync flush
// whose 00 00 ff ff tail is left off.
class Deflater {
 public:
  // Window bits of -15 give raw deflate with no zlib header. The stream persists across Message
  // calls, so messages share context unless a new Deflater is made.
  Deflater() { deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  std::string Message(const std::string& text) {
    std::string out(text.size() + 64, '\0');
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z_.avail_in = static_cast<uInt>(text.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z_, Z_SYNC_FLUSH), Z_OK);
    out.resize(out.size() - z_.avail_out);
    // Checks the sync flush's 4-byte tail, then drops it.
    EXPECT_EQ(out.substr(out.size() - 4), std::string("\x00\x00\xff\xff", 4));
    out.resize(out.size() - 4);
    return out;
  }

 private:
  z_stream z_{};
};

TEST_F(ProtocolsH2, WebSocket) {
  std::vector<package_test::Case> cases;
  {
    // 0x01 is text without FIN, 0x89 a final ping, 0x80 a final continuation. The ping is expected
    // first, since the message completes only at f2, and the message's wire bytes add both
    // fragments.
    std::string f1 = WsFrame(true, 0x01, "hel");
    std::string ping = WsFrame(true, 0x89, "p");
    std::string f2 = WsFrame(true, 0x80, "lo");
    std::string pong = WsFrame(false, 0x8A, "p");
    cases.push_back({"fragments make one message; a ping between them is its own",
                     {C(kUpgrade), S(Switch()), C(f1 + ping), S(pong), C(f2), Close()},
                     {UpgradeRequest(), Switched(), Msg("client", 9, "p", N(ping)),
                      Msg("server", 10, "p", N(pong)), Msg("client", 1, "hello", N(f1) + N(f2))}});
  }
  {
    // The payload is a 2-byte code then the reason, expected as close_code 1001 with the code
    // bytes kept in the payload. The late frame in the same call gives no record.
    std::string close = WsFrame(false, 0x88, std::string("\x03\xe9", 2) + "away");
    cases.push_back({"a close with its code; nothing after it is read",
                     {C(kUpgrade), S(Switch() + close + WsFrame(false, 0x81, "late")), Close()},
                     {UpgradeRequest(), Switched(),
                      Msg("server", 8, std::string("\x03\xe9", 2) + "away", N(close),
                          {{"websocket.close_code", 1001}})}});
  }
  {
    std::string big(40000, '\x07');
    std::string frame = WsFrame(false, 0x82, big);
    // The frame is split at 1000 bytes across two calls. The payload hex is cut to 32768 bytes,
    // while bytes stays 40000 and wire_bytes counts the whole frame.
    cases.push_back({"a payload past 32 KiB is cut and its length kept",
                     {C(kUpgrade), S(Switch() + frame.substr(0, 1000)), S(frame.substr(1000))},
                     {UpgradeRequest(), Switched(),
                      Record("websocket.message",
                             {{"websocket.direction", "server"},
                              {"websocket.opcode", 2},
                              {"websocket.payload", Hex(big.substr(0, 32768))},
                              {"websocket.bytes", 40000},
                              {"websocket.wire_bytes", N(frame)},
                              {"websocket.compressed", false},
                              {"websocket.decode_status", "identity"}},
                             false, true)}});
  }
  {
    std::string part = WsFrame(true, 0x01, "abc");
    cases.push_back(
        {"a gap inside a fragmented message",
         {C(kUpgrade), S(Switch()), C(part), Gap(true)},
         {UpgradeRequest(), Switched(), Msg("client", 1, "abc", N(part), json::object(), true)}});
  }
  // 126 bytes force the 16-bit length form, which a control frame cannot use.
  cases.push_back({"a control frame longer than 125 bytes",
                   {C(kUpgrade), S(Switch()), C(WsFrame(true, 0x89, std::string(126, 'x')))},
                   {UpgradeRequest(), Switched(), Anomaly("websocket_malformed_frame")},
                   true});
  // 0xC1 sets FIN, RSV1 and text, but RSV1 needs the extension, and Switch() agreed none.
  cases.push_back({"a compressed frame without permessage-deflate agreed",
                   {C(kUpgrade), S(Switch()), C(WsFrame(true, 0xC1, "x"))},
                   {UpgradeRequest(), Switched(), Anomaly("websocket_malformed_frame")},
                   true});
  cases.push_back({"a continuation with no message begun",
                   {C(kUpgrade), S(Switch()), S(WsFrame(false, 0x80, "x"))},
                   {UpgradeRequest(), Switched(), Anomaly("websocket_malformed_frame")},
                   true});
  {
    const std::string ext = "permessage-deflate; client_no_context_takeover";
    const std::string text = "compress me please, compress me please, compress me please";
    // Only the client drops its context, so the server keeps one Deflater and each client message
    // gets a fresh one.
    Deflater server;  // keeps its context
    std::string s1 = WsFrame(false, 0xC1, server.Message(text));
    std::string s2 = WsFrame(false, 0xC1, server.Message(text));
    // s2 can refer back to s1's text in the shared window, so it is shorter.
    EXPECT_LT(s2.size(), s1.size());
    std::string c1, c2;
    {
      Deflater fresh;
      c1 = WsFrame(true, 0xC1, fresh.Message(text));
    }
    {
      Deflater fresh;
      // Fragmented: RSV1 on the first frame only.
      std::string z = fresh.Message(text);
      // z is split after 4 bytes: 0x41 sets RSV1 and text without FIN, and 0x80 is the final
      // continuation without RSV1.
      c2 = WsFrame(true, 0x41, z.substr(0, 4)) + WsFrame(true, 0x80, z.substr(4));
    }
    json zipped = {{"websocket.compressed", true}, {"websocket.decode_status", "decompressed"}};
    cases.push_back({"permessage-deflate with and without context takeover",
                     {C(kUpgrade), S(Switch(ext)), C(c1), S(s1), C(c2), S(s2)},
                     {UpgradeRequest(), Switched(ext), Msg("client", 1, text, N(c1), zipped),
                      Msg("server", 1, text, N(s1), zipped), Msg("client", 1, text, N(c2), zipped),
                      Msg("server", 1, text, N(s2), zipped)}});
    std::string bad = WsFrame(false, 0xC1, "\xff\xff\xff");
    json failed = {{"websocket.compressed", true},
                   {"websocket.decode_status", "invalid_compressed_content"},
                   {"websocket.payload", ""},
                   {"websocket.bytes", 0}};
    // The expected records show both server messages with no payload and 0 bytes, each marked
    // invalid_compressed_content.
    cases.push_back({"a message that does not inflate, and the next that needed its window",
                     {C(kUpgrade), S(Switch(ext) + bad + s1)},
                     {UpgradeRequest(), Switched(ext), Msg("server", 1, "", N(bad), failed),
                      Msg("server", 1, "", N(s1), failed)}});
  }
  RunCases(cases);
}

}  // namespace
}  // namespace vtl::plugin
