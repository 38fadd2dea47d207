// The vantorel.mqtt package built with the guest toolchain and run in the
// plugin host: exact records for MQTT packets built byte by byte, split
// across calls, refused, malformed and oversized.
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
using package_test::Step;

// Data steps differ only in the second field, true for C (client) and false for S; Open passes
// "mqtt" where data steps carry bytes, and always at time 0.
Step Open() { return {kOpen, true, "mqtt", 0}; }
Step C(std::string d, int64_t at = 0) { return {kData, true, std::move(d), at}; }
Step S(std::string d, int64_t at = 0) { return {kData, false, std::move(d), at}; }
Step Close(int64_t at = 0) { return {kClose, false, "", at}; }

// --- Wire building ---

std::string U16(unsigned v) {
  // Writes a big-endian 16-bit value, high byte first: U16(60) gives 0x00 0x3C. Bits above 16 are
  // masked off, so a size over 65535 wraps.
  return {static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)};
}
// A two-byte length followed by the bytes, the form MQTT uses for topics, client ids and the
// protocol name; Str("t/1") is five bytes long.
std::string Str(const std::string& s) { return U16(static_cast<unsigned>(s.size())) + s; }
std::string Byte(int b) { return std::string(1, static_cast<char>(b)); }
// Encodes the MQTT remaining length seven bits per byte, lowest group first, with 0x80 set while
// more bytes follow: 200 becomes 0xC8 0x01. The do-while makes 0 a single zero byte rather than
// nothing.
std::string VarInt(size_t v) {
  std::string out;
  do {
    uint8_t b = v % 128;
    v /= 128;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
  return out;
}
// Fixed header byte, encoded body length, then the body: Publish(0, "a/b", 0, "v") has a six-byte
// body and so is eight bytes long, the bytes_sent its record expects.
std::string Packet(int first, const std::string& body) {
  return Byte(first) + VarInt(body.size()) + body;
}
// An MQTT 5 property block.
std::string Props(const std::string& p) { return VarInt(p.size()) + p; }

// Flags 0x02 set clean session and the keep-alive is 60, which is what the expected JSON summaries
// report; only level 5 gets a property block, placed before the client id.
std::string Connect(int level, const std::string& client, const std::string& props = "") {
  return Packet(0x10, Str("MQTT") + Byte(level) + Byte(0x02) + U16(60) +
                          (level == 5 ? Props(props) : "") + Str(client));
}
// The first body byte is the acknowledge flags, zero so session_present is false; the packet is
// four bytes at level 4 and five at level 5 with its empty property block, the bytes_received the
// session records expect.
std::string Connack(int level, int code) {
  return Packet(0x20, Byte(0) + Byte(code) + (level == 5 ? Props("") : ""));
}
std::string Publish(int qos, const std::string& topic, unsigned id, const std::string& payload,
                    int level = 4, const std::string& props = "") {
  // The QoS sits in bits 1 and 2 of the first byte (the shift binds tighter than |, so QoS 1 gives
  // 0x32), and the packet id is written only for QoS 1 and 2.
  return Packet(0x30 | qos << 1,
                Str(topic) + (qos ? U16(id) : "") + (level == 5 ? Props(props) : "") + payload);
}
// Type 4 is PUBACK, 5 PUBREC, 6 PUBREL and 7 PUBCOMP; PUBREL alone must carry flag bits 0010,
// hence 0x62. A level 4 ack is four bytes, the source of the 4 and 8 received bytes in the
// expected records.
std::string Ack(int type, unsigned id, int level = 4, int code = 0) {
  std::string body = U16(id);
  if (level == 5) body += Byte(code);
  return Packet(type == 6 ? 0x62 : type << 4, body);
}

// --- Expected records ---

json Fields(const char* op, const std::string& dest) {
  // Keys every expected MQTT record shares; dest is the topic, the subscription filter or the
  // client id.
  return {
      {"messaging.system", "mqtt"}, {"messaging.operation", op}, {"messaging.destination", dest}};
}

// A QoS 0 publish has no answer, so its record carries no duration and no received bytes.
json Message(json f, size_t sent) {
  f["bytes_sent"] = sent;
  f["error"] = false;
  return {{"type", "messaging.message"}, {"fields", f}};
}

// status is the return or reason code as a string, such as "5" for a refused CONNACK or "144" for
// a PUBREC with reason 0x90.
json Done(json f, const std::string& status, double ms, size_t sent, size_t received,
          bool error = false) {
  f["messaging.status"] = status;
  f["duration_ms"] = ms;
  f["bytes_sent"] = sent;
  f["bytes_received"] = received;
  f["error"] = error;
  return {{"type", "messaging.transaction"}, {"fields", f}};
}

// What is left of a request that was never answered: duration 0 and the incomplete flag beside
// type and fields.
json Unanswered(json f, size_t sent, size_t received = 0) {
  f["duration_ms"] = 0;
  f["bytes_sent"] = sent;
  f["bytes_received"] = received;
  f["error"] = false;
  return {{"type", "messaging.transaction"}, {"fields", f}, {"incomplete", true}};
}

// Anomalies carry only a reason and are always marked incomplete.
json Anomaly(const char* reason) {
  return {{"type", "analysis.anomaly"},
          {"fields", {{"analysis.reason", reason}}},
          {"incomplete", true}};
}

// messaging.message_id appears only for QoS 1 and 2, as a decimal string; messaging.bytes is the
// payload size, which callers overwrite when the reported request is not the payload itself.
json Pub(const char* op, const std::string& topic, int qos, unsigned id,
         const std::string& payload) {
  json f = Fields(op, topic);
  if (qos) f["messaging.message_id"] = std::to_string(id);
  f["messaging.qos"] = qos;
  f["messaging.bytes"] = payload.size();
  f["messaging.request"] = payload;
  return f;
}

// A connect is recorded under the client id, with the JSON summary of the CONNECT as its request.
json ConnectFields(const std::string& client, const std::string& request) {
  json f = Fields("connect", client);
  f["messaging.request"] = request;
  return f;
}

class MQTT : public package_test::PackageTest {
 protected:
  // Every test in this fixture runs against the package loaded under these two names.
  void SetUp() override { Load("mqtt", "vantorel.mqtt"); }
};

TEST_F(MQTT, Exchanges) {
  const std::string connect = Connect(4, "c1");
  // The summary expected for Connect(4, "c1"): level 4 is reported as 3.1.1, flag 0x02 as
  // clean_session and the two-byte 60 as keep_alive.
  const std::string v311 =
      R"({"protocol":"MQTT","version":"3.1.1","client_id":"c1","clean_session":true,"keep_alive":60})";
  const std::string pub1 = Publish(1, "t/1", 7, "hello");
  const std::string pub2 = Publish(2, "t/2", 8, "x");
  const std::string deliver = Publish(1, "t/1", 3, "hello");
  // The response reflects the CONNACK flags byte, which is zero here.
  json session = ConnectFields("c1", v311);
  session["messaging.response"] = R"({"session_present":false})";
  // A duration runs from the request to the answer that ends it: CONNECT 1 to CONNACK 3 gives 2,
  // publish t/1 at 10 to its PUBACK at 15 gives 5, the delivery at 13 to the client's PUBACK at 16
  // gives 3, and the QoS 2 publish at 11 to PUBCOMP at 20 gives 9. That last record counts the
  // client's four-byte PUBREL in bytes_sent and both PUBREC and PUBCOMP in bytes_received. Records
  // appear in the order their exchanges finish.
  RunCases({
      {"connect, then QoS 1 and QoS 2 from the client and a QoS 1 delivery",
       {Open(), C(connect, 1), S(Connack(4, 0), 3), C(pub1, 10), C(pub2, 11), S(Ack(5, 8), 12),
        S(deliver, 13), C(Ack(6, 8), 14), S(Ack(4, 7), 15), C(Ack(4, 3), 16), S(Ack(7, 8), 20)},
       {Done(session, "0", 2, connect.size(), 4),
        Done(Pub("publish", "t/1", 1, 7, "hello"), "0", 5, pub1.size(), 4),
        Done(Pub("deliver", "t/1", 1, 3, "hello"), "0", 3, deliver.size(), 4),
        Done(Pub("publish", "t/2", 2, 8, "x"), "0", 9, pub2.size() + 4, 8)}},
      {"a packet split byte by byte is one packet",
       [&] {
         std::vector<Step> steps{Open()};
         // Each of the eight bytes arrives in its own call at time 1; no CONNECT was seen, so an
         // anomaly comes before the single message.
         for (char ch : Publish(0, "a/b", 0, "v")) steps.push_back(C(std::string(1, ch), 1));
         return steps;
       }(),
       {Anomaly("mqtt_connect_not_seen"), Message(Pub("publish", "a/b", 0, 0, "v"), 8)}},
      {"an unacknowledged publish is incomplete at the close",
       {Open(), C(pub1, 1), Close(5)},
       {Anomaly("mqtt_connect_not_seen"),
        Unanswered(Pub("publish", "t/1", 1, 7, "hello"), pub1.size())}},
      {"a refused connection", {Open(), C(connect, 1), S(Connack(4, 5), 2)}, {[&] {
         // CONNACK return code 5 makes the status "5" and the record an error; CONNECT at 1 and
         // CONNACK at 2 give a duration of 1.
         json f = ConnectFields("c1", v311);
         f["messaging.response"] = R"({"session_present":false})";
         return Done(f, "5", 1, connect.size(), 4, true);
       }()}},
      {"a binary payload is hexadecimal",
       {Open(), C(Publish(0, "bin", 0, std::string("\xff\x00\x01", 3)), 1)},
       {Anomaly("mqtt_connect_not_seen"),
        [] {
          // Non-UTF-8 payload bytes are reported as hex, so messaging.bytes is reset to 3 from the
          // six characters Pub would count; the packet is 2 + 5 + 3 = 10 bytes.
          json f = Pub("publish", "bin", 0, 0, "ff0001");
          f["messaging.bytes"] = 3;
          return Message(f, 10);
        }()}},
  });
}

TEST_F(MQTT, Version5) {
  // Property 0x11 is the session expiry interval, a four-byte integer, here 30, which appears
  // under properties in the summary.
  const std::string connect = Connect(5, "v5", Byte(0x11) + std::string("\0\0\0\x1e", 4));
  const std::string v5 =
      R"({"protocol":"MQTT","version":"5","client_id":"v5","clean_session":true,"keep_alive":60,"properties":{"session_expiry_interval":30}})";
  json session = ConnectFields("v5", v5);
  // A level 5 CONNACK carries an empty property block, which shows as an empty properties object.
  session["messaging.response"] = R"({"session_present":false,"properties":{}})";
  // Property 0x23 is a topic alias with a two-byte value: first binds alias 3 to room/1, and again
  // sends an empty topic that the alias resolves.
  const std::string alias = Byte(0x23) + U16(3);
  const std::string first = Publish(0, "room/1", 0, "a", 5, alias);
  const std::string again = Publish(0, "", 0, "b", 5, alias);
  // Alias 9 was never bound on the client side, so its message keeps the empty topic and an
  // anomaly comes before it.
  const std::string unknown = Publish(0, "", 0, "c", 5, Byte(0x23) + U16(9));
  // The broker's aliases are its own: its alias 3 is unknown.
  const std::string from_broker = Publish(0, "", 0, "d", 5, alias);
  // Property 0x08 is the response topic, reported as messaging.reply_to.
  const std::string reply = Publish(0, "rpc", 0, "q", 5, Byte(0x08) + Str("rpc/reply"));
  // SUBSCRIBE must carry flag bits 0010, hence 0x82. It has packet id 1, no properties and an
  // options byte of 1, which is QoS 1 with every other option off, as the expected request shows.
  const std::string sub = Packet(0x82, U16(1) + Props("") + Str("f/#") + Byte(1));
  // One reason code, 0x87, which is 135; it becomes the subscribe record's status and makes the
  // record an error.
  const std::string suback = Packet(0x90, U16(1) + Props("") + Byte(0x87));
  const std::string pub2 = Publish(2, "q2", 4, "z", 5);
  // A level 5 PUBREC with reason 0x90 (144) ends the QoS 2 exchange as an error without a PUBREL
  // or PUBCOMP.
  const std::string pubrec = Ack(5, 4, 5, 0x90);
  json subscribe = Fields("subscribe", "f/#");
  subscribe["messaging.message_id"] = "1";
  // The number of topic filters in the SUBSCRIBE.
  subscribe["messaging.messages"] = 1;
  subscribe["messaging.request"] =
      R"({"topics":[{"filter":"f/#","qos":1,"no_local":false,"retain_as_published":false,"retain_handling":0}],"properties":{}})";
  subscribe["messaging.response"] = R"({"reason_codes":[135],"properties":{}})";
  json with_reply = Pub("publish", "rpc", 0, 0, "q");
  with_reply["messaging.reply_to"] = "rpc/reply";
  // Each QoS 0 message record carries its own packet's size. The subscribe runs from 8 to 9 and
  // the QoS 2 publish from 10 to 12.
  RunCases({
      {"topic aliases resolve per direction; a refused subscription and QoS 2 publish",
       {Open(), C(connect, 1), S(Connack(5, 0), 2), C(first, 3), C(again, 4), C(unknown, 5),
        S(from_broker, 6), C(reply, 7), C(sub, 8), S(suback, 9), C(pub2, 10), S(pubrec, 12)},
       {Done(session, "0", 1, connect.size(), 5),
        Message(Pub("publish", "room/1", 0, 0, "a"), first.size()),
        Message(Pub("publish", "room/1", 0, 0, "b"), again.size()),
        Anomaly("mqtt_unknown_topic_alias"), Message(Pub("publish", "", 0, 0, "c"), unknown.size()),
        Message(Pub("deliver", "", 0, 0, "d"), from_broker.size()),
        Message(with_reply, reply.size()),
        Done(subscribe, "135", 1, sub.size(), suback.size(), true),
        Done(Pub("publish", "q2", 2, 4, "z"), "144", 2, pub2.size(), pubrec.size(), true)}},
  });
}

TEST_F(MQTT, UnsupportedAndBadInput) {
  // The 3.1 CONNECT uses protocol name MQIsdp and level 3. After the anomaly nothing on the
  // connection is recorded, not even the later publish.
  const std::string v31 = Packet(0x10, Str("MQIsdp") + Byte(3) + Byte(0x02) + U16(60) + Str("old"));
  // A QoS 0 PUBLISH whose topic claims 200 bytes in a four-byte body: its framing holds, so the
  // reader can step past it, but its content does not parse.
  const std::string bad_topic = Packet(0x30, U16(200) + "ab");
  // In the second case the CONNECT never gets a CONNACK, yet no connect-not-seen anomaly appears;
  // the good publish is 2 + 4 + 1 = 7 bytes. The last case's remaining length runs to five bytes,
  // one more than MQTT allows.
  RunCases({
      {"MQTT 3.1 is reported and the connection left alone",
       {Open(), C(v31, 1), S(Packet(0x20, Byte(0) + Byte(0)), 2), C(Publish(0, "t", 0, "x"), 3)},
       {Anomaly("mqtt_3_1_unsupported")}},
      {"a packet that does not parse is skipped, once reported",
       {Open(), C(Connect(4, "c"), 1), C(bad_topic, 2), C(bad_topic, 3),
        C(Publish(0, "ok", 0, "1"), 4)},
       {Anomaly("mqtt_malformed_packet"), Message(Pub("publish", "ok", 0, 0, "1"), 7)}},
      {"reserved packet type 0 is not MQTT framing: the direction stops",
       {Open(), C(std::string("\0\0", 2), 1), C(Publish(0, "t", 0, "x"), 2)},
       {Anomaly("mqtt_bad_framing")}},
      {"a remaining length of more than four bytes is not MQTT framing",
       {Open(), C("\x30\xff\xff\xff\xff\x01", 1)},
       {Anomaly("mqtt_bad_framing")}},
  });
}

TEST_F(MQTT, LargePayloadsAreCutAndCounted) {
  // 70 KiB is held whole and cut to 64 KiB; 2 MiB keeps only a prefix.
  for (size_t size : {size_t{70} << 10, size_t{2} << 20}) {
    SCOPED_TRACE(size);
    std::string payload(size, 'p');
    // The CONNECT at time 0 never gets a CONNACK, so the large publish makes the only record.
    std::string packet = Publish(0, "big", 0, payload);
    bool retired = false;
    std::vector<Step> steps{Open(), C(Connect(4, "c"), 0)};
    // The packet goes in 100,000-byte chunks, so the 70 KiB case arrives in one call and the 2 MiB
    // case in 21.
    for (size_t at = 0; at < packet.size(); at += 100000) {
      steps.push_back(C(packet.substr(at, 100000), 1));
    }
    auto got = Run(steps, &retired);
    ASSERT_EQ(got.size(), 1u);
    // In both sizes the record is flagged truncated, while messaging.bytes and bytes_sent still
    // count the whole payload and packet; only the request text is cut, to 65,536 bytes.
    EXPECT_TRUE(got[0]["truncated"].get<bool>());
    EXPECT_EQ(got[0]["fields"]["messaging.bytes"], size);
    EXPECT_EQ(got[0]["fields"]["bytes_sent"], packet.size());
    EXPECT_EQ(got[0]["fields"]["messaging.request"], std::string(64 << 10, 'p'));
  }
}

TEST_F(MQTT, WaitingPublishesAreCapped) {
  std::vector<Step> steps{Open(), C(Connect(4, "c"), 0), S(Connack(4, 0), 0)};
  // Ids 1 to 1,025 are all distinct, and none is ever acknowledged.
  for (unsigned id = 1; id <= 1025; ++id) steps.push_back(C(Publish(1, "t", id, "x"), 1));
  bool retired = false;
  auto got = Run(steps, &retired);
  // A subscriber may leave hundreds of QoS 1 deliveries unacknowledged (a
  // real broker did); the 1,025th pushes the first out, reported once.
  ASSERT_EQ(got.size(), 3u);
  // got[0] is left unchecked. Three records mean a single eviction, so this holds only if at most
  // 1,024 publishes wait at once.
  EXPECT_EQ(got[1], Anomaly("mqtt_pending_limit"));
  // The evicted publish is id 1, recorded as unanswered; its packet is 2 + 3 + 2 + 1 = 8 bytes.
  EXPECT_EQ(got[2], Unanswered(Pub("publish", "t", 1, 1, "x"), 8));
}

TEST_F(MQTT, HeldBytesStayWithinTheBudget) {
  // Unfinished packets of about 1 MB on one connection after another: the
  // seventh passes the 6 MiB held over all connections and stops.
  for (int conn = 1; conn <= 7; ++conn) {
    SCOPED_TRACE(conn);
    bool retired = false;
    // Connect(4, "c") is 15 bytes, so each call leaves 999,985 bytes of a PUBLISH whose length
    // promises 1,040,000 payload bytes, and no Close releases them.
    auto got = Run(
        {Open(),
         C(Connect(4, "c") + Publish(0, "t", 0, std::string(1'040'000, 'x')).substr(0, 1'000'000),
           1)},
        &retired);
    // Passing the budget does not retire the connection.
    EXPECT_FALSE(retired);
    // Six such connections hold about 6,000,000 bytes, under 6 MiB (6,291,456); the seventh takes
    // the total near 7,000,000.
    if (conn < 7) {
      EXPECT_TRUE(got.empty()) << json(got).dump();
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], Anomaly("mqtt_memory_limit"));
    }
  }
}

TEST_F(MQTT, BurstsPastTheCallLimitAreReadOnLaterCalls) {
  // 600 publishes in one call: more records than one call may give. The
  // rest is read on the next call, in order, and nothing is lost.
  std::string burst;
  // Each payload is its decimal index, so record order can be checked by request text.
  for (int i = 0; i < 600; ++i) burst += Publish(0, "t", 0, std::to_string(i));
  bool retired = false;
  // The Close step is the second call on which the remaining records come out.
  auto got = Run({Open(), C(burst, 1), Close(2)}, &retired);
  EXPECT_FALSE(retired);
  // One anomaly plus all 600 messages.
  ASSERT_EQ(got.size(), 601u);
  EXPECT_EQ(got[0], Anomaly("mqtt_connect_not_seen"));
  for (int i = 0; i < 600; ++i) {
    EXPECT_EQ(got[static_cast<size_t>(i) + 1]["fields"]["messaging.request"], std::to_string(i));
  }
}

}  // namespace
}  // namespace vtl::plugin
