// The HTTP/2, gRPC and WebSocket parts of the vantorel.protocols package over
// real captures (nghttp2's tools, nginx, curl, python grpcio and python
// websockets), replayed through the network input and the engine as
// `analyze --pcap` does: every exchange the capture holds is one record with
// the right fields, in order, and nothing else is reported.
#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "analyzer/pcap_test_util.h"

namespace vtl::analyzer {
namespace {

using nlohmann::json;

// The headers the captures' checks read are allowed besides the defaults.
std::vector<model::Record> Replay(const std::string& file,
                                  const std::vector<std::string>& descriptors = {}) {
  // Every capture is replayed with http.request records enabled and the headers the content checks
  // read added to the allow-list; descriptors are loaded only when a test passes a descriptor set.
  return pcap_test::Replay(
      {"protocols"}, "pcaps/" + file,
      {.request_events = true,
       .descriptors = descriptors,
       .headers = std::vector<std::string>{"content-type", "x-request-id", "traceparent",
                                           "x-client-checksum", "nghttpd-response",
                                           "x-server-trailer", "x-served-by", "grpc-message"}});
}

// Two hex digits per output byte; an odd trailing digit is dropped, and a non-hex pair makes
// std::stoi throw.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A gzip member inflated; empty when it is not one.
std::string Gunzip(const std::string& in) {
  z_stream z{};
  // Window bits 16 + 15 make zlib accept only a gzip wrapper with the largest window.
  if (inflateInit2(&z, 16 + 15) != Z_OK) return "";
  // The output is capped at 1 MiB and inflated in one Z_FINISH call; anything larger does not end
  // with Z_STREAM_END and yields "".
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  // total_out is read before inflateEnd frees the stream's state.
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "";
}

// The payloads of a gRPC length-prefixed message stream, inflated when
// their flag says so.
std::vector<std::string> GrpcMessages(const std::string& body) {
  std::vector<std::string> out;
  size_t i = 0;
  // Each message is a one-byte flag, a four-byte big-endian length and the payload: a header of 00
  // 00 00 00 03 followed by three bytes gives len 3 and moves i from 0 to 8.
  while (i + 5 <= body.size()) {
    size_t len = (size_t{static_cast<uint8_t>(body[i + 1])} << 24) |
                 (size_t{static_cast<uint8_t>(body[i + 2])} << 16) |
                 (size_t{static_cast<uint8_t>(body[i + 3])} << 8) |
                 static_cast<uint8_t>(body[i + 4]);
    // substr clamps a length that runs past the body, and i then overshoots, which the check after
    // the loop catches.
    std::string m = body.substr(i + 5, len);
    // Flag 1 marks a compressed message, which is inflated as gzip; any other flag keeps the bytes
    // as they are.
    out.push_back(body[i] == 1 ? Gunzip(m) : m);
    i += 5 + len;
  }
  // The messages must tile the body exactly; leftover bytes fewer than a header, or an overrun,
  // fail here.
  EXPECT_EQ(i, body.size());
  return out;
}

// One expected record: its type and the fields that must hold these values
// (a field given as null must be absent).
struct Want {
  const char* type;
  // A JSON object of field name to value; only the listed fields are checked.
  json fields;
};

struct CaptureCase {
  const char* file;
  // How many connection records the replay must produce.
  size_t connections;
  std::vector<Want> records;  // in order, connection records left out
};

class H2Pcap : public ::testing::TestWithParam<CaptureCase> {};

// Records are encoded and parsed back so the checks see each record's JSON form, field names and
// types included; connection records are only counted.
TEST_P(H2Pcap, EveryExchangeOnce) {
  const CaptureCase& c = GetParam();
  std::vector<model::Record> records = Replay(c.file);
  std::vector<json> got;
  size_t connections = 0;
  for (const auto& r : records) {
    json j = json::parse(model::EncodeRecord(r));
    if (r.type == "connection") {
      ++connections;
    } else {
      got.push_back(std::move(j));
    }
  }
  EXPECT_EQ(connections, c.connections);
  // On a count mismatch every record received is dumped, so new wants can be written from it.
  ASSERT_EQ(got.size(), c.records.size()) << json(got).dump(1);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i) + ": " + got[i].dump().substr(0, 2000));
    EXPECT_EQ(got[i]["type"], c.records[i].type);
    // Every expected record must be complete and not truncated, whatever its type.
    EXPECT_EQ(got[i]["incomplete"], false);
    EXPECT_EQ(got[i]["truncated"], false);
    const json& f = got[i]["fields"];
    // Fields not listed are not checked, so records may carry more than the want names.
    for (const auto& [name, value] : c.records[i].fields.items()) {
      if (value.is_null()) {
        EXPECT_FALSE(f.contains(name)) << name;
      } else {
        // value() yields null for a missing field, so an absent wanted field fails as a mismatch
        // with null.
        EXPECT_EQ(f.value(name, json()), value) << name;
      }
    }
    // Every transaction must count bytes in both directions and have a non-negative duration.
    if (got[i]["type"] == "http.transaction") {
      EXPECT_GT(f["bytes_sent"].get<double>(), 0);
      EXPECT_GT(f["bytes_received"].get<double>(), 0);
      EXPECT_GE(f["duration_ms"].get<double>(), 0);
    }
  }
}

// Hosts as they appear in the records' http.host field.
const std::string kHost8080 = "127.0.0.1:8080";
const std::string kHost8082 = "127.0.0.1:8082";
const std::string kHost8090 = "127.0.0.1:8090";
const std::string kGrpcHost = "127.0.0.1:50051";
const std::string kGetItem = "/demo.inventory.v1.Inventory/GetItem";

// The version defaults to "2"; the upgrade capture's first request passes "1.1".
json Request(const std::string& method, const std::string& path, const std::string& host,
             const std::string& version = "2") {
  return {
      {"http.method", method}, {"http.path", path}, {"http.host", host}, {"http.version", version}};
}

// error is derived by comparing status strings: "404" >= "500" is false, "500" is true, which
// matches numeric order for three-digit codes. extra is merged last, so a case can override it, as
// the gRPC not-found case does with error true under status 200.
json Txn(const std::string& method, const std::string& path, const std::string& host,
         const std::string& status, int stream, json extra = json::object()) {
  json f = Request(method, path, host);
  f["http.status"] = status;
  f["http.stream_id"] = stream;
  // Plain string comparison is used for the HTTP status here, so the derivation holds only while
  // every status is three digits.
  f["error"] = status >= "500";
  f.update(extra);
  return f;
}

// The defaults describe an uncompressed, decoded frame; extra overrides them for compressed cases.
json Ws(const char* direction, int opcode, json extra = json::object()) {
  json f = {{"websocket.direction", direction},
            {"websocket.opcode", opcode},
            {"websocket.compressed", false},
            {"websocket.decode_status", "decoded"}};
  f.update(extra);
  return f;
}

// Lowercase hex, two digits per byte, the form in which the records carry websocket.payload.
std::string Hex(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

json Text(const char* direction, const std::string& text) {
  // Text frames use opcode 1, and websocket.bytes is the text's length.
  return Ws(direction, 1, {{"websocket.payload", Hex(text)}, {"websocket.bytes", text.size()}});
}

json Close(const char* direction, int code, const std::string& reason) {
  // A close payload is the two-byte big-endian code followed by the reason: code 1000 is 0x03E8,
  // so with "bye" the payload is 03 e8 then the three letters, 5 bytes in all.
  std::string payload = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return Ws(direction, 8,
            {{"websocket.payload", Hex(payload + reason)},
             {"websocket.close_code", code},
             {"websocket.bytes", 2 + reason.size()}});
}

// The upgrade is an HTTP/1.1 exchange, so http.stream_id must be absent (null in a want means
// absent).
json Upgrade101() {
  return {{"http.method", "GET"},     {"http.path", "/echo"},  {"http.host", "127.0.0.1:8765"},
          {"http.status", "101"},     {"http.version", "1.1"}, {"error", false},
          {"http.stream_id", nullptr}};
}

// The host is not checked on the upgrade's request record.
json UpgradeRequest() {
  return {{"http.method", "GET"}, {"http.path", "/echo"}, {"http.version", "1.1"}};
}

// A successful unary or streaming call whose request and response use the same encoding.
json GrpcOk(int stream, int request_messages, int response_messages, const char* encoding,
            bool compressed) {
  return Txn("POST", kGetItem, kGrpcHost, "200", stream,
             {{"grpc.status", "0"},
              {"grpc.request_encoding", encoding},
              {"grpc.response_encoding", encoding},
              {"grpc.request_messages", request_messages},
              {"grpc.response_messages", response_messages},
              {"grpc.compressed", compressed}});
}

// One case per capture: how many connections it yields and every other record it must produce, in
// order.
INSTANTIATE_TEST_SUITE_P(
    Captures, H2Pcap,
    ::testing::Values(
        CaptureCase{"h2c_post_echo_request_trailer_nghttp.pcap",
                    1,
                    {{"http.request", Request("POST", "/api/upload", kHost8080)},
                     {"http.transaction",
                      Txn("POST", "/api/upload", kHost8080, "200", 13,
                          {{"http.request_encoding", "identity"},
                           {"http.response_encoding", "identity"}})}}},
        CaptureCase{"h2c_prior_knowledge_4_streams_trailers_nghttp.pcap",
                    1,
                    {{"http.request", Request("GET", "/index.html", kHost8080)},
                     {"http.request", Request("GET", "/style.css", kHost8080)},
                     {"http.request", Request("GET", "/api/items.json", kHost8080)},
                     {"http.request", Request("GET", "/missing.html", kHost8080)},
                     {"http.transaction", Txn("GET", "/index.html", kHost8080, "200", 13)},
                     {"http.transaction", Txn("GET", "/style.css", kHost8080, "200", 15)},
                     {"http.transaction", Txn("GET", "/api/items.json", kHost8080, "200", 17)},
                     {"http.transaction", Txn("GET", "/missing.html", kHost8080, "404", 19)}}},
        CaptureCase{
            "h2c_prior_knowledge_gzip_nghttp_curl_nginx.pcap",
            2,
            {{"http.request", Request("GET", "/big.txt", kHost8082)},
             {"http.request", Request("GET", "/api/items.json", kHost8082)},
             {"http.request", Request("GET", "/nope.html", kHost8082)},
             {"http.transaction",
              Txn("GET", "/big.txt", kHost8082, "200", 13, {{"http.response_encoding", "gzip"}, {"http.response_decode_status", "decoded"}})},
             {"http.transaction", Txn("GET", "/api/items.json", kHost8082, "200", 15,
                                      {{"http.response_encoding", "gzip"}, {"http.response_decode_status", "decoded"}})},
             {"http.transaction", Txn("GET", "/nope.html", kHost8082, "404", 17,
                                      {{"http.response_encoding", "identity"}})},
             {"http.request", Request("GET", "/style.css", kHost8082)},
             {"http.transaction", Txn("GET", "/style.css", kHost8082, "200", 1,
                                      {{"http.response_encoding", "gzip"}, {"http.response_decode_status", "decoded"}})}}},
        CaptureCase{"h2c_upgrade_from_http11_nghttp_nghttpx.pcap",
                    1,
                    {{"http.request", Request("GET", "/a.txt", kHost8090, "1.1")},
                     {"http.request", Request("GET", "/b.txt", kHost8090)},
                     {"http.transaction", Txn("GET", "/a.txt", kHost8090, "200", 1)},
                     {"http.transaction", Txn("GET", "/b.txt", kHost8090, "200", 13)}}},
        CaptureCase{"grpc_unary_two_calls_ok.pcap",
                    1,
                    {{"http.request", Request("POST", kGetItem, kGrpcHost)},
                     {"http.transaction", GrpcOk(1, 1, 1, "identity", false)},
                     {"http.request", Request("POST", kGetItem, kGrpcHost)},
                     {"http.transaction", GrpcOk(3, 1, 1, "identity", false)}}},
        CaptureCase{"grpc_unary_gzip_compression.pcap",
                    1,
                    {{"http.request", Request("POST", kGetItem, kGrpcHost)},
                     {"http.transaction", GrpcOk(1, 1, 1, "gzip", true)}}},
        CaptureCase{"grpc_unary_not_found_status.pcap",
                    1,
                    {{"http.request", Request("POST", kGetItem, kGrpcHost)},
                     {"http.transaction", Txn("POST", kGetItem, kGrpcHost, "200", 1,
                                              {{"grpc.status", "5"},
                                               {"error", true},
                                               {"grpc.response_messages", 0},
                                               {"http.response", nullptr}})}}},
        CaptureCase{"grpc_server_streaming_5_items.pcap",
                    1,
                    {{"http.request",
                      Request("POST", "/demo.inventory.v1.Inventory/ListItems", kGrpcHost)},
                     {"http.transaction", Txn("POST", "/demo.inventory.v1.Inventory/ListItems",
                                              kGrpcHost, "200", 1,
                                              {{"grpc.status", "0"},
                                               {"grpc.request_messages", 1},
                                               {"grpc.response_messages", 5},
                                               {"grpc.compressed", false}})}}},
        CaptureCase{"ws_text_echo_close.pcap",
                    1,
                    {{"http.request", UpgradeRequest()},
                     {"http.transaction", Upgrade101()},
                     {"websocket.message", Text("client", "hello")},
                     {"websocket.message", Text("server", "hello")},
                     {"websocket.message", Text("client", "second message")},
                     {"websocket.message", Text("server", "second message")},
                     {"websocket.message", Text("client", R"({"op": "subscribe", "topic": "news"})")},
                     {"websocket.message", Text("server", R"({"op": "subscribe", "topic": "news"})")},
                     {"websocket.message", Close("client", 1000, "")},
                     {"websocket.message", Close("server", 1000, "")}}},
        CaptureCase{"ws_binary_echo_close_reason.pcap",
                    1,
                    {{"http.request", UpgradeRequest()},
                     {"http.transaction", Upgrade101()},
                     {"websocket.message", Ws("client", 2, {{"websocket.bytes", 256}})},
                     {"websocket.message", Ws("server", 2, {{"websocket.bytes", 256}})},
                     {"websocket.message", Ws("client", 2, {{"websocket.bytes", 1000}})},
                     {"websocket.message", Ws("server", 2, {{"websocket.bytes", 1000}})},
                     {"websocket.message", Ws("client", 2, {{"websocket.payload", "000102"}})},
                     {"websocket.message", Ws("server", 2, {{"websocket.payload", "000102"}})},
                     {"websocket.message", Close("client", 1000, "bye")},
                     {"websocket.message", Close("server", 1000, "bye")}}},
        CaptureCase{"ws_ping_pong_custom_close_code.pcap",
                    1,
                    {{"http.request", UpgradeRequest()},
                     {"http.transaction", Upgrade101()},
                     {"websocket.message", Ws("client", 9, {{"websocket.payload", Hex("client-ping-42")}})},
                     {"websocket.message", Ws("server", 10, {{"websocket.payload", Hex("client-ping-42")}})},
                     {"websocket.message", Text("client", "after ping")},
                     {"websocket.message", Text("server", "after ping")},
                     {"websocket.message", Close("client", 4000, "application-specific close code")},
                     {"websocket.message", Close("server", 4000, "application-specific close code")}}},
        CaptureCase{"ws_permessage_deflate_text.pcap",
                    1,
                    [] {
                      // Three client/server round trips, each direction's message compressed on
                      // the wire and 402 bytes once decompressed, then the close handshake.
                      std::vector<Want> w = {{"http.request", UpgradeRequest()},
                                             {"http.transaction", Upgrade101()}};
                      for (int i = 0; i < 3; ++i) {
                        for (const char* d : {"client", "server"}) {
                          w.push_back({"websocket.message",
                                       Ws(d, 1,
                                          {{"websocket.compressed", true},
                                           {"websocket.decode_status", "decompressed"},
                                           {"websocket.bytes", 402}})});
                        }
                      }
                      w.push_back({"websocket.message", Close("client", 1000, "")});
                      w.push_back({"websocket.message", Close("server", 1000, "")});
                      return w;
                    }()}),
    [](const auto& info) {
      // The test name is the file name up to its first '.': "grpc_unary_two_calls_ok.pcap" gives
      // "grpc_unary_two_calls_ok".
      std::string name = info.param.file;
      return name.substr(0, name.find('.'));
    });

// The bodies and payloads themselves, against what the captures' notes say
// was sent.
json Find(const std::vector<model::Record>& records, const char* type, size_t nth) {
  for (const auto& r : records) {
    // nth is compared before it is decremented, so nth 1 skips the first match (1 == 0 fails, nth
    // becomes 0) and returns the second.
    if (r.type == type && nth-- == 0) return json::parse(model::EncodeRecord(r))["fields"];
  }
  ADD_FAILURE() << "no " << type << " " << nth;
  // A miss returns an empty object, so the caller's field lookups then yield null instead of
  // crashing.
  return json::object();
}

TEST(H2PcapContent, HTTP2Bodies) {
  auto echo = Replay("h2c_post_echo_request_trailer_nghttp.pcap");
  json t = Find(echo, "http.transaction", 0);
  // The echoed request body is 74 bytes, and the response must be the same text.
  std::string body = t["http.request"];
  EXPECT_EQ(body.size(), 74u);
  EXPECT_EQ(t["http.response"], body);  // echoed
  // Header fields hold JSON text; the request's trailer shows up among the request headers, while
  // pseudo-headers such as :path do not.
  json req_headers = json::parse(t["http.request_headers"].get<std::string>());
  EXPECT_EQ(req_headers["x-client-checksum"], "5d41402a");  // the request's trailer
  EXPECT_EQ(req_headers["content-type"], "application/json");
  EXPECT_FALSE(req_headers.contains(":path"));
  EXPECT_EQ(json::parse(t["http.response_headers"].get<std::string>())["nghttpd-response"], "echo");

  auto four = Replay("h2c_prior_knowledge_4_streams_trailers_nghttp.pcap");
  // Only the first three bodies have a size check; the fourth, the 404 response, is checked for
  // headers only.
  const size_t sizes[] = {685, 804, 3201};
  const char* types[] = {"text/html", "text/css", "application/json", "text/html"};
  for (size_t i = 0; i < 4; ++i) {
    json f = Find(four, "http.transaction", i);
    json h = json::parse(f["http.response_headers"].get<std::string>());
    EXPECT_EQ(h["x-server-trailer"], "done");  // the response's trailer
    // rfind with position 0 tests a prefix, so a content-type with parameters after the media type
    // still passes.
    EXPECT_EQ(h["content-type"].get<std::string>().rfind(types[i], 0), 0u) << h["content-type"];
    if (i < 3) {
      EXPECT_EQ(f["http.response"].get<std::string>().size(), sizes[i]);
    }
  }

  // The engine inflates gzip bodies into text.
  auto gzip = Replay("h2c_prior_knowledge_gzip_nghttp_curl_nginx.pcap");
  // Sizes after inflation, for the first two transactions of the gzip capture.
  const size_t decoded[] = {47736, 3201};
  for (size_t i = 0; i < 2; ++i) {
    json f = Find(gzip, "http.transaction", i);
    EXPECT_EQ(f["http.response"].get<std::string>().size(), decoded[i]);
    EXPECT_EQ(f["http.response_decode_status"], "decoded");
  }
  // The JSON bodies are compared after parsing, so they must hold the same values; the same
  // resource served uncompressed in the other capture is the reference.
  EXPECT_EQ(json::parse(Find(gzip, "http.transaction", 1)["http.response"].get<std::string>()),
            json::parse(Find(four, "http.transaction", 2)["http.response"].get<std::string>()));
  // Index 3 is the style.css transaction from the capture's second connection.
  json css = Find(gzip, "http.transaction", 3);
  EXPECT_EQ(css["http.response"].get<std::string>().size(), 804u);
  // The inflated stylesheet must equal the one served uncompressed in the four-stream capture.
  EXPECT_EQ(css["http.response"], Find(four, "http.transaction", 1)["http.response"]);

  auto upgrade = Replay("h2c_upgrade_from_http11_nghttp_nghttpx.pcap");
  EXPECT_EQ(Find(upgrade, "http.transaction", 0)["http.response"].get<std::string>().size(), 34u);
  EXPECT_EQ(Find(upgrade, "http.transaction", 1)["http.response"].get<std::string>().size(), 67u);
}

TEST(H2PcapContent, GrpcMessages) {
  auto stream = Replay("grpc_server_streaming_5_items.pcap");
  json t = Find(stream, "http.transaction", 0);
  // gRPC bodies are carried as hex; they are unhexed and split into their length-prefixed
  // messages.
  std::vector<std::string> items = GrpcMessages(Unhex(t["http.response"]));
  ASSERT_EQ(items.size(), 5u);
  const char* names[] = {"hammer", "wrench", "pliers", "saw", "drill"};
  for (size_t i = 0; i < 5; ++i) EXPECT_NE(items[i].find(names[i]), std::string::npos) << i;
  std::vector<std::string> request = GrpcMessages(Unhex(t["http.request"]));
  ASSERT_EQ(request.size(), 1u);
  EXPECT_NE(request[0].find("tools"), std::string::npos);
  // grpc.response_bytes is the sum of the five payloads, leaving out each message's five-byte
  // prefix.
  EXPECT_EQ(t["grpc.response_bytes"], items[0].size() + items[1].size() + items[2].size() +
                                          items[3].size() + items[4].size());

  auto gzip = Replay("grpc_unary_gzip_compression.pcap");
  t = Find(gzip, "http.transaction", 0);
  // The request's message is flagged compressed, so GrpcMessages inflates it before the text is
  // searched.
  request = GrpcMessages(Unhex(t["http.request"]));
  ASSERT_EQ(request.size(), 1u);
  EXPECT_NE(request[0].find("please double-check"), std::string::npos);
  EXPECT_GT(request[0].size(), 300u);  // six notes of ~65 bytes
  std::vector<std::string> response = GrpcMessages(Unhex(t["http.response"]));
  ASSERT_EQ(response.size(), 1u);
  EXPECT_NE(response[0].find("please double-check"), std::string::npos);

  auto two = Replay("grpc_unary_two_calls_ok.pcap");
  for (size_t i = 0; i < 2; ++i) {
    json f = Find(two, "http.transaction", i);
    EXPECT_EQ(json::parse(f["http.response_headers"].get<std::string>())["x-served-by"],
              "inventory-py");
    // Each of the two calls returns one message naming its item, item-1 then item-2.
    std::vector<std::string> item = GrpcMessages(Unhex(f["http.response"]));
    ASSERT_EQ(item.size(), 1u);
    EXPECT_NE(item[0].find("item-" + std::to_string(i + 1)), std::string::npos);
  }

  auto missing = Replay("grpc_unary_not_found_status.pcap");
  t = Find(missing, "http.transaction", 0);
  // The error text travels in the grpc-message header, which the allow-list admits.
  EXPECT_EQ(json::parse(t["http.response_headers"].get<std::string>())["grpc-message"],
            "item 999 not found");
}

// With the service's descriptor set the messages come out as JSON; without
// it the bodies stay hexadecimal and say why.
TEST(H2PcapContent, GrpcDecodedWithDescriptors) {
  const std::vector<std::string> pb = {std::string(VTL_SOURCE_DIR) + "/tests/data/grpc/service.pb"};
  // With the descriptor set loaded, the streaming call's messages decode to JSON.
  json t = Find(Replay("grpc_server_streaming_5_items.pcap", pb), "http.transaction", 0);
  EXPECT_EQ(t["grpc.decode_status"], "decoded");
  json request = json::parse(t["grpc.request_json"].get<std::string>());
  // request_json is a JSON array with one element per request message.
  EXPECT_EQ(request, json::parse(R"([{"category":"tools","limit":5}])"));
  json items = json::parse(t["grpc.response_json"].get<std::string>());
  ASSERT_EQ(items.size(), 5u);
  const char* names[] = {"hammer", "wrench", "pliers", "saw", "drill"};
  for (size_t i = 0; i < 5; ++i) {
    // Item ids run 1 to 5 in the order the server streamed them.
    EXPECT_EQ(items[i]["id"], i + 1);
    EXPECT_EQ(items[i]["name"], names[i]);
  }

  t = Find(Replay("grpc_unary_gzip_compression.pcap", pb), "http.transaction", 0);
  EXPECT_EQ(t["grpc.decode_status"], "decoded");
  request = json::parse(t["grpc.request_json"].get<std::string>());
  // The compressed call's messages are inflated before decoding, so its fields come out as JSON
  // too.
  EXPECT_EQ(request[0]["id"], 7);
  EXPECT_NE(request[0]["note"].get<std::string>().find("please double-check"), std::string::npos);
  EXPECT_EQ(json::parse(t["grpc.response_json"].get<std::string>())[0]["id"], 7);

  auto two = Replay("grpc_unary_two_calls_ok.pcap", pb);
  json first =
      json::parse(Find(two, "http.transaction", 0)["grpc.response_json"].get<std::string>());
  EXPECT_EQ(first[0]["name"], "item-1");
  EXPECT_EQ(first[0]["price"], 4.75);
  EXPECT_EQ(first[0]["tags"], json::parse(R"(["tools","stock"])"));
  json second =
      json::parse(Find(two, "http.transaction", 1)["grpc.response_json"].get<std::string>());
  EXPECT_EQ(second[0]["name"], "item-2");

  t = Find(Replay("grpc_unary_not_found_status.pcap", pb), "http.transaction", 0);
  EXPECT_EQ(t["grpc.decode_status"], "decoded");
  EXPECT_EQ(json::parse(t["grpc.request_json"].get<std::string>()), json::parse(R"([{"id":999}])"));
  // The not-found call carries no response messages, so no response_json is written.
  EXPECT_FALSE(t.contains("grpc.response_json"));

  // Without descriptors the same call reports descriptor_unavailable and no decoded JSON.
  t = Find(Replay("grpc_unary_two_calls_ok.pcap"), "http.transaction", 0);
  EXPECT_EQ(t["grpc.decode_status"], "descriptor_unavailable");
  EXPECT_FALSE(t.contains("grpc.response_json"));
}

TEST(H2PcapContent, WebSocketPayloads) {
  auto binary = Replay("ws_binary_echo_close_reason.pcap");
  std::string all;
  // Every byte value 0 to 255 once, in order.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(Find(binary, "websocket.message", 0)["websocket.payload"], Hex(all));
  EXPECT_EQ(Find(binary, "websocket.message", 1)["websocket.payload"], Hex(all));
  // The third pair of messages must carry the same payload in both directions.
  EXPECT_EQ(Find(binary, "websocket.message", 2)["websocket.payload"],
            Find(binary, "websocket.message", 3)["websocket.payload"]);

  auto deflate = Replay("ws_permessage_deflate_text.pcap");
  for (size_t i = 0; i < 6; ++i) {
    // Messages alternate client then server, so i / 2 gives the seq 0, 0, 1, 1, 2, 2 expected at
    // the start of each text.
    std::string text = Unhex(Find(deflate, "websocket.message", i)["websocket.payload"]);
    EXPECT_EQ(
        text.rfind("{\"seq\": " + std::to_string(i / 2) + ", \"text\": \"compress me please", 0),
        0u)
        << text;
  }
  // Context takeover: later frames on the wire are smaller than the first.
  EXPECT_LT(Find(deflate, "websocket.message", 2)["websocket.wire_bytes"].get<int>(),
            Find(deflate, "websocket.message", 0)["websocket.wire_bytes"].get<int>());
}

}  // namespace
}  // namespace vtl::analyzer
