// The vantorel.memcached package built with the guest toolchain and run in
// the plugin host: exact records for text and binary exchanges split across
// calls, noreply, the server's handling of bad data blocks, and the parts of
// the protocol that are reported as not decoded.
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

// Each step is {kind, originator, data, at}. Client bytes use originator true and server bytes
// false. Expected durations are differences of at: a request sent at 1 and finished by a reply at
// 2 gives duration_ms 1.
Step Open() { return {kOpen, true, "memcached", 0}; }
// Request bytes, from the side that opened the connection.
Step C(std::string d, int64_t at = 0) { return {kData, true, std::move(d), at}; }
// Reply bytes, from the answering side.
Step S(std::string d, int64_t at = 0) { return {kData, false, std::move(d), at}; }
Step Close(int64_t at = 0) { return {kClose, false, "", at}; }
// A gap on the client side; the gap case expects an anomaly followed by the pending request as
// incomplete.
Step Gap(int64_t at = 0) { return {kGap, true, "", at}; }

// Builds an expected transaction with every field a finished exchange carries and error false.
// Extra is merged over it by update, so a case can add cache fields or override error and
// db.error_code, as Error() does.
json Txn(const std::string& op, const std::string& statement, const std::string& response,
         double ms, size_t sent, size_t received, json extra = json::object()) {
  json f = {{"db.system", "memcached"},   {"db.operation", op}, {"db.statement", statement},
            {"db.response", response},    {"duration_ms", ms},  {"bytes_sent", sent},
            {"bytes_received", received}, {"error", false}};
  f.update(extra);
  return {{"type", "db.transaction"}, {"fields", f}};
}

// Meant as Txn's extra: it overrides error to true and adds the code taken from the reply.
json Error(const std::string& code) { return {{"error", true}, {"db.error_code", code}}; }

// A request without a reply: noreply (complete) or never answered (incomplete).
json NoReply(const std::string& op, const std::string& statement, size_t sent,
             bool incomplete = false, json extra = json::object()) {
  json f = {{"db.system", "memcached"},
            {"db.operation", op},
            {"db.statement", statement},
            {"bytes_sent", sent},
            {"error", false}};
  // Only a request cut off by a close, a gap or stopped decoding gets zero duration and zero
  // received bytes. A noreply or quit record has neither field and no db.response.
  if (incomplete) {
    f["duration_ms"] = 0;
    f["bytes_received"] = 0;
  }
  f.update(extra);
  json r = {{"type", "db.transaction"}, {"fields", f}};
  // The incomplete flag sits on the record beside type, not among the fields.
  if (incomplete) r["incomplete"] = true;
  return r;
}

// Anomaly records carry only the reason and are always marked incomplete.
json Anomaly(const char* reason) {
  return {{"type", "analysis.anomaly"},
          {"fields", {{"analysis.reason", reason}}},
          {"incomplete", true}};
}

// A binary protocol message: magic, opcode, key length, extras length,
// data type, status (responses) or vbucket, body length, opaque, cas.
std::string Bin(uint8_t magic, uint8_t op, const std::string& extras, const std::string& key,
                const std::string& value, uint32_t opaque, uint16_t status = 0) {
  // Bytes 5 (data type) and 16 to 23 (cas) stay zero. Bytes 6 and 7 hold the status for responses;
  // Req passes none, so a request's vbucket stays 0.
  std::string h(24, '\0');
  h[0] = static_cast<char>(magic);
  h[1] = static_cast<char>(op);
  // Key length is 16-bit big-endian in bytes 2 and 3; the extras length has one byte, so extras
  // here must stay under 256 bytes.
  h[2] = static_cast<char>(key.size() >> 8);
  h[3] = static_cast<char>(key.size());
  h[4] = static_cast<char>(extras.size());
  h[6] = static_cast<char>(status >> 8);
  h[7] = static_cast<char>(status);
  // Body length counts extras, key and value. The set below has 8 extras bytes, a 1-byte key and a
  // 5-byte value, so its body is 14 and it is 24 + 14 = 38 bytes on the wire.
  uint32_t body = static_cast<uint32_t>(extras.size() + key.size() + value.size());
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<char>(body >> (24 - 8 * i));
  // The opaque in bytes 12 to 15 is what pairs a response with its request, so each request in a
  // case gets its own value.
  for (int i = 0; i < 4; ++i) h[12 + i] = static_cast<char>(opaque >> (24 - 8 * i));
  return h + extras + key + value;
}
std::string Req(uint8_t op, const std::string& extras, const std::string& key,
                const std::string& value, uint32_t opaque) {
  // 0x80 is the binary protocol's request magic; Res uses 0x81, its response magic.
  return Bin(0x80, op, extras, key, value, opaque);
}
std::string Res(uint8_t op, const std::string& extras, const std::string& key,
                const std::string& value, uint32_t opaque, uint16_t status = 0) {
  return Bin(0x81, op, extras, key, value, opaque, status);
}
// Writes the low `bytes` bytes of v, most significant first; for example, Be(7, 4) gives three
// zero bytes, then 7.
std::string Be(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

class Memcached : public package_test::PackageTest {
 protected:
  // Runs before each test, so every test starts from a freshly loaded package.
  void SetUp() override { Load("memcached", "vantorel.memcached"); }
};

TEST_F(Memcached, TextProtocol) {
  // The command line is 13 bytes and the data block "hello\r\n" is 7, so the record expects 20
  // bytes sent and 8 received for "STORED\r\n".
  const std::string set = "set k 0 0 5\r\nhello\r\n";
  const std::string get = "get k x\r\n";
  const std::string get_reply = "VALUE k 0 5\r\nhello\r\nEND\r\n";
  // Every request byte is its own client step at time 1 and every reply byte its own server step
  // at 2. The parser must therefore keep partial lines and data blocks across calls; the expected
  // duration is 2 - 1 = 1.
  std::vector<Step> bytewise = {Open()};
  for (char ch : set) bytewise.push_back(C(std::string(1, ch), 1));
  for (char ch : std::string("STORED\r\n")) bytewise.push_back(S(std::string(1, ch), 2));
  // In the pipelined case the reply is cut after 15 bytes, inside "hello", and the incr answer
  // shares the second chunk. In the bad-block case the line declares 2 bytes, so "ab" is the value
  // and "cd" sits where CRLF belongs. The set then counts 13 + 2 + 2 = 17 bytes, "ef\r\n" becomes
  // a 4-byte command and the last "\r\n" a 2-byte blank one, each answered by a 7-byte ERROR. In
  // the meta case the get stays incomplete although END follows.
  RunCases({
      {"split byte by byte",
       bytewise,
       {Txn("SET", "set k 0 0 5", "STORED", 1, set.size(), 8, {{"cache.value_bytes", 5}})}},
      {"pipelined: a multi-key get with a miss, then incr",
       {Open(), C(get + "incr n 2\r\n"), S(get_reply.substr(0, 15), 1),
        S(get_reply.substr(15) + "7\r\n", 2)},
       {Txn("GET", "get k x", R"({"k":"hello"})", 2, get.size(), get_reply.size(),
            {{"cache.hits", 1}, {"cache.misses", 1}, {"cache.value_bytes", 5}}),
        Txn("INCR", "incr n 2", "7", 2, 10, 3)}},
      {"gat reads keys after the expiry",
       {Open(), C("gat 60 a\r\n"), S("END\r\n", 1)},
       {Txn("GAT", "gat 60 a", "{}", 1, 10, 5, {{"cache.hit", false}, {"cache.value_bytes", 0}})}},
      {"noreply and quit are reported at once",
       {Open(), C("set q 0 0 1 noreply\r\nx\r\ndelete q noreply\r\nquit\r\n")},
       {NoReply("SET", "set q 0 0 1 noreply", 24, false, {{"cache.value_bytes", 1}}),
        NoReply("DELETE", "delete q noreply", 18), NoReply("QUIT", "quit", 6)}},
      {"a bad data block: CLIENT_ERROR, and its rest is read as a command",
       {Open(), C("set b 0 0 2\r\nabcdef\r\n\r\n"),
        S("CLIENT_ERROR bad data chunk\r\nERROR\r\nERROR\r\n", 1)},
       {Txn("SET", "set b 0 0 2", "CLIENT_ERROR bad data chunk", 1, 17, 29,
            {{"error", true}, {"db.error_code", "CLIENT_ERROR"}, {"cache.value_bytes", 2}}),
        Txn("EF", "ef", "ERROR", 1, 4, 7, Error("ERROR")),
        // The server answers a blank line too.
        Txn("", "", "ERROR", 1, 2, 7, Error("ERROR"))}},
      {"a refused storage line has no data block",
       {Open(), C("set n 0 0 -1\r\nversion\r\n"),
        S("CLIENT_ERROR bad command line format\r\nVERSION 1.6.18\r\n", 1)},
       {Txn("SET", "set n 0 0 -1", "CLIENT_ERROR bad command line format", 1, 14, 38,
            Error("CLIENT_ERROR")),
        Txn("VERSION", "version", "VERSION 1.6.18", 1, 9, 16)}},
      {"stats, a dump and a reset",
       {Open(), C("stats\r\nstats cachedump 1 1\r\nstats reset\r\n"),
        S("STAT pid 7\r\nSTAT version 1.6.18\r\nEND\r\nITEM a [1 b; 0 s]\r\nEND\r\nRESET\r\n", 1)},
       {Txn("STATS", "stats", R"({"pid":"7","version":"1.6.18"})", 1, 7, 38),
        Txn("STATS", "stats cachedump 1 1", R"({"ITEM a [1 b; 0 s]":""})", 1, 21, 24),
        Txn("STATS", "stats reset", "RESET", 1, 13, 7)}},
      {"SERVER_ERROR",
       {Open(), C("set big 0 0 1\r\nx\r\n"), S("SERVER_ERROR out of memory storing object\r\n", 1)},
       {Txn("SET", "set big 0 0 1", "SERVER_ERROR out of memory storing object", 1, 18, 43,
            {{"error", true}, {"db.error_code", "SERVER_ERROR"}, {"cache.value_bytes", 1}})}},
      {"unanswered requests are incomplete at the close",
       {Open(), C("get a\r\n"), Close(1)},
       {NoReply("GET", "get a", 7, true)}},
      {"a gap ends the connection",
       {Open(), C("touch a 10\r\n"), Gap(1)},
       {Anomaly("memcached_gap"), NoReply("TOUCH", "touch a 10", 12, true)}},
      {"meta commands are not decoded",
       {Open(), C("get a\r\nmg a v\r\n"), S("END\r\nEN\r\n", 1)},
       {Anomaly("memcached_meta_protocol_unsupported"), NoReply("GET", "get a", 7, true)}},
      {"a command that is not text",
       {Open(), C("get a\r\n"), C(std::string("\x16\x03\x01\x00\r\n", 6))},
       {Anomaly("memcached_malformed_message"), NoReply("GET", "get a", 7, true)}},
      {"a command line past 64 KiB",
       {Open(), C("get " + std::string(70000, 'k'))},
       {Anomaly("memcached_line_too_long")}},
  });
}

TEST_F(Memcached, BinaryProtocol) {
  // Extras are 4-byte flags 7 and 4-byte expiry 60. The statement lists them after the key, as
  // "SET k 7 60 5", where 5 is the value length.
  const std::string set = Req(0x01, Be(7, 4) + Be(60, 4), "k", "hello", 1);
  const std::string set_reply = Res(0x01, "", "", "", 1);
  const std::string get = Req(0x00, "", "k", "", 2);
  // The get response carries the 4-byte flags as extras and the value in the body, with no key.
  const std::string get_reply = Res(0x00, Be(7, 4), "", "hello", 2);
  const std::string miss = Req(0x00, "", "m", "", 3);
  // Status 1 is a miss: its body text becomes db.response and the record gets cache.hit false.
  const std::string miss_reply = Res(0x00, "", "", "Not found", 3, 0x0001);
  // Incr extras are an 8-byte delta 5, an 8-byte initial value 100 and a 4-byte expiry 0, shown as
  // "INCR n 5 100 0". The reply's 8-byte counter 105 is shown in decimal.
  const std::string incr = Req(0x05, Be(5, 8) + Be(100, 8) + Be(0, 4), "n", "", 4);
  const std::string incr_reply = Res(0x05, "", "", Be(105, 8), 4);
  const std::string bad = Req(0x05, Be(5, 8) + Be(0, 8) + Be(0, 4), "s", "", 5);
  // Status 6 is reported as DELTA_BADVAL, with the body text as the response.
  const std::string bad_reply =
      Res(0x05, "", "", "Non-numeric server-side value for incr or decr", 5, 0x0006);
  // Opcode 0x09 is the quiet get, which the server answers only on a hit.
  const std::string getq = Req(0x09, "", "k", "", 6);
  const std::string stat = Req(0x10, "", "", "", 7);
  // A stat reply is a run of key/value responses with one opaque, ended by a response with an
  // empty key.
  const std::string stats_reply = Res(0x10, "", "pid", "7", 7) + Res(0x10, "", "", "", 7);
  const std::string noop = Req(0x0a, "", "", "", 8);
  const std::string noop_reply = Res(0x0a, "", "", "", 8);
  // Records come out in reply order. The miss and the get finish at 2 (duration 1) and the set at
  // 3 (duration 2). In the quiet case, two getq and one stat give one anomaly per kind, their
  // responses are skipped, and only the noop pairs. For the bad key, byte 11 is the low byte of
  // the body length; zeroing it leaves a 1-byte key in a body of 0.
  RunCases({
      {"responses paired by opaque, out of order",
       {Open(), C(set + get + miss, 1), S(miss_reply + get_reply, 2), S(set_reply, 3)},
       {Txn("GET", "GET m", "Not found", 1, miss.size(), miss_reply.size(),
            {{"cache.hit", false}, {"cache.value_bytes", 0}}),
        Txn("GET", "GET k", "hello", 1, get.size(), get_reply.size(),
            {{"cache.hit", true}, {"cache.value_bytes", 5}}),
        Txn("SET", "SET k 7 60 5", "OK", 2, set.size(), set_reply.size(),
            {{"cache.value_bytes", 5}})}},
      {"incr and decr: counters and a failure",
       {Open(), C(incr + bad), S(incr_reply + bad_reply, 1)},
       {Txn("INCR", "INCR n 5 100 0", "105", 1, incr.size(), incr_reply.size()),
        Txn("INCR", "INCR s 5 0 0", "Non-numeric server-side value for incr or decr", 1, bad.size(),
            bad_reply.size(), Error("DELTA_BADVAL"))}},
      {"quiet commands and stat are reported once and their responses skipped",
       {Open(), C(getq + stat + getq + noop),
        S(Res(0x09, Be(0, 4), "", "v", 6) + stats_reply + noop_reply, 1)},
       {Anomaly("memcached_binary_quiet_unsupported"), Anomaly("memcached_binary_stat_unsupported"),
        Txn("NOOP", "NOOP", "OK", 1, noop.size(), noop_reply.size())}},
      {"the header split across calls",
       {Open(), C(noop.substr(0, 5)), C(noop.substr(5), 1), S(noop_reply.substr(0, 23), 2),
        S(noop_reply.substr(23), 3)},
       {Txn("NOOP", "NOOP", "OK", 3, noop.size(), noop_reply.size())}},
      {"a bad magic byte stops the connection",
       {Open(), C(noop), S(std::string(24, '\x42'), 1), S(noop_reply, 2)},
       {Anomaly("memcached_malformed_message"), NoReply("NOOP", "NOOP", noop.size(), true)}},
      {"a key longer than the body",
       {Open(), C(Req(0x00, "", "k", "", 1).replace(11, 1, std::string(1, '\0')))},
       {Anomaly("memcached_malformed_message")}},
  });
}

// A huge declared body is skipped as it streams; only 64 KiB of it is kept.
TEST_F(Memcached, LargeValuesAreCut) {
  // 24-byte header + 4-byte flags + 200000-byte value = 200028 bytes. This is sent as six
  // 30000-byte server steps and a last one of 20028.
  const std::string get = Req(0x00, "", "k", "", 9);
  std::string value(200000, 'v');
  const std::string reply = Res(0x00, Be(0, 4), "", value, 9);
  std::vector<Step> steps = {Open(), C(get)};
  for (size_t at = 0; at < reply.size(); at += 30000)
    steps.push_back(S(reply.substr(at, 30000), 1));
  // Run fills this, but no expectation in this test reads it.
  bool retired = false;
  auto got = Run(steps, &retired);
  ASSERT_EQ(got.size(), 1u);
  // Only the first 65536 value bytes are kept, while value_bytes and bytes_received count
  // everything.
  EXPECT_EQ(got[0]["truncated"], true);
  EXPECT_EQ(got[0]["fields"]["db.response"], std::string(65536, 'v'));
  EXPECT_EQ(got[0]["fields"]["cache.value_bytes"], 200000);
  EXPECT_EQ(got[0]["fields"]["bytes_received"], reply.size());

  // 18-byte VALUE line + value + "\r\nEND\r\n" = 200025 bytes. The JSON wrapper {"k":"..."} takes
  // 8 of the 65536 kept characters, leaving 65528 for the value.
  const std::string text = "VALUE k 0 200000\r\n" + value + "\r\nEND\r\n";
  steps = {Open(), C("get k\r\n")};
  for (size_t at = 0; at < text.size(); at += 30000) steps.push_back(S(text.substr(at, 30000), 1));
  got = Run(steps, &retired);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["truncated"], true);
  EXPECT_EQ(got[0]["fields"]["cache.value_bytes"], 200000);
  EXPECT_EQ(got[0]["fields"]["bytes_received"], text.size());
  // The summary keeps as much of the value as the text limit allows.
  EXPECT_EQ(got[0]["fields"]["db.response"], R"({"k":")" + std::string(65536 - 8, 'v') + "\"}");
}

TEST_F(Memcached, DatagramsAreNotDecoded) {
  // Each datagram is an 8-byte zeroed frame header before a text command. Two datagrams still give
  // a single anomaly and no transaction.
  RunCases({{"udp",
             {Open(),
              {kDatagram, true, std::string(8, '\0') + "get a\r\n", 0},
              {kDatagram, true, std::string(8, '\0') + "get b\r\n", 1}},
             {Anomaly("memcached_udp_unsupported")}}});
}

// Hundreds of connections each in the middle of a 100,000-byte value: past
// the budget for values being read, values are cut short instead of the
// package running out of its 16 MiB.
TEST_F(Memcached, ManyLargeValuesInFlightStayWithinMemory) {
  // 18 + 100000 + 7 = 100025 bytes. The first 70000 leave each value unfinished, so 300
  // connections put 21,000,000 bytes of partial values in flight.
  const std::string text = "VALUE k 0 100000\r\n" + std::string(100000, 'v') + "\r\nEND\r\n";
  constexpr uint64_t kConnections = 300;
  // Calls the loaded instance directly, so many connections stay open at once. Handles are 1000 +
  // h, and every call uses the same time kT0.
  auto call = [&](int32_t kind, uint64_t handle, bool originator, const std::string& data) {
    std::vector<std::string> records;
    Status st =
        inst_->Call(Context(), kind, 1000 + handle, originator, package_test::kT0, data, records);
    EXPECT_TRUE(st) << st.error().message();
    return records;
  };
  for (uint64_t h = 0; h < kConnections; ++h) {
    call(kOpen, h, true, "memcached");
    call(kData, h, true, "get k\r\n");
    // No record yet, because the value is still arriving.
    EXPECT_TRUE(call(kData, h, false, text.substr(0, 70000)).empty());
  }
  size_t full = 0, cut = 0;
  for (uint64_t h = 0; h < kConnections; ++h) {
    // The remaining 30025 bytes finish each value and must yield exactly one record.
    auto records = call(kData, h, false, text.substr(70000));
    ASSERT_EQ(records.size(), 1u);
    json r = json::parse(records[0]);
    EXPECT_EQ(r["truncated"], true);
    EXPECT_EQ(r["fields"]["cache.value_bytes"], 100000);
    size_t kept = r["fields"]["db.response"].get<std::string>().size();
    EXPECT_LE(kept, 65536u);
    // A response over 60000 characters counts as kept near the limit, a shorter one as cut for
    // memory. Since every value is 100000 bytes, even a kept one is truncated at 65536.
    ++(kept > 60000 ? full : cut);
    call(kClose, h, false, "");
  }
  // Both outcomes must occur, more than 10 kept and more than 100 cut, so the budget is shared out
  // across connections rather than refused to all.
  EXPECT_GT(full, 10u);
  EXPECT_GT(cut, 100u);
}

}  // namespace
}  // namespace vtl::plugin
