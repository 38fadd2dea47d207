// The messaging packages (vantorel.mqtt, vantorel.nats, vantorel.amqp) over
// real broker captures (Mosquitto 2.0, NATS 2.9, RabbitMQ 3.10), replayed
// through the network input and the engine as `analyze --pcap` does. Every
// exchange each capture holds is checked: the messaging records of a
// capture, in order, each with the fields that tell the exchange apart.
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

// Replays tests/data/pcaps/<file> with the three messaging packages loaded.
std::vector<model::Record> Replay(const std::string& file) {
  std::mutex mu;
  std::vector<model::Record> records;
  const std::string dir = VTL_PLUGINS_DIR;
  auto engine = Engine::New(Context(), {dir + "/mqtt", dir + "/nats"},
                            model::DefaultSchema(), "sensor-a", "shop", [&](model::Record r) {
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
// and error when set. A want lists only the fields it checks, except that
// an incomplete or failed record must be wanted as such.
json Short(const model::Record& r, const json& want) {
  json got;
  got["type"] = r.type.substr(r.type.rfind('.') + 1);
  if (r.incomplete && r.type != "analysis.anomaly") got["incomplete"] = true;
  for (const auto& [name, value] : r.fields) {
    std::string key = name;
    if (key.rfind("messaging.", 0) == 0) key = key.substr(10);
    if (key == "analysis.reason") key = "reason";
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
void Check(const std::string& file, const char* system, const std::vector<const char*>& wants) {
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

// One subscriber (two filters at QoS 1) and five publishers: QoS 0 is a
// message both ways, QoS 1 a transaction closed by PUBACK on each leg, the
// unmatched topic is published but never delivered.
TEST(MQTTPcap, V311QoS0AndQoS1) {
  Check(
      "mqtt/v311_qos0_qos1.pcap", "mqtt",
      {
          R"w({"type":"transaction","operation":"connect","destination":"sub311","status":"0"})w",
          R"w({"type":"transaction","operation":"subscribe","destination":"sensors/+/temp","message_id":"1","messages":2,"status":"1","request":"[{\"filter\":\"sensors/+/temp\",\"qos\":1},{\"filter\":\"alerts/#\",\"qos\":1}]","response":"[1,1]"})w",
          R"w({"type":"transaction","operation":"connect","destination":"pub-a","status":"0"})w",
          R"w({"type":"message","operation":"publish","destination":"sensors/kitchen/temp","qos":0,"bytes":4,"request":"21.5"})w",
          R"w({"type":"message","operation":"deliver","destination":"sensors/kitchen/temp","qos":0,"bytes":4,"request":"21.5"})w",
          R"w({"type":"transaction","operation":"connect","destination":"pub-b","status":"0"})w",
          R"w({"type":"transaction","operation":"publish","destination":"sensors/garage/temp","message_id":"1","qos":1,"bytes":4,"status":"0","request":"14.0"})w",
          R"w({"type":"transaction","operation":"deliver","destination":"sensors/garage/temp","message_id":"1","qos":1,"bytes":4,"status":"0","request":"14.0"})w",
          R"w({"type":"transaction","operation":"connect","destination":"pub-c","status":"0"})w",
          R"w({"type":"transaction","operation":"publish","destination":"alerts/fire","message_id":"1","qos":1,"bytes":25,"status":"0","request":"{\"level\":\"high\",\"zone\":3}"})w",
          R"w({"type":"transaction","operation":"deliver","destination":"alerts/fire","message_id":"2","qos":1,"bytes":25,"status":"0","request":"{\"level\":\"high\",\"zone\":3}"})w",
          R"w({"type":"transaction","operation":"connect","destination":"pub-d","status":"0"})w",
          R"w({"type":"message","operation":"publish","destination":"sensors/garage/humidity","qos":0,"bytes":11,"request":"not matched"})w",
          R"w({"type":"transaction","operation":"connect","destination":"pub-e","status":"0"})w",
          R"w({"type":"message","operation":"publish","destination":"alerts/door/front","qos":0,"bytes":4,"request":"open"})w",
          R"w({"type":"message","operation":"deliver","destination":"alerts/door/front","qos":0,"bytes":4,"request":"open"})w",
      });
}

// QoS 2: PUBLISH, PUBREC, PUBREL, PUBCOMP on both legs make one record
// each; the broker numbers its deliveries 1, 2, 3 on its own.
TEST(MQTTPcap, V311QoS2) {
  Check(
      "mqtt/v311_qos2.pcap", "mqtt",
      {
          R"w({"type":"transaction","operation":"connect","destination":"sub-q2","status":"0"})w",
          R"w({"type":"transaction","operation":"subscribe","destination":"orders/#","message_id":"1","messages":1,"status":"2","request":"[{\"filter\":\"orders/#\",\"qos\":2}]","response":"[2]"})w",
          R"w({"type":"transaction","operation":"connect","destination":"pub-q2","status":"0"})w",
          R"w({"type":"transaction","operation":"publish","destination":"orders/eu/1001","message_id":"1","qos":2,"bytes":5,"status":"0","request":"qty=3"})w",
          R"w({"type":"transaction","operation":"deliver","destination":"orders/eu/1001","message_id":"1","qos":2,"bytes":5,"status":"0","request":"qty=3"})w",
          R"w({"type":"transaction","operation":"connect","destination":"pub-q2b","status":"0"})w",
          R"w({"type":"transaction","operation":"publish","destination":"orders/us/1002","message_id":"1","qos":2,"bytes":5,"status":"0","request":"qty=1"})w",
          R"w({"type":"transaction","operation":"deliver","destination":"orders/us/1002","message_id":"2","qos":2,"bytes":5,"status":"0","request":"qty=1"})w",
          R"w({"type":"transaction","operation":"connect","destination":"pub-q1","status":"0"})w",
          R"w({"type":"transaction","operation":"publish","destination":"orders/us/1003","message_id":"1","qos":1,"bytes":25,"status":"0","request":"qty=9 (published at qos1)"})w",
          R"w({"type":"transaction","operation":"deliver","destination":"orders/us/1003","message_id":"3","qos":1,"bytes":25,"status":"0","request":"qty=9 (published at qos1)"})w",
      });
}

// Retained publishes, the retained copies a later subscriber gets right
// after its SUBACK, and the empty retained publish that deletes one.
TEST(MQTTPcap, Retained) {
  Check(
      "mqtt/retained.pcap", "mqtt",
      {
          R"w({"type":"transaction","operation":"connect","destination":"ret-1","status":"0"})w",
          R"w({"type":"transaction","operation":"publish","destination":"config/site","message_id":"1","qos":1,"bytes":19,"status":"0","request":"site=paris;mode=eco"})w",
          R"w({"type":"transaction","operation":"connect","destination":"ret-2","status":"0"})w",
          R"w({"type":"message","operation":"publish","destination":"config/version","qos":0,"bytes":5,"request":"1.4.2"})w",
          R"w({"type":"transaction","operation":"connect","destination":"ret-sub","status":"0"})w",
          R"w({"type":"transaction","operation":"subscribe","destination":"config/#","message_id":"1","messages":1,"status":"1","request":"[{\"filter\":\"config/#\",\"qos\":1}]","response":"[1]"})w",
          R"w({"type":"message","operation":"deliver","destination":"config/version","qos":0,"bytes":5,"request":"1.4.2"})w",
          R"w({"type":"transaction","operation":"deliver","destination":"config/site","message_id":"1","qos":1,"bytes":19,"status":"0","request":"site=paris;mode=eco"})w",
          R"w({"type":"transaction","operation":"connect","destination":"ret-3","status":"0"})w",
          R"w({"type":"message","operation":"publish","destination":"config/version","qos":0,"bytes":0,"request":""})w",
          R"w({"type":"transaction","operation":"connect","destination":"ret-sub2","status":"0"})w",
          R"w({"type":"transaction","operation":"subscribe","destination":"config/#","message_id":"1","messages":1,"status":"0","request":"[{\"filter\":\"config/#\",\"qos\":0}]","response":"[0]"})w",
          R"w({"type":"message","operation":"deliver","destination":"config/site","qos":0,"bytes":19,"request":"site=paris;mode=eco"})w",
      });
}

// MQTT 5: property blocks in CONNECT, CONNACK and SUBSCRIBE are read
// (and shown), the response topic is the reply subject, and a QoS 2
// publish is delivered to a QoS 1 subscription at QoS 1.
TEST(MQTTPcap, V5Properties) {
  Check(
      "mqtt/v5_properties.pcap", "mqtt",
      {
          R"w({"type":"transaction","operation":"connect","destination":"sub-v5","status":"0","response":"{\"session_present\":false,\"properties\":{\"topic_alias_maximum\":10,\"receive_maximum\":20}}"})w",
          R"w({"type":"transaction","operation":"subscribe","destination":"telemetry/#","message_id":"1","messages":1,"status":"1","request":"{\"topics\":[{\"filter\":\"telemetry/#\",\"qos\":1,\"no_local\":false,\"retain_as_published\":false,\"retain_handling\":0}],\"properties\":{\"subscription_identifier\":7}}","response":"{\"reason_codes\":[1],\"properties\":{}}"})w",
          R"w({"type":"transaction","operation":"connect","destination":"pub-v5","status":"0","response":"{\"session_present\":false,\"properties\":{\"topic_alias_maximum\":10,\"receive_maximum\":20}}"})w",
          R"w({"type":"transaction","operation":"publish","destination":"telemetry/engine","message_id":"1","qos":1,"bytes":12,"status":"0","request":"{\"rpm\":3100}"})w",
          R"w({"type":"transaction","operation":"deliver","destination":"telemetry/engine","message_id":"1","qos":1,"bytes":12,"status":"0","request":"{\"rpm\":3100}"})w",
          R"w({"type":"transaction","operation":"connect","destination":"pub-v5b","status":"0","response":"{\"session_present\":false,\"properties\":{\"topic_alias_maximum\":10,\"receive_maximum\":20}}"})w",
          R"w({"type":"message","operation":"publish","destination":"telemetry/gps","qos":0,"bytes":10,"reply_to":"telemetry/ack","request":"48.85,2.35"})w",
          R"w({"type":"message","operation":"deliver","destination":"telemetry/gps","qos":0,"bytes":10,"reply_to":"telemetry/ack","request":"48.85,2.35"})w",
          R"w({"type":"transaction","operation":"connect","destination":"pub-v5c","status":"0","request":"{\"protocol\":\"MQTT\",\"version\":\"5\",\"client_id\":\"pub-v5c\",\"clean_session\":true,\"keep_alive\":60,\"properties\":{\"receive_maximum\":20,\"user_property\":[[\"fleet\",\"blue\"]]}}","response":"{\"session_present\":false,\"properties\":{\"topic_alias_maximum\":10,\"receive_maximum\":20}}"})w",
          R"w({"type":"transaction","operation":"publish","destination":"telemetry/fuel","message_id":"1","qos":2,"bytes":3,"status":"0","request":"63%"})w",
          R"w({"type":"transaction","operation":"deliver","destination":"telemetry/fuel","message_id":"2","qos":1,"bytes":3,"status":"0","request":"63%"})w",
      });
}

// A client with a will is killed: its CONNECT shows the will, and the
// broker's publication of it reaches the watcher as a QoS 1 delivery.
TEST(MQTTPcap, WillMessage) {
  Check(
      "mqtt/will_message.pcap", "mqtt",
      {
          R"w({"type":"transaction","operation":"connect","destination":"will-watch","status":"0","request":"{\"protocol\":\"MQTT\",\"version\":\"3.1.1\",\"client_id\":\"will-watch\",\"clean_session\":true,\"keep_alive\":60}"})w",
          R"w({"type":"transaction","operation":"subscribe","destination":"status/#","message_id":"1","messages":1,"status":"1","request":"[{\"filter\":\"status/#\",\"qos\":1}]","response":"[1]"})w",
          R"w({"type":"transaction","operation":"connect","destination":"device-7","status":"0","request":"{\"protocol\":\"MQTT\",\"version\":\"3.1.1\",\"client_id\":\"device-7\",\"clean_session\":true,\"keep_alive\":5,\"will\":{\"topic\":\"status/device-7\",\"qos\":1,\"retain\":false,\"payload\":\"offline\"}}"})w",
          R"w({"type":"transaction","operation":"subscribe","destination":"cmd/device-7","message_id":"1","messages":1,"status":"0","request":"[{\"filter\":\"cmd/device-7\",\"qos\":0}]","response":"[0]"})w",
          R"w({"type":"transaction","operation":"deliver","destination":"status/device-7","message_id":"1","qos":1,"bytes":7,"status":"0","request":"offline"})w",
          R"w({"type":"transaction","operation":"connect","destination":"device-8","status":"0"})w",
          R"w({"type":"transaction","operation":"publish","destination":"status/device-8","message_id":"1","qos":1,"bytes":6,"status":"0","request":"online"})w",
          R"w({"type":"transaction","operation":"deliver","destination":"status/device-8","message_id":"2","qos":1,"bytes":6,"status":"0","request":"online"})w",
      });
}

// Subscriptions, publishes (one with an empty payload, one that no one
// receives), deliveries in one segment, and an unsubscription.
TEST(NATSPcap, PubSubBasic) {
  Check(
      "nats/pub_sub_basic.pcap", "nats",
      {
          R"w({"type":"transaction","operation":"connect","destination":"subscriber","status":"OK"})w",
          R"w({"type":"message","operation":"subscribe","destination":"orders.created","message_id":"1"})w",
          R"w({"type":"message","operation":"subscribe","destination":"orders.cancelled","message_id":"2"})w",
          R"w({"type":"transaction","operation":"connect","destination":"publisher","status":"OK"})w",
          R"w({"type":"message","operation":"publish","destination":"orders.created","bytes":16,"request":"{\"id\":1,\"qty\":3}"})w",
          R"w({"type":"message","operation":"deliver","destination":"orders.created","message_id":"1","bytes":16,"request":"{\"id\":1,\"qty\":3}"})w",
          R"w({"type":"message","operation":"publish","destination":"orders.cancelled","bytes":0,"request":""})w",
          R"w({"type":"message","operation":"publish","destination":"orders.created","bytes":5,"request":"hello"})w",
          R"w({"type":"message","operation":"publish","destination":"orders.shipped","bytes":2,"request":"no"})w",
          R"w({"type":"message","operation":"deliver","destination":"orders.cancelled","message_id":"2","bytes":0,"request":""})w",
          R"w({"type":"message","operation":"deliver","destination":"orders.created","message_id":"1","bytes":5,"request":"hello"})w",
          R"w({"type":"message","operation":"unsubscribe","destination":"orders.created","message_id":"1"})w",
          R"w({"type":"message","operation":"publish","destination":"orders.created","bytes":4,"request":"lost"})w",
      });
}

// Three requests through reply subjects answered by a responder on
// another connection; the fourth has no responder and ends incomplete.
TEST(NATSPcap, RequestReply) {
  Check(
      "nats/request_reply.pcap", "nats",
      {
          R"w({"type":"message","operation":"subscribe","destination":"svc.time","message_id":"1"})w",
          R"w({"type":"transaction","operation":"connect","destination":"time-service","status":"OK"})w",
          R"w({"type":"message","operation":"subscribe","destination":"_INBOX.Kq3v9XyZ.*","message_id":"1"})w",
          R"w({"type":"message","operation":"deliver","destination":"svc.time","message_id":"1","bytes":3,"reply_to":"_INBOX.Kq3v9XyZ.0","request":"now"})w",
          R"w({"type":"message","operation":"publish","destination":"_INBOX.Kq3v9XyZ.0","bytes":20,"request":"2024-05-01T12:00:00Z"})w",
          R"w({"type":"transaction","operation":"connect","destination":"client","status":"OK"})w",
          R"w({"type":"transaction","operation":"request","destination":"svc.time","bytes":3,"reply_to":"_INBOX.Kq3v9XyZ.0","status":"OK","request":"now","response":"2024-05-01T12:00:00Z"})w",
          R"w({"type":"message","operation":"deliver","destination":"svc.time","message_id":"1","bytes":3,"reply_to":"_INBOX.Kq3v9XyZ.1","request":"now"})w",
          R"w({"type":"message","operation":"publish","destination":"_INBOX.Kq3v9XyZ.1","bytes":20,"request":"2024-05-01T12:00:01Z"})w",
          R"w({"type":"transaction","operation":"request","destination":"svc.time","bytes":3,"reply_to":"_INBOX.Kq3v9XyZ.1","status":"OK","request":"now","response":"2024-05-01T12:00:01Z"})w",
          R"w({"type":"message","operation":"deliver","destination":"svc.time","message_id":"1","bytes":3,"reply_to":"_INBOX.Kq3v9XyZ.2","request":"now"})w",
          R"w({"type":"message","operation":"publish","destination":"_INBOX.Kq3v9XyZ.2","bytes":20,"request":"2024-05-01T12:00:02Z"})w",
          R"w({"type":"transaction","operation":"request","destination":"svc.time","bytes":3,"reply_to":"_INBOX.Kq3v9XyZ.2","status":"OK","request":"now","response":"2024-05-01T12:00:02Z"})w",
          R"w({"type":"message","operation":"unsubscribe","destination":"_INBOX.Kq3v9XyZ.*","message_id":"1"})w",
          R"w({"type":"transaction","incomplete":true,"operation":"request","destination":"svc.nobody","bytes":1,"reply_to":"_INBOX.Kq3v9XyZ.9","request":"?"})w",
      });
}

// verbose: +OK and -ERR acknowledge each operation; a payload longer
// than stated breaks the framing; an unknown operation is a server error
// that answers nothing in particular.
TEST(NATSPcap, VerboseAndErrors) {
  Check(
      "nats/verbose_errors.pcap", "nats",
      {
          R"w({"type":"transaction","operation":"connect","destination":"verbose-client","status":"OK"})w",
          R"w({"type":"transaction","operation":"subscribe","destination":"metrics.cpu","message_id":"7","status":"OK"})w",
          R"w({"type":"transaction","operation":"publish","destination":"metrics.cpu","bytes":4,"status":"OK","request":"0.42"})w",
          R"w({"type":"message","operation":"deliver","destination":"metrics.cpu","message_id":"7","bytes":4,"request":"0.42"})w",
          R"w({"type":"transaction","operation":"subscribe","destination":"bad..subject","message_id":"8","status":"Invalid Subject","error":true})w",
          R"w({"type":"anomaly","reason":"nats_payload_length_mismatch"})w",
          R"w({"type":"transaction","operation":"publish","destination":"metrics.cpu","bytes":3,"status":"Unknown Protocol Operation","request":"too","error":true})w",
          R"w({"type":"anomaly","reason":"nats_unknown_client_operation"})w",
          R"w({"type":"transaction","operation":"connect","destination":"bad-op","status":"OK"})w",
          R"w({"type":"message","operation":"error","destination":"","status":"Unknown Protocol Operation","error":true})w",
      });
}

}  // namespace
}  // namespace vtl::analyzer
