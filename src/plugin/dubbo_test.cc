// The vantorel.dubbo package built with the guest toolchain and run in the
// plugin host: exact records for Dubbo 2 messages whose Hessian2 bodies are
// built byte by byte (the capture test covers what hessian.js writes).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plugin/host.h"
#include "plugin/manifest.h"
#include "plugin/package_test_util.h"

namespace vtl::plugin {
namespace {

using package_test::Case;
using package_test::Step;
using Fields = nlohmann::ordered_json;
using nlohmann::json;

// The bool is the side: true for client data and false for server data. The last field is the step
// time used for duration_ms.
Step Open() { return {kOpen, true, "dubbo", 0}; }
Step C(std::string d, int64_t at = 0) { return {kData, true, std::move(d), at}; }
Step S(std::string d, int64_t at = 0) { return {kData, false, std::move(d), at}; }
Step Close(int64_t at = 0) { return {kClose, false, "", at}; }

// --- Wire building ---

std::string BE(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
  return out;
}
std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Bits of the flag byte, ORed together by Call and Message. The low bits carry the serialization
// id: 2 for hessian2, and 8 in the case expected as kryo.
constexpr int kRequest = 0x80, kTwoWay = 0x40, kEvent = 0x20, kHessian2 = 2;

// A 16-byte header of two fixed leading bytes, flag, status, an 8-byte id and a 4-byte body
// length, followed by the body.
std::string Message(int flag, int status, uint64_t id, const std::string& body) {
  return B({0xDA, 0xBB, flag, status}) + BE(id, 8) + BE(body.size(), 4) + body;
}

// Hessian2 values.
std::string H(const std::string& s) {  // a string (ASCII), short or medium form
  // Under 32 bytes the length is one byte. From 32 up to 1023 it is two bytes: 0x30 plus the high
  // bits, then the low byte. A 40-byte string gives 0x30, 0x28.
  const int n = static_cast<int>(s.size());
  return (n < 32 ? B({n}) : B({0x30 + (n >> 8), n & 0xFF})) + s;
}
std::string HInt(int v) { return B({0x90 + v}); }  // -16..47
const std::string kNull = "N";

// Field order is dubbo version, service, service version, method, parameter types, arguments,
// attachments. The default "HZ" is expected back as "attachments":{}.
std::string Body(const std::string& service, const std::string& method, const std::string& types,
                 const std::string& args, const std::string& attachments = "HZ") {
  return H("2.0.2") + H(service) + H("1.0") + H(method) + H(types) + args + attachments;
}
// Requests set the request bit, the two-way bit unless one-way, and hessian2. Their status byte is
// 0.
std::string Call(uint64_t id, const std::string& body, bool two_way = true) {
  return Message(kRequest | (two_way ? kTwoWay : 0) | kHessian2, 0, id, body);
}
// Responses carry only hessian2 in the flag byte. Status 20 is expected as rpc.status "ok", and 31
// as SERVER_TIMEOUT.
std::string Reply(uint64_t id, const std::string& body, int status = 20) {
  return Message(kHessian2, status, id, body);
}

// --- Expected records ---

json Txn(Fields f, size_t sent, size_t received, double ms, bool incomplete = false,
         bool truncated = false) {
  // error is true only for a reply whose status is not "ok". Records without rpc.status, such as
  // one-way or waiting calls, get error false.
  bool reply = f.contains("rpc.status");
  bool error = reply && f["rpc.status"] != "ok";
  // rpc.system comes first and the given fields follow in their order, since ordered_json keeps
  // insertion order.
  Fields all = {{"rpc.system", "dubbo"}};
  for (auto& [k, v] : f.items()) all[k] = v;
  all["duration_ms"] = ms;
  all["bytes_sent"] = sent;
  all["bytes_received"] = received;
  all["error"] = error;
  json r = {{"type", "rpc.transaction"}, {"fields", json(all)}};
  if (incomplete) r["incomplete"] = true;
  if (truncated) r["truncated"] = true;
  return r;
}
json Anomaly(const char* reason) {
  return {{"type", "analysis.anomaly"},
          {"fields", {{"analysis.reason", reason}}},
          {"incomplete", true}};
}

// Expected rpc.request text. args must already be a JSON array.
std::string Request(const std::string& types, const std::string& args) {
  return R"({"dubbo":"2.0.2","version":"1.0","parameter_types":")" + types + R"(","arguments":)" +
         args + R"(,"attachments":{}})";
}

class Dubbo : public package_test::PackageTest {
 protected:
  void SetUp() override { Load("dubbo", "vantorel.dubbo"); }
};

TEST_F(Dubbo, HessianValues) {
  // Every value form: ints and longs in their sizes, doubles, dates, string
  // and binary chunks, a surrogate pair in modified UTF-8, typed and
  // untyped lists and maps, objects with a class definition, a reference.
  const std::string args =
      B({0xC8 + 1, 0x00}) +                            // int 256
      B({0xD4 - 1, 0xFF, 0xFF}) +                      // int -1 (three-byte form)
      "I" + BE(0x7FFFFFFF, 4) +                        // int 2^31-1
      B({0xE0 + 5}) +                                  // long 5
      B({0x3C, 0x01, 0x00}) +                          // long 256
      "L" + BE(1ull << 40, 8) +                        // long 2^40
      B({0x5B, 0x5C, 0x5D, 0xFE}) +                    // doubles 0, 1, -2
      B({0x5F}) + BE(1500, 4) +                        // double 1.5 (in thousandths)
      "K" + BE(1, 4) +                                 // date: one minute after the epoch
      "R" + BE(2, 2) + "ab" + B({0x01}) + "c" +        // string chunks "ab" + "c"
      B({0x02, 0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}) +  // U+1F600 as two 3-byte surrogates
      "A" + BE(1, 2) + B({0x01}) + B({0x21, 0xFF}) +   // binary chunks 01 + ff
      B({0x7A}) + HInt(1) + HInt(2) +                  // untyped list of 2
      "U" + H("[int") + HInt(3) + "Z" +                // typed variable list
      "M" + H("java.util.TreeMap") + HInt(1) + H("one") + "T" +
      "FZ" +  // typed map, non-string keys
      "C" + H("Pt") + HInt(2) + H("x") + H("y") + "O" + HInt(0) + HInt(1) + HInt(2) +  // object
      B({0x60}) + HInt(3) + "Q" + HInt(0);  // second instance with a reference to the list
  // One JVM type descriptor per argument, in the order the values were written.
  const std::string types =
      "IIIJJJDDDDLjava/util/Date;Ljava/lang/String;Ljava/lang/String;[B"
      "Ljava/util/List;Ljava/util/List;Ljava/util/Map;LPt;LPt;";
  const std::string call = Call(1, Body("svc.Values", "all", types, args));
  // The body starts with 0x94, which is HInt(4), then two maps. They are expected as result and
  // attachments.
  const std::string reply =
      Reply(1, B({0x94}) + "H" + H("k") + H("v") + "Z" + "H" + H("t") + H("1") + "Z");
  RunCases(
      {{"values",
        {Open(), C(call, 1), S(reply, 2)},
        {Txn(
            {{"rpc.service", "svc.Values"},
             {"rpc.method", "all"},
             {"rpc.request_id", "1"},
             {"rpc.serialization", "hessian2"},
             {"rpc.status", "ok"},
             {"rpc.request",
              Request(
                  types,
                  R"([256,-1,2147483647,5,256,1099511627776,0,1,-2,1.5,"1970-01-01T00:01:00.000Z","abc","😀","01ff",[1,2],[3],{"1":"one","true":false},{"$class":"Pt","x":1,"y":2},{"$class":"Pt","x":3,"y":{"$ref":0}}])")},
             {"rpc.response", R"({"result":{"k":"v"},"attachments":{"t":"1"}})"}},
            call.size(), reply.size(), 1)}}});
}

TEST_F(Dubbo, Exchanges) {
  // An id above 32 bits: 0x123456789 is expected as the decimal string 4886718345.
  const std::string call = Call(0x123456789, Body("svc.A", "get", "J", B({0xE1})));
  const std::string reply = Reply(0x123456789, B({0x91}) + kNull);
  const std::string oneway = Call(2, Body("svc.A", "fire", "", ""), false);
  // The heartbeat has the event bit set and a null body. Its record has method "heartbeat" and no
  // service, request or response.
  const std::string hb = Message(kRequest | kTwoWay | kEvent | kHessian2, 0, 3, kNull);
  const std::string hb_reply = Message(kEvent | kHessian2, 20, 3, kNull);
  const std::string timeout = Reply(4, H("timeout"), 31);
  // A serialization-8 body is not decoded. The record carries only id, serialization, status and
  // unsupported_serialization.
  const std::string kryo = Message(kRequest | kTwoWay | 8, 0, 5, "\x01\x02\x03");
  const std::string kryo_reply = Message(8, 20, 5, "\x04");
  // The call is cut at bytes 7 and 17, inside the 16-byte header and one byte into the body. The 5
  // ms runs from the first call bytes at 1 to the last reply bytes at 6. In the second case the
  // one-way call has 0 ms and 0 bytes received, and the call at 6 is reported incomplete at Close.
  RunCases({
      {"a call split inside its header, a 64-bit id",
       {Open(), C(call.substr(0, 7), 1), C(call.substr(7, 10), 2), C(call.substr(17), 2),
        S(reply.substr(0, 10), 5), S(reply.substr(10), 6)},
       {Txn({{"rpc.service", "svc.A"},
             {"rpc.method", "get"},
             {"rpc.request_id", "4886718345"},
             {"rpc.serialization", "hessian2"},
             {"rpc.status", "ok"},
             {"rpc.request", Request("J", "[1]")},
             {"rpc.response", R"({"result":null})"}},
            call.size(), reply.size(), 5)}},
      {"oneway, heartbeat, a server timeout, another serialization, a call left waiting",
       {Open(), C(oneway + hb + Call(4, Body("svc.A", "slow", "", "")), 1), S(hb_reply, 2),
        S(timeout, 3), C(kryo, 4), S(kryo_reply, 5), C(Call(6, Body("svc.A", "never", "", "")), 6),
        Close(7)},
       {Txn({{"rpc.service", "svc.A"},
             {"rpc.method", "fire"},
             {"rpc.request_id", "2"},
             {"rpc.serialization", "hessian2"},
             {"rpc.request", Request("", "[]")}},
            oneway.size(), 0, 0),
        Txn({{"rpc.method", "heartbeat"},
             {"rpc.request_id", "3"},
             {"rpc.serialization", "hessian2"},
             {"rpc.status", "ok"}},
            hb.size(), hb_reply.size(), 1),
        Txn({{"rpc.service", "svc.A"},
             {"rpc.method", "slow"},
             {"rpc.request_id", "4"},
             {"rpc.serialization", "hessian2"},
             {"rpc.status", "SERVER_TIMEOUT"},
             {"rpc.request", Request("", "[]")},
             {"rpc.response", R"({"error":"timeout"})"}},
            Call(4, Body("svc.A", "slow", "", "")).size(), timeout.size(), 2),
        Txn({{"rpc.request_id", "5"},
             {"rpc.serialization", "kryo"},
             {"rpc.status", "ok"},
             {"rpc.decode_status", "unsupported_serialization"}},
            kryo.size(), kryo_reply.size(), 1),
        Txn({{"rpc.service", "svc.A"},
             {"rpc.method", "never"},
             {"rpc.request_id", "6"},
             {"rpc.serialization", "hessian2"},
             {"rpc.request", Request("", "[]")}},
            Call(6, Body("svc.A", "never", "", "")).size(), 0, 0, true)}},
  });
}

TEST_F(Dubbo, UnsupportedAndBadInput) {
  const std::string call = Call(1, Body("svc.A", "m", "", ""));
  // The Triple case expects only its anomaly, even though a Dubbo reply follows. In the last case,
  // a request sent by the server and a reply to id 9, which was never asked, each get their own
  // anomaly.
  RunCases({
      {"Triple is gRPC's job",
       {Open(), C("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 1), S(Reply(1, B({0x92})), 2)},
       {Anomaly("dubbo_triple_requires_grpc")}},
      {"telnet commands are not Dubbo messages",
       {Open(), C("ls -l\r\n", 1), C(call, 2)},
       {Anomaly("dubbo_malformed_message")}},
      {"a request from the server, a response nobody asked for",
       {Open(), S(call, 1), S(Reply(9, B({0x92})), 2)},
       {Anomaly("dubbo_reverse_call"), Anomaly("dubbo_unmatched_response")}},
  });
}

TEST_F(Dubbo, HostileBodies) {
  // 200 nested untyped lists: past 64 levels the arguments are not decoded.
  std::string deep = kNull;
  // Each round puts one more list start byte before the previous value, giving 200 nested levels
  // around a null.
  for (int i = 0; i < 200; ++i) deep = B({0x79}) + deep;
  const std::string deep_call = Call(1, Body("svc.A", "deep", "Ljava/util/List;", deep));
  // A list claiming 2^31-1 elements in a short body, and a reference to
  // nothing before it.
  const std::string endless =
      Call(2, Body("svc.A", "endless", "Ljava/util/List;", "XI" + BE(0x7FFFFFFF, 4)));
  const std::string dangling = Call(3, Body("svc.A", "ref", "Ljava/lang/Object;", "Q" + HInt(5)));
  // 30,000 strings: the JSON stops within 64 KiB and stays valid.
  std::string many = "X" + std::string("I") + BE(30000, 4);
  for (int i = 0; i < 30000; ++i) many += H("s" + std::to_string(i));
  const std::string big = Call(4, Body("svc.A", "big", "Ljava/util/List;", many));
  // Run reports through this flag, and hostile bodies are expected to leave it false.
  bool retired = false;
  auto got = Run({Open(), C(deep_call + endless + dangling, 1), C(big, 1), Close(2)}, &retired);
  EXPECT_FALSE(retired);
  // The first three calls arrive in one step in order, then the big one. None gets a reply, so all
  // four are reported at Close.
  ASSERT_EQ(got.size(), 4u);
  const char* want_status[] = {"too_deep", "malformed", "malformed"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i]["fields"]["rpc.decode_status"], want_status[i]) << got[i].dump();
    EXPECT_FALSE(got[i]["fields"].contains("rpc.request"));
    EXPECT_EQ(got[i]["fields"]["rpc.method"], i == 0 ? "deep" : i == 1 ? "endless" : "ref");
  }
  // The big list is cut but kept. rpc.request is present, marked truncated, under 64 KiB, and
  // still parses with more than 1000 but fewer than 30,000 elements.
  ASSERT_TRUE(got[3]["fields"].contains("rpc.request")) << got[3].dump();
  EXPECT_EQ(got[3]["truncated"], true);
  const std::string text = got[3]["fields"]["rpc.request"];
  EXPECT_LE(text.size(), 64u * 1024);
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed["arguments"][0].is_array());
  EXPECT_GT(parsed["arguments"][0].size(), 1000u);
  EXPECT_LT(parsed["arguments"][0].size(), 30000u);
}

// A body past the hold limit: the metadata at its head is read, the rest
// skipped, and the next message parses.
TEST_F(Dubbo, LongBodiesAreReadByTheirHead) {
  // One 0x8000-byte final chunk after 64 non-final 'A' chunks. That is 65 * (3 + 32768) =
  // 2,130,115 bytes of argument, past the hold limit.
  std::string blob = "B" + BE(0x8000, 2) + std::string(0x8000, 'z');
  std::string chunks;
  for (int i = 0; i < 64; ++i) chunks += "A" + BE(0x8000, 2) + std::string(0x8000, 'z');
  const std::string call = Call(1, Body("svc.Files", "upload", "[B", chunks + blob));
  const std::string reply = Reply(1, B({0x91}) + HInt(1));
  std::vector<Step> steps = {Open()};
  // Fed in 400,000-byte pieces. The record keeps service and method from the head, has no
  // rpc.request, and the reply at 3 still pairs for 2 ms.
  for (size_t i = 0; i < call.size(); i += 400000) steps.push_back(C(call.substr(i, 400000), 1));
  steps.push_back(S(reply, 3));
  RunCases({{"a 2 MiB upload",
             steps,
             {Txn({{"rpc.service", "svc.Files"},
                   {"rpc.method", "upload"},
                   {"rpc.request_id", "1"},
                   {"rpc.serialization", "hessian2"},
                   {"rpc.status", "ok"},
                   {"rpc.response", R"({"result":1})"},
                   {"rpc.decode_status", "oversized"}},
                  call.size(), reply.size(), 2)}}});
}

}  // namespace
}  // namespace vtl::plugin
