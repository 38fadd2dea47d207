// The HTTP/1.x parser of the vantorel.protocols package over real captures
// (curl, wget and Python clients against nginx and Python's http.server),
// replayed through the network input and the engine as `analyze --pcap`
// does: every exchange is one http.transaction with the right key fields,
// each request also one http.request, and nothing else is reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyzer/pcap_test_util.h"

namespace vtl::analyzer {
namespace {

struct Exchange {
  std::string method, path, host, status, version;
  std::string response_encoding;  // "" when the reply has no body
  bool error = false;
};

// `file` is resolved under "http/", `connections` is how many connection records the replay must
// produce, and `exchanges` are matched by index against the transactions in the order the replay
// emits them.
struct CaptureCase {
  const char* file;
  size_t connections;
  std::vector<Exchange> exchanges;  // in the order their replies complete
};

class ProtocolsPcap : public ::testing::TestWithParam<CaptureCase> {};

using pcap_test::Str;

// Replays one capture and checks that only connection, transaction and request records appear,
// with counts and key fields matching the case and byte totals that reconcile.
TEST_P(ProtocolsPcap, EveryExchangeOnce) {
  const CaptureCase& c = GetParam();
  // `request_events` is on so each request also yields an http.request record; without it the
  // request-count check below would fail.
  auto records = pcap_test::Replay({"protocols"}, std::string("http/") + c.file,
                                   {.request_events = true, .descriptors = {}});

  // These hold pointers into `records`, which stays alive for the whole test.
  std::vector<const model::Record*> transactions, requests, connections;
  for (const auto& r : records) {
    if (r.type == "http.transaction") {
      transactions.push_back(&r);
    } else if (r.type == "http.request") {
      requests.push_back(&r);
    } else if (r.type == "connection") {
      connections.push_back(&r);
    } else {
      // Non-fatal, so every stray record is reported rather than just the first.
      ADD_FAILURE() << "unexpected " << model::EncodeRecord(r);
    }
  }
  EXPECT_EQ(connections.size(), c.connections);
  for (const auto* r : connections) EXPECT_FALSE(r->incomplete) << model::EncodeRecord(*r);
  // Fatal checks, so the index loops below never read past `c.exchanges`.
  ASSERT_EQ(transactions.size(), c.exchanges.size());
  ASSERT_EQ(requests.size(), c.exchanges.size());
  for (size_t i = 0; i < transactions.size(); ++i) {
    const model::Record& t = *transactions[i];
    const Exchange& e = c.exchanges[i];
    SCOPED_TRACE(model::EncodeRecord(t));
    EXPECT_EQ(t.protocol, "http");
    EXPECT_FALSE(t.incomplete);
    EXPECT_FALSE(t.truncated);
    EXPECT_EQ(Str(t, "http.method"), e.method);
    EXPECT_EQ(Str(t, "http.path"), e.path);
    EXPECT_EQ(Str(t, "http.host"), e.host);
    EXPECT_EQ(Str(t, "http.status"), e.status);
    EXPECT_EQ(Str(t, "http.version"), e.version);
    EXPECT_EQ(Str(t, "http.response_encoding"),
              e.response_encoding.empty() ? "<none>" : e.response_encoding);
    EXPECT_EQ(t.fields.at("error").as_bool(), e.error);
    EXPECT_GT(t.fields.at("bytes_sent").as_number(), 0);
    EXPECT_GT(t.fields.at("bytes_received").as_number(), 0);
    // Greater or equal rather than greater, since a loopback exchange can take under a
    // millisecond.
    EXPECT_GE(t.fields.at("duration_ms").as_number(), 0);
  }
  // Requests in the order they were sent; here that is the replies' order.
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(Str(*requests[i], "http.method"), c.exchanges[i].method);
    EXPECT_EQ(Str(*requests[i], "http.path"), c.exchanges[i].path);
  }
  // The wire bytes of all exchanges add up to the connections' bytes.
  double sent = 0, received = 0, conn_sent = 0, conn_received = 0;
  for (const auto* r : transactions) {
    sent += r->fields.at("bytes_sent").as_number();
    received += r->fields.at("bytes_received").as_number();
  }
  for (const auto* r : connections) {
    conn_sent += r->fields.at("bytes_sent").as_number();
    conn_received += r->fields.at("bytes_received").as_number();
  }
  // Exact equality on doubles holds because every term is a whole byte count far below 2^53, so
  // the sums carry no rounding.
  EXPECT_EQ(sent, conn_sent);
  EXPECT_EQ(received, conn_received);
}

const std::string kLocal = "127.0.0.1";

INSTANTIATE_TEST_SUITE_P(
    Captures, ProtocolsPcap,
    ::testing::Values(
        CaptureCase{"http10_and_wget_port80.pcap",
                    2,
                    {{"GET", "/a.txt", kLocal, "200", "1.0", "identity"},
                     {"GET", "/index.html", kLocal, "200", "1.1", "identity"}}},
        CaptureCase{"http11_keepalive_curl_nginx.pcap",
                    1,
                    {{"GET", "/index.html", kLocal + ":8080", "200", "1.1", "identity"},
                     {"GET", "/api/items.json", kLocal + ":8080", "200", "1.1", "identity"},
                     {"HEAD", "/index.html", kLocal + ":8080", "200", "1.1", ""},
                     {"GET", "/nope.html", kLocal + ":8080", "404", "1.1", "identity"},
                     {"GET", "/boom", kLocal + ":8080", "500", "1.1", "identity", true}}},
        CaptureCase{"http11_pipelining_2req_nginx.pcap",
                    1,
                    {{"GET", "/a.txt", kLocal + ":8080", "200", "1.1", "identity"},
                     {"GET", "/b.txt", kLocal + ":8080", "200", "1.1", "identity"}}},
        CaptureCase{"http11_gzip_chunked_curl_nginx.pcap",
                    1,
                    {{"GET", "/big.txt", kLocal + ":8080", "200", "1.1", "gzip"},
                     {"GET", "/style.css", kLocal + ":8080", "200", "1.1", "gzip"},
                     {"GET", "/old-page", kLocal + ":8080", "301", "1.1", "identity"}}},
        CaptureCase{"http11_post_json_deflate_python_8081.pcap",
                    1,
                    {{"POST", "/api/users", kLocal + ":8081", "201", "1.1", "identity"},
                     {"GET", "/api/users/1001", kLocal + ":8081", "200", "1.1", "deflate"},
                     {"GET", "/crash", kLocal + ":8081", "500", "1.1", "identity", true},
                     {"GET", "/stream", kLocal + ":8081", "200", "1.1", "identity"}}}),
    [](const auto& info) {
      // Test name is the file name up to its first dot, e.g. "http11_keepalive_curl_nginx.pcap"
      // gives "http11_keepalive_curl_nginx"; these file names use only letters, digits and
      // underscores before the dot, as gtest names require.
      std::string name = info.param.file;
      name = name.substr(0, name.find('.'));
      return name;
    });

// What the engine makes of the parser's bodies and headers: compressed
// bodies become the text the captures' notes give, and only the default
// allow-listed headers are kept.
TEST(ProtocolsPcapContent, BodiesDecodedAndHeadersAllowListed) {
  // Replays with default options and keeps only the transactions, moved out of the replay's
  // result.
  auto transactions = [](const char* file) {
    std::vector<model::Record> out;
    for (auto& r : pcap_test::Replay({"protocols"}, std::string("http/") + file)) {
      if (r.type == "http.transaction") out.push_back(std::move(r));
    }
    return out;
  };
  auto gzip = transactions("http11_gzip_chunked_curl_nginx.pcap");
  ASSERT_EQ(gzip.size(), 3u);
  // Decoded body sizes of the first two gzip replies; the third, the 301, is not checked here.
  const size_t decoded[] = {47736, 804};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(Str(gzip[i], "http.path"));
    EXPECT_EQ(Str(gzip[i], "http.response_encoding"), "gzip");
    EXPECT_EQ(Str(gzip[i], "http.response_decode_status"), "decoded");
    EXPECT_EQ(Str(gzip[i], "http.response").size(), decoded[i]);
    EXPECT_FALSE(gzip[i].truncated);
  }
  // `rfind(prefix, 0) == 0` can only match at position 0, so it is a starts-with test.
  EXPECT_EQ(Str(gzip[0], "http.response").rfind("0000 stream chunk header", 0), 0u);
  EXPECT_EQ(Str(gzip[1], "http.response").rfind("body { font-family: sans-serif;", 0), 0u);
  // Curl's Accept-Encoding, User-Agent and Host are not on the list.
  EXPECT_EQ(Str(gzip[0], "http.request_headers"), "{}");
  EXPECT_EQ(Str(gzip[0], "http.response_headers"), R"({"content-type":"text/plain"})");

  auto deflate = transactions("http11_post_json_deflate_python_8081.pcap");
  ASSERT_EQ(deflate.size(), 4u);
  EXPECT_EQ(Str(deflate[0], "http.request_headers"), R"({"content-type":"application/json"})");
  // The POST body is JSON sent without content encoding, yet its decode status is still "decoded".
  EXPECT_EQ(Str(deflate[0], "http.request"),
            R"({"name": "Alice", "email": "alice@example.test", "admin": false})");
  EXPECT_EQ(Str(deflate[0], "http.request_decode_status"), "decoded");
  // A zlib stream.
  EXPECT_EQ(Str(deflate[1], "http.response_encoding"), "deflate");
  EXPECT_EQ(Str(deflate[1], "http.response_decode_status"), "decoded");
  // The reply body is printed on failure so a wrong prefix can be seen in full.
  EXPECT_EQ(
      Str(deflate[1], "http.response").rfind(R"({"id": "1001", "name": "user 1001", "email")", 0),
      0u)
      << Str(deflate[1], "http.response");
}

}  // namespace
}  // namespace vtl::analyzer
