// The vantorel.nats package built with the guest toolchain and run in the
// plugin host: exact records for NATS protocol lines and payloads, split
// across calls, with headers, and for the traffic it does not interpret.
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

// A Step carries a kind, a direction flag, data and a time; Open puts the protocol name in its
// data, and C and S differ only in the flag, true for client bytes and false for server bytes.
Step Open() { return {kOpen, true, "nats", 0}; }
Step C(std::string d, int64_t at = 0) { return {kData, true, std::move(d), at}; }
Step S(std::string d, int64_t at = 0) { return {kData, false, std::move(d), at}; }
Step Close(int64_t at = 0) { return {kClose, false, "", at}; }

// Every expected record starts from these three fields; the helpers below take their json by
// value, so each one adds to its own copy.
json Fields(const char* op, const std::string& dest) {
  return {
      {"messaging.system", "nats"}, {"messaging.operation", op}, {"messaging.destination", dest}};
}

// One-way operations (publish, subscribe, unsubscribe, deliver) carry only bytes_sent, the size of
// the whole operation line plus any payload, with no duration or bytes_received.
json Message(json f, size_t sent) {
  f["bytes_sent"] = sent;
  f["error"] = false;
  return {{"type", "messaging.message"}, {"fields", f}};
}

// A transaction pairs a client operation with its answer; duration_ms is the answer's step time
// minus the operation's, so a request at 3 answered at 5 gives 2.
json Done(json f, const std::string& status, double ms, size_t sent, size_t received,
          bool error = false) {
  f["messaging.status"] = status;
  f["duration_ms"] = ms;
  f["bytes_sent"] = sent;
  f["bytes_received"] = received;
  f["error"] = error;
  return {{"type", "messaging.transaction"}, {"fields", f}};
}

json Anomaly(const char* reason) {
  return {{"type", "analysis.anomaly"},
          {"fields", {{"analysis.reason", reason}}},
          {"incomplete", true}};
}

// messaging.bytes counts only the payload, not the line, so "hello" gives 5.
json Payload(json f, const std::string& payload) {
  f["messaging.bytes"] = payload.size();
  f["messaging.request"] = payload;
  return f;
}

class NATS : public package_test::PackageTest {
 protected:
  void SetUp() override { Load("nats", "vantorel.nats"); }
};

// Records show the JSON from this greeting without the leading INFO word and the trailing space.
const std::string kInfo = "INFO {\"server_id\":\"s1\",\"headers\":true} \r\n";

TEST_F(NATS, Exchanges) {
  const std::string connect =
      "CONNECT {\"verbose\":false,\"user\":\"bob\",\"pass\":\"s3cret\",\"name\":\"app\","
      "\"headers\":true,\"no_responders\":true}\r\n";
  json session = Fields("connect", "app");
  // The expected request is the CONNECT object with the pass member dropped and the other members
  // kept in their order.
  session["messaging.request"] =
      R"({"verbose":false,"user":"bob","name":"app","headers":true,"no_responders":true})";
  session["messaging.response"] = R"({"server_id":"s1","headers":true})";
  const std::string hpub = "HPUB svc.none _INBOX.1 12 14\r\nNATS/1.0\r\n\r\nhi\r\n";
  const std::string hmsg = "HMSG _INBOX.1 1 16 16\r\nNATS/1.0 503\r\n\r\n\r\n";
  json request = Payload(Fields("request", "svc.none"), "hi");
  request["messaging.reply_to"] = "_INBOX.1";
  request["messaging.response"] = "";
  const std::string hdeliver = "HMSG orders 5 18 20\r\nNATS/1.0\r\nA: b\r\n\r\nok\r\n";
  json delivered = Payload(Fields("deliver", "orders"), "ok");
  delivered["messaging.message_id"] = "5";
  // The session's bytes_received is kInfo plus the 6 bytes of PONG, and its duration runs from the
  // CONNECT at 1 to the PONG at 2. The 503 status line in the first HMSG makes the request an
  // error. The later HMSG, whose status line is a bare NATS/1.0, becomes a delivery with message
  // id 5.
  RunCases({
      {"a request with headers answered by no responders; the password is left out",
       {Open(), S(kInfo, 0), C(connect + "PING\r\n", 1), S("PONG\r\n", 2), C(hpub, 3), S(hmsg, 5),
        S(hdeliver, 6)},
       {Done(session, "OK", 1, connect.size(), kInfo.size() + 6),
        Done(request, "503", 2, hpub.size(), hmsg.size(), true),
        Message(delivered, hdeliver.size())}},
      {"a request with no reply is incomplete at the close",
       {Open(), C("PUB q r 1\r\nx\r\n", 1), Close(9)},
       {[] {
         // The request line is 11 bytes and the payload with its CRLF is 3, hence bytes_sent 14;
         // with no reply the duration stays 0 and the record is flagged incomplete rather than
         // dropped.
         json f = Payload(Fields("request", "q"), "x");
         f["messaging.reply_to"] = "r";
         f["duration_ms"] = 0;
         f["bytes_sent"] = 14;
         f["bytes_received"] = 0;
         f["error"] = false;
         return json{{"type", "messaging.transaction"}, {"fields", f}, {"incomplete", true}};
       }()}},
  });
}

TEST_F(NATS, SplitOperations) {
  json sub = Fields("subscribe", "a.>");
  sub["messaging.message_id"] = "9";
  json unsub = Fields("unsubscribe", "a.>");
  unsub["messaging.message_id"] = "9";
  // The chunks end mid word, mid CRLF and mid payload, yet a record appears only once its
  // operation is whole: the publish is 11 line bytes plus 7 for hello and CRLF, giving 18, SUB is
  // 13 and UNSUB 9.
  RunCases({
      {"lines and payloads split anywhere",
       {Open(), C("PU", 1), C("B a.b 5\r", 2), C("\nhel", 3), C("lo\r", 4),
        C("\nSUB a.> q 9\r\nUN", 5), C("SUB 9\r\n", 6)},
       {Message(Payload(Fields("publish", "a.b"), "hello"), 18), Message(sub, 13),
        Message(unsub, 9)}},
  });
}

TEST_F(NATS, UnsupportedAndBadInput) {
  // Each JetStream PUB is a 20-byte line plus the empty payload's CRLF, giving 22, and the anomaly
  // comes only once, ahead of both records. In the route, WebSocket and unknown-operation cases
  // the anomaly is the only record, so the PUB that follows is never read.
  RunCases({
      {"JetStream subjects are reported once and recorded as publishes",
       {Open(), C("PUB $JS.API.INFO 0\r\n\r\nPUB $JS.API.INFO 0\r\n\r\n", 1)},
       {Anomaly("nats_jetstream_not_interpreted"),
        Message(Payload(Fields("publish", "$JS.API.INFO"), ""), 22),
        Message(Payload(Fields("publish", "$JS.API.INFO"), ""), 22)}},
      {"route traffic is left alone",
       {Open(), C("RS+ $G foo\r\nPUB a 1\r\nx\r\n", 1)},
       {Anomaly("nats_server_routes_unsupported")}},
      {"NATS over WebSocket is left alone",
       {Open(), C("GET / HTTP/1.1\r\nHost: x\r\n\r\n", 1), S("HTTP/1.1 101 Switching\r\n", 2)},
       {Anomaly("nats_websocket_unsupported")}},
      {"an unknown operation stops that side",
       {Open(), C("FOO bar\r\nPUB a 1\r\nx\r\n", 1)},
       {Anomaly("nats_unknown_client_operation")}},
      {"a payload length that is not a number",
       {Open(), C("PUB a -1\r\n", 1)},
       {Anomaly("nats_unknown_client_operation")}},
      {"a CONNECT that is not a JSON object is not shown: it may hold credentials",
       {Open(), S(kInfo, 0), C("CONNECT {\"pass\":\"x\"\r\n", 1), S("PONG\r\n", 2)},
       {Anomaly("nats_malformed_connect"),
        [] {
          // The malformed CONNECT is 19 bytes plus CRLF, giving 21; with no name the destination
          // is empty and no request is recorded.
          json f = Fields("connect", "");
          f["messaging.response"] = R"({"server_id":"s1","headers":true})";
          return Done(f, "OK", 1, 21, kInfo.size() + 6);
        }()}},
      {"a line past 64 KiB",
       {Open(), C("PUB " + std::string(70000, 'a'), 1)},
       {Anomaly("nats_line_too_long")}},
  });
}

TEST_F(NATS, VerboseAcknowledgements) {
  const std::string connect = "CONNECT {\"verbose\":true}\r\n";
  json session = Fields("connect", "");
  session["messaging.request"] = R"({"verbose":true})";
  session["messaging.response"] = R"({"server_id":"s1","headers":true})";
  const std::string pub = "PUB q rep 1\r\n?\r\n";
  json request = Payload(Fields("request", "q"), "?");
  request["messaging.reply_to"] = "rep";
  request["messaging.response"] = "!";
  json sub = Fields("subscribe", "x..y");
  sub["messaging.message_id"] = "2";
  // Each +OK (5 bytes) counts toward the operation it answers. The request's bytes_received is 5
  // plus the 16-byte MSG, and its duration runs from 3 to the MSG at 7. The -ERR text, 24 bytes,
  // becomes the status of the SUB still waiting and marks it as an error.
  RunCases({
      {"+OK answers each operation; a request still waits for its reply",
       {Open(), S(kInfo, 0), C(connect, 1), S("+OK\r\n", 2), C(pub, 3), S("+OK\r\n", 4),
        C("SUB x..y 2\r\n", 5), S("MSG rep 1 1\r\n!\r\n-ERR 'Invalid Subject'\r\n", 7)},
       {Done(session, "OK", 1, connect.size(), kInfo.size() + 5),
        Done(request, "OK", 4, pub.size(), 5 + 16), Done(sub, "Invalid Subject", 2, 12, 24, true)}},
  });
}

TEST_F(NATS, HeldBytesStayWithinTheBudget) {
  // Unfinished payloads of about 1 MB on one connection after another: the
  // seventh passes the 6 MiB held over all connections and stops.
  for (int conn = 1; conn <= 7; ++conn) {
    SCOPED_TRACE(conn);
    bool retired = false;
    // The declared length of 1,040,000 keeps each payload unfinished. Six held payloads of
    // 1,000,000 bytes stay below 6 MiB (6,291,456 bytes), and the seventh brings the total past
    // it; even then the package is not retired.
    auto got = Run({Open(), C("PUB t 1040000\r\n" + std::string(1'000'000, 'x'), 1)}, &retired);
    EXPECT_FALSE(retired);
    if (conn < 7) {
      EXPECT_TRUE(got.empty()) << json(got).dump();
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], Anomaly("nats_memory_limit"));
    }
  }
}

TEST_F(NATS, BurstsPastTheCallLimitAreReadOnLaterCalls) {
  // 600 publishes in one call: more records than one call may give. The
  // rest is read on the next call, in order, and nothing is lost.
  std::string burst;
  // to_string(1000 + i).substr(1) pads each index to three digits, so i = 7 gives "007", which
  // matches the declared length 3.
  for (int i = 0; i < 600; ++i)
    burst += "PUB t 3\r\n" + std::to_string(1000 + i).substr(1) + "\r\n";
  bool retired = false;
  auto got = Run({Open(), C(burst, 1), Close(2)}, &retired);
  EXPECT_FALSE(retired);
  // All 600 records must arrive despite the per-call limit, and the loop below checks their order
  // by payload.
  ASSERT_EQ(got.size(), 600u);
  for (int i = 0; i < 600; ++i) {
    EXPECT_EQ(got[static_cast<size_t>(i)]["fields"]["messaging.request"],
              std::to_string(1000 + i).substr(1));
  }
}

}  // namespace
}  // namespace vtl::plugin
