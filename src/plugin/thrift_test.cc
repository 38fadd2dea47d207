// The vantorel.thrift package built with the guest toolchain and run in the
// plugin host: exact records for framed Thrift messages built byte by byte
// in the binary and compact protocols.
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

// Opens the connection with "thrift" at time 0. C steps carry client bytes (true) and S steps
// server bytes (false); their sizes become bytes_sent and bytes_received respectively.
Step Open() { return {kOpen, true, "thrift", 0}; }
// at is the step's time. Expected durations are differences of these values: a call at 1 and a
// reply at 4 give duration_ms 3.
Step C(std::string d, int64_t at = 0) { return {kData, true, std::move(d), at}; }
Step S(std::string d, int64_t at = 0) { return {kData, false, std::move(d), at}; }
Step Close(int64_t at = 0) { return {kClose, false, "", at}; }

// --- Wire building ---

std::string BE(uint64_t v, int bytes) {
  std::string out;
  // Most significant byte first. For example, BE(0x0102, 2) gives bytes 01 02, and bits above
  // bytes * 8 are dropped.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
  return out;
}
// Framed transport: a 4-byte big-endian length, then the message.
std::string Frame(const std::string& msg) { return BE(msg.size(), 4) + msg; }
// Each int is truncated to one char, so values 0..255 map to single bytes.
std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Binary protocol.
std::string BStr(const std::string& s) { return BE(s.size(), 4) + s; }
std::string BMsg(int type, const std::string& name, int seqid, const std::string& body) {
  // Strict binary header: the version word with the message type OR'd into its low byte, then the
  // name, the sequence id, and the body.
  return BE(0x80010000u | type, 4) + BStr(name) + BE(static_cast<uint32_t>(seqid), 4) + body;
}
std::string BField(int type, int id, const std::string& value) {
  // Field header: a one-byte type, then a two-byte id, then the value bytes as given.
  return B({type}) + BE(id, 2) + value;
}
// A single zero byte, which ends a struct.
const std::string kStop = B({0});

// Compact protocol.
std::string Varint(uint64_t v) {
  std::string out;
  do {
    // Seven bits per byte, lowest group first, with the high bit set on every byte but the last.
    // For example, 300 gives 0xAC 0x02. The do-while writes one zero byte for 0.
    uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(static_cast<char>(v ? b | 0x80 : b));
  } while (v);
  return out;
}
std::string ZigZag(int64_t v) {
  // The arithmetic shift v >> 63 is all ones for negatives. This maps -1 to 1, 1 to 2 and -2 to 3,
  // so small magnitudes stay short.
  return Varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}
std::string CStr(const std::string& s) { return Varint(s.size()) + s; }
std::string CMsg(int type, const std::string& name, int seqid, const std::string& body) {
  // Compact header: the protocol byte, then the type in the top three bits with version 1 below.
  // The sequence id comes before the name, unlike in BMsg.
  return B({0x82, (type << 5) | 1}) + Varint(static_cast<uint32_t>(seqid)) + CStr(name) + body;
}

// --- Expected records ---

json Txn(Fields f, size_t sent, size_t received, double ms, bool incomplete = false,
         bool truncated = false) {
  // A record counts as answered when rpc.status is given, and error is true only for a status
  // other than "ok". Oneway and pending calls get error false.
  bool reply = f.contains("rpc.status");
  bool error = reply && f["rpc.status"] != "ok";
  // rpc.system is prepended to every expected record, so callers list only the protocol-specific
  // fields.
  Fields all = {{"rpc.system", "thrift"}};
  for (auto& [k, v] : f.items()) all[k] = v;
  all["duration_ms"] = ms;
  all["bytes_sent"] = sent;
  all["bytes_received"] = received;
  all["error"] = error;
  // Converting to plain json drops the insertion order, so comparisons depend on keys and values
  // only.
  json r = {{"type", "rpc.transaction"}, {"fields", json(all)}};
  if (incomplete) r["incomplete"] = true;
  if (truncated) r["truncated"] = true;
  return r;
}
// Anomaly records always carry incomplete: true.
json Anomaly(const char* reason) {
  return {{"type", "analysis.anomaly"},
          {"fields", {{"analysis.reason", reason}}},
          {"incomplete", true}};
}

class Thrift : public package_test::PackageTest {
 protected:
  // Each test starts from a freshly loaded package.
  void SetUp() override { Load("thrift", "vantorel.thrift"); }
};

TEST_F(Thrift, Calls) {
  // getUser(1: i64 id, 2: bool full) on a multiplexed "Users" service.
  const std::string call =
      Frame(BMsg(1, "Users:getUser", 7, BField(10, 1, BE(42, 8)) + BField(2, 2, B({1})) + kStop));
  // A reply's field 0 string shows up as {"0":"bob"}.
  const std::string reply = Frame(BMsg(2, "getUser", 7, BField(11, 0, BStr("bob")) + kStop));
  // Two pipelined compact calls answered in reverse order.
  const std::string c1 = Frame(CMsg(1, "a", 1, B({0x15}) + ZigZag(-1) + B({0})));  // i32 -1
  const std::string c2 = Frame(CMsg(1, "b", 2, B({0x11, 0x12, 0})));  // bools true, false
  const std::string r1 = Frame(CMsg(2, "a", 1, B({0})));
  // This reply's only field has id 1, not 0, and it is expected with status "exception" and error
  // true.
  const std::string r2 = Frame(CMsg(2, "b", 2, B({0x1C, 0x18}) + CStr("x") + B({0, 0})));
  // A oneway call, then a call left without a reply.
  const std::string oneway = Frame(BMsg(4, "log", 0, BField(11, 1, BStr("\xff\xfe")) + kStop));
  // No reply ever comes for seqid 3, so its record is emitted incomplete at the close.
  const std::string pending = Frame(BMsg(1, "slow", 3, kStop));
  // Old-style (non-strict) binary: the name's length, the name, the type.
  const std::string old_call = Frame(BStr("ping") + B({1}) + BE(5, 4) + kStop);
  // The sequence id 5 pairs these two messages.
  const std::string old_reply = Frame(BStr("ping") + B({2}) + BE(5, 4) + kStop);
  // In the first case, the 2-byte first chunk cuts the frame length itself. The "Users:" prefix
  // turns into rpc.service, leaving rpc.method "getUser". In the second case, r2 arrives first, so
  // b's record precedes a's. The oneway record has duration 0 and no status.
  RunCases({
      {"multiplexed binary call split inside its length",
       {Open(), C(call.substr(0, 2), 1), C(call.substr(2, 9), 1), C(call.substr(11), 1),
        S(reply, 4)},
       {Txn({{"rpc.service", "Users"},
             {"rpc.method", "getUser"},
             {"rpc.request_id", "7"},
             {"rpc.serialization", "binary"},
             {"rpc.status", "ok"},
             {"rpc.request", R"({"1":42,"2":true})"},
             {"rpc.response", R"({"0":"bob"})"}},
            call.size(), reply.size(), 3)}},
      {"pipelined compact calls paired by sequence id",
       {Open(), C(c1 + c2, 1), S(r2 + r1, 2)},
       {Txn({{"rpc.method", "b"},
             {"rpc.request_id", "2"},
             {"rpc.serialization", "compact"},
             {"rpc.status", "exception"},
             {"rpc.request", R"({"1":true,"2":false})"},
             {"rpc.response", R"({"1":{"1":"x"}})"}},
            c2.size(), r2.size(), 1),
        Txn({{"rpc.method", "a"},
             {"rpc.request_id", "1"},
             {"rpc.serialization", "compact"},
             {"rpc.status", "ok"},
             {"rpc.request", R"({"1":-1})"},
             {"rpc.response", "{}"}},
            c1.size(), r1.size(), 1)}},
      {"oneway at once, a call without reply incomplete at the close",
       {Open(), C(oneway + pending, 1), Close(5)},
       {Txn({{"rpc.method", "log"},
             {"rpc.request_id", "0"},
             {"rpc.serialization", "binary"},
             {"rpc.request", R"({"1":"fffe"})"}},
            oneway.size(), 0, 0),
        Txn({{"rpc.method", "slow"},
             {"rpc.request_id", "3"},
             {"rpc.serialization", "binary"},
             {"rpc.request", "{}"}},
            pending.size(), 0, 0, true)}},
      {"old-style binary messages",
       {Open(), C(old_call, 1), S(old_reply, 2)},
       {Txn({{"rpc.method", "ping"},
             {"rpc.request_id", "5"},
             {"rpc.serialization", "binary"},
             {"rpc.status", "ok"},
             {"rpc.request", "{}"},
             {"rpc.response", "{}"}},
            old_call.size(), old_reply.size(), 1)}},
  });
}

TEST_F(Thrift, ValuesAsJson) {
  // map<struct, list<set<double>>> and map<i16, uuid>: container keys make
  // [key, value] pairs; numbers and other plain keys become text.
  const std::string keyed =
      BField(13, 1,
             B({12, 15}) + BE(1, 4) + BField(8, 1, BE(3, 4)) + kStop + B({14}) + BE(1, 4) + B({4}) +
                 BE(2, 4) + BE(0x3FF8000000000000ull, 8) + BE(0x7FF0000000000000ull, 8));
  // Casting -2 to uint16_t writes its two's-complement bytes, which the i16 key reads back as
  // "-2".
  const std::string uuids = BField(
      13, 2, B({6, 16}) + BE(1, 4) + BE(static_cast<uint16_t>(-2), 2) + std::string(16, '\x11'));
  const std::string call = Frame(BMsg(1, "m", 1, keyed + uuids + kStop));
  const std::string reply = Frame(BMsg(2, "m", 1, kStop));
  // The map with a struct key becomes a list of [key, value] pairs. The infinite double becomes
  // the string "Infinity", and the 16 bytes of 0x11 become a dashed UUID.
  RunCases(
      {{"nested containers",
        {Open(), C(call, 1), S(reply, 1)},
        {Txn(
            {{"rpc.method", "m"},
             {"rpc.request_id", "1"},
             {"rpc.serialization", "binary"},
             {"rpc.status", "ok"},
             {"rpc.request",
              R"({"1":[[{"1":3},[[1.5,"Infinity"]]]],"2":{"-2":"11111111-1111-1111-1111-111111111111"}})"},
             {"rpc.response", "{}"}},
            call.size(), reply.size(), 0)}}});
}

TEST_F(Thrift, HostileBodies) {
  // 100 levels of struct nesting: past 64 the body is not decoded.
  std::string deep = kStop;
  // Each pass wraps the previous body as field 1 of a struct and adds a stop, giving 100 levels.
  for (int i = 0; i < 100; ++i) deep = BField(12, 1, deep) + kStop;
  const std::string deep_call = Frame(BMsg(1, "deep", 1, deep));
  // A compact list claiming 2^31 - 1 elements in a 20-byte frame.
  const std::string endless = Frame(CMsg(1, "endless", 2, B({0x19, 0xF5}) + Varint(0x7FFFFFFF)));
  // A list of 20,000 strings: its JSON stops at 64 KiB and stays valid.
  std::string strings;
  for (int i = 0; i < 20000; ++i) strings += BStr("item-" + std::to_string(i));
  const std::string big =
      Frame(BMsg(1, "big", 3, BField(15, 1, B({11}) + BE(20000, 4) + strings) + kStop));
  // deep_call and endless share one DATA call, and big comes in a second; nothing answers any of
  // them.
  std::vector<Step> steps = {Open(), C(deep_call + endless, 1), C(big, 1), Close(2)};
  bool retired = false;
  auto got = Run(steps, &retired);
  // None of these bodies may get the package instance retired.
  EXPECT_FALSE(retired);
  ASSERT_EQ(got.size(), 3u);
  // Without a reply before the close, all three records are incomplete, and decode_status replaces
  // rpc.request.
  EXPECT_EQ(got[0], Txn({{"rpc.method", "deep"},
                         {"rpc.request_id", "1"},
                         {"rpc.serialization", "binary"},
                         {"rpc.decode_status", "too_deep"}},
                        deep_call.size(), 0, 0, true));
  EXPECT_EQ(got[1], Txn({{"rpc.method", "endless"},
                         {"rpc.request_id", "2"},
                         {"rpc.serialization", "compact"},
                         {"rpc.decode_status", "malformed"}},
                        endless.size(), 0, 0, true));
  ASSERT_TRUE(got[2]["fields"].contains("rpc.request"));
  EXPECT_EQ(got[2]["truncated"], true);
  // The cut JSON must still be under 64 KiB, parse, and keep a prefix of the list, so it holds
  // more than 1000 items but fewer than 20000.
  const std::string text = got[2]["fields"]["rpc.request"];
  EXPECT_LE(text.size(), 64u * 1024);
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed["1"].is_array());
  EXPECT_GT(parsed["1"].size(), 1000u);
  EXPECT_LT(parsed["1"].size(), 20000u);
  EXPECT_EQ(parsed["1"][0], "item-0");
}

TEST_F(Thrift, UnsupportedAndBadInput) {
  const std::string unframed = BMsg(1, "ping", 1, kStop);
  const std::string compact_unframed = CMsg(1, "ping", 1, B({0}));
  // The frame body begins with the bytes the package reports as header transport.
  const std::string header = Frame(B({0x0F, 0xFF, 0, 0}) + BE(1, 4) + B({0, 1, 0, 0}));
  const std::string call = Frame(BMsg(1, "ping", 1, kStop));
  const std::string reply = Frame(BMsg(2, "ping", 1, kStop));
  // Once a direction is found unframed or in header transport, the later reply yields nothing
  // more. A garbage frame gives one anomaly, and the call behind it still parses. A frame length
  // of 2 ends parsing, so the call after it never appears.
  RunCases({
      {"unframed binary",
       {Open(), C(unframed, 1), S(reply, 2)},
       {Anomaly("thrift_unframed_transport")}},
      {"unframed compact",
       {Open(), C(compact_unframed, 1)},
       {Anomaly("thrift_unframed_transport")}},
      {"header transport",
       {Open(), C(header, 1), S(reply, 2)},
       {Anomaly("thrift_header_transport")}},
      {"a call from the server, a reply nobody asked for",
       {Open(), S(Frame(BMsg(1, "callback", 1, kStop)), 1), S(reply, 2)},
       {Anomaly("thrift_reverse_call"), Anomaly("thrift_unmatched_reply")}},
      {"a frame that is no message is skipped",
       {Open(), C(Frame("garbage!") + call, 1), S(reply, 2)},
       {Anomaly("thrift_malformed_message"), Txn({{"rpc.method", "ping"},
                                                  {"rpc.request_id", "1"},
                                                  {"rpc.serialization", "binary"},
                                                  {"rpc.status", "ok"},
                                                  {"rpc.request", "{}"},
                                                  {"rpc.response", "{}"}},
                                                 call.size(), reply.size(), 1)}},
      {"a frame length too small",
       {Open(), C(BE(2, 4) + "ab" + call, 1)},
       {Anomaly("thrift_malformed_frame")}},
  });
}

// A frame past the hold limit: the head gives the call, the body is not
// decoded, and the next frame parses.
TEST_F(Thrift, LongFramesAreReadByTheirHead) {
  // 3 MiB of payload, well past the hold limit named above.
  const std::string blob(3u << 20, 'z');
  const std::string call = Frame(BMsg(1, "upload", 4, BField(11, 1, BStr(blob)) + kStop));
  const std::string reply = Frame(BMsg(2, "upload", 4, BField(8, 0, BE(1, 4)) + kStop));
  std::vector<Step> steps = {Open()};
  // Sent in 300,000-byte pieces, all at time 1. The reply at 9 gives duration 8.
  for (size_t i = 0; i < call.size(); i += 300000) steps.push_back(C(call.substr(i, 300000), 1));
  steps.push_back(S(reply, 9));
  // The record has no rpc.request, but the response is decoded and decode_status reads
  // "oversized".
  RunCases({{"a 3 MiB call",
             steps,
             {Txn({{"rpc.method", "upload"},
                   {"rpc.request_id", "4"},
                   {"rpc.serialization", "binary"},
                   {"rpc.status", "ok"},
                   {"rpc.response", R"({"0":1})"},
                   {"rpc.decode_status", "oversized"}},
                  call.size(), reply.size(), 8)}}});
}

// Hundreds of oneway calls in one DATA call: past the host's per-call record
// budget the rest of that call's records give way to one anomaly.
TEST_F(Thrift, RecordsPerCallStayWithinTheHostLimit) {
  auto oneway = [](int i) { return Frame(BMsg(4, "log", i, kStop)); };
  std::string all;
  for (int i = 0; i < 600; ++i) all += oneway(i);
  // The first DATA call holds seqids 0..599, and the second holds only seqid 600.
  Case c{"600 oneway calls in one call", {Open(), C(all, 1), C(oneway(600), 2)}, {}};
  auto record = [&](int i) {
    return Txn({{"rpc.method", "log"},
                {"rpc.request_id", std::to_string(i)},
                {"rpc.serialization", "binary"},
                {"rpc.request", "{}"}},
               oneway(i).size(), 0, 0);
  };
  // Only the first 500 oneway records of that call are expected, then the limit anomaly.
  for (int i = 0; i < 500; ++i) c.records.push_back(record(i));
  c.records.push_back(Anomaly("thrift_call_record_limit"));
  c.records.push_back(record(600));  // the next call has its own budget
  RunCases({c});
}

}  // namespace
}  // namespace vtl::plugin
