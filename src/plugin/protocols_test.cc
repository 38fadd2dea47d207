// The HTTP/1.x parser of the vantorel.protocols package, built with the guest
// toolchain and run in the plugin host: exact records for the framing cases
// real traffic rarely shows in one capture.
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

// Defaults to the "http" protocol and sends it as the step's data on the client side, so a case
// that needs another protocol (such as "grpc") passes its name here.
Step Open(const char* protocol = "http") { return {kOpen, true, protocol, 0}; }
// A client step (originator true); `at` is the offset that the transaction durations are measured
// from, e.g. client bytes at 1 and the last reply byte at 6 give duration_ms 5.
Step C(std::string data, int64_t at = 0) { return {kData, true, std::move(data), at}; }
Step S(std::string data, int64_t at = 0) { return {kData, false, std::move(data), at}; }
// Closes come from the server side (originator false) with no data.
Step Close(int64_t at = 0) { return {kClose, false, "", at}; }
// A gap marks bytes lost in one direction; a transaction whose body it interrupts is reported
// incomplete.
Step Gap(bool originator, int64_t at = 0) { return {kGap, originator, "", at}; }

// A header object as the parser writes it (keys sorted, no spaces).
std::string H(json headers) { return headers.dump(); }

// The two flags are added only when set, so an expected record compares equal only if the parser
// leaves these keys out in the normal case.
json Record(const char* type, json fields, bool incomplete = false, bool truncated = false) {
  json r = {{"type", type}, {"fields", std::move(fields)}};
  if (incomplete) r["incomplete"] = true;
  if (truncated) r["truncated"] = true;
  return r;
}

// The request part shared by http.request and http.transaction.
json Req(const std::string& method, const std::string& path, json headers = {{"host", "h"}},
         const std::string& version = "1.1") {
  // The request headers are stored as one JSON string made by H, not as a nested object.
  json f = {{"http.method", method},
            {"http.path", path},
            {"http.version", version},
            {"http.request_headers", H(headers)}};
  // http.host appears only when the headers carry a host, e.g. the HTTP/1.0 absolute-form request
  // built as x_y has none.
  if (headers.contains("host")) f["http.host"] = headers["host"];
  return f;
}

// A request record is never marked incomplete, only truncated.
json Request(json req, bool truncated = false) {
  return Record("http.request", std::move(req), false, truncated);
}

// A transaction: the request part plus the reply and the common fields.
json Txn(json req, const std::string& status, json response_headers, double ms, int sent,
         int received, json extra = json::object(), bool incomplete = false,
         bool truncated = false) {
  // The transaction starts from a copy of the request fields, so it repeats the method, path,
  // version, headers and any query.
  json f = std::move(req);
  // An empty status means no reply was paired, so the status and response headers are left out
  // rather than written empty.
  if (!status.empty()) {
    f["http.status"] = status;
    f["http.response_headers"] = H(response_headers);
  }
  f["duration_ms"] = ms;
  f["bytes_sent"] = sent;
  f["bytes_received"] = received;
  // A plain string comparison, which works for three-digit codes: "500" counts as an error, "417"
  // and "204" do not, and a missing status never does.
  f["error"] = !status.empty() && status >= "500";
  // Extra fields are merged last, so body, encoding or stream id fields can be added without
  // touching the common ones.
  f.update(extra);
  return Record("http.transaction", std::move(f), incomplete, truncated);
}

// Anomalies are always marked incomplete and carry only a reason.
json Anomaly(const char* reason) {
  return Record("analysis.anomaly", {{"analysis.reason", reason}}, true);
}

class Protocols : public package_test::PackageTest {
 protected:
  // Each test starts with the package loaded into the instance that later calls go to.
  void SetUp() override { Load("protocols", "vantorel.protocols"); }
};

// The target carries a query, so the parser must split "/a?x=1&y" into path "/a" and query "x=1&y"
// (see GetA).
const std::string kGet = "GET /a?x=1&y HTTP/1.1\r\nHost: h\r\n\r\n";
// "hi" is exactly the two bytes Content-Length declares; splitting at 20 cuts inside the header
// name "Content-Length".
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
const std::string kOk2 = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbye";
const json kOkHeaders = {{"content-length", "2"}};
const json kOk2Headers = {{"content-length", "3"}};

// Byte counts for bytes_sent and bytes_received are whole raw message lengths, headers included.
int N(const std::string& s) { return static_cast<int>(s.size()); }

json GetA() {
  json r = Req("GET", "/a");
  r["http.query"] = "x=1&y";
  return r;
}

// Each body field has a companion "<field>_encoding" field; binary bodies are given as hex text
// but still keep "identity".
json Body(const char* field, const std::string& text, const char* encoding = "identity") {
  std::string enc = std::string(field) + "_encoding";
  return {{field, text}, {enc, encoding}};
}

TEST_F(Protocols, FramingCases) {
  // 70000 bytes is past the 65536-byte body limit that the cut cases below expect.
  const std::string big(70000, 'b');
  const std::string get_b = "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string head_b = "HEAD /b HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string head_reply = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n";
  const std::string post1 =
      "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n";
  const std::string post2 = "0\r\nX-Sum: 1\r\n\r\n";
  // The gzip coding is not undone: the two body bytes 1f 8b come out as hex "1f8b" with encoding
  // identity, and the trailers are merged into the response headers as "x-t": "a, b".
  const std::string chunked1 =
      "HTTP/1.1 201 Created\r\nTransfer-Encoding: gzip, chunked\r\nTrailer: X-T\r\n\r\n"
      "2\r\n\x1f\x8b\r\n";
  const std::string chunked2 = "0\r\nX-T: a\r\nX-T: b\r\n\r\n";
  const std::string put =
      "PUT /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
  const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string refused = "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n";
  // 204 and 304 replies have no body even with Content-Length 99, so the next server bytes (kOk)
  // start a new reply that has no request left to answer.
  const std::string no_content = "HTTP/1.1 204 No Content\r\nContent-Length: 99\r\n\r\n";
  const std::string get_c = "GET /c HTTP/1.1\r\nHost: h\r\nIf-None-Match: \"e\"\r\n\r\n";
  const std::string not_modified = "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n";
  const std::string get10 = "GET http://h:81/x/y?q HTTP/1.0\r\n\r\n";
  // The explicit length 34 keeps the embedded NUL byte: 32 header bytes plus 00 and ff, and with
  // the later "z" the body reads as hex "00ff7a".
  const std::string reply10 = std::string("HTTP/1.0 500 Oops\r\nServer: s\r\n\r\n\x00\xff", 34);
  // The two X-A lines differ only in case and join as "1, 2"; the tab-led continuation line is
  // folded on with a space, giving "1, 2 more".
  const std::string options = "OPTIONS * HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nx-a: 2\r\n\tmore\r\n\r\n";
  const std::string folded =
      "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nAllow: GET, HEAD\r\nSet-Cookie: b=2\r\n"
      "Content-Length: 0\r\n\r\n";
  // After the 200 to CONNECT the bytes in both directions are tunnel data and yield no further
  // records.
  const std::string connect = "CONNECT db:5432 HTTP/1.1\r\nHost: db:5432\r\n\r\n";
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  // Declares 10 body bytes but sends 4, so the gap after it leaves the transaction incomplete.
  const std::string part = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npart";
  // Declares 5 body bytes and sends "ab"; at the close it becomes an incomplete transaction that
  // still keeps the partial body.
  const std::string post_d = "POST /d HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nab";
  const std::string bad_chunk = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n";
  // The first 33 bytes end just after "Content-Length: ", which lets the text-body case swap in
  // "65537", a number of the same length, so N(big_head) still counts its header bytes.
  const std::string big_head = "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n";
  // There is no Sec-WebSocket-Key or Accept, so the 101 yields the websocket_accept_mismatch
  // anomaly and the frame bytes after it are not read.
  const std::string ws =
      "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  const std::string ws_101 = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  // After the 101 to an h2c upgrade, the request is reported as HTTP/2 stream 1 with version "2",
  // left incomplete because no HTTP/2 reply arrives.
  const std::string h2c =
      "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAAP__\r\n\r\n";
  const std::string h2c_101 = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n";

  const json post_headers = {{"host", "h"}, {"transfer-encoding", "chunked"}};
  const json put_headers = {{"host", "h"}, {"expect", "100-continue"}, {"content-length", "4"}};
  const json c_headers = {{"host", "h"}, {"if-none-match", "\"e\""}};
  const json d_headers = {{"host", "h"}, {"content-length", "5"}};
  const json ws_headers = {{"host", "h"}, {"upgrade", "websocket"}, {"connection", "Upgrade"}};
  const json h2c_headers = {
      {"host", "h"}, {"upgrade", "h2c"}, {"http2-settings", "AAMAAABkAAQAAP__"}};
  json x_y = Req("GET", "/x/y", json::object(), "1.0");
  x_y["http.query"] = "q";

  // Each case lists its steps, the records expected in order, and, where given, true for cases
  // expected to retire the connection.
  const std::vector<Case> cases = {
      {"keep-alive, split anywhere",
       {Open(), C(kGet.substr(0, 7), 1), C(kGet.substr(7), 2), S(kOk.substr(0, 20), 5),
        S(kOk.substr(20), 6), C(get_b, 10), S(kOk2, 12), Close()},
       {Request(GetA()),
        Txn(GetA(), "200", kOkHeaders, 5, N(kGet), N(kOk), Body("http.response", "hi")),
        Request(Req("GET", "/b")),
        Txn(Req("GET", "/b"), "200", kOk2Headers, 2, N(get_b), N(kOk2),
            Body("http.response", "bye"))}},
      {"pipelining: replies in request order, none to HEAD",
       {C(kGet + head_b, 1), S(kOk + head_reply + kOk2, 3), Close()},
       {Request(GetA()), Request(Req("HEAD", "/b")),
        Txn(GetA(), "200", kOkHeaders, 2, N(kGet), N(kOk), Body("http.response", "hi")),
        Txn(Req("HEAD", "/b"), "200", {{"content-length", "9"}}, 2, N(head_b), N(head_reply)),
        Anomaly("http_unmatched_response")}},
      {"chunked both ways with trailers",
       {C(post1), C(post2), S(chunked1), S(chunked2, 4), Close()},
       {Request(Req("POST", "/up", post_headers)),
        Txn(Req("POST", "/up", {{"host", "h"}, {"transfer-encoding", "chunked"}, {"x-sum", "1"}}),
            "201", {{"transfer-encoding", "gzip, chunked"}, {"trailer", "X-T"}, {"x-t", "a, b"}}, 4,
            N(post1) + N(post2), N(chunked1) + N(chunked2),
            {{"http.request", "abc"},
             {"http.request_encoding", "identity"},
             {"http.response", "1f8b"},
             {"http.response_encoding", "identity"}})}},
      {"100-continue, 204 and 304 have no body",
       {C(put), S(cont, 1), C("data", 2), S(no_content, 3), C(get_c, 4), S(not_modified, 5),
        S(kOk, 6), Close()},
       {Request(Req("PUT", "/p", put_headers)),
        Txn(Req("PUT", "/p", put_headers), "204", {{"content-length", "99"}}, 3, N(put) + 4,
            N(cont) + N(no_content), Body("http.request", "data")),
        Request(Req("GET", "/c", c_headers)),
        Txn(Req("GET", "/c", c_headers), "304", {{"etag", "\"e\""}}, 1, N(get_c), N(not_modified)),
        Anomaly("http_unmatched_response")}},
      {"100-continue refused: the client drops the body and goes on",
       {C(put), S(refused, 1), C(kGet, 2), S(kOk, 3), Close()},
       {Request(Req("PUT", "/p", put_headers)),
        Txn(Req("PUT", "/p", put_headers), "417", {{"content-length", "0"}}, 1, N(put), N(refused)),
        Request(GetA()),
        Txn(GetA(), "200", kOkHeaders, 1, N(kGet), N(kOk), Body("http.response", "hi"))}},
      {"100-continue refused: the client sends the body anyway",
       {C(put), S(refused, 1), C("DATA", 2), C(kGet, 2), S(kOk, 3), Close()},
       {Request(Req("PUT", "/p", put_headers)),
        Txn(Req("PUT", "/p", put_headers), "417", {{"content-length", "0"}}, 1, N(put), N(refused)),
        Request(GetA()),
        Txn(GetA(), "200", kOkHeaders, 1, N(kGet), N(kOk), Body("http.response", "hi"))}},
      {"HTTP/1.0 reply delimited by the close, absolute-form target, binary body as hex",
       {C(get10, 1), S(reply10, 2), S("z", 3), Close(4)},
       {Request(x_y), Txn(x_y, "500", {{"server", "s"}}, 3, N(get10), N(reply10) + 1,
                          Body("http.response", "00ff7a"))}},
      {"OPTIONS *, repeated and folded header lines",
       {C(options), S(folded, 1), Close()},
       {Request(Req("OPTIONS", "*", {{"host", "h"}, {"x-a", "1, 2 more"}})),
        Txn(Req("OPTIONS", "*", {{"host", "h"}, {"x-a", "1, 2 more"}}), "200",
            {{"allow", "GET, HEAD"}, {"content-length", "0"}, {"set-cookie", "a=1, b=2"}}, 1,
            N(options), N(folded))}},
      {"CONNECT gives way to a tunnel",
       {C(connect), S(established, 1), C("\x16\x03\x01 tls bytes", 2), S("\x16\x03\x03 more", 3),
        Close()},
       {Request(Req("CONNECT", "db:5432", {{"host", "db:5432"}})),
        Txn(Req("CONNECT", "db:5432", {{"host", "db:5432"}}), "200", json::object(), 1, N(connect),
            N(established))}},
      {"gap in the middle of a body",
       {C(kGet), S(part, 2), Gap(false, 3)},
       {Request(GetA()), Txn(GetA(), "200", {{"content-length", "10"}}, 2, N(kGet), N(part),
                             Body("http.response", "part"), true)}},
      {"requests still waiting at the close",
       {C(kGet, 1), C(post_d, 2), Close(7)},
       {Request(GetA()), Request(Req("POST", "/d", d_headers)),
        Txn(GetA(), "", {}, 0, N(kGet), 0, json::object(), true),
        Txn(Req("POST", "/d", d_headers), "", {}, 0, N(post_d), 0, Body("http.request", "ab"),
            true)}},
      {"garbage instead of a request",
       {C("\x16\x03\x01\x02\x01\x01\xfc\x03\x03\r\n\r\n")},
       {Anomaly("http_malformed_request")},
       true},
      {"garbage after a request that is still answered",
       {C(kGet + "NOT HTTP\r\n\r\n"), S(kOk, 2), Close()},
       {Request(GetA()), Anomaly("http_malformed_request"),
        Txn(GetA(), "200", kOkHeaders, 2, N(kGet), N(kOk), Body("http.response", "hi"))}},
      {"bad chunk size",
       {C(kGet), S(bad_chunk, 1)},
       {Request(GetA()), Anomaly("http_malformed_response"),
        Txn(GetA(), "200", {{"transfer-encoding", "chunked"}}, 1, N(kGet), N(bad_chunk),
            json::object(), true)},
       true},
      {"a body past the limit is cut",
       {C(kGet), S(big_head + big, 1), Close()},
       {Request(GetA()),
        Txn(GetA(), "200", {{"content-length", "70000"}}, 1, N(kGet), N(big_head) + N(big),
            Body("http.response", big.substr(0, 65536)), false, true)}},
      {"a text body is cut on a character boundary",
       {C(kGet),
        S(big_head.substr(0, 33) + "65537\r\n\r\n" + std::string(65535, 'a') + "\xc3\xa9", 1),
        Close()},
       {Request(GetA()),
        Txn(GetA(), "200", {{"content-length", "65537"}}, 1, N(kGet), N(big_head) + 65537,
            Body("http.response", std::string(65535, 'a')), false, true)}},
      {"a binary body is cut to 32 KiB of hexadecimal",
       {C(kGet), S(big_head + std::string(70000, '\xff'), 1), Close()},
       {Request(GetA()),
        Txn(GetA(), "200", {{"content-length", "70000"}}, 1, N(kGet), N(big_head) + 70000,
            Body("http.response",
                 [] {
                   std::string hex;
                   for (int i = 0; i < 32768; ++i) hex += "ff";
                   return hex;
                 }()),
            false, true)}},
      {"websocket upgrade whose 101 does not answer the key: the exchange, then nothing",
       {C(ws), S(ws_101 + "\x81\x02hi", 1)},
       {Request(Req("GET", "/ws", ws_headers)),
        Txn(Req("GET", "/ws", ws_headers), "101", {{"upgrade", "websocket"}}, 1, N(ws), N(ws_101)),
        Anomaly("websocket_accept_mismatch")},
       true},
      {"h2c upgrade: the request is stream 1 of HTTP/2, version 2, no record for the 101",
       {C(h2c), S(h2c_101, 1), Close(2)},
       {Request(Req("GET", "/", h2c_headers)),
        Txn(Req("GET", "/", h2c_headers, "2"), "", {}, 1, N(h2c), N(h2c_101),
            {{"http.stream_id", 1}}, true)}},
      {"HTTP/2 with prior knowledge: the preface and a frame begun",
       {Open(), C(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04", 28))},
       {}},
      {"opened as grpc: HTTP/2 from the first byte",
       {Open("grpc"), C("GET / HTTP/1.1\r\n\r\n")},
       {Anomaly("http2_malformed_preface")},
       true},
      {"datagrams are refused", {{kDatagram, true, "x"}}, {}, true},
  };
  // RunCases runs each case through the package and compares the records it gets with the expected
  // ones.
  RunCases(cases);
}

// bytes_sent stops at 64 KiB because reading stops at the limit, and the final "\r\n" and kGet add
// nothing.
TEST_F(Protocols, HeaderBlockLimit) {
  // A request whose header block passes 64 KiB: its request line and whole
  // header lines are kept, the record is cut, and the server's answer still
  // pairs with it; nothing more is read from the client.
  std::string filler = "X-Fill: " + std::string(1000, 'f') + "\r\n";
  std::string head = "GET /big HTTP/1.1\r\nHost: h\r\n";
  while (head.size() < 70 * 1024) head += filler;
  bool retired = false;
  auto got = Run({C(head), C("\r\n"), C(kGet),
                  S("HTTP/1.1 431 Too Large\r\nContent-Length: 0\r\n\r\n", 1), Close()},
                 &retired);
  // Going over the header limit cuts the record but does not retire the connection.
  EXPECT_FALSE(retired);
  ASSERT_EQ(got.size(), 3u) << json(got).dump(1);
  EXPECT_EQ(got[0]["type"], "http.request");
  EXPECT_EQ(got[0]["truncated"], true);
  EXPECT_EQ(got[0]["fields"]["http.path"], "/big");
  json headers = json::parse(got[0]["fields"]["http.request_headers"].get<std::string>());
  EXPECT_EQ(headers["host"], "h");
  // The repeated X-Fill lines are joined into one value, and more than 50 of them fit before the
  // cut.
  EXPECT_GT(headers["x-fill"].get<std::string>().size(), 50u * 1000);
  EXPECT_EQ(got[1], Anomaly("http_header_limit"));
  EXPECT_EQ(got[2]["type"], "http.transaction");
  EXPECT_EQ(got[2]["fields"]["http.status"], "431");
  EXPECT_EQ(got[2]["fields"]["bytes_sent"], 64 * 1024);
  EXPECT_EQ(got[2]["truncated"], true);
  EXPECT_EQ(got[2]["incomplete"], true);  // where the request ended is unknown
}

TEST_F(Protocols, WaitingRequestsAreBounded) {
  std::string many;
  // 33 pipelined requests in a single call with no replies.
  for (int i = 0; i < 33; ++i) many += kGet;
  bool retired = false;
  auto got = Run({C(many)}, &retired);
  // Passing the bound of waiting requests retires the connection.
  EXPECT_TRUE(retired);
  // 32 requests wait; the 33rd passes the bound, and every waiting one is
  // reported as incomplete.
  ASSERT_EQ(got.size(), 32u + 1 + 32) << json(got).dump(1);
  // Only the first 32 get request records; the 33rd gives the anomaly instead.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(got[i], Request(GetA()));
  EXPECT_EQ(got[32], Anomaly("http_pending_limit"));
  for (int i = 33; i < 65; ++i) {
    // With no reply, each waiting transaction has no status, duration 0 and bytes_received 0.
    EXPECT_EQ(got[i], Txn(GetA(), "", {}, 0, N(kGet), 0, json::object(), true));
  }
}

TEST_F(Protocols, RecordsStayWithinTheCallLimits) {
  // Twenty answered requests whose bodies escape to 384 KiB each would pass
  // the host's 4 MiB per call: the first ones carry their bodies, the rest
  // go without them, marked truncated, and the call still succeeds.
  // Escaping megabytes in a sanitized debug build takes its time.
  manifest_.timeout_ms = 20000;
  auto inst = New(Context(), cache_, manifest_);
  ASSERT_TRUE(inst) << inst.error().message();
  // Replaces the instance made in SetUp, so this test's calls run under the longer timeout.
  inst_ = std::move(*inst);
  const std::string body(65536, '<');
  const std::string post = "POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 65536\r\n\r\n" + body;
  const std::string reply = "HTTP/1.1 204 No Content\r\n\r\n";
  std::vector<Step> steps;
  for (int i = 0; i < 20; ++i) steps.push_back(C(post));
  std::string replies;
  for (int i = 0; i < 20; ++i) replies += reply;
  // All twenty replies arrive in one call, so all twenty transactions must fit in that call's
  // output.
  steps.push_back(S(replies, 1));
  bool retired = false;
  auto got = Run(steps, &retired);
  EXPECT_FALSE(retired);
  // Twenty request records come first, then the twenty transactions.
  ASSERT_EQ(got.size(), 40u);
  size_t with_body = 0;
  for (size_t i = 20; i < 40; ++i) {
    const json& t = got[i];
    EXPECT_EQ(t["fields"]["http.status"], "204");
    if (t["fields"].contains("http.request")) {
      EXPECT_EQ(t["fields"]["http.request"], body);
      EXPECT_FALSE(t.contains("truncated"));
      // Bodies are kept for a prefix of the transactions: once one is dropped, none after it
      // carries a body.
      EXPECT_EQ(with_body, i - 20) << "bodies go first, while they fit";
      ++with_body;
    } else {
      EXPECT_EQ(t["truncated"], true);
      // Dropping the body leaves the byte count at the full request length.
      EXPECT_EQ(t["fields"]["bytes_sent"], N(post));
    }
  }
  // At 384 KiB each, at most ten bodies could fit in 4 MiB; the test requires more than four and
  // fewer than ten.
  EXPECT_GT(with_body, 4u);
  EXPECT_LT(with_body, 10u);
}

// A keep-alive exchange with every framing: the records must not depend on
// where the stream is cut into calls.
const std::string kClientStream =
    "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
    "4\r\nabcd\r\n0\r\nX-T: 1\r\n\r\n"
    "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n"
    "PUT /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nxyz"
    "GET /last HTTP/1.0\r\n\r\n";
// The replies cover a chunk extension, a 50-byte Content-Length on the HEAD reply with no body
// following, a 100 before the 201, and an HTTP/1.0 body ended by the close.
const std::string kServerStream =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\n\r\n"
    "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n"
    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"
    "HTTP/1.0 200 OK\r\n\r\nuntil the end";

TEST_F(Protocols, RecordsDoNotDependOnCallBoundaries) {
  bool retired = false;
  const auto whole = Run({C(kClientStream), S(kServerStream), Close()}, &retired);
  ASSERT_FALSE(retired);
  // Four request records, then four transactions, one for each request.
  ASSERT_EQ(whole.size(), 8u) << json(whole).dump(1);
  for (size_t i = 4; i < 8; ++i) {
    EXPECT_EQ(whole[i]["type"], "http.transaction");
    EXPECT_FALSE(whole[i].contains("incomplete")) << whole[i].dump();
  }
  // The HTTP/1.0 body is taken up to the close, without a length.
  EXPECT_EQ(whole[7]["fields"]["http.response"], "until the end");
  for (bool client : {true, false}) {
    const std::string& stream = client ? kClientStream : kServerStream;
    // Every split point from 1 to size-1 in each stream, one direction at a time, while the other
    // direction is sent whole.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
      SCOPED_TRACE((client ? "client cut at " : "server cut at ") + std::to_string(cut));
      std::vector<Step> steps;
      if (client) {
        steps = {C(stream.substr(0, cut)), C(stream.substr(cut)), S(kServerStream), Close()};
      } else {
        steps = {C(kClientStream), S(stream.substr(0, cut)), S(stream.substr(cut)), Close()};
      }
      auto got = Run(steps, &retired);
      ASSERT_FALSE(retired);
      // Records must match the unsplit run exactly, flags and durations included.
      ASSERT_EQ(json(got), json(whole));
    }
  }
}

TEST_F(Protocols, DamagedStreamsFailCleanly) {
  // Every byte of both streams replaced in turn by bytes that matter to the
  // framing: the parser may report, cut or give up, but never fails.
  const char replacements[] = {'\0', '\r', '\n', ' ', ':', '0', 'f', '\xff'};
  std::vector<std::string> records;
  size_t runs = 0;
  for (bool client : {true, false}) {
    // Every third byte, each in turn replaced by all eight choices.
    for (size_t at = 0; at < (client ? kClientStream : kServerStream).size(); at += 3) {
      for (char r : replacements) {
        std::string c = kClientStream, s = kServerStream;
        (client ? c : s)[at] = r;
        // A new handle for each run, so damage from one run cannot carry over into the next
        // connection's state.
        ++handle_;
        bool gone = false;
        for (const Step& step : {C(c), S(s), Close()}) {
          // After a retire, no more steps are sent on that connection.
          if (gone) break;
          records.clear();
          Status st =
              inst_->Call(Context(), step.kind, handle_, step.originator, kT0, step.data, records);
          if (!st) {
            // The only error allowed is a retire; any other failure ends the test.
            ASSERT_TRUE(IsRetire(st.error())) << st.error().message();
            gone = true;
          }
          for (const auto& rec : records) {
            json j = json::parse(rec);
            // Whatever the damage, only the three known record types may come out.
            ASSERT_TRUE(j["type"] == "http.transaction" || j["type"] == "http.request" ||
                        j["type"] == "analysis.anomaly")
                << rec;
          }
        }
        ++runs;
      }
    }
  }
  EXPECT_GT(runs, 500u);
}

TEST_F(Protocols, ManyConnectionsAtOnce) {
  // Every connection keeps its own state: interleaved pipelines pair within
  // their own connection only.
  std::vector<std::string> records;
  // A request on each of 100 handles before any reply, so all of them wait at the same time.
  for (uint64_t h = 1000; h < 1100; ++h) {
    ASSERT_TRUE(inst_->Call(Context(), kData, h, true, kT0, kGet, records));
  }
  for (uint64_t h = 1000; h < 1100; ++h) {
    // Clears the request records gathered in the first loop, so only this reply's output is
    // counted.
    records.clear();
    ASSERT_TRUE(inst_->Call(Context(), kData, h, false, kT0, kOk, records));
    ASSERT_EQ(records.size(), 1u);
    // Duration is 0 because request and reply share kT0, and each reply pairs with its own
    // connection's request.
    EXPECT_EQ(json::parse(records[0]),
              Txn(GetA(), "200", kOkHeaders, 0, N(kGet), N(kOk), Body("http.response", "hi")));
    // The close may add records, but the next iteration clears them before checking.
    ASSERT_TRUE(inst_->Call(Context(), kClose, h, false, kT0, "", records));
  }
}

}  // namespace
}  // namespace vtl::plugin
