// The vantorel.kafka package over captures of kcat (librdkafka) talking to
// the test broker of tests/data/kafka, replayed through the network input
// and the engine as `analyze --pcap` does. Every exchange each capture holds
// is checked, in order, with the fields that tell the exchange apart.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "analyzer/pcap_replay.h"
#include "model/record.h"

namespace vtl::analyzer {
namespace {

using nlohmann::json;

// Replays tests/data/pcaps/<file> with the kafka package loaded.
std::vector<model::Record> Replay(const std::string& file) {
  std::mutex mu;
  std::vector<model::Record> records;
  const std::string dir = VTL_PLUGINS_DIR;
  auto engine = Engine::New(Context(), {dir + "/kafka"}, model::DefaultSchema(), "sensor-a", "shop",
                            [&](model::Record r) {
                              std::lock_guard lock(mu);
                              records.push_back(std::move(r));
                            });
  EXPECT_TRUE(engine) << engine.error().message();
  if (!engine) return {};
  (*engine)->set_source("network");
  EXPECT_TRUE(ReadPCAP(Context(), engine->get(),
                       std::string(VTL_SOURCE_DIR) + "/tests/data/pcaps/" + file, "network", ""));
  engine->reset();
  return records;
}

// A record as the wants below write it: the type's last word, incomplete
// when set, the messaging fields without their prefix, the anomaly reason,
// the decode status and error when set. A want lists only the fields it checks, except that
// an incomplete or failed record must be wanted as such.
json Short(const model::Record& r, const json& want) {
  json got;
  got["type"] = r.type.substr(r.type.rfind('.') + 1);
  if (r.incomplete && r.type != "analysis.anomaly") got["incomplete"] = true;
  for (const auto& [name, value] : r.fields) {
    std::string key = name;
    if (key.rfind("messaging.", 0) == 0) key = key.substr(10);
    if (key == "analysis.reason") key = "reason";
    if (key == "decode_status") {
      got[key] = std::string(value.as_string());  // always checked: absent means decoded
      continue;
    }
    if (key == "error") {
      if (value.as_bool()) got["error"] = true;
      continue;
    }
    if (!want.contains(key)) continue;
    got[key] = value.is_string() ? json(std::string(value.as_string())) : json(value.as_number());
  }
  return got;
}

// Checks the capture's records (connection records aside) against wants,
// in order, and the fields every messaging record has.
void Check(const std::string& file, const char* system, const std::vector<std::string>& wants) {
  SCOPED_TRACE(file);
  auto records = Replay(file);
  std::vector<const model::Record*> got;
  for (const auto& r : records) {
    if (r.type != "connection") got.push_back(&r);
  }
  std::string all;
  for (const auto* r : got) all += model::EncodeRecord(*r) + "\n";
  ASSERT_EQ(got.size(), wants.size()) << all;
  for (size_t i = 0; i < got.size(); ++i) {
    const model::Record& r = *got[i];
    json want = json::parse(wants[i]);
    EXPECT_EQ(Short(r, want), want) << "record " << i << ": " << model::EncodeRecord(r);
    EXPECT_EQ(r.protocol, system);
    if (r.type == "analysis.anomaly") continue;
    EXPECT_EQ(r.fields.at("messaging.system").as_string(), system);
    EXPECT_GT(r.fields.at("bytes_sent").as_number(), 0);
    if (r.type == "messaging.transaction" && !r.incomplete) {
      EXPECT_GT(r.fields.at("bytes_received").as_number(), 0) << model::EncodeRecord(r);
      EXPECT_GE(r.fields.at("duration_ms").as_number(), 0);
      EXPECT_TRUE(r.fields.contains("messaging.status")) << model::EncodeRecord(r);
    }
  }
}

// A value of the compressed capture: the codec's name, "-a-" or "-b-", 400 zeros.
std::string Value(const std::string& prefix) { return prefix + "-" + std::string(400, '0'); }

// kcat -L (ApiVersions v3 with its header-v0 reply, Metadata v4 for all
// topics), a produce of three keyed messages (Produce v7, one batch), and a
// consumer reading them back (Fetch v11) until the partition's end.
TEST(KafkaPcap, ProduceFetch) {
  Check(
      "kafka/produce_fetch.pcap", "kafka",
      {
          R"w({"type":"transaction","operation":"api_versions","destination":"","message_id":"1","api_key":18,"api_version":3,"status":"NONE"})w",
          R"w({"type":"transaction","operation":"metadata","destination":"events","message_id":"2","api_key":3,"api_version":4,"messages":2,"status":"NONE"})w",
          R"w({"type":"transaction","operation":"metadata","destination":"events","message_id":"3","api_key":3,"api_version":4,"messages":2,"status":"NONE"})w",
          R"w({"type":"transaction","operation":"api_versions","destination":"","message_id":"1","api_key":18,"api_version":3,"status":"NONE"})w",
          R"w({"type":"transaction","operation":"metadata","destination":"orders","message_id":"2","api_key":3,"api_version":4,"messages":1,"status":"NONE"})w",
          R"w({"type":"transaction","operation":"produce","destination":"orders","message_id":"3","api_key":0,"api_version":7,"partition":0,"messages":1,"bytes":30,"status":"NONE","request":"order-1001"})w",
          R"w({"type":"transaction","operation":"api_versions","destination":"","message_id":"1","api_key":18,"api_version":3,"status":"NONE"})w",
          R"w({"type":"transaction","operation":"metadata","destination":"orders","message_id":"2","api_key":3,"api_version":4,"messages":1,"status":"NONE"})w",
          R"w({"type":"transaction","operation":"metadata","destination":"orders","message_id":"3","api_key":3,"api_version":4,"messages":1,"status":"NONE"})w",
          R"w({"type":"transaction","operation":"fetch","destination":"orders","message_id":"4","api_key":1,"api_version":11,"partition":0,"messages":1,"bytes":30,"status":"NONE","response":"order-1001"})w",
          R"w({"type":"transaction","operation":"fetch","destination":"orders","message_id":"5","api_key":1,"api_version":11,"partition":0,"messages":1,"bytes":0,"status":"NONE"})w",
      });
}

// One two-message batch per codec (gzip, snappy, lz4, zstd), each decoded
// and its CRC-32C checked, then all eight read back in one Fetch reply that
// holds the four compressed batches as stored.
TEST(KafkaPcap, Compressed) {
  Check(
      "kafka/compressed.pcap", "kafka",
      {
          R"w({"type":"transaction","operation":"api_versions","destination":"","message_id":"1","api_key":18,"api_version":3,"status":"NONE"})w",
          R"w({"type":"transaction","operation":"metadata","destination":"events","message_id":"2","api_key":3,"api_version":4,"messages":1,"status":"NONE"})w",
          std::string(
              R"w({"type":"transaction","operation":"produce","destination":"events","message_id":"3","api_key":0,"api_version":7,"partition":0,"messages":1,"bytes":814,"status":"NONE","request":")w") +
              Value("gzip-a") + R"w("})w",
          R"w({"type":"transaction","operation":"api_versions","destination":"","message_id":"1","api_key":18,"api_version":3,"status":"NONE"})w",
          R"w({"type":"transaction","operation":"metadata","destination":"events","message_id":"2","api_key":3,"api_version":4,"messages":1,"status":"NONE"})w",
          std::string(
              R"w({"type":"transaction","operation":"produce","destination":"events","message_id":"3","api_key":0,"api_version":7,"partition":0,"messages":1,"bytes":818,"status":"NONE","request":")w") +
              Value("snappy-a") + R"w("})w",
          R"w({"type":"transaction","operation":"api_versions","destination":"","message_id":"1","api_key":18,"api_version":3,"status":"NONE"})w",
          R"w({"type":"transaction","operation":"metadata","destination":"events","message_id":"2","api_key":3,"api_version":4,"messages":1,"status":"NONE"})w",
          std::string(
              R"w({"type":"transaction","operation":"produce","destination":"events","message_id":"3","api_key":0,"api_version":7,"partition":0,"messages":1,"bytes":812,"status":"NONE","request":")w") +
              Value("lz4-a") + R"w("})w",
          R"w({"type":"transaction","operation":"api_versions","destination":"","message_id":"1","api_key":18,"api_version":3,"status":"NONE"})w",
          R"w({"type":"transaction","operation":"metadata","destination":"events","message_id":"2","api_key":3,"api_version":4,"messages":1,"status":"NONE"})w",
          std::string(
              R"w({"type":"transaction","operation":"produce","destination":"events","message_id":"3","api_key":0,"api_version":7,"partition":0,"messages":1,"bytes":814,"status":"NONE","request":")w") +
              Value("zstd-a") + R"w("})w",
          R"w({"type":"transaction","operation":"api_versions","destination":"","message_id":"1","api_key":18,"api_version":3,"status":"NONE"})w",
          R"w({"type":"transaction","operation":"metadata","destination":"events","message_id":"2","api_key":3,"api_version":4,"messages":1,"status":"NONE"})w",
          R"w({"type":"transaction","operation":"metadata","destination":"events","message_id":"3","api_key":3,"api_version":4,"messages":1,"status":"NONE"})w",
          std::string(
              R"w({"type":"transaction","operation":"fetch","destination":"events","message_id":"4","api_key":1,"api_version":11,"partition":0,"messages":1,"bytes":3258,"status":"NONE","response":")w") +
              Value("gzip-a") + R"w("})w",
          R"w({"type":"transaction","operation":"fetch","destination":"events","message_id":"5","api_key":1,"api_version":11,"partition":0,"messages":1,"bytes":0,"status":"NONE"})w",
      });
}

// A produce with acks=0 has no reply: a message, not a transaction. Metadata
// for a topic the broker does not know carries the topic's error code.
TEST(KafkaPcap, AcksZeroAndUnknownTopic) {
  Check(
      "kafka/acks0_unknown.pcap", "kafka",
      {
          R"w({"type":"transaction","operation":"api_versions","destination":"","message_id":"1","api_key":18,"api_version":3,"status":"NONE"})w",
          R"w({"type":"transaction","operation":"metadata","destination":"orders","message_id":"2","api_key":3,"api_version":4,"messages":1,"status":"NONE"})w",
          R"w({"type":"message","operation":"produce","destination":"orders","message_id":"3","api_key":0,"api_version":7,"partition":0,"messages":1,"bytes":15,"request":"fire-and-forget"})w",
          R"w({"type":"transaction","operation":"api_versions","destination":"","message_id":"1","api_key":18,"api_version":3,"status":"NONE"})w",
          R"w({"type":"transaction","operation":"metadata","destination":"missing","message_id":"2","api_key":3,"api_version":4,"messages":1,"status":"UNKNOWN_TOPIC_OR_PARTITION","error":true})w",
          R"w({"type":"transaction","operation":"metadata","destination":"missing","message_id":"3","api_key":3,"api_version":4,"messages":1,"status":"UNKNOWN_TOPIC_OR_PARTITION","error":true})w",
      });
}

}  // namespace
}  // namespace vtl::analyzer
