// The vantorel.http3 package built with the guest toolchain and run in the
// plugin host: exact records for HTTP/3 request streams built byte by byte
// (QPACK with the static table, converted by the host), fed as QUIC stream
// chunks the way the analyzer builds them.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "plugin/host.h"
#include "plugin/manifest.h"
#include "plugin/package_test_util.h"

namespace vtl::plugin {
namespace {

using nlohmann::json;
using package_test::Case;
using package_test::Step;

// --- Wire building ---

std::string Varint(uint64_t v) {
  std::string out;
  int len = v < 64 ? 1 : v < (1u << 14) ? 2 : v < (1u << 30) ? 4 : 8;
  uint64_t tag = len == 1 ? 0 : len == 2 ? 1 : len == 4 ? 2 : 3;
  v |= tag << (len * 8 - 2);
  for (int i = len - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (i * 8) & 0xFF));
  return out;
}
std::string H3Frame(uint64_t type, const std::string& payload) {
  return Varint(type) + Varint(payload.size()) + payload;
}
std::string PrefixInt(uint8_t first, int bits, uint64_t v) {
  uint64_t limit = (1u << bits) - 1;
  std::string out;
  if (v < limit) return std::string(1, static_cast<char>(first | v));
  out.push_back(static_cast<char>(first | limit));
  v -= limit;
  while (v >= 128) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
// A field section of literal names and values (static table not needed).
std::string Section(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out("\0\0", 2);
  for (const auto& [name, value] : fields) {
    out += PrefixInt(0x20, 3, name.size()) + name + PrefixInt(0, 7, value.size()) + value;
  }
  return out;
}
std::string Headers(const std::vector<std::pair<std::string, std::string>>& fields) {
  return H3Frame(1, Section(fields));
}
std::string Data(const std::string& b) { return H3Frame(0, b); }
std::string Get(const std::string& path) {
  return Headers(
      {{":method", "GET"}, {":scheme", "https"}, {":authority", "a.test"}, {":path", path}});
}
std::string Ok(const std::string& body) { return Headers({{":status", "200"}}) + Data(body); }
const std::string kSettings = H3Frame(4, Varint(6) + Varint(4096));

std::string Be64(uint64_t v) {
  std::string out;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(v >> (i * 8) & 0xFF));
  return out;
}

constexpr int kFin = 1, kReset = 2;

// QUIC stream chunks of one connection with offsets kept per stream and
// direction unless given.
class Conn {
 public:
  Conn() { steps_.push_back({kOpen, true, "http3", 0}); }
  Conn& Chunk(bool client, uint64_t stream, const std::string& bytes, int flags = 0,
              int64_t offset = -1) {
    uint64_t& next = next_[{stream, client}];
    uint64_t off = offset >= 0 ? static_cast<uint64_t>(offset) : next;
    next = std::max(next, off + bytes.size());
    steps_.push_back(
        {kQUICStream, client, Be64(stream) + Be64(off) + static_cast<char>(flags) + bytes, ++at_});
    return *this;
  }
  Conn& C(uint64_t stream, const std::string& b, int flags = 0) {
    return Chunk(true, stream, b, flags);
  }
  Conn& S(uint64_t stream, const std::string& b, int flags = 0) {
    return Chunk(false, stream, b, flags);
  }
  Conn& Raw(int32_t kind, bool client, const std::string& data) {
    steps_.push_back({kind, client, data, ++at_});
    return *this;
  }
  std::vector<Step> Close() {
    steps_.push_back({kClose, false, "", ++at_});
    return steps_;
  }

 private:
  std::vector<Step> steps_;
  std::map<std::pair<uint64_t, bool>, uint64_t> next_;
  int64_t at_ = 0;
};

// --- Expected records ---

json Txn(uint64_t stream, const std::string& path, json extra, double ms, size_t sent,
         size_t received) {
  json f = {{"http.method", "GET"},
            {"http.path", path},
            {"http.host", "a.test"},
            {"http.version", "3"},
            {"http.request_headers", "{}"},
            {"duration_ms", ms},
            {"bytes_sent", sent},
            {"bytes_received", received},
            {"quic.stream_id", std::to_string(stream)},
            {"error", false}};
  bool incomplete = extra.contains("incomplete");
  extra.erase("incomplete");
  f.update(extra);
  json r = {{"type", "http.transaction"}, {"fields", f}};
  if (incomplete) r["incomplete"] = true;
  return r;
}
json Answered(uint64_t stream, const std::string& path, const std::string& body, double ms,
              size_t sent, size_t received, json extra = json::object()) {
  json f = {{"http.status", "200"},
            {"http.response_headers", "{}"},
            {"http.response", body},
            {"http.response_encoding", "identity"}};
  f.update(extra);
  return Txn(stream, path, f, ms, sent, received);
}
json Anomaly(const char* reason) {
  return {{"type", "analysis.anomaly"},
          {"fields", {{"analysis.reason", reason}}},
          {"incomplete", true}};
}

class HTTP3 : public package_test::PackageTest {
 protected:
  void SetUp() override { Load("http3", "vantorel.http3"); }
};

TEST_F(HTTP3, Streams) {
  const std::string get = Get("/a");
  const std::string ok = Ok("hi");
  const size_t g = get.size(), o = ok.size();

  // The request one byte per chunk: frame headers and varints cut anywhere.
  Conn bytewise;
  for (size_t i = 0; i < g; ++i) bytewise.C(0, get.substr(i, 1), i + 1 == g ? kFin : 0);
  bytewise.S(0, ok, kFin);

  // A repeated chunk (retransmission seen twice) is read once.
  Conn repeated;
  repeated.C(0, get, kFin).S(0, ok.substr(0, 5)).Chunk(false, 0, ok.substr(0, 5), 0, 0);
  repeated.S(0, ok.substr(5), kFin);

  // Settings on the control stream, after unknown frame and stream types.
  Conn settings;
  settings.C(2, Varint(0) + H3Frame(0x21, "xyz") + kSettings).C(0x16, Varint(0x21) + "junk");
  settings.C(0, get, kFin).S(0, ok, kFin);

  // Lost bytes inside a response: reported, the stream incomplete.
  Conn gap;
  gap.C(0, get, kFin).S(0, ok.substr(0, 3)).Chunk(false, 0, ok.substr(5), kFin, 5);

  // A response whose DATA follows a malformed field section.
  Conn malformed;
  malformed.C(0, get, kFin).S(0, H3Frame(1, std::string("\0\0\x1f", 3)) + Data("x"), kFin);

  // Reset by the server after its headers.
  Conn reset;
  reset.C(0, get, kFin).S(0, Headers({{":status", "200"}})).S(0, "", kReset);

  // Raw QUIC packets are not decoded.
  Conn raw;
  raw.Raw(kDatagram, true, "\xc0\x00");

  // A chunk shorter than its stream id, offset and flags.
  Conn shortchunk;
  shortchunk.Raw(kQUICStream, true, std::string(16, '\0'));

  // WebTransport: a unidirectional stream of its type, a server-initiated
  // bidirectional stream.
  Conn webtransport;
  webtransport.C(2 + 4, Varint(0x54) + "abc").S(1, "x").C(0, get, kFin).S(0, ok, kFin);

  // A field section too large to hold.
  Conn huge;
  huge.C(0, Varint(1) + Varint(70000) + std::string(10, 'x'));

  const json hi = Answered(0, "/a", "hi", 1, g, o);
  std::vector<Case> cases = {
      {"bytewise", bytewise.Close(), {Answered(0, "/a", "hi", g, g, o)}},
      {"repeated", repeated.Close(), {Answered(0, "/a", "hi", 3, g, o)}},
      {"settings",
       settings.Close(),
       {Answered(0, "/a", "hi", 1, g, o, {{"quic.settings_observed", true}})}},
      {"gap",
       gap.Close(),
       // The lost bytes held the end of the response's field section.
       {Anomaly("http3_stream_gap"), Txn(0, "/a", {{"incomplete", true}}, 2, g, o - 2)}},
      {"malformed",
       malformed.Close(),
       {Anomaly("http3_malformed_headers"), Txn(0, "/a", {{"incomplete", true}}, 1, g, 8)}},
      {"reset",
       reset.Close(),
       {Txn(0, "/a",
            {{"http.status", "200"},
             {"http.response_headers", "{}"},
             {"error", true},
             {"incomplete", true}},
            2, g, Headers({{":status", "200"}}).size())}},
      {"raw", raw.Close(), {Anomaly("http3_raw_quic_unsupported")}, true},
      {"short chunk", shortchunk.Close(), {Anomaly("http3_malformed_input")}, true},
      {"webtransport",
       webtransport.Close(),
       {Anomaly("http3_webtransport_unsupported"), Answered(0, "/a", "hi", 1, g, o)}},
      {"huge headers", huge.Close(), {Anomaly("http3_frame_too_large")}},
  };
  RunCases(cases);
}

TEST_F(HTTP3, TrailersAndBodiesAcrossFrames) {
  Conn c;
  c.C(0, Headers({{":method", "POST"},
                  {":scheme", "https"},
                  {":authority", "a.test"},
                  {":path", "/p?q=1"},
                  {"Content-Type", "text/plain"}}) +
             Data("ab") + Data("cd"));
  c.C(0, Headers({{"x-sum", "1"}}), kFin);
  c.S(0, Headers({{":status", "100"}}) + Headers({{":status", "500"}, {"a", "1"}, {"a", "2"}}) +
             Data("e"));
  c.S(0, Headers({{"grpc-status", "0"}}), kFin);
  json f = {{"http.method", "POST"},
            {"http.path", "/p"},
            {"http.query", "q=1"},
            {"http.host", "a.test"},
            {"http.version", "3"},
            {"http.request_headers", R"({"content-type":"text/plain","x-sum":"1"})"},
            {"http.request", "abcd"},
            {"http.request_encoding", "identity"},
            {"http.status", "500"},
            {"http.response_headers", R"({"a":"1, 2","grpc-status":"0"})"},
            {"http.response", "e"},
            {"http.response_encoding", "identity"},
            {"duration_ms", 3},
            {"quic.stream_id", "0"},
            {"error", true}};
  std::vector<Step> steps = c.Close();
  size_t sent = 0, received = 0;
  for (const Step& s : steps) {
    if (s.kind == kQUICStream) (s.originator ? sent : received) += s.data.size() - 17;
  }
  f["bytes_sent"] = sent;
  f["bytes_received"] = received;
  RunCases({{"post", steps, {{{"type", "http.transaction"}, {"fields", f}}}}});
}

TEST_F(HTTP3, DynamicTableAndPushAreReportedOnce) {
  Conn c;
  c.C(0, H3Frame(1, "\x02\x00\x80"), kFin).C(4, H3Frame(1, "\x03\x00\x81"), kFin);
  c.S(0, H3Frame(5, Varint(0) + Section({{":path", "/x"}})) + Ok("y"), kFin);
  c.S(3, Varint(1) + Varint(0) + Ok("z"), kFin);
  RunCases(
      {{"unsupported",
        c.Close(),
        {Anomaly("http3_dynamic_qpack_unsupported"), Anomaly("http3_server_push_unsupported")}}});
}

TEST_F(HTTP3, StreamsPerConnectionAreCapped) {
  Conn c;
  for (uint64_t i = 0; i < 300; ++i) c.C(4 * i, Get("/"));
  std::vector<json> want = {Anomaly("http3_stream_limit")};
  for (uint64_t i = 0; i < 256; ++i) {
    want.push_back(Txn(4 * i, "/", {{"incomplete", true}}, 0, Get("/").size(), 0));
  }
  RunCases({{"limit", c.Close(), want}});
}

}  // namespace
}  // namespace vtl::plugin

namespace vtl::plugin {
namespace {

// Unfinished field sections on many streams of many connections hold at most
// the package's budget, reported, and never exhaust the module's memory.
TEST_F(HTTP3, HeldBytesStayWithinTheBudget) {
  const std::string start = Varint(1) + Varint(60000) + std::string(59000, 'x');
  std::vector<Case> cases;
  for (int conn = 0; conn < 3; ++conn) {
    Conn c;
    // In pieces, so that buffers grow past what they hold.
    for (uint64_t i = 0; i < 100; ++i) {
      c.C(4 * i, start.substr(0, 100)).C(4 * i, start.substr(100, 30000));
      c.C(4 * i, start.substr(30100));
    }
    std::vector<Step> steps = c.Close();
    steps.pop_back();  // the connections stay open together
    cases.push_back({"open", steps, {}});
  }
  bool retired = false;
  size_t limits = 0;
  for (const auto& c : cases) {
    for (const auto& r : Run(c.steps, &retired)) {
      EXPECT_EQ(r, Anomaly("http3_memory_limit"));
      ++limits;
    }
    EXPECT_FALSE(retired);
  }
  EXPECT_GT(limits, 0u);
}

}  // namespace
}  // namespace vtl::plugin
