// The vantorel.redis package built with the guest toolchain and run in the
// plugin host: exact records for RESP2 and RESP3 exchanges split across
// calls any way, pub/sub, MONITOR, replication, credentials and hostile input.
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

// Steps are built as {kind, originator, data, time}. Open carries the protocol name "redis" from
// the originating side at time 0.
Step Open() { return {kOpen, true, "redis", 0}; }
// C steps are data from the originator (the client) and S steps are data from the other side (the
// server). The optional time is what the expected durations are measured against.
Step C(std::string d, int64_t at = 0) { return {kData, true, std::move(d), at}; }
Step S(std::string d, int64_t at = 0) { return {kData, false, std::move(d), at}; }
// Close comes from the non-originating side and Gap from the originating side, each with no data.
Step Close(int64_t at = 0) { return {kClose, false, "", at}; }
Step Gap(int64_t at = 0) { return {kGap, true, "", at}; }

// A command as redis-cli sends it: an array of bulk strings.
std::string Cmd(std::initializer_list<std::string> args) {
  // Cmd({"GET", "k"}) yields "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n", which is 4 + 4 + 5 + 4 + 3 = 20
  // bytes. Expected bytes_sent values are derived from these sizes.
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

// error defaults to false here. Error() merged through a record's extra turns it to true and adds
// the code.
json Fields(const std::string& op, const std::string& statement, const std::string& db = "0") {
  return {{"db.system", "redis"},
          {"db.operation", op},
          {"db.statement", statement},
          {"db.name", db},
          {"error", false}};
}

// extra is merged last with update, so it can add cache fields or override error and db.name.
json Txn(const std::string& op, const std::string& statement, const std::string& response,
         double ms, size_t sent, size_t received, json extra = json::object()) {
  json f = Fields(op, statement);
  f["db.response"] = response;
  f["duration_ms"] = ms;
  f["bytes_sent"] = sent;
  f["bytes_received"] = received;
  // update replaces matching keys rather than merging them deeply, which is enough for the flat
  // fields object.
  f.update(extra);
  return {{"type", "db.transaction"}, {"fields", f}};
}

json Error(const std::string& code) { return {{"error", true}, {"db.error_code", code}}; }

// With incomplete set, as for a request still waiting at a close or gap, the record carries zero
// duration and received bytes plus a top-level incomplete flag. With it cleared, as for requests
// the client told the server not to answer, only bytes_sent is present.
json Unanswered(const std::string& op, const std::string& statement, size_t sent,
                bool incomplete = true) {
  json f = Fields(op, statement);
  f["bytes_sent"] = sent;
  if (incomplete) {
    f["duration_ms"] = 0;
    f["bytes_received"] = 0;
  }
  json r = {{"type", "db.transaction"}, {"fields", f}};
  if (incomplete) r["incomplete"] = true;
  return r;
}

// Messages carry no db.statement, db.name or error. db.channel is omitted when channel is empty,
// as for invalidations and MONITOR lines.
json Message(const std::string& op, const std::string& channel, const std::string& payload,
             size_t bytes) {
  json f = {{"db.system", "redis"},
            {"db.operation", op},
            {"db.response", payload},
            {"bytes_received", bytes}};
  if (!channel.empty()) f["db.channel"] = channel;
  return {{"type", "db.message"}, {"fields", f}};
}

// Every expected anomaly is marked incomplete, with its reason as the only field.
json Anomaly(const char* reason) {
  return {{"type", "analysis.anomaly"},
          {"fields", {{"analysis.reason", reason}}},
          {"incomplete", true}};
}

class Redis : public package_test::PackageTest {
 protected:
  // Each test gets a fresh package instance loaded for the "redis" protocol.
  void SetUp() override { Load("redis", "vantorel.redis"); }
};

TEST_F(Redis, RequestsAndReplies) {
  const std::string get = Cmd({"GET", "k"});
  const std::string set = Cmd({"SET", "k", "v"});
  const std::string mget = Cmd({"MGET", "a", "b", "c"});
  const std::string mget_reply = "*3\r\n$1\r\n1\r\n$-1\r\n$2\r\n22\r\n";
  // One step per byte: no boundary of the protocol is where a call ends.
  std::vector<Step> bytewise = {Open()};
  // Client bytes arrive at time 1 and server bytes at time 3, so the expected duration is 2. The
  // reply "$3\r\nabc\r\n" is the 9 bytes received.
  for (char ch : get) bytewise.push_back(C(std::string(1, ch), 1));
  for (char ch : std::string("$3\r\nabc\r\n")) bytewise.push_back(S(std::string(1, ch), 3));
  RunCases({
      {"split byte by byte",
       bytewise,
       {Txn("GET", "GET k", "abc", 2, get.size(), 9,
            {{"cache.hit", true}, {"cache.value_bytes", 3}})}},
      {"pipeline paired in order",
       {Open(), C(set + get + mget, 1), S("+OK\r\n$-1\r\n", 2), S(mget_reply, 4)},
       {Txn("SET", "SET k v", "OK", 1, set.size(), 5),
        Txn("GET", "GET k", "(nil)", 1, get.size(), 5,
            {{"cache.hit", false}, {"cache.value_bytes", 0}}),
        Txn("MGET", "MGET a b c", R"(["1",null,"22"])", 3, mget.size(), mget_reply.size(),
            {{"cache.hits", 2}, {"cache.misses", 1}, {"cache.value_bytes", 3}})}},
      {"inline commands with quoting; blank lines are no command",
       {Open(), C("PING\r\n\r\nset k \"a b\\n\" 'c d'\n"), S("+PONG\r\n+OK\r\n", 1)},
       {Txn("PING", "PING", "PONG", 1, 6, 7), Txn("SET", "set k a b\n c d", "OK", 1, 20, 5)}},
      {"error replies carry their prefix",
       {Open(), C(Cmd({"INCR", "s"})), S("-WRONGTYPE Operation against a key\r\n", 1),
        C(Cmd({"FOO"}), 2), S("-ERR unknown command 'FOO'\r\n", 2)},
       {Txn("INCR", "INCR s", "WRONGTYPE Operation against a key", 1, Cmd({"INCR", "s"}).size(), 36,
            Error("WRONGTYPE")),
        Txn("FOO", "FOO", "ERR unknown command 'FOO'", 0, Cmd({"FOO"}).size(), 28, Error("ERR"))}},
      {"SELECT names the database of later requests",
       {Open(), C(Cmd({"SELECT", "2"}) + get), S("+OK\r\n$1\r\nx\r\n", 1)},
       {Txn("SELECT", "SELECT 2", "OK", 1, 23, 5),
        [&] {
          json t = Txn("GET", "GET k", "x", 1, get.size(), 7,
                       {{"cache.hit", true}, {"cache.value_bytes", 1}});
          // Only the GET after SELECT carries db.name "2". The SELECT record itself still has the
          // default "0".
          t["fields"]["db.name"] = "2";
          return t;
        }()}},
      {"passwords are never written",
       {Open(),
        C(Cmd({"AUTH", "s3cret"}) + Cmd({"AUTH", "app", "pw"}) +
          Cmd({"HELLO", "3", "AUTH", "app", "pw", "SETNAME", "web"})),
        S("+OK\r\n+OK\r\n-WRONGPASS invalid username-password pair\r\n", 1)},
       {Txn("AUTH", "AUTH ?", "OK", 1, Cmd({"AUTH", "s3cret"}).size(), 5),
        Txn("AUTH", "AUTH ? ?", "OK", 1, Cmd({"AUTH", "app", "pw"}).size(), 5),
        Txn("HELLO", "HELLO 3 AUTH ? ? SETNAME web", "WRONGPASS invalid username-password pair", 1,
            Cmd({"HELLO", "3", "AUTH", "app", "pw", "SETNAME", "web"}).size(), 43,
            Error("WRONGPASS"))}},
      {"CLIENT REPLY OFF and SKIP: unanswered requests do not take replies",
       {Open(),
        C(Cmd({"CLIENT", "REPLY", "OFF"}) + set + Cmd({"CLIENT", "REPLY", "ON"}) +
          Cmd({"CLIENT", "REPLY", "SKIP"}) + set + get),
        S("+OK\r\n$1\r\nv\r\n", 1)},
       {Unanswered("CLIENT", "CLIENT REPLY OFF", 36, false),
        Unanswered("SET", "SET k v", set.size(), false),
        // Emitted as they complete: the unanswered ones at once, the others with their reply.
        Unanswered("CLIENT", "CLIENT REPLY SKIP", 37, false),
        Unanswered("SET", "SET k v", set.size(), false),
        Txn("CLIENT", "CLIENT REPLY ON", "OK", 1, 35, 5),
        Txn("GET", "GET k", "v", 1, get.size(), 7,
            {{"cache.hit", true}, {"cache.value_bytes", 1}})}},
      {"waiting requests are incomplete at the close",
       {Open(), C(get + set), S("$1\r\nv\r\n", 1), Close(3)},
       {Txn("GET", "GET k", "v", 1, get.size(), 7, {{"cache.hit", true}, {"cache.value_bytes", 1}}),
        Unanswered("SET", "SET k v", set.size())}},
      {"a gap ends the connection",
       {Open(), C(get), Gap(1)},
       {Anomaly("redis_gap"), Unanswered("GET", "GET k", get.size())}},
      {"a reply nobody asked for",
       {Open(), S("+OK\r\n"), S("+OK\r\n")},
       {Anomaly("redis_unexpected_reply")}},
  });
}

TEST_F(Redis, RESP3Types) {
  const std::string hello = Cmd({"HELLO", "3"});
  const std::string hello_reply =
      "%3\r\n$6\r\nserver\r\n$5\r\nredis\r\n$5\r\nproto\r\n:3\r\n$7\r\nmodules\r\n*0\r\n";
  const std::string x = Cmd({"X"});
  struct One {
    const char* reply;
    const char* response;
  };
  // Each reply is sent after HELLO 3 has switched the connection to RESP3. The reply text also
  // names the case, and server data at time 5 after the request at time 2 gives 3 ms.
  const One ones[] = {
      {"(3492890328409238509324850943850943825024385\r\n",
       "3492890328409238509324850943850943825024385"},
      {"=15\r\ntxt:Some string\r\n", "Some string"},
      {"#t\r\n", "true"},
      {",inf\r\n", "inf"},
      {"_\r\n", "(nil)"},
      {"~2\r\n+a\r\n,1.5\r\n", R"(["a",1.5])"},
      {"*3\r\n#f\r\n,-inf\r\n%1\r\n:1\r\n_\r\n", R"([false,"-inf",{"1":null}])"},
      // An attribute before the reply and one inside it are left out.
      {"|1\r\n+key-popularity\r\n%1\r\n$1\r\na\r\n,0.19\r\n*2\r\n:1\r\n|1\r\n+ttl\r\n:3\r\n:2\r\n",
       "[1,2]"},
      // Streamed string and streamed aggregate.
      {"$?\r\n;4\r\nHell\r\n;5\r\no wor\r\n;0\r\n", "Hello wor"},
      {"*?\r\n:1\r\n%?\r\n+k\r\n+v\r\n.\r\n.\r\n", R"([1,{"k":"v"}])"},
  };
  std::vector<Case> cases;
  for (const One& o : ones) {
    std::string reply = o.reply;
    cases.push_back({o.reply,
                     {Open(), C(hello), S(hello_reply, 1), C(x, 2), S(reply, 5)},
                     {Txn("HELLO", "HELLO 3", R"({"server":"redis","proto":3,"modules":[]})", 1,
                          hello.size(), hello_reply.size()),
                      Txn("X", "X", o.response, 3, x.size(), reply.size())}});
  }
  // "!21" is a blob error of 21 bytes, making 1 + 2 + 2 + 21 + 2 = 28 bytes in all. Its first word
  // becomes the error code, as with simple errors.
  cases.push_back({"blob error",
                   {Open(), C(x), S("!21\r\nSYNTAX invalid syntax\r\n", 1)},
                   {Txn("X", "X", "SYNTAX invalid syntax", 1, x.size(), 28, Error("SYNTAX"))}});
  RunCases(cases);
}

TEST_F(Redis, PubSubAndMonitor) {
  const std::string sub = Cmd({"SUBSCRIBE", "a", "b"});
  const std::string sub_reply =
      "*3\r\n$9\r\nsubscribe\r\n$1\r\na\r\n:1\r\n"
      "*3\r\n$9\r\nsubscribe\r\n$1\r\nb\r\n:2\r\n";
  const std::string msg = "*3\r\n$7\r\nmessage\r\n$1\r\na\r\n$2\r\nhi\r\n";
  const std::string unsub = Cmd({"UNSUBSCRIBE"});
  const std::string unsub_reply =
      "*3\r\n$11\r\nunsubscribe\r\n$1\r\na\r\n:1\r\n"
      "*3\r\n$11\r\nunsubscribe\r\n$1\r\nb\r\n:0\r\n";
  const std::string lrange = Cmd({"LRANGE", "l", "0", "-1"});
  const std::string lrange_reply = "*3\r\n$7\r\nmessage\r\n$1\r\nx\r\n$1\r\ny\r\n";
  const std::string psub = Cmd({"PSUBSCRIBE", "n*"});
  const std::string psub_reply = ">3\r\n$10\r\npsubscribe\r\n$2\r\nn*\r\n:1\r\n";
  const std::string pmsg = ">4\r\n$8\r\npmessage\r\n$2\r\nn*\r\n$4\r\nnews\r\n$3\r\nnew\r\n";
  const std::string inval = ">2\r\n$10\r\ninvalidate\r\n*1\r\n$3\r\nkey\r\n";
  const std::string event = "+1700000000.123456 [0 127.0.0.1:5000] \"SET\" \"k\" \"v\"\r\n";
  RunCases({
      {"RESP2: confirmations complete SUBSCRIBE, messages are db.message until all are gone",
       {Open(), C(sub), S(sub_reply, 1), S(msg, 5), C(unsub, 6), S(unsub_reply, 7), C(lrange, 8),
        S(lrange_reply, 9)},
       {Txn("SUBSCRIBE", "SUBSCRIBE a b", R"(["subscribe","a",1],["subscribe","b",2])", 1,
            sub.size(), sub_reply.size()),
        Message("MESSAGE", "a", "hi", msg.size()),
        Txn("UNSUBSCRIBE", "UNSUBSCRIBE", R"(["unsubscribe","a",1],["unsubscribe","b",0])", 1,
            unsub.size(), unsub_reply.size()),
        Txn("LRANGE", "LRANGE l 0 -1", R"(["message","x","y"])", 1, lrange.size(),
            lrange_reply.size())}},
      {"RESP3 pushes: pattern messages and invalidations between replies",
       {Open(), C(psub), S(psub_reply, 1), C(Cmd({"GET", "k"}), 2),
        S(pmsg + inval + "$1\r\nv\r\n", 3)},
       {Txn("PSUBSCRIBE", "PSUBSCRIBE n*", R"(["psubscribe","n*",1])", 1, psub.size(),
            psub_reply.size()),
        Message("PMESSAGE", "news", "new", pmsg.size()),
        Message("INVALIDATE", "", R"(["invalidate",["key"]])", inval.size()),
        Txn("GET", "GET k", "v", 1, Cmd({"GET", "k"}).size(), 7,
            {{"cache.hit", true}, {"cache.value_bytes", 1}})}},
      {"MONITOR: the server's event lines",
       {Open(), C(Cmd({"MONITOR"})), S("+OK\r\n" + event, 1)},
       {Txn("MONITOR", "MONITOR", "OK", 1, 17, 5),
        Message("MONITOR", "", event.substr(1, event.size() - 3), event.size())}},
  });
}

TEST_F(Redis, ReplicationIsReportedAndIgnored) {
  const std::string psync = Cmd({"PSYNC", "?", "-1"});
  RunCases({
      {"PSYNC",
       {Open(), C(Cmd({"REPLCONF", "capa", "psync2"})), S("+OK\r\n", 1), C(psync, 2),
        S("+FULLRESYNC 8de1 0\r\n$9\r\nREDIS0011", 3), S("*1\r\n$4\r\nPING\r\n", 4),
        C(Cmd({"REPLCONF", "ACK", "0"}), 5), Close(6)},
       {Txn("REPLCONF", "REPLCONF capa psync2", "OK", 1, Cmd({"REPLCONF", "capa", "psync2"}).size(),
            5),
        Txn("PSYNC", "PSYNC ? -1", "FULLRESYNC 8de1 0", 1, psync.size(), 20),
        Anomaly("redis_replication_stream_unsupported")}},
      {"SYNC",
       {Open(), C(Cmd({"SYNC"})), S("$9\r\nREDIS0011", 1), Close(2)},
       {Txn("SYNC", "SYNC", "replication stream", 1, 14, 13),
        Anomaly("redis_replication_stream_unsupported")}},
  });
}

TEST_F(Redis, HostileInputStaysBounded) {
  const std::string get = Cmd({"GET", "k"});
  // The array header declares 2147483647 elements. The second server step repeats only the
  // elements, since substr(13) drops the 13-byte header, so the array never ends before the close.
  std::string endless = "*2147483647\r\n";
  for (int i = 0; i < 20000; ++i) endless += ":1\r\n";
  std::string deep;
  // Sixty-five nested one-element arrays, one level past the limit of 64.
  for (int i = 0; i < 65; ++i) deep += "*1\r\n";
  RunCases({
      {"an endless array holds no memory and answers nothing yet",
       {Open(), C(get), S(endless, 1), S(endless.substr(13), 2), Close(3)},
       {Unanswered("GET", "GET k", get.size())}},
      {"a huge declared bulk length is skipped as it streams",
       {Open(), C(get), S("$4294967296\r\n" + std::string(100000, 'x'), 1), Close(2)},
       {Unanswered("GET", "GET k", get.size())}},
      {"a length past the limit is malformed",
       {Open(), C(get), S("$4294967297\r\n", 1)},
       {Anomaly("redis_malformed_message"), Unanswered("GET", "GET k", get.size())}},
      {"nesting past 64 levels",
       {Open(), C(get), S(deep, 1)},
       {Anomaly("redis_nesting_limit"), Unanswered("GET", "GET k", get.size())}},
      {"an unknown type byte; nothing is read after it",
       {Open(), C(get + get), S("$1\r\nv\r\n?junk\r\n", 1), S("$1\r\nv\r\n", 2)},
       {Txn("GET", "GET k", "v", 1, get.size(), 7, {{"cache.hit", true}, {"cache.value_bytes", 1}}),
        Anomaly("redis_malformed_message"), Unanswered("GET", "GET k", get.size())}},
      {"an inline command that is not text (TLS on the Redis port)",
       {Open(), C(std::string("\x16\x03\x01\x02\x00\x01\n", 7) + "PING\r\n")},
       {Anomaly("redis_malformed_message")}},
      {"a request that is not RESP",
       {Open(), C("*x\r\n"), C(get)},
       {Anomaly("redis_malformed_message")}},
  });
}

TEST_F(Redis, WaitingRequestsAreCapped) {
  const std::string get = Cmd({"GET", "k"});
  std::vector<Step> steps = {Open()};
  // Five bursts of 205 GETs make 1,025 waiting requests.
  for (int i = 0; i < 5; ++i) {
    std::string burst;
    for (int j = 0; j < 205; ++j) burst += get;
    steps.push_back(C(burst));
  }
  steps.push_back(Close());
  bool retired = false;
  // Run reports through retired whether the instance was retired, and hitting the limits here must
  // not retire it.
  auto got = Run(steps, &retired);
  EXPECT_FALSE(retired);
  // 1,025 requests: the oldest is reported unanswered when the 1,025th comes;
  // the close reports the rest within the host's per-call record limit.
  ASSERT_EQ(got.size(), 2u + 500u + 1u);
  EXPECT_EQ(got[0], Anomaly("redis_pending_limit"));
  // got[1] is the oldest request, pushed out by the pending limit. got[2] onward come from the
  // close.
  EXPECT_EQ(got[1], Unanswered("GET", "GET k", get.size()));
  EXPECT_EQ(got[2], Unanswered("GET", "GET k", get.size()));
  EXPECT_EQ(got.back(), Anomaly("redis_call_record_limit"));
}

// Hundreds of connections each in the middle of a 100,000-byte value: past
// the budget for values being read, values are cut short instead of the
// package running out of its 16 MiB.
TEST_F(Redis, ManyLargeValuesInFlightStayWithinMemory) {
  const std::string get = Cmd({"GET", "k"});
  // Each connection's reply header promises 100,000 bytes, and 70,000 of them arrive at first. 300
  // connections then hold 21,000,000 partial value bytes, more than 16 MiB.
  const std::string head = "$100000\r\n" + std::string(70000, 'v');
  const std::string tail = std::string(30000, 'v') + "\r\n";
  constexpr uint64_t kConnections = 300;
  // Each connection uses handle 1000 + h, so the 300 connections are distinct. All calls share
  // kT0, so timing plays no part.
  auto call = [&](int32_t kind, uint64_t handle, bool originator, const std::string& data) {
    std::vector<std::string> records;
    Status st =
        inst_->Call(Context(), kind, 1000 + handle, originator, package_test::kT0, data, records);
    EXPECT_TRUE(st) << st.error().message();
    return records;
  };
  for (uint64_t h = 0; h < kConnections; ++h) {
    call(kOpen, h, true, "redis");
    call(kData, h, true, get);
    // A partial value completes no transaction, so no record may appear yet.
    EXPECT_TRUE(call(kData, h, false, head).empty());
  }
  size_t full = 0, cut = 0;
  for (uint64_t h = 0; h < kConnections; ++h) {
    auto records = call(kData, h, false, tail);
    ASSERT_EQ(records.size(), 1u);
    json r = json::parse(records[0]);
    EXPECT_EQ(r["truncated"], true);
    // cache.value_bytes reports the declared 100,000 bytes even when db.response holds fewer.
    EXPECT_EQ(r["fields"]["cache.value_bytes"], 100000);
    size_t kept = r["fields"]["db.response"].get<std::string>().size();
    EXPECT_GE(kept, 256u);
    EXPECT_LE(kept, 65536u);
    // The conditional picks which counter to increment. Kept values of exactly 65536 bytes count
    // as full and shorter ones as cut.
    ++(kept == 65536 ? full : cut);
    call(kClose, h, false, "");
  }
  // Both counts must be well above zero. Early connections kept whole 65536-byte prefixes, and
  // many later ones were cut shorter once the budget ran out.
  EXPECT_GT(full, 10u);
  EXPECT_GT(cut, 100u);
}

}  // namespace
}  // namespace vtl::plugin
