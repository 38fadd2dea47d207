// The vantorel.http3 package over framed streams as the endpoint QUIC probe
// sends them (tests/data/http3, made by make_fixtures.py): every frame of a
// fixture through the engine, each request stream one http.transaction.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "analyzer/engine.h"
#include "model/record.h"
#include "model/schema.h"
#include "wire/io.h"

namespace vtl::analyzer {
namespace {

std::string Str(const model::Record& r, const char* name) {
  auto it = r.fields.find(name);
  return it == r.fields.end() ? "<none>" : std::string(it->second.as_string());
}

// Replays tests/data/http3/<file> into records.
std::vector<model::Record> Replay(const std::string& file) {
  std::mutex mu;
  std::vector<model::Record> records;
  auto engine = Engine::New(Context(), {std::string(VTL_PLUGINS_DIR) + "/http3"},
                            model::DefaultSchema(), "sensor-a", "shop", [&](model::Record r) {
                              std::lock_guard lock(mu);
                              records.push_back(std::move(r));
                            });
  EXPECT_TRUE(engine) << engine.error().message();
  if (!engine) return {};
  // Every header and query key of the fixtures is allowed, so the parser's
  // fields come through the engine's allow-lists whole.
  (*engine)->http().headers = {"content-type", "user-agent",  "x-checksum",    "location",
                               "x-done",       "retry-after", "content-length"};
  (*engine)->http().query_keys = {"page"};
  std::ifstream in(std::string(VTL_SOURCE_DIR) + "/tests/data/http3/" + file, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::string bytes = all.str();
  EXPECT_FALSE(bytes.empty());
  wire::StringReader reader(bytes);
  size_t frames = 0;
  while (reader.remaining() > 0) {
    auto frame = wire::Read(reader);
    if (!frame) {
      ADD_FAILURE() << frame.error().message();
      break;
    }
    (*engine)->Handle(Context(), 1, *frame, false);
    ++frames;
  }
  EXPECT_GT(frames, 2u);
  EXPECT_EQ((*engine)->Drops.load(), 0u);
  engine->reset();
  return records;
}

std::map<std::string, model::Record> ByStream(const std::vector<model::Record>& records) {
  std::map<std::string, model::Record> out;
  for (const auto& r : records) {
    if (r.type == "http.transaction") {
      EXPECT_TRUE(out.emplace(Str(r, "quic.stream_id"), r).second) << model::EncodeRecord(r);
    }
  }
  return out;
}

TEST(HTTP3Stream, RequestStreams) {
  auto records = Replay("requests.frames");
  for (const auto& r : records) {
    EXPECT_TRUE(r.type == "http.transaction" || r.type == "connection") << model::EncodeRecord(r);
  }
  auto streams = ByStream(records);
  struct Want {
    const char* stream;
    const char* method;
    const char* path;
    const char* query;
    const char* status;
    const char* request_headers;
    const char* response_headers;
    const char* request;
    const char* response;
    bool error, incomplete;
    double sent, received;
  } const want[] = {
      // Response body across chunks that cut a DATA frame.
      {"0", "GET", "/items", R"({"page":["2"]})", "200", R"({"user-agent":"curl/8"})",
       R"({"content-type":"text/plain"})", "<none>", "hello, world", false, false, 59, 46},
      // Multiplexed with stream 8; request and response trailers are headers.
      {"4", "POST", "/orders", "<none>", "201",
       R"({"content-type":"application/json","x-checksum":"abc"})",
       R"({"location":"/orders/9","x-done":"yes"})", R"({"item":7})", "ok", false, false, 97, 49},
      {"8", "GET", "/busy", "<none>", "503", "{}", R"({"retry-after":"5"})", "<none>", "<none>",
       true, false, 32, 20},
      // 103 Early Hints is not the status, nor are its headers the response's.
      {"12", "GET", "/missing", "<none>", "404", "{}", R"({"content-length":"0"})", "<none>",
       "<none>", false, false, 35, 38},
      // Reset by the client before any reply.
      {"16", "GET", "/stream", "<none>", "<none>", "{}", "<none>", "<none>", "<none>", true, true,
       34, 0},
      // Unanswered when the connection closed.
      {"20", "GET", "/late", "<none>", "<none>", "{}", "<none>", "<none>", "<none>", false, true,
       32, 0},
  };
  ASSERT_EQ(streams.size(), std::size(want));
  for (const Want& w : want) {
    SCOPED_TRACE(w.stream);
    ASSERT_TRUE(streams.contains(w.stream));
    const model::Record& r = streams.at(w.stream);
    SCOPED_TRACE(model::EncodeRecord(r));
    EXPECT_EQ(r.protocol, "http3");
    EXPECT_EQ(r.connection_id, "quic/requests");
    EXPECT_EQ(Str(r, "http.version"), "3");
    EXPECT_EQ(Str(r, "http.host"), "shop.example.test");
    EXPECT_EQ(Str(r, "http.method"), w.method);
    EXPECT_EQ(Str(r, "http.path"), w.path);
    EXPECT_EQ(Str(r, "http.query"), w.query);
    EXPECT_EQ(Str(r, "http.status"), w.status);
    EXPECT_EQ(Str(r, "http.request_headers"), w.request_headers);
    EXPECT_EQ(Str(r, "http.response_headers"), w.response_headers);
    EXPECT_EQ(Str(r, "http.request"), w.request);
    EXPECT_EQ(Str(r, "http.response"), w.response);
    EXPECT_TRUE(r.fields.at("quic.settings_observed").as_bool());
    EXPECT_EQ(r.fields.at("error").as_bool(), w.error);
    EXPECT_EQ(r.incomplete, w.incomplete);
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.fields.at("bytes_sent").as_number(), w.sent);
    EXPECT_EQ(r.fields.at("bytes_received").as_number(), w.received);
    EXPECT_GE(r.fields.at("duration_ms").as_number(), 0);
  }
}

TEST(HTTP3Stream, UnsupportedFeaturesAreReported) {
  auto records = Replay("unsupported.frames");
  std::vector<std::string> anomalies;
  for (const auto& r : records) {
    if (r.type == "analysis.anomaly") anomalies.push_back(Str(r, "analysis.reason"));
  }
  // The push promise and the push stream report once; the request whose
  // field section needs the dynamic table gives no transaction.
  EXPECT_EQ(anomalies, (std::vector<std::string>{"http3_server_push_unsupported",
                                                 "http3_dynamic_qpack_unsupported"}));
  auto streams = ByStream(records);
  ASSERT_EQ(streams.size(), 1u);
  const model::Record& r = streams.at("0");
  EXPECT_EQ(Str(r, "http.path"), "/");
  EXPECT_EQ(Str(r, "http.status"), "200");
  // The pushed request's fields do not leak into the response.
  EXPECT_EQ(Str(r, "http.response_headers"), "{}");
  EXPECT_EQ(Str(r, "http.response"), "<html>");
  EXPECT_FALSE(r.incomplete);
}

}  // namespace
}  // namespace vtl::analyzer
