// The messaging packages (vantorel.mqtt, vantorel.nats, vantorel.amqp) over
// real broker captures (Mosquitto 2.0, NATS 2.9, RabbitMQ 3.10), replayed
// through the network input and the engine as `analyze --pcap` does. Every
// exchange each capture holds is checked: the messaging records of a
// capture, in order, each with the fields that tell the exchange apart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "analyzer/pcap_test_util.h"

namespace vtl::analyzer {
namespace {

using nlohmann::json;

// Replays tests/data/pcaps/<file> with the three messaging packages loaded.
std::vector<model::Record> Replay(const std::string& file) {
  // All three packages are loaded for every capture, so a package that also claimed another
  // protocol's traffic would add records and break the record count that Check asserts. Each call
  // replays the capture afresh and returns every record the engine emits, connection records
  // included.
  return pcap_test::Replay({"mqtt", "nats", "amqp"}, "pcaps/" + file);
}

// A record as the wants below write it: the type's last word, incomplete
// when set, the messaging fields without their prefix, the anomaly reason,
// and error when set. A want lists only the fields it checks, except that
// an incomplete or failed record must be wanted as such.
json Short(const model::Record& r, const json& want) {
  // got starts empty and gains only the keys let through below. Its comparison with the want is
  // plain JSON equality, so any key the want names that the record lacks, or that holds another
  // value, makes the check fail.
  json got;
  // Keeps what follows the last dot, so "messaging.transaction" becomes "transaction" and
  // "analysis.anomaly" becomes "anomaly". A type with no dot makes rfind return npos, and npos + 1
  // wraps to 0, so the whole type is kept.
  got["type"] = r.type.substr(r.type.rfind('.') + 1);
  // The flag is added whether or not the want names it, so an incomplete record fails unless its
  // want says "incomplete":true. A complete record adds nothing, so a want never writes
  // "incomplete":false. Anomaly records never show the flag, even when it is set on them.
  if (r.incomplete && r.type != "analysis.anomaly") got["incomplete"] = true;
  // Field order does not matter here: JSON objects compare by key and value, so a want may list
  // its keys in any order.
  for (const auto& [name, value] : r.fields) {
    std::string key = name;
    if (key.rfind("messaging.", 0) == 0) key = key.substr(10);
    // The anomaly's reason field is renamed so that wants can write
    // "reason":"nats_payload_length_mismatch" next to "type":"anomaly".
    if (key == "analysis.reason") key = "reason";
    // The error flag is handled before the want filter, so a true error is always shown. A failed
    // record must therefore be wanted with "error":true, and a want cannot ask for error being
    // false.
    if (key == "error") {
      // A false error adds nothing, which keeps the wants for ordinary records free of an error
      // key.
      if (value.as_bool()) got["error"] = true;
      continue;
    }
    // Fields a want does not name are ignored. A want can therefore stay short, and leaving a key
    // out of a want does not claim the record lacks it. For example, many connection.close wants
    // omit "response".
    if (!want.contains(key)) continue;
    // Strings become JSON strings and every other value goes through as_number. Wants therefore
    // write qos, bytes and messages as bare numbers ("qos":1, "bytes":4), but message_id and
    // status as strings ("message_id":"1", "status":"0"), because the record holds them as
    // strings.
    got[key] = value.is_string() ? json(std::string(value.as_string())) : json(value.as_number());
  }
  // The result holds type, incomplete and error as decided above, plus only those fields the want
  // names.
  return got;
}

// Checks the capture's records (connection records aside) against wants,
// in order, and the fields every messaging record has.
void Check(const std::string& file, const char* system, const std::vector<const char*>& wants) {
  // Every failure reported in this scope, including those inside the loop below, carries the
  // capture's file name. This tells apart failures from tests that share this helper.
  SCOPED_TRACE(file);
  // records must outlive the got pointers below. It is a local that is not changed after this
  // line, so the pointers stay valid for the whole function.
  auto records = Replay(file);
  // Pointers avoid copying records; they point into records.
  std::vector<const model::Record*> got;
  for (const auto& r : records) {
    // Only the exact type "connection" is left out. Anomaly records stay in and must be listed
    // among the wants at their place in the sequence.
    if (r.type != "connection") got.push_back(&r);
  }
  // all is the encoded text of every kept record, one per line. It is printed only when the counts
  // differ, so a mismatch shows the whole list in order.
  std::string all;
  for (const auto* r : got) all += model::EncodeRecord(*r) + "\n";
  // ASSERT rather than EXPECT ends the test here, so the loop below never indexes wants past its
  // end.
  ASSERT_EQ(got.size(), wants.size()) << all;
  // Records are matched to wants by position, so a record emitted out of order fails even when
  // every record has a matching want somewhere in the list.
  for (size_t i = 0; i < got.size(); ++i) {
    const model::Record& r = *got[i];
    // Each want is a raw string literal parsed on the spot. A malformed want makes json::parse
    // throw, which fails the test rather than skipping that record.
    json want = json::parse(wants[i]);
    // Short is given the want so it keeps only the keys the want names. The failure message shows
    // the index and the full encoded record, which holds the fields the short form left out.
    EXPECT_EQ(Short(r, want), want) << "record " << i << ": " << model::EncodeRecord(r);
    // Every kept record, anomalies included, must report the protocol of the capture being
    // checked. A record raised by the wrong package fails here.
    EXPECT_EQ(r.protocol, system);
    // The remaining checks cover messaging records only; anomalies are held to just the type,
    // reason and protocol checked above.
    if (r.type == "analysis.anomaly") continue;
    // Every non-anomaly record must carry messaging.system, and it must agree with the protocol.
    EXPECT_EQ(r.fields.at("messaging.system").as_string(), system);
    // Every messaging record, deliveries included, must have counted at least one byte sent.
    EXPECT_GT(r.fields.at("bytes_sent").as_number(), 0);
    // Only completed transactions are held to response checks. An incomplete one, such as the NATS
    // request with no responder, has no reply, so it skips them.
    if (r.type == "messaging.transaction" && !r.incomplete) {
      // A completed transaction must have seen reply bytes.
      EXPECT_GT(r.fields.at("bytes_received").as_number(), 0) << model::EncodeRecord(r);
      // Zero is allowed, so a request and reply carrying the same capture timestamp still pass.
      EXPECT_GE(r.fields.at("duration_ms").as_number(), 0);
      // A completed transaction must carry a status even when its want does not ask for one.
      EXPECT_TRUE(r.fields.contains("messaging.status")) << model::EncodeRecord(r);
    }
  }
}

// One subscriber (two filters at QoS 1) and five publishers: QoS 0 is a
// message both ways, QoS 1 a transaction closed by PUBACK on each leg, the
// unmatched topic is published but never delivered.
TEST(MQTTPcap, V311QoS0AndQoS1) {
  // The two-filter subscribe yields "messages":2, granted QoS "1", and response [1,1]. Each QoS 0
  // publish that matches becomes two message records, a publish from the sender and a deliver to
  // the subscriber. sensors/garage/humidity matches neither sensors/+/temp nor alerts/#, so it
  // gets only a publish. The broker numbers deliveries to the subscriber itself: garage is
  // delivery 1, so alerts/fire is delivered as message_id "2" while its publisher sent it as "1".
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
  // Each QoS 2 exchange, carried by four packets, must come out as a single transaction per leg.
  // Each new publisher starts its ids at "1", while the subscriber's deliveries run "1", "2", "3".
  // The last publish is at QoS 1, so its delivery is a QoS 1 transaction even though the
  // subscription granted QoS 2. The subscribe status "2" is the granted QoS.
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
  // The first subscriber gets config/version before config/site, both right after its subscribe.
  // version was published at QoS 0 and so arrives as a message; site was published at QoS 1 onto a
  // QoS 1 subscription and so arrives as a transaction. The empty publish, with bytes 0 and
  // request "", deletes config/version. The second subscriber, at QoS 0, then gets only
  // config/site, and gets it as a message at QoS 0.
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
  // Here request and response become JSON objects that hold the property blocks, where the 3.1.1
  // captures show bare arrays. Only pub-v5c's want checks the CONNECT request, including its user
  // property pair. The gps publish carries a response topic, which shows as reply_to on both
  // publish and deliver. fuel goes in at QoS 2 and out at QoS 1 with message_id "2", since engine
  // was delivery 1 to the same subscriber.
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
  // The will is shown inside device-7's CONNECT request, with its topic, QoS and payload. No
  // publish record precedes the status/device-7 delivery, because the broker itself publishes the
  // will. It is will-watch's first delivery, with message_id "1", so device-8's later publish is
  // delivered as "2".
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
  // Without verbose mode, subscribe and unsubscribe are messages rather than transactions, and
  // message_id is the subscription id. Deliveries carry the id of the subscription they matched.
  // The three publishes come before the deliveries that answer them, which share one segment, and
  // each delivery still gets its own record. orders.shipped has no subscriber, and "lost" is
  // published after subscription 1 is removed, so neither gets a deliver record.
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
  // Each answered request shows twice. On the responder's connection it is a deliver on svc.time
  // carrying reply_to, followed by a publish to that inbox subject. On the client's connection it
  // is one request transaction whose response is the reply's payload. That transaction is expected
  // right after the responder's publish. The fourth request, to svc.nobody, gets no reply, so it
  // is incomplete and has no status; Check then skips the response checks for it.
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
  // In verbose mode the server acknowledges each client operation, so subscribe and publish become
  // transactions with status "OK"; deliveries stay messages. A -ERR reply turns its text into the
  // status and sets error. The two anomaly records sit at their place in the sequence and are held
  // only to type, reason and protocol. The last error is a message with an empty destination
  // because it closes no pending operation.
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

// Refusals: a wrong password and an unknown virtual host fail the
// handshake; channel errors fail the method they name, and a connection
// error (unknown exchange type) fails its exchange.declare. The password
// is never shown.
TEST(AMQPPcap, ChannelErrors) {
  // For each refusal, status is the name at the start of reply_text, and response keeps
  // reply_code, class_id and method_id. For example, the passive declare of a missing queue gives
  // 404 with class 50 and method 10. The refused login has an empty destination, while the later
  // good one shows "/". Each channel error is followed by a new channel.open before the next
  // operation. PasswordNeverRecorded checks the password separately.
  Check(
      "amqp/channel_errors.pcap", "amqp",
      {
          R"w({"type":"transaction","operation":"connect","destination":"","status":"ACCESS_REFUSED","response":"{\"reply_code\":403,\"reply_text\":\"ACCESS_REFUSED - Login was refused using authentication mechanism PLAIN. For details see the broker logfile.\",\"class_id\":0,\"method_id\":0}","error":true})w",
          R"w({"type":"transaction","operation":"connect","destination":"/","status":"OK"})w",
          R"w({"type":"transaction","operation":"channel.open","destination":"","status":"OK"})w",
          R"w({"type":"transaction","operation":"queue.declare","destination":"does.not.exist","status":"NOT_FOUND","request":"{\"queue\":\"does.not.exist\",\"passive\":true,\"durable\":false,\"exclusive\":false,\"auto_delete\":false,\"no_wait\":false,\"arguments\":{}}","response":"{\"reply_code\":404,\"reply_text\":\"NOT_FOUND - no queue 'does.not.exist' in vhost '/'\",\"class_id\":50,\"method_id\":10}","error":true})w",
          R"w({"type":"transaction","operation":"channel.open","destination":"","status":"OK"})w",
          R"w({"type":"transaction","operation":"queue.declare","destination":"strict.q","messages":0,"status":"OK","request":"{\"queue\":\"strict.q\",\"passive\":false,\"durable\":false,\"exclusive\":false,\"auto_delete\":false,\"no_wait\":false,\"arguments\":{\"x-max-length\":10}}","response":"{\"queue\":\"strict.q\",\"message_count\":0,\"consumer_count\":0}"})w",
          R"w({"type":"transaction","operation":"queue.declare","destination":"strict.q","status":"PRECONDITION_FAILED","request":"{\"queue\":\"strict.q\",\"passive\":false,\"durable\":true,\"exclusive\":false,\"auto_delete\":false,\"no_wait\":false,\"arguments\":{}}","response":"{\"reply_code\":406,\"reply_text\":\"PRECONDITION_FAILED - inequivalent arg 'durable' for queue 'strict.q' in vhost '/': received 'true' but current is 'false'\",\"class_id\":50,\"method_id\":10}","error":true})w",
          R"w({"type":"transaction","operation":"channel.open","destination":"","status":"OK"})w",
          R"w({"type":"transaction","operation":"queue.delete","destination":"strict.q","messages":0,"status":"OK","request":"{\"queue\":\"strict.q\",\"if_unused\":false,\"if_empty\":false,\"no_wait\":false}","response":"{\"message_count\":0}"})w",
          R"w({"type":"transaction","operation":"exchange.declare","destination":"bad.type","status":"COMMAND_INVALID","request":"{\"exchange\":\"bad.type\",\"type\":\"nonexistent-type\",\"passive\":false,\"durable\":false,\"auto_delete\":false,\"internal\":false,\"no_wait\":false,\"arguments\":{}}","response":"{\"reply_code\":503,\"reply_text\":\"COMMAND_INVALID - unknown exchange type 'nonexistent-type'\",\"class_id\":40,\"method_id\":10}","error":true})w",
          R"w({"type":"transaction","operation":"connect","destination":"no-such-vhost","status":"NOT_ALLOWED","response":"{\"reply_code\":530,\"reply_text\":\"NOT_ALLOWED - vhost no-such-vhost not found\",\"class_id\":10,\"method_id\":40}","error":true})w",
      });
}

// librabbitmq's command-line tools, one connection each: declare, publish
// (one and two messages), get, consume with acks, an empty get, delete.
TEST(AMQPPcap, CommandLineTools) {
  // Each tool run is its own connection, and each follows the same five-step pattern: connect,
  // channel.open, one operation, channel.close, connection.close. Without confirms, publishes are
  // messages, with destination written as exchange/routing-key; the default exchange is empty,
  // hence "/cli.inbox". Gets are receive transactions whose response is the body, or status EMPTY
  // with the get-empty reply. Consumer deliveries and their acks are messages, and the delivery
  // tag serves as message_id.
  Check(
      "amqp/cli_amqp_tools.pcap", "amqp",
      {
          R"w({"type":"transaction","operation":"connect","destination":"/","status":"OK"})w",
          R"w({"type":"transaction","operation":"channel.open","destination":"","status":"OK"})w",
          R"w({"type":"transaction","operation":"queue.declare","destination":"cli.inbox","messages":0,"status":"OK","request":"{\"queue\":\"cli.inbox\",\"passive\":false,\"durable\":true,\"exclusive\":false,\"auto_delete\":false,\"no_wait\":false,\"arguments\":{}}","response":"{\"queue\":\"cli.inbox\",\"message_count\":0,\"consumer_count\":0}"})w",
          R"w({"type":"transaction","operation":"channel.close","destination":"","status":"OK","request":"{\"reply_code\":200,\"reply_text\":\"200\",\"class_id\":0,\"method_id\":0}","response":"{}"})w",
          R"w({"type":"transaction","operation":"connection.close","destination":"","status":"OK","request":"{\"reply_code\":200,\"reply_text\":\"200\",\"class_id\":0,\"method_id\":0}"})w",
          R"w({"type":"transaction","operation":"connect","destination":"/","status":"OK"})w",
          R"w({"type":"transaction","operation":"channel.open","destination":"","status":"OK"})w",
          R"w({"type":"message","operation":"publish","destination":"/cli.inbox","bytes":23,"request":"hello from amqp-publish"})w",
          R"w({"type":"transaction","operation":"channel.close","destination":"","status":"OK","request":"{\"reply_code\":200,\"reply_text\":\"200\",\"class_id\":0,\"method_id\":0}","response":"{}"})w",
          R"w({"type":"transaction","operation":"connection.close","destination":"","status":"OK","request":"{\"reply_code\":200,\"reply_text\":\"200\",\"class_id\":0,\"method_id\":0}"})w",
          R"w({"type":"transaction","operation":"connect","destination":"/","status":"OK"})w",
          R"w({"type":"transaction","operation":"channel.open","destination":"","status":"OK"})w",
          R"w({"type":"message","operation":"publish","destination":"/cli.inbox","bytes":9,"request":"line one\n"})w",
          R"w({"type":"message","operation":"publish","destination":"/cli.inbox","bytes":9,"request":"line two\n"})w",
          R"w({"type":"transaction","operation":"channel.close","destination":"","status":"OK","request":"{\"reply_code\":200,\"reply_text\":\"200\",\"class_id\":0,\"method_id\":0}","response":"{}"})w",
          R"w({"type":"transaction","operation":"connection.close","destination":"","status":"OK","request":"{\"reply_code\":200,\"reply_text\":\"200\",\"class_id\":0,\"method_id\":0}"})w",
          R"w({"type":"transaction","operation":"connect","destination":"/","status":"OK"})w",
          R"w({"type":"transaction","operation":"channel.open","destination":"","status":"OK"})w",
          R"w({"type":"transaction","operation":"receive","destination":"cli.inbox","message_id":"1","bytes":23,"status":"OK","request":"{\"queue\":\"cli.inbox\",\"no_ack\":true}","response":"hello from amqp-publish"})w",
          R"w({"type":"transaction","operation":"channel.close","destination":"","status":"OK","request":"{\"reply_code\":200,\"reply_text\":\"200\",\"class_id\":0,\"method_id\":0}","response":"{}"})w",
          R"w({"type":"transaction","operation":"connection.close","destination":"","status":"OK","request":"{\"reply_code\":200,\"reply_text\":\"200\",\"class_id\":0,\"method_id\":0}"})w",
          R"w({"type":"transaction","operation":"connect","destination":"/","status":"OK"})w",
          R"w({"type":"transaction","operation":"channel.open","destination":"","status":"OK"})w",
          R"w({"type":"transaction","operation":"basic.qos","destination":"","status":"OK","request":"{\"prefetch_size\":0,\"prefetch_count\":2,\"global\":false}","response":"{}"})w",
          R"w({"type":"transaction","operation":"subscribe","destination":"cli.inbox","status":"OK","request":"{\"queue\":\"cli.inbox\",\"consumer_tag\":\"\",\"no_local\":false,\"no_ack\":false,\"exclusive\":false,\"no_wait\":false,\"arguments\":{}}","response":"{\"consumer_tag\":\"amq.ctag-9execLWNvC3_k0CNgha1Sw\"}"})w",
          R"w({"type":"message","operation":"deliver","destination":"/cli.inbox","message_id":"1","bytes":9,"request":"line one\n"})w",
          R"w({"type":"message","operation":"deliver","destination":"/cli.inbox","message_id":"2","bytes":9,"request":"line two\n"})w",
          R"w({"type":"message","operation":"ack","destination":"/cli.inbox","message_id":"1","messages":1,"request":"{\"delivery_tag\":1,\"multiple\":false}"})w",
          R"w({"type":"message","operation":"ack","destination":"/cli.inbox","message_id":"2","messages":1,"request":"{\"delivery_tag\":2,\"multiple\":false}"})w",
          R"w({"type":"transaction","operation":"channel.close","destination":"","status":"OK","request":"{\"reply_code\":200,\"reply_text\":\"200\",\"class_id\":0,\"method_id\":0}","response":"{}"})w",
          R"w({"type":"transaction","operation":"connection.close","destination":"","status":"OK","request":"{\"reply_code\":200,\"reply_text\":\"200\",\"class_id\":0,\"method_id\":0}"})w",
          R"w({"type":"transaction","operation":"connect","destination":"/","status":"OK"})w",
          R"w({"type":"transaction","operation":"channel.open","destination":"","status":"OK"})w",
          R"w({"type":"transaction","operation":"receive","destination":"cli.inbox","status":"EMPTY","request":"{\"queue\":\"cli.inbox\",\"no_ack\":true}","response":"{\"cluster_id\":\"\"}"})w",
          R"w({"type":"transaction","operation":"channel.close","destination":"","status":"OK","request":"{\"reply_code\":200,\"reply_text\":\"200\",\"class_id\":0,\"method_id\":0}","response":"{}"})w",
          R"w({"type":"transaction","operation":"connection.close","destination":"","status":"OK","request":"{\"reply_code\":200,\"reply_text\":\"200\",\"class_id\":0,\"method_id\":0}"})w",
          R"w({"type":"transaction","operation":"connect","destination":"/","status":"OK"})w",
          R"w({"type":"transaction","operation":"channel.open","destination":"","status":"OK"})w",
          R"w({"type":"transaction","operation":"queue.delete","destination":"cli.inbox","messages":0,"status":"OK","request":"{\"queue\":\"cli.inbox\",\"if_unused\":false,\"if_empty\":false,\"no_wait\":false}","response":"{\"message_count\":0}"})w",
          R"w({"type":"transaction","operation":"channel.close","destination":"","status":"OK","request":"{\"reply_code\":200,\"reply_text\":\"200\",\"class_id\":0,\"method_id\":0}","response":"{}"})w",
          R"w({"type":"transaction","operation":"connection.close","destination":"","status":"OK","request":"{\"reply_code\":200,\"reply_text\":\"200\",\"class_id\":0,\"method_id\":0}"})w",
      });
}

// A topic exchange with bindings, publisher confirms (one unroutable
// mandatory publish returned NO_ROUTE before its ack), and gets.
TEST(AMQPPcap, ExchangeRouting) {
  // After confirm.select the publishes become transactions closed by the broker's ack, numbered
  // "1" to "4" by publish sequence. The mandatory publish to the default exchange comes back as
  // NO_ROUTE with reply code 312 and error set. The passive declares count what routing left:
  // "*.error" matched web.error and db.error, giving 2, and "#" matched all three logs.topic
  // publishes, giving 3. The gets' message_id runs "1" to "5" across both queues, one sequence per
  // channel.
  Check(
      "amqp/exchange_routing.pcap", "amqp",
      {
          R"w({"type":"transaction","operation":"connect","destination":"/","status":"OK"})w",
          R"w({"type":"transaction","operation":"channel.open","destination":"","status":"OK"})w",
          R"w({"type":"transaction","operation":"exchange.declare","destination":"logs.topic","status":"OK","request":"{\"exchange\":\"logs.topic\",\"type\":\"topic\",\"passive\":false,\"durable\":false,\"auto_delete\":true,\"internal\":false,\"no_wait\":false,\"arguments\":{}}","response":"{}"})w",
          R"w({"type":"transaction","operation":"queue.declare","destination":"logs.errors","messages":0,"status":"OK","request":"{\"queue\":\"logs.errors\",\"passive\":false,\"durable\":false,\"exclusive\":false,\"auto_delete\":true,\"no_wait\":false,\"arguments\":{}}","response":"{\"queue\":\"logs.errors\",\"message_count\":0,\"consumer_count\":0}"})w",
          R"w({"type":"transaction","operation":"queue.declare","destination":"logs.all","messages":0,"status":"OK","request":"{\"queue\":\"logs.all\",\"passive\":false,\"durable\":false,\"exclusive\":false,\"auto_delete\":true,\"no_wait\":false,\"arguments\":{}}","response":"{\"queue\":\"logs.all\",\"message_count\":0,\"consumer_count\":0}"})w",
          R"w({"type":"transaction","operation":"queue.bind","destination":"logs.errors","status":"OK","request":"{\"queue\":\"logs.errors\",\"exchange\":\"logs.topic\",\"routing_key\":\"*.error\",\"no_wait\":false,\"arguments\":{}}","response":"{}"})w",
          R"w({"type":"transaction","operation":"queue.bind","destination":"logs.all","status":"OK","request":"{\"queue\":\"logs.all\",\"exchange\":\"logs.topic\",\"routing_key\":\"#\",\"no_wait\":false,\"arguments\":{}}","response":"{}"})w",
          R"w({"type":"transaction","operation":"confirm.select","destination":"","status":"OK","request":"{\"no_wait\":false}","response":"{}"})w",
          R"w({"type":"transaction","operation":"publish","destination":"logs.topic/web.error","message_id":"1","bytes":16,"status":"OK","request":"500 on /checkout"})w",
          R"w({"type":"transaction","operation":"publish","destination":"logs.topic/db.info","message_id":"2","bytes":11,"status":"OK","request":"vacuum done"})w",
          R"w({"type":"transaction","operation":"publish","destination":"logs.topic/db.error","message_id":"3","bytes":8,"status":"OK","request":"deadlock"})w",
          R"w({"type":"transaction","operation":"publish","destination":"/no.such.queue","message_id":"4","bytes":4,"status":"NO_ROUTE","request":"lost","response":"{\"reply_code\":312,\"reply_text\":\"NO_ROUTE\",\"exchange\":\"\",\"routing_key\":\"no.such.queue\"}","error":true})w",
          R"w({"type":"transaction","operation":"queue.declare","destination":"logs.errors","messages":2,"status":"OK","request":"{\"queue\":\"logs.errors\",\"passive\":true,\"durable\":false,\"exclusive\":false,\"auto_delete\":false,\"no_wait\":false,\"arguments\":{}}","response":"{\"queue\":\"logs.errors\",\"message_count\":2,\"consumer_count\":0}"})w",
          R"w({"type":"transaction","operation":"receive","destination":"logs.errors","message_id":"1","bytes":16,"status":"OK","request":"{\"queue\":\"logs.errors\",\"no_ack\":true}","response":"500 on /checkout"})w",
          R"w({"type":"transaction","operation":"receive","destination":"logs.errors","message_id":"2","bytes":8,"status":"OK","request":"{\"queue\":\"logs.errors\",\"no_ack\":true}","response":"deadlock"})w",
          R"w({"type":"transaction","operation":"queue.declare","destination":"logs.all","messages":3,"status":"OK","request":"{\"queue\":\"logs.all\",\"passive\":true,\"durable\":false,\"exclusive\":false,\"auto_delete\":false,\"no_wait\":false,\"arguments\":{}}","response":"{\"queue\":\"logs.all\",\"message_count\":3,\"consumer_count\":0}"})w",
          R"w({"type":"transaction","operation":"receive","destination":"logs.all","message_id":"3","bytes":16,"status":"OK","request":"{\"queue\":\"logs.all\",\"no_ack\":true}","response":"500 on /checkout"})w",
          R"w({"type":"transaction","operation":"receive","destination":"logs.all","message_id":"4","bytes":11,"status":"OK","request":"{\"queue\":\"logs.all\",\"no_ack\":true}","response":"vacuum done"})w",
          R"w({"type":"transaction","operation":"receive","destination":"logs.all","message_id":"5","bytes":8,"status":"OK","request":"{\"queue\":\"logs.all\",\"no_ack\":true}","response":"deadlock"})w",
          R"w({"type":"transaction","operation":"queue.unbind","destination":"logs.all","status":"OK","request":"{\"queue\":\"logs.all\",\"exchange\":\"logs.topic\",\"routing_key\":\"#\",\"arguments\":{}}","response":"{}"})w",
          R"w({"type":"transaction","operation":"exchange.delete","destination":"logs.topic","status":"OK","request":"{\"exchange\":\"logs.topic\",\"if_unused\":false,\"no_wait\":false}","response":"{}"})w",
          R"w({"type":"transaction","operation":"channel.close","destination":"","status":"OK","request":"{\"reply_code\":200,\"reply_text\":\"Normal shutdown\",\"class_id\":0,\"method_id\":0}","response":"{}"})w",
          R"w({"type":"transaction","operation":"connection.close","destination":"","status":"OK","request":"{\"reply_code\":200,\"reply_text\":\"Normal shutdown\",\"class_id\":0,\"method_id\":0}"})w",
      });
}

// Gets settled by reject (requeued, then got again), ack and nack, an
// empty get, and a purge, on a server-named queue.
TEST(AMQPPcap, GetRejectNack) {
  // The rejected message is requeued, so "alpha" is got again under delivery tag "2". The nack
  // with requeue false drops "beta", so the next get returns "gamma" as tag "4" and the one after
  // comes back EMPTY. The purge then reports 0 messages. Receive and settle records name the bare
  // queue, while publishes name default-exchange/queue, hence the leading "/".
  Check(
      "amqp/get_reject_nack.pcap", "amqp",
      {
          R"w({"type":"transaction","operation":"connect","destination":"/","status":"OK"})w",
          R"w({"type":"transaction","operation":"channel.open","destination":"","status":"OK"})w",
          R"w({"type":"transaction","operation":"queue.declare","destination":"amq.gen-6ePJ1-JQoWln9iaBeYeD5A","messages":0,"status":"OK","request":"{\"queue\":\"\",\"passive\":false,\"durable\":false,\"exclusive\":true,\"auto_delete\":false,\"no_wait\":false,\"arguments\":{}}","response":"{\"queue\":\"amq.gen-6ePJ1-JQoWln9iaBeYeD5A\",\"message_count\":0,\"consumer_count\":0}"})w",
          R"w({"type":"message","operation":"publish","destination":"/amq.gen-6ePJ1-JQoWln9iaBeYeD5A","bytes":5,"request":"alpha"})w",
          R"w({"type":"message","operation":"publish","destination":"/amq.gen-6ePJ1-JQoWln9iaBeYeD5A","bytes":4,"request":"beta"})w",
          R"w({"type":"message","operation":"publish","destination":"/amq.gen-6ePJ1-JQoWln9iaBeYeD5A","bytes":5,"request":"gamma"})w",
          R"w({"type":"transaction","operation":"receive","destination":"amq.gen-6ePJ1-JQoWln9iaBeYeD5A","message_id":"1","bytes":5,"status":"OK","request":"{\"queue\":\"amq.gen-6ePJ1-JQoWln9iaBeYeD5A\",\"no_ack\":false}","response":"alpha"})w",
          R"w({"type":"message","operation":"reject","destination":"amq.gen-6ePJ1-JQoWln9iaBeYeD5A","message_id":"1","messages":1,"request":"{\"delivery_tag\":1,\"requeue\":true}"})w",
          R"w({"type":"transaction","operation":"receive","destination":"amq.gen-6ePJ1-JQoWln9iaBeYeD5A","message_id":"2","bytes":5,"status":"OK","request":"{\"queue\":\"amq.gen-6ePJ1-JQoWln9iaBeYeD5A\",\"no_ack\":false}","response":"alpha"})w",
          R"w({"type":"message","operation":"ack","destination":"amq.gen-6ePJ1-JQoWln9iaBeYeD5A","message_id":"2","messages":1,"request":"{\"delivery_tag\":2,\"multiple\":false}"})w",
          R"w({"type":"transaction","operation":"receive","destination":"amq.gen-6ePJ1-JQoWln9iaBeYeD5A","message_id":"3","bytes":4,"status":"OK","request":"{\"queue\":\"amq.gen-6ePJ1-JQoWln9iaBeYeD5A\",\"no_ack\":false}","response":"beta"})w",
          R"w({"type":"message","operation":"nack","destination":"amq.gen-6ePJ1-JQoWln9iaBeYeD5A","message_id":"3","messages":1,"request":"{\"delivery_tag\":3,\"multiple\":false,\"requeue\":false}"})w",
          R"w({"type":"transaction","operation":"receive","destination":"amq.gen-6ePJ1-JQoWln9iaBeYeD5A","message_id":"4","bytes":5,"status":"OK","request":"{\"queue\":\"amq.gen-6ePJ1-JQoWln9iaBeYeD5A\",\"no_ack\":false}","response":"gamma"})w",
          R"w({"type":"message","operation":"ack","destination":"amq.gen-6ePJ1-JQoWln9iaBeYeD5A","message_id":"4","messages":1,"request":"{\"delivery_tag\":4,\"multiple\":false}"})w",
          R"w({"type":"transaction","operation":"receive","destination":"amq.gen-6ePJ1-JQoWln9iaBeYeD5A","status":"EMPTY","request":"{\"queue\":\"amq.gen-6ePJ1-JQoWln9iaBeYeD5A\",\"no_ack\":false}","response":"{\"cluster_id\":\"\"}"})w",
          R"w({"type":"transaction","operation":"queue.purge","destination":"amq.gen-6ePJ1-JQoWln9iaBeYeD5A","messages":0,"status":"OK","request":"{\"queue\":\"amq.gen-6ePJ1-JQoWln9iaBeYeD5A\",\"no_wait\":false}","response":"{\"message_count\":0}"})w",
          R"w({"type":"transaction","operation":"channel.close","destination":"","status":"OK","request":"{\"reply_code\":200,\"reply_text\":\"Normal shutdown\",\"class_id\":0,\"method_id\":0}","response":"{}"})w",
          R"w({"type":"transaction","operation":"connection.close","destination":"","status":"OK","request":"{\"reply_code\":200,\"reply_text\":\"Normal shutdown\",\"class_id\":0,\"method_id\":0}"})w",
      });
}

// Confirmed publishes with header and body reassembled, a consumer that
// gets three deliveries in one segment and acks them, then the teardown.
TEST(AMQPPcap, PublishConfirmConsume) {
  // With confirms on, each publish is a transaction with message_id "1", "2", "3" in publish
  // order, and its body is reassembled from the header and body frames into request. The three
  // deliveries share one segment but still come out as three message records, each followed in
  // order by its ack. Cancelling the consumer is an unsubscribe transaction naming the consumer
  // tag.
  Check(
      "amqp/publish_confirm_consume.pcap", "amqp",
      {
          R"w({"type":"transaction","operation":"connect","destination":"/","status":"OK"})w",
          R"w({"type":"transaction","operation":"channel.open","destination":"","status":"OK"})w",
          R"w({"type":"transaction","operation":"queue.declare","destination":"work.orders","messages":0,"status":"OK","request":"{\"queue\":\"work.orders\",\"passive\":false,\"durable\":true,\"exclusive\":false,\"auto_delete\":false,\"no_wait\":false,\"arguments\":{}}","response":"{\"queue\":\"work.orders\",\"message_count\":0,\"consumer_count\":0}"})w",
          R"w({"type":"transaction","operation":"confirm.select","destination":"","status":"OK","request":"{\"no_wait\":false}","response":"{}"})w",
          R"w({"type":"transaction","operation":"publish","destination":"/work.orders","message_id":"1","bytes":21,"status":"OK","request":"{\"order\":100,\"qty\":1}"})w",
          R"w({"type":"transaction","operation":"publish","destination":"/work.orders","message_id":"2","bytes":21,"status":"OK","request":"{\"order\":101,\"qty\":2}"})w",
          R"w({"type":"transaction","operation":"publish","destination":"/work.orders","message_id":"3","bytes":21,"status":"OK","request":"{\"order\":102,\"qty\":3}"})w",
          R"w({"type":"transaction","operation":"basic.qos","destination":"","status":"OK","request":"{\"prefetch_size\":0,\"prefetch_count\":10,\"global\":false}","response":"{}"})w",
          R"w({"type":"transaction","operation":"subscribe","destination":"work.orders","status":"OK","request":"{\"queue\":\"work.orders\",\"consumer_tag\":\"ctag1.cd64d06b2e5d492797d6e35b0278d5a0\",\"no_local\":false,\"no_ack\":false,\"exclusive\":false,\"no_wait\":false,\"arguments\":{}}","response":"{\"consumer_tag\":\"ctag1.cd64d06b2e5d492797d6e35b0278d5a0\"}"})w",
          R"w({"type":"message","operation":"deliver","destination":"/work.orders","message_id":"1","bytes":21,"request":"{\"order\":100,\"qty\":1}"})w",
          R"w({"type":"message","operation":"deliver","destination":"/work.orders","message_id":"2","bytes":21,"request":"{\"order\":101,\"qty\":2}"})w",
          R"w({"type":"message","operation":"deliver","destination":"/work.orders","message_id":"3","bytes":21,"request":"{\"order\":102,\"qty\":3}"})w",
          R"w({"type":"message","operation":"ack","destination":"/work.orders","message_id":"1","messages":1,"request":"{\"delivery_tag\":1,\"multiple\":false}"})w",
          R"w({"type":"message","operation":"ack","destination":"/work.orders","message_id":"2","messages":1,"request":"{\"delivery_tag\":2,\"multiple\":false}"})w",
          R"w({"type":"message","operation":"ack","destination":"/work.orders","message_id":"3","messages":1,"request":"{\"delivery_tag\":3,\"multiple\":false}"})w",
          R"w({"type":"transaction","operation":"unsubscribe","destination":"work.orders","status":"OK","request":"{\"consumer_tag\":\"ctag1.cd64d06b2e5d492797d6e35b0278d5a0\",\"no_wait\":false}","response":"{\"consumer_tag\":\"ctag1.cd64d06b2e5d492797d6e35b0278d5a0\"}"})w",
          R"w({"type":"transaction","operation":"queue.delete","destination":"work.orders","messages":0,"status":"OK","request":"{\"queue\":\"work.orders\",\"if_unused\":false,\"if_empty\":false,\"no_wait\":false}","response":"{\"message_count\":0}"})w",
          R"w({"type":"transaction","operation":"channel.close","destination":"","status":"OK","request":"{\"reply_code\":200,\"reply_text\":\"Normal shutdown\",\"class_id\":0,\"method_id\":0}","response":"{}"})w",
          R"w({"type":"transaction","operation":"connection.close","destination":"","status":"OK","request":"{\"reply_code\":200,\"reply_text\":\"Normal shutdown\",\"class_id\":0,\"method_id\":0}"})w",
      });
}

// The wrong password of the refused login appears in no record.
TEST(AMQPPcap, PasswordNeverRecorded) {
  // Every record is checked, connection records and anomalies included, unlike in Check.
  for (const auto& r : Replay("amqp/channel_errors.pcap")) {
    std::string text = model::EncodeRecord(r);
    // The literal "wrong" must occur nowhere in the encoded text of any record.
    EXPECT_EQ(text.find("wrong"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vtl::analyzer
