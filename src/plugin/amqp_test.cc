// The vantorel.amqp package built with the guest toolchain and run in the
// plugin host: exact records for AMQP 0-9-1 frames built byte by byte:
// the handshake, confirms (multiple and nack), a broker's channel error,
// content split over frames and calls, and input that is not 0-9-1.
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
using package_test::Step;

// Steps of a connection: C and S differ only in the flag, which marks client-to-server data
// (counted in bytes_sent) versus server-to-client data, and at is the time in milliseconds, e.g.
// the handshake's duration of 4 is its last reply at 5 minus the protocol header at 1.
Step Open() { return {kOpen, true, "amqp", 0}; }
Step C(std::string d, int64_t at = 0) { return {kData, true, std::move(d), at}; }
Step S(std::string d, int64_t at = 0) { return {kData, false, std::move(d), at}; }
Step Close(int64_t at = 0) { return {kClose, false, "", at}; }

// --- Wire building ---

std::string U8(unsigned v) { return std::string(1, static_cast<char>(v)); }
// Big-endian: U16(0x0102) yields the bytes 0x01, 0x02, and U32 and U64 stack these high half
// first.
std::string U16(unsigned v) { return U8(v >> 8 & 0xFF) + U8(v & 0xFF); }
std::string U32(uint32_t v) { return U16(v >> 16) + U16(v & 0xFFFF); }
std::string U64(uint64_t v) { return U32(static_cast<uint32_t>(v >> 32)) + U32(v & 0xFFFFFFFF); }
// A one-byte length prefix, so only strings under 256 bytes fit.
std::string Short(const std::string& s) { return U8(static_cast<unsigned>(s.size())) + s; }
std::string Long(const std::string& s) { return U32(static_cast<uint32_t>(s.size())) + s; }
// A field table whose 32-bit length is zero, i.e. with no entries.
const std::string kNoTable = U32(0);

// Type byte, channel, 32-bit payload size, payload, then the frame-end byte 0xCE, so every frame
// is 8 bytes longer than its payload; a heartbeat, Frame(8, 0, ""), is exactly 8 bytes.
std::string Frame(int type, unsigned channel, const std::string& payload) {
  return U8(type) + U16(channel) + U32(static_cast<uint32_t>(payload.size())) + payload + "\xCE";
}
// A method frame's payload is the class id and method id followed by the arguments.
std::string Method(unsigned channel, unsigned klass, unsigned method, const std::string& args) {
  return Frame(1, channel, U16(klass) + U16(method) + args);
}
// A content header for class 60 with weight 0, the 64-bit body size and zero property flags, i.e.
// no properties.
std::string Header(unsigned channel, uint64_t body_size) {
  return Frame(2, channel, U16(60) + U16(0) + U64(body_size) + U16(0));
}
std::string Body(unsigned channel, const std::string& bytes) { return Frame(3, channel, bytes); }

// The length is given explicitly because the header holds NUL bytes that would otherwise end the
// string.
const std::string kProtocolHeader("AMQP\0\0\x09\x01", 8);
// connection.start: version 0-9, empty server properties, mechanisms "PLAIN" and locales "en_US".
const std::string kStart =
    Method(0, 10, 10, U8(0) + U8(9) + kNoTable + Long("PLAIN") + Long("en_US"));
// start-ok with a PLAIN response of NUL, user, NUL, password; the expected connect record carries
// the user but never the password.
const std::string kStartOk = Method(
    0, 10, 11, kNoTable + Short("PLAIN") + Long(std::string("\0ann\0pw-9", 9)) + Short("en_US"));
// connection.open for virtual host "/", an empty reserved string and no flags; the next line is
// its open-ok.
const std::string kOpenVhost = Method(0, 10, 40, Short("/") + Short("") + U8(0));
const std::string kOpenOk = Method(0, 10, 41, Short(""));

// --- Expected records ---

json Fields(const std::string& op, const std::string& dest, const std::string& request) {
  // The four fields every expected record starts from; the helpers below add the rest.
  return {{"messaging.system", "amqp"},
          {"messaging.operation", op},
          {"messaging.destination", dest},
          {"messaging.request", request}};
}

// An answered transaction: status, duration and the bytes of each side.
json Done(json f, const std::string& status, double ms, size_t sent, size_t received,
          bool error = false) {
  f["messaging.status"] = status;
  f["duration_ms"] = ms;
  f["bytes_sent"] = sent;
  f["bytes_received"] = received;
  f["error"] = error;
  return {{"type", "messaging.transaction"}, {"fields", f}};
}

// A transaction that never got its reply: no status, zero duration and zero bytes received, and
// marked incomplete.
json Unanswered(json f, size_t sent) {
  f["duration_ms"] = 0;
  f["bytes_sent"] = sent;
  f["bytes_received"] = 0;
  f["error"] = false;
  return {{"type", "messaging.transaction"}, {"fields", f}, {"incomplete", true}};
}

// A one-way record with no reply, so neither duration nor received bytes.
json Message(json f, size_t sent) {
  f["bytes_sent"] = sent;
  f["error"] = false;
  return {{"type", "messaging.message"}, {"fields", f}};
}

json Anomaly(const char* reason) {
  return {{"type", "analysis.anomaly"},
          {"fields", {{"analysis.reason", reason}}},
          {"incomplete", true}};
}

// A publish's request is its body; the message id is its confirm sequence number, counted from 1
// after confirm.select.
json Published(const std::string& dest, uint64_t seq, const std::string& body) {
  json f = Fields("publish", dest, body);
  f["messaging.message_id"] = std::to_string(seq);
  f["messaging.bytes"] = body.size();
  return f;
}

class AMQP : public package_test::PackageTest {
 protected:
  void SetUp() override { Load("amqp", "vantorel.amqp"); }
};

TEST_F(AMQP, HandshakeConfirmsAndChannelErrors) {
  json connect =
      Fields("connect", "/",
             R"({"mechanism":"PLAIN","user":"ann","virtual_host":"/","client_properties":{}})");
  connect["messaging.response"] = R"({"server_properties":{}})";
  // 8 bytes of protocol header plus start-ok and open from the client; start and open-ok from the
  // broker.
  const size_t hs_sent = 8 + kStartOk.size() + kOpenVhost.size();
  const size_t hs_received = kStart.size() + kOpenOk.size();
  // confirm.select with no-wait off, and its empty select-ok.
  const std::string select = Method(1, 85, 10, U8(0));
  const std::string select_ok = Method(1, 85, 11, "");
  // basic.publish to exchange "ex" with the given routing key, whose body is split into two body
  // frames (2 bytes, then the rest); the destination reads "ex/<routing key>".
  auto publish = [](const std::string& rk, const std::string& body) {
    return Method(1, 60, 40, U16(0) + Short("ex") + Short(rk) + U8(0)) + Header(1, body.size()) +
           Body(1, body.substr(0, 2)) + Body(1, body.substr(2));
  };
  const std::string p1 = publish("a", "one-1"), p2 = publish("b", "two-2"),
                    p3 = publish("c", "three"), p4 = publish("d", "four!");
  // basic.ack for tag 2 with multiple set confirms sequences 1 and 2: durations 15 - 10 = 5 and 15
  // - 11 = 4, since the second publish starts at its first chunk.
  const std::string ack2 = Method(1, 60, 80, U64(2) + U8(1));
  // basic.nack for tag 3 without multiple confirms only the third publish, giving status NACK,
  // error set and duration 15 - 13 = 2.
  const std::string nack3 = Method(1, 60, 120, U64(3) + U8(0));
  // The broker refuses the fourth publish's exchange, a method no one waits for.
  const std::string close =
      Method(1, 20, 40, U16(404) + Short("NOT_FOUND - no exchange") + U16(60) + U16(40));
  // The broker's close is recorded with its own size as sent and the client's close-ok as
  // received, duration 17 - 16 = 1.
  const std::string close_ok = Method(1, 20, 41, "");
  json confirm = Fields("confirm.select", "", R"({"no_wait":false})");
  confirm["messaging.response"] = "{}";
  json channel_close = Fields(
      "channel.close", "",
      R"({"reply_code":404,"reply_text":"NOT_FOUND - no exchange","class_id":60,"method_id":40})");
  // The second publish is cut after 9 bytes, inside its method payload since a frame header is 7
  // bytes; the third and fourth arrive in one call; the broker's heartbeat yields no record; the
  // fourth publish is never confirmed and comes last, unanswered.
  RunCases({
      {"handshake, confirms by a multiple ack and a nack, a broker's channel close",
       {Open(), C(kProtocolHeader, 1), S(kStart, 2), C(kStartOk, 3), C(kOpenVhost, 4),
        S(kOpenOk, 5), C(select, 6), S(select_ok, 7), C(p1, 10), C(p2.substr(0, 9), 11),
        C(p2.substr(9), 12), C(p3 + p4, 13), S(Frame(8, 0, ""), 14), S(ack2 + nack3, 15),
        S(close, 16), C(close_ok, 17)},
       {Done(connect, "OK", 4, hs_sent, hs_received),
        Done(confirm, "OK", 1, select.size(), select_ok.size()),
        Done(Published("ex/a", 1, "one-1"), "OK", 5, p1.size(), ack2.size()),
        Done(Published("ex/b", 2, "two-2"), "OK", 4, p2.size(), ack2.size()),
        Done(Published("ex/c", 3, "three"), "NACK", 2, p3.size(), nack3.size(), true),
        Done(channel_close, "NOT_FOUND", 1, close.size(), close_ok.size(), true),
        Unanswered(Published("ex/d", 4, "four!"), p4.size())}},
  });
}

// No protocol header is sent, so the anomaly comes first and the frames are still read.
TEST_F(AMQP, MethodsWithoutReplyAndDeliveries) {
  // queue.bind with the no-wait bit set expects no reply, so it is reported as a message.
  const std::string bind =
      Method(2, 50, 20, U16(0) + Short("q") + Short("ex") + Short("k") + U8(1) + kNoTable);
  // basic.deliver with delivery tag 7 and a header announcing an empty body, so the delivery is
  // complete without any body frame.
  const std::string deliver =
      Method(2, 60, 60, Short("ctag") + U64(7) + U8(0) + Short("ex") + Short("k")) + Header(2, 0);
  // The client's ack for tag 7 without multiple counts one message, and its destination comes from
  // the delivery it acknowledges.
  const std::string ack = Method(2, 60, 80, U64(7) + U8(0));
  json delivered = Fields("deliver", "ex/k", "");
  delivered["messaging.message_id"] = "7";
  delivered["messaging.bytes"] = 0;
  json acked = Fields("ack", "ex/k", R"({"delivery_tag":7,"multiple":false})");
  acked["messaging.message_id"] = "7";
  acked["messaging.messages"] = 1;
  RunCases({
      {"a no-wait bind is a message; an empty delivery and its ack",
       {Open(), C(bind, 1), S(deliver, 2), C(ack, 3)},
       {Anomaly("amqp_protocol_header_not_seen"),
        Message(
            Fields(
                "queue.bind", "q",
                R"({"queue":"q","exchange":"ex","routing_key":"k","no_wait":true,"arguments":{}})"),
            bind.size()),
        Message(delivered, deliver.size()), Message(acked, ack.size())}},
  });
}

TEST_F(AMQP, UnsupportedAndBadInput) {
  // Tables 41 deep around an empty one: well formed, only too deep.
  std::string deep = kNoTable;
  for (int i = 0; i < 41; ++i) {
    // Each pass wraps the previous table in a one-entry table: field name "t", type 'F' (a nested
    // table), then the previous table.
    std::string entry = Short("t") + "F" + deep;
    deep = U32(static_cast<uint32_t>(entry.size())) + entry;
  }
  // queue.declare for queue "q" with no flags, whose arguments are the deep table.
  const std::string declare = Method(1, 50, 10, U16(0) + Short("q") + U8(0) + deep);
  RunCases({
      {"AMQP 1.0 is reported and left alone",
       {Open(), C(std::string("AMQP\0\x01\0\0", 8), 1), C(Method(1, 50, 10, ""), 2)},
       {Anomaly("amqp_1_0_unsupported")}},
      {"AMQP 1.0 with SASL too",
       {Open(), C(std::string("AMQP\x03\x01\0\0", 8), 1)},
       {Anomaly("amqp_1_0_unsupported")}},
      {"other protocol versions",
       {Open(), C(std::string("AMQP\x01\x01\x00\x09", 8), 1)},
       {Anomaly("amqp_unsupported_version")}},
      {"a frame without its frame end stops that side",
       {Open(), C(kProtocolHeader, 1), C(Frame(8, 0, "").substr(0, 7) + "X", 2), Close(3)},
       {Anomaly("amqp_bad_frame_end"), Unanswered(Fields("connect", "", "{}"), 8)}},
      {"an unknown frame type stops that side",
       {Open(), C(kProtocolHeader, 1), C(U8(9) + U16(0) + U32(0) + "\xCE", 2), Close(3)},
       {Anomaly("amqp_bad_frame_type"), Unanswered(Fields("connect", "", "{}"), 8)}},
      {"tables nested too deep are a malformed frame",
       {Open(), C(kProtocolHeader, 1), C(declare, 2), C(Frame(8, 0, ""), 3), Close(4)},
       {Anomaly("amqp_malformed_frame"), Unanswered(Fields("connect", "", "{}"), 8)}},
  });
}

// Each connection sends the protocol header and the first 1,000,000 bytes of a body frame
// announcing 1,040,000, and none is closed; six hold 6,000,000 frame bytes, under 6 MiB
// (6,291,456), and the seventh brings it to 7,000,000.
TEST_F(AMQP, HeldBytesStayWithinTheBudget) {
  // Unfinished frames of about 1 MB on one connection after another: the
  // seventh passes the 6 MiB held over all connections and stops.
  for (int conn = 1; conn <= 7; ++conn) {
    SCOPED_TRACE(conn);
    bool retired = false;
    auto got =
        Run({Open(),
             C(kProtocolHeader + Frame(3, 1, std::string(1'040'000, 'x')).substr(0, 1'000'000), 1)},
            &retired);
    EXPECT_FALSE(retired);
    if (conn < 7) {
      // An unfinished frame yields nothing yet, and the protocol header was seen, so no anomaly
      // either.
      EXPECT_TRUE(got.empty()) << json(got).dump();
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], Anomaly("amqp_memory_limit"));
    }
  }
}

TEST_F(AMQP, BurstsPastTheCallLimitAreReadOnLaterCalls) {
  // 600 publishes in one call: more records than one call may give. The
  // rest is read on the next call, in order, and nothing is lost.
  std::string burst;
  for (int i = 0; i < 600; ++i) {
    // The last three digits of 1000 + i, e.g. i = 42 gives "042", so each body is 3 bytes and
    // differs per publish.
    std::string body = std::to_string(1000 + i).substr(1);
    burst += Method(1, 60, 40, U16(0) + Short("") + Short("q") + U8(0)) + Header(1, body.size()) +
             Body(1, body);
  }
  bool retired = false;
  auto got = Run({Open(), C(burst, 1), Close(2)}, &retired);
  EXPECT_FALSE(retired);
  // One record per publish plus the anomaly for the missing protocol header.
  ASSERT_EQ(got.size(), 601u);
  EXPECT_EQ(got[0], Anomaly("amqp_protocol_header_not_seen"));
  for (int i = 0; i < 600; ++i) {
    EXPECT_EQ(got[static_cast<size_t>(i) + 1]["fields"]["messaging.request"],
              std::to_string(1000 + i).substr(1));
  }
}

}  // namespace
}  // namespace vtl::plugin
