// The vantorel.postgresql package built with the guest toolchain and run in
// the plugin host: exact records for protocol exchanges built message by
// message, for what the real captures do not show (pipelines, failed
// logins, refused and accepted SSLRequests, replication, notifications,
// CopyFail, gaps and hostile lengths).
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
using namespace std::string_literals;

// Writes a big-endian 16-bit field, high byte first: U16(0x0102) gives the bytes 01 02. Only the
// low 16 bits of v are kept.
std::string U16(unsigned v) {
  return {static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)};
}
// Writes a big-endian 32-bit field as two U16 halves, high half first.
std::string U32(uint32_t v) { return U16(v >> 16) + U16(v & 0xFFFF); }
// Appends the zero terminator that follows every protocol string, so Z("x") is two bytes.
std::string Z(const std::string& s) { return s + std::string(1, '\0'); }

// A typed message is one type byte, then a length that counts its own four bytes and the body but
// not the type byte. Query("SELECT 2") has a 9-byte body, so its length field reads 13 and the
// whole message is 14 bytes.
std::string Msg(char type, const std::string& body) {
  return std::string(1, type) + U32(static_cast<uint32_t>(body.size() + 4)) + body;
}
// The startup packet has no type byte. Its length counts itself, the fixed code word, every
// zero-terminated key and value, and the final zero that ends the list.
std::string Startup(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string body = U32(196608);
  for (const auto& [k, v] : params) body += Z(k) + Z(v);
  body.push_back('\0');
  return U32(static_cast<uint32_t>(body.size() + 4)) + body;
}
// An untyped 8-byte packet: a length of 8 and a fixed code word, with no body.
const std::string kSSLRequest = U32(8) + U32(80877103);
// ReadyForQuery is 6 bytes whatever the status. Several expected byte counts below add this size.
std::string Ready(char status = 'I') { return Msg('Z', std::string(1, status)); }
std::string Query(const std::string& sql) { return Msg('Q', Z(sql)); }
std::string Complete(const std::string& tag) { return Msg('C', Z(tag)); }
// A RowDescription with one column named x. The 18 zero bytes fill that column's remaining
// fixed-width attributes, so only the name varies.
std::string RowDesc() { return Msg('T', U16(1) + Z("x") + std::string(18, '\0')); }
std::string Row(const std::string& v) {
  // A DataRow with one column: a 4-byte length, then the value.
  return Msg('D', U16(1) + U32(static_cast<uint32_t>(v.size())) + v);
}
std::string Error(const std::string& code, const std::string& message) {
  // Each error field is a code letter (S, C, M) plus zero-terminated text, and one more zero byte
  // ends the list. The expected records take db.error_code from the C field and db.response from
  // the M field.
  return Msg('E', Z("SERROR") + Z("C" + code) + Z("M" + message) + std::string(1, '\0'));
}
std::string Parse(const std::string& name, const std::string& sql, std::vector<uint32_t> oids) {
  // Parse carries the statement name, the SQL and a count of parameter type codes, then each code
  // as 4 bytes.
  std::string body = Z(name) + Z(sql) + U16(static_cast<unsigned>(oids.size()));
  for (uint32_t o : oids) body += U32(o);
  return Msg('P', body);
}
// Values in one format for all; "\xff" alone stands for NULL.
std::string Bind(const std::string& portal, const std::string& stmt, int format,
                 const std::vector<std::string>& values) {
  // One format code is shared by every value, and the value count follows it.
  std::string body =
      Z(portal) + Z(stmt) + U16(1) + U16(format) + U16(static_cast<unsigned>(values.size()));
  for (const auto& v : values) {
    // NULL goes out as length 0xFFFFFFFF with no bytes, and every other value as its length and
    // bytes. A real one-byte value of 0xFF cannot be passed through this helper.
    body += v == "\xff" ? U32(0xFFFFFFFF) : U32(static_cast<uint32_t>(v.size())) + v;
  }
  // The trailing zero count means no result-column format codes follow.
  return Msg('B', body + U16(0));
}
// The client's Describe uses 'P' and a portal name. Its type byte 'D' is the same one a server
// DataRow uses, so only the direction tells the two apart.
std::string Describe(const std::string& portal) { return Msg('D', "P" + Z(portal)); }
// A row limit of 0 asks for all rows. The row-limit case builds its own Execute with a limit of 1.
std::string Execute(const std::string& portal) { return Msg('E', Z(portal) + U32(0)); }
// Sync has an empty body, so it is the 5-byte message with length 4.
const std::string kSync = Msg('S', "");

Step Open() { return {kOpen, true, "postgresql", 0}; }
// C steps are client-to-server (originator) and S steps server-to-client. at is in milliseconds
// after kT0, and the expected durations are differences of these: a query at 10 answered at 12
// gives 2.
Step C(std::string d, int64_t at = 0) { return {kData, true, std::move(d), at}; }
Step S(std::string d, int64_t at = 0) { return {kData, false, std::move(d), at}; }
// Close is sent on the server side and Gap on the client side, both with no data.
Step Close(int64_t at = 0) { return {kClose, false, "", at}; }
Step Gap(int64_t at = 0) { return {kGap, true, "", at}; }

// Builds an expected db.transaction for the database shop. error is true exactly when extra
// carries db.error_code, so callers pass the code and never set error themselves.
json Txn(const std::string& op, const std::string& statement, const std::string& response,
         double ms, size_t sent, size_t received, json extra = json::object()) {
  json f = {{"db.system", "postgresql"},
            {"db.operation", op},
            {"db.name", "shop"},
            {"duration_ms", ms},
            {"bytes_sent", sent},
            {"bytes_received", received},
            {"error", extra.contains("db.error_code")}};
  // An empty statement or response leaves the field out entirely. Records compare exactly, so an
  // empty string here would not match.
  if (!statement.empty()) f["db.statement"] = statement;
  if (!response.empty()) f["db.response"] = response;
  // incomplete is taken out of extra and placed at the record's top level, beside type, not inside
  // fields.
  bool incomplete = extra.value("incomplete", false);
  extra.erase("incomplete");
  f.update(extra);
  json r = {{"type", "db.transaction"}, {"fields", f}};
  if (incomplete) r["incomplete"] = true;
  return r;
}
// Every expected anomaly carries only a reason and is always marked incomplete.
json Anomaly(const char* reason) {
  return {{"type", "analysis.anomaly"},
          {"fields", {{"analysis.reason", reason}}},
          {"incomplete", true}};
}

// A trust login: startup, AuthenticationOk, a parameter, key data, ready.
const std::string kStartup = Startup({{"user", "app"}, {"database", "shop"}});
// The login reply is AuthenticationOk (an R message with code 0, 9 bytes), one parameter, the key
// data and ReadyForQuery.
const std::string kLoginReply = Msg('R', U32(0)) + Msg('S', Z("server_version") + Z("15.18")) +
                                Msg('K', U32(42) + U32(7)) + Ready();
// The startup goes out at 0 ms and is answered at 1 ms, which gives LoginRecord its duration of 1.
std::vector<Step> Login() { return {Open(), C(kStartup, 0), S(kLoginReply, 1)}; }
json LoginRecord() { return Txn("CONNECT", "", "OK", 1, kStartup.size(), kLoginReply.size()); }

// Prepends the login, so every case built with it starts on a connection that is already logged
// in.
std::vector<Step> With(std::vector<Step> steps) {
  std::vector<Step> all = Login();
  all.insert(all.end(), steps.begin(), steps.end());
  return all;
}

class PostgreSQL : public package_test::PackageTest {
 protected:
  // RunCases gives every case a fresh handle, so no decoder state carries over from one case to
  // the next.
  void SetUp() override { Load("postgresql", "vantorel.postgresql"); }
};

TEST_F(PostgreSQL, Logins) {
  const std::string md5_startup = Startup({{"user", "legacy"}});
  // An MD5 request is an R message with code 5 followed by a 4-byte salt.
  const std::string md5_request = Msg('R', U32(5) + "salt");
  const std::string password = Msg('p', Z("md5f00dfeedf00dfeedf00dfeedf00dfeed"));
  const std::string refused = Error("28P01", "password authentication failed for user \"legacy\"");
  const std::string cleartext = Msg('p', Z("hunter2"));
  // In the MD5 case db.name is expected to be the user, because the startup names no database. The
  // password counts in bytes_sent but appears in no field, and the one-byte N refusal counts as 1
  // received byte. In the cleartext case only the 9-byte password request arrives, and the close
  // at 3 ms leaves the login incomplete.
  RunCases({
      {"SSLRequest refused, MD5 login refused: no password in the record",
       {Open(), C(kSSLRequest, 0), S("N", 1), C(md5_startup, 2), S(md5_request, 3), C(password, 4),
        S(refused, 6), Close(7)},
       {{{"type", "db.transaction"},
         {"fields",
          {{"db.system", "postgresql"},
           {"db.operation", "CONNECT"},
           {"db.name", "legacy"},
           {"db.response", "password authentication failed for user \"legacy\""},
           {"db.error_code", "28P01"},
           {"duration_ms", 6},
           {"bytes_sent", kSSLRequest.size() + md5_startup.size() + password.size()},
           {"bytes_received", 1 + md5_request.size() + refused.size()},
           {"error", true}}}}}},
      {"cleartext password then a close before the server answers",
       {Open(), C(kStartup, 0), S(Msg('R', U32(3)), 1), C(cleartext, 2), Close(3)},
       {Txn("CONNECT", "", "", 3, kStartup.size() + cleartext.size(), 9, {{"incomplete", true}})}},
      {"SSLRequest accepted: the rest is TLS",
       {Open(), C(kSSLRequest), S("S"), C("\x16\x03\x01\x00\x05hello"s), Close()},
       {Anomaly("postgresql_encrypted_connection")}},
      {"replication connection",
       {Open(), C(Startup({{"user", "rep"}, {"replication", "database"}})),
        S(Msg('R', U32(0)) + Ready()), C(Query("IDENTIFY_SYSTEM")), Close()},
       {Anomaly("postgresql_replication_unsupported")}},
      {"trust login split byte by byte",
       [&] {
         // Every byte of the startup and of the reply is sent in its own call, at the same times
         // as Login, so the one record expected is exactly LoginRecord.
         std::vector<Step> steps = {Open()};
         for (char ch : kStartup) steps.push_back(C(std::string(1, ch), 0));
         for (char ch : kLoginReply) steps.push_back(S(std::string(1, ch), 1));
         return steps;
       }(),
       {LoginRecord()}},
  });
}

TEST_F(PostgreSQL, SimpleQueries) {
  // The semicolons inside the quoted string, the comment and the dollar quotes do not end a
  // statement, so the text splits into exactly two statements.
  const std::string two = "SELECT 'a;b' AS x; /* ; */ UPDATE t SET v = $$;$$ WHERE id = 1;";
  // The first statement is expected to carry the whole Query's bytes_sent and reply_1's bytes. The
  // second carries 0 sent and reply_2's bytes, with durations of 2 and 3 from the query at 10.
  const std::string reply_1 = RowDesc() + Row("a;b") + Complete("SELECT 1");
  const std::string reply_2 = Complete("UPDATE 1") + Ready();
  const std::string failing = "SELECT 1/0; SELECT 2";
  const std::string fail_reply = Error("22012", "division by zero") + Ready();
  const std::string copy = "COPY t FROM STDIN";
  // CopyData and CopyFail go out together in one client step.
  const std::string copy_data = Msg('d', "1\n") + Msg('f', Z("client gave up"));
  const std::string copy_reply = Error("57014", "COPY from stdin failed: client gave up") + Ready();
  const std::string listen = Query("LISTEN jobs");
  // A NotificationResponse: a 4-byte process id, the channel, then the payload.
  const std::string notify = Msg('A', U32(99) + Z("jobs") + Z("job 7 done"));
  const std::string notice =
      Msg('N', Z("SNOTICE") + Z("C00000") + Z("Mheads up") + std::string(1, '\0'));
  // In the COPY case, the 8 extra received bytes are the CopyInResponse (1 + 4 + 3). The notice
  // arrives before LISTEN completes, so its db.message is expected before the LISTEN transaction.
  // The notification at 20 ms gives a message and no transaction. The function call and its V
  // reply produce no record, so the SELECT 2 record gets only the second reply's bytes. After the
  // gap at 15 ms, the late reply adds nothing.
  RunCases({
      {"two statements in one Query, split past quotes, comments and dollar quotes",
       With({C(Query(two), 10), S(reply_1, 12), S(reply_2, 13)}),
       {LoginRecord(),
        Txn("SELECT", "SELECT 'a;b' AS x", "1 row", 2, Query(two).size(), reply_1.size()),
        Txn("UPDATE", "UPDATE t SET v = $$;$$ WHERE id = 1", "UPDATE 1", 3, 0, reply_2.size())}},
      {"an error ends the Query: the next statement does not run",
       With({C(Query(failing), 10), S(fail_reply, 11)}),
       {LoginRecord(), Txn("SELECT", "SELECT 1/0", "division by zero", 1, Query(failing).size(),
                           fail_reply.size(), {{"db.error_code", "22012"}})}},
      {"COPY FROM STDIN ended by CopyFail",
       With({C(Query(copy), 10), S(Msg('G', std::string(1, '\0') + U16(0)), 11), C(copy_data, 12),
             S(copy_reply, 13)}),
       {LoginRecord(), Txn("COPY", copy, "COPY from stdin failed: client gave up", 3,
                           Query(copy).size() + copy_data.size(), 8 + copy_reply.size(),
                           {{"db.error_code", "57014"}})}},
      {"notification and notice as db.message",
       With({C(listen, 10), S(notice + Complete("LISTEN") + Ready(), 11), S(notify, 20)}),
       {LoginRecord(),
        {{"type", "db.message"},
         {"fields",
          {{"db.system", "postgresql"}, {"db.operation", "NOTICE"}, {"db.response", "heads up"}}}},
        Txn("LISTEN", "LISTEN jobs", "LISTEN", 1, listen.size(),
            notice.size() + Complete("LISTEN").size() + Ready().size()),
        {{"type", "db.message"},
         {"fields",
          {{"db.system", "postgresql"},
           {"db.operation", "NOTIFY"},
           {"db.channel", "jobs"},
           {"db.response", "job 7 done"}}}}}},
      {"a function call answered before a pipelined Query",
       With({C(Msg('F', U32(1598) + U16(0) + U16(0) + U16(0)) + Query("SELECT 2"), 10),
             S(Msg('V', U32(0xFFFFFFFF)) + Ready(), 11), S(Complete("SELECT 1") + Ready(), 12)}),
       {LoginRecord(), Txn("SELECT", "SELECT 2", "1 row", 2, Query("SELECT 2").size(),
                           Complete("SELECT 1").size() + Ready().size())}},
      {"a gap: the waiting Query is emitted incomplete, the rest ignored",
       With({C(Query("SELECT pg_sleep(10)"), 10), Gap(15), S(Complete("SELECT 1") + Ready(), 16),
             Close(17)}),
       {LoginRecord(), Txn("SELECT", "SELECT pg_sleep(10)", "", 5,
                           Query("SELECT pg_sleep(10)").size(), 0, {{"incomplete", true}})}},
  });
}

TEST_F(PostgreSQL, ExtendedProtocol) {
  // Two Executes pipelined before one Sync: a binary int4 and a text value.
  const std::string first =
      Parse("", "SELECT $1::int", {23}) + Bind("", "", 1, {U32(7)}) + Describe("") + Execute("");
  const std::string second = Parse("ins", "INSERT INTO t VALUES ($1, $2)", {}) +
                             Bind("", "ins", 0, {"it's", "\xff"}) + Execute("") + kSync;
  const std::string batch = first + second;
  // ParseComplete ('1') and BindComplete ('2') are empty 5-byte messages.
  const std::string first_reply =
      Msg('1', "") + Msg('2', "") + RowDesc() + Row("7") + Complete("SELECT 1");
  const std::string second_reply = Msg('1', "") + Msg('2', "") + Complete("INSERT 0 1") + Ready();
  // An error at Parse: Bind and Execute are skipped to the Sync.
  const std::string bad = Parse("", "SELEC 1", {}) + Bind("", "", 0, {}) + Execute("") + kSync;
  // Only an error and ReadyForQuery come back, since the server skips Bind and Execute up to the
  // Sync.
  const std::string bad_reply = Error("42601", "syntax error at or near \"SELEC\"") + Ready();
  // Row limit reached: PortalSuspended.
  const std::string limited = Bind("c1", "ins", 0, {"a", "b"}) + Msg('E', Z("c1") + U32(1)) + kSync;
  const std::string limited_reply = Msg('2', "") + Row("x") + Msg('s', "") + Ready();
  // No Describe: the row count comes from the tag.
  const std::string bare = Bind("", "", 0, {}) + Execute("") + kSync;
  // No RowDescription comes back here, so the expected "0 rows" can only come from the SELECT 0
  // tag.
  const std::string bare_reply = Msg('2', "") + Complete("SELECT 0") + Ready();
  // Each PREPARE record receives 11 bytes: ParseComplete (5) plus ReadyForQuery (6). The binary
  // 4-byte value 7 is expected to appear as the number 7 in db.parameters, and the 0xFF marker as
  // null.
  RunCases({
      {"Execute without Describe",
       With({C(Parse("", "SELECT 1 WHERE false", {}) + kSync, 10), S(Msg('1', "") + Ready(), 11),
             C(bare, 12), S(bare_reply, 13)}),
       {LoginRecord(),
        Txn("PREPARE", "SELECT 1 WHERE false", "OK", 1,
            (Parse("", "SELECT 1 WHERE false", {}) + kSync).size(), 11),
        Txn("SELECT", "SELECT 1 WHERE false", "0 rows", 1, bare.size(), bare_reply.size())}},
      {"pipelined Executes with bound values, answered in order",
       With({C(batch, 10), S(first_reply, 12), S(second_reply, 14)}),
       {LoginRecord(),
        Txn("SELECT", "SELECT $1::int", "1 row", 2, first.size(), first_reply.size(),
            {{"db.parameters", "[7]"}}),
        Txn("INSERT", "INSERT INTO t VALUES ($1, $2)", "INSERT 0 1", 4, second.size(),
            second_reply.size(), {{"db.parameters", R"(["it's",null])"}})}},
      {"an error at Parse skips the batch to its Sync",
       With({C(bad, 10), S(bad_reply, 11)}),
       {LoginRecord(), Txn("PREPARE", "SELEC 1", "syntax error at or near \"SELEC\"", 1, bad.size(),
                           bad_reply.size(), {{"db.error_code", "42601"}})}},
      {"a named statement reused through a named portal with a row limit",
       With({C(Parse("ins", "INSERT INTO t VALUES ($1, $2)", {}) + kSync, 10),
             S(Msg('1', "") + Ready(), 11), C(limited, 12), S(limited_reply, 13)}),
       {LoginRecord(),
        Txn("PREPARE", "INSERT INTO t VALUES ($1, $2)", "OK", 1,
            (Parse("ins", "INSERT INTO t VALUES ($1, $2)", {}) + kSync).size(), 11),
        Txn("INSERT", "INSERT INTO t VALUES ($1, $2)", "1 row (suspended)", 1, limited.size(),
            limited_reply.size(), {{"db.parameters", R"(["a","b"])"}})}},
  });
}

TEST_F(PostgreSQL, HostileInput) {
  // A DataRow declaring almost 1 GiB: skipped through, never held.
  std::string huge_row = "D" + U32(1u << 30) + std::string(200000, 'x');
  // The huge row declares 2^30 bytes, but only 200000 follow, so the close leaves the SELECT
  // incomplete with only the RowDescription counted as received. A declared length of 2 is below
  // the 4 bytes of the length field itself: an anomaly is expected, then the query incomplete with
  // 0 bytes received. None of these cases expect retirement.
  RunCases({
      {"huge declared length, then the connection closes",
       With({C(Query("SELECT big FROM t"), 10), S(RowDesc(), 11), S(huge_row, 12), Close(13)}),
       {LoginRecord(), Txn("SELECT", "SELECT big FROM t", "", 3, Query("SELECT big FROM t").size(),
                           RowDesc().size(), {{"incomplete", true}})}},
      {"a length below the header's own size",
       With({C(Query("SELECT 1"), 10), S("C" + U32(2), 11), S(Ready(), 12)}),
       {LoginRecord(), Anomaly("postgresql_malformed_message"),
        Txn("SELECT", "SELECT 1", "", 1, Query("SELECT 1").size(), 0, {{"incomplete", true}})}},
      {"a message type no server sends",
       With({S(Msg('~', "??"), 10)}),
       {LoginRecord(), Anomaly("postgresql_unknown_server_message")}},
  });
}

// A connection that began before the capture: typed messages from the
// first byte, a portal whose statement was never seen.
TEST_F(PostgreSQL, JoinedMidConnection) {
  const std::string batch = Bind("", "s1", 0, {"1"}) + Execute("") + kSync;
  const std::string reply = Msg('2', "") + Complete("UPDATE 1") + Ready();
  // No startup is seen, so no db.name is expected. Statement s1 was never parsed, so the operation
  // is EXECUTE and there is no db.statement.
  RunCases({{"Bind and Execute of an unknown statement",
             {Open(), C(batch, 0), S(reply, 1)},
             {{{"type", "db.transaction"},
               {"fields",
                {{"db.system", "postgresql"},
                 {"db.operation", "EXECUTE"},
                 {"db.parameters", R"(["1"])"},
                 {"db.response", "UPDATE 1"},
                 {"duration_ms", 1},
                 {"bytes_sent", batch.size()},
                 {"bytes_received", reply.size()},
                 {"error", false}}}}}}});
}

// One call with 600 answers: 500 records, then one anomaly for the rest.
TEST_F(PostgreSQL, RecordsPerCallStayWithinTheHostLimit) {
  // All 600 queries go out in one client call and all 600 answers come back in one server call, so
  // every transaction record comes from a single call.
  std::string queries, replies;
  for (int i = 0; i < 600; ++i) {
    queries += Query("SELECT 1");
    replies += Complete("SELECT 1") + Ready();
  }
  bool retired = false;
  auto got = Run(With({C(queries, 10), S(replies, 11)}), &retired);
  EXPECT_FALSE(retired);
  // The expected records are the login, the first 500 transactions, then one anomaly. got[500] is
  // the 500th SELECT.
  ASSERT_EQ(got.size(), 1u + 500 + 1);
  EXPECT_EQ(got[500]["fields"]["db.response"], "1 row");
  EXPECT_EQ(got[501], Anomaly("postgresql_call_record_limit"));
}

// The statement text is cut at 64 KiB on a character boundary.
TEST_F(PostgreSQL, LongStatementIsTruncated) {
  // The statement is 70009 ASCII bytes, so the cut at 65536 bytes falls on a character boundary.
  // bytes_sent still counts the full message.
  std::string sql = "SELECT '" + std::string(70000, 'a') + "'";
  bool retired = false;
  auto got = Run(With({C(Query(sql), 10), S(Complete("SELECT 1") + Ready(), 11)}), &retired);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["truncated"], true);
  EXPECT_EQ(got[1]["fields"]["db.statement"].get<std::string>().size(), 64u * 1024);
  EXPECT_EQ(got[1]["fields"]["bytes_sent"], Query(sql).size());
}

}  // namespace
}  // namespace vtl::plugin
