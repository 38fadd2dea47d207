// The vantorel.mysql package built with the guest toolchain and run in the
// plugin host: exact records for exchanges built packet by packet, for what
// the real captures do not show (auth switches, refused logins, multi-
// statements, CALL, pipelining, cursors, COM_CHANGE_USER, binary values,
// binlog replication, TLS, gaps and hostile lengths).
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
using namespace std::string_literals;

// Little-endian integer of n bytes, lowest byte first: Le(0xF7FF, 2) gives 0xFF 0xF7. Bits beyond
// n bytes are dropped.
std::string Le(uint64_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
  return out;
}
// Null-terminated string, the form handshake fields use.
std::string Z(const std::string& s) { return s + std::string(1, '\0'); }
// MySQL packet: three-byte payload length, sequence id, then payload; Ok(2) is 4 + 7 = 11 bytes.
std::string Pkt(int seq, const std::string& payload) {
  return Le(payload.size(), 3) + std::string(1, static_cast<char>(seq)) + payload;
}

// Capability flags LONG_PASSWORD, CONNECT_WITH_DB, PROTOCOL_41, SECURE_CONNECTION,
// MULTI_STATEMENTS, MULTI_RESULTS, PLUGIN_AUTH and PLUGIN_AUTH_LENENC_CLIENT_DATA. CLIENT_SSL
// (0x800) and CLIENT_DEPRECATE_EOF are left out, and tests OR them in.
constexpr uint32_t kCaps = 0x1 | 0x8 | 0x200 | 0x8000 | 0x10000 | 0x20000 | 0x80000 | 0x200000;
constexpr uint32_t kDeprecateEOF = 0x1000000;

// Protocol 10 handshake with server version, connection id 7, the first eight scramble bytes, and
// capabilities low then high half. Then charset 0x21, status 2, an auth data length of 0x15 (8 +
// 12 + the terminating zero), ten reserved bytes, the rest of the scramble and the plugin name.
std::string Greeting() {
  return Pkt(0, std::string(1, '\x0a') + Z("8.0.36") + Le(7, 4) + "abcdefgh" +
                    std::string(1, '\0') + Le(0xF7FF, 2) + "\x21" + Le(2, 2) + Le(0x81FF, 2) +
                    "\x15" + std::string(10, '\0') + Z("ijklmnopqrst") +
                    Z("mysql_native_password"));
}
// HandshakeResponse41 with a 16 MiB max packet, charset 0x2d and user app. The auth response has a
// one-byte length, so it must stay under 256 bytes.
std::string LoginRequest(uint32_t caps, const std::string& db, const std::string& auth) {
  return Pkt(1, Le(caps, 4) + Le(1 << 24, 4) + "\x2d" + std::string(23, '\0') + Z("app") +
                    std::string(1, static_cast<char>(auth.size())) + auth + Z(db) +
                    Z("mysql_native_password"));
}
// affected is written as a one-byte length-encoded integer, so only values under 251 come through
// unchanged. Status 2 is autocommit, and callers pass 0x0A to add the more-results flag 0x08.
std::string Ok(int seq, uint64_t affected = 0, uint16_t status = 2) {
  return Pkt(seq, std::string(1, '\0') + std::string(1, static_cast<char>(affected)) +
                      std::string(1, '\0') + Le(status, 2) + Le(0, 2));
}
// The old-style EOF: 0xFE, warnings and status, nine bytes with the header.
std::string Eof(int seq, uint16_t status = 2) {
  return Pkt(seq, "\xfe" + Le(0, 2) + Le(status, 2));
}
// The package reports the message followed by " (SQLSTATE state)", with the code as db.error_code.
std::string Err(int seq, int code, const std::string& state, const std::string& message) {
  return Pkt(seq, "\xff" + Le(code, 2) + "#" + state + message);
}
// A command starts a new exchange, so COM_QUERY's sequence id is 0.
std::string Query(const std::string& sql) { return Pkt(0, "\x03" + sql); }
// A ColumnDefinition41 for column a of table t in schema shop: 0x0c is the length of the fixed
// fields, then charset 45, length 11, type 0x03, zero flags and decimals, and two filler bytes.
std::string ColumnDef(int seq) {
  return Pkt(seq,
             "\x03"
             "def"
             "\x04"
             "shop"
             "\x01t\x01t\x01"
             "a"
             "\x01"
             "a"
             "\x0c" +
                 Le(45, 2) + Le(11, 4) + "\x03" + Le(0, 2) + "\0" + Le(0, 2));
}
// A text result set of one column and the given rows, ended by an EOF with status.
std::string TextResult(int seq, const std::vector<std::string>& rows, uint16_t status = 2) {
  // The count packet, the column definition and an EOF use seq to seq + 2. Each row is one packet
  // with a one-byte length prefix, so rows must stay under 251 bytes, and the final EOF carries
  // status. TextResult(1, {"a;b"}, 0x0A) uses sequence ids 1 to 5.
  std::string out = Pkt(seq, "\x01") + ColumnDef(seq + 1) + Eof(seq + 2);
  seq += 3;
  for (const auto& r : rows) out += Pkt(seq++, std::string(1, static_cast<char>(r.size())) + r);
  return out + Eof(seq, status);
}

Step Open() { return {kOpen, true, "mysql", 0}; }
Step C(std::string d, int64_t at = 0) { return {kData, true, std::move(d), at}; }
Step S(std::string d, int64_t at = 0) { return {kData, false, std::move(d), at}; }
Step Close(int64_t at = 0) { return {kClose, false, "", at}; }
// A gap in the client direction, carrying no bytes.
Step Gap(int64_t at = 0) { return {kGap, true, "", at}; }

// error follows from whether extra holds db.error_code. An "incomplete" key in extra is moved out
// of the fields to the record's top level, and the rest of extra overrides defaults such as
// db.name.
json Txn(const std::string& op, const std::string& statement, const std::string& response,
         double ms, size_t sent, size_t received, json extra = json::object()) {
  json f = {{"db.system", "mysql"},
            {"db.operation", op},
            {"db.name", "shop"},
            {"duration_ms", ms},
            {"bytes_sent", sent},
            {"bytes_received", received},
            {"error", extra.contains("db.error_code")}};
  // An empty statement or response leaves its key out of the record, rather than present and
  // empty.
  if (!statement.empty()) f["db.statement"] = statement;
  if (!response.empty()) f["db.response"] = response;
  bool incomplete = extra.value("incomplete", false);
  extra.erase("incomplete");
  f.update(extra);
  json r = {{"type", "db.transaction"}, {"fields", f}};
  if (incomplete) r["incomplete"] = true;
  return r;
}
json Anomaly(const char* reason) {
  return {{"type", "analysis.anomaly"},
          {"fields", {{"analysis.reason", reason}}},
          {"incomplete", true}};
}

// Twenty bytes, so LoginRequest's one-byte length prefix holds it.
const std::string kAuth = "0123456789abcdefghij";  // a scrambled password: never reported
// Greeting at 0, login at 1 and OK at 2.
std::vector<Step> Login(uint32_t caps = kCaps) {
  return {Open(), S(Greeting(), 0), C(LoginRequest(caps, "shop", kAuth), 1), S(Ok(2), 2)};
}
// A CONNECT record is timed from the greeting, not from the client's login packet: 0 to 2 here.
// bytes_received adds the greeting and the OK.
json LoginRecord() {
  return Txn("CONNECT", "", "OK", 2, LoginRequest(kCaps, "shop", kAuth).size(),
             Greeting().size() + Ok(2).size());
}
// The login steps come first, so each case built this way expects a CONNECT record before its own.
std::vector<Step> With(std::vector<Step> steps, uint32_t caps = kCaps) {
  std::vector<Step> all = Login(caps);
  all.insert(all.end(), steps.begin(), steps.end());
  return all;
}

class MySQL : public package_test::PackageTest {
 protected:
  void SetUp() override { Load("mysql", "vantorel.mysql"); }
};

TEST_F(MySQL, Logins) {
  const std::string login = LoginRequest(kCaps, "shop", kAuth);
  // An auth switch request (0xFE) naming caching_sha2_password, with twenty bytes of new scramble.
  const std::string sw = Pkt(2, "\xfe" + Z("caching_sha2_password") + Z("01234567890123456789"));
  // 32 bytes answering the switch. With 0x01 0x04 the server asks for full authentication, and the
  // client then sends the password in clear at seq 5; no expected field carries it.
  const std::string scramble = Pkt(3, std::string(32, '\x5a'));
  const std::string full_auth = Pkt(4, "\x01\x04");
  const std::string cleartext = Pkt(5, Z("hunter2"));
  // The refused login's code 1045 becomes db.error_code and makes the record an error.
  const std::string denied =
      Err(2, 1045, "28000", "Access denied for user 'app'@'localhost' (using password: YES)");
  // An SSLRequest: the capabilities with CLIENT_SSL (0x800) and no user. The bytes after it begin
  // with a TLS handshake record header.
  const std::string ssl =
      Pkt(1, Le(kCaps | 0x800, 4) + Le(1 << 24, 4) + "\x2d" + std::string(23, '\0'));
  // Every client packet of a login adds to bytes_sent and every server packet to bytes_received.
  // The time runs from the greeting at 0 to the final OK at 7 or the error at 3. The SSL case
  // expects only an anomaly and no CONNECT record. The binlog case sends COM_BINLOG_DUMP (0x12)
  // from position 4 with server id 1.
  RunCases({
      {"auth switch to caching_sha2_password with a full authentication",
       {Open(), S(Greeting(), 0), C(login, 1), S(sw, 2), C(scramble, 3), S(full_auth, 4),
        C(cleartext, 5), S(Ok(6), 7)},
       {Txn("CONNECT", "", "OK", 7, login.size() + scramble.size() + cleartext.size(),
            Greeting().size() + sw.size() + full_auth.size() + Ok(6).size())}},
      {"login refused",
       {Open(), S(Greeting(), 0), C(login, 1), S(denied, 3)},
       {Txn("CONNECT", "",
            "Access denied for user 'app'@'localhost' (using password: YES) (SQLSTATE 28000)", 3,
            login.size(), Greeting().size() + denied.size(), {{"db.error_code", "1045"}})}},
      {"SSLRequest: the rest is TLS",
       {Open(), S(Greeting(), 0), C(ssl, 1), C("\x16\x03\x01\x00\x05hello"s, 2), Close(3)},
       {Anomaly("mysql_encrypted_connection")}},
      {"binlog dump",
       With({C(Pkt(0, "\x12" + Le(4, 4) + Le(0, 2) + Le(1, 4) + "binlog.000001"), 10),
             S(Pkt(1, std::string(1, '\0') + std::string(40, 'e')), 11), Close(12)}),
       {LoginRecord(), Anomaly("mysql_binlog_replication_unsupported")}},
      {"login split byte by byte",
       [&] {
         // Each byte of each packet arrives in its own call: the server's greeting at 0, the
         // client's login at 1, and the OK at 2. The result is the same single login record.
         std::vector<Step> steps = {Open()};
         for (char ch : Greeting()) steps.push_back(S(std::string(1, ch), 0));
         for (char ch : login) steps.push_back(C(std::string(1, ch), 1));
         for (char ch : Ok(2)) steps.push_back(S(std::string(1, ch), 2));
         return steps;
       }(),
       {LoginRecord()}},
  });
}

TEST_F(MySQL, Queries) {
  // Semicolons inside quotes and after -- do not end a statement. The split gives SELECT 'a;b',
  // the UPDATE with its comment up to the newline, and SELECT 2.
  const std::string multi = "SELECT 'a;b'; UPDATE t SET v = 1 -- ;\n; SELECT 2";
  // Status 0x0A includes the more-results flag, so r1 and r2 say another result follows; r3 ends
  // with plain status 2.
  const std::string r1 = TextResult(1, {"a;b"}, 0x0A);
  const std::string r2 = Ok(5, 3, 0x0A);
  const std::string r3 = TextResult(6, {"2", "2"});
  const std::string call = "CALL report()";
  // A result set flagged with more results plus a final OK make one CALL record, reported by its
  // rows.
  const std::string call_reply = TextResult(1, {"x"}, 0x0A) + Ok(6, 0, 2);
  const std::string q1 = Query("SELECT 1"), q2 = Query("DELETE FROM t");
  // Replies are paired with the commands in the order the commands were sent.
  const std::string p1 = TextResult(1, {"1"}), p2 = Ok(1, 4);
  const std::string infile = "LOAD DATA LOCAL INFILE '/tmp/x.csv' INTO TABLE t";
  // The file's contents go in one packet, and an empty four-byte packet, Pkt(3, ""), ends the
  // upload; both count toward bytes_sent.
  const std::string file = Pkt(2, "1,a\n2,b\n");
  // With CLIENT_DEPRECATE_EOF no EOF follows the column definitions. The result ends with an OK
  // packet whose header is 0xFE: no rows affected, no insert id, status 2 and no warnings.
  const std::string deprecate_eof_reply = Pkt(1, "\x01") + ColumnDef(2) +
                                          Pkt(3,
                                              "\x01"
                                              "1") +
                                          Pkt(4, "\xfe\x00\x00\x02\x00\x00\x00"s);
  // The multi-statement query's size is counted once, on the first record. Each reply is timed
  // from the query at 10, so the parts at 12 get 2, and pipelined commands are timed the same way.
  // COM_PING (0x0e) is 5 bytes. COM_INIT_DB (0x02) is 4 + 6 = 10 bytes and changes db.name for
  // later records. COM_STATISTICS' reply is 4 + 21 bytes of text. After the gap at 14 the waiting
  // query ends incomplete with no response, and the OK that follows makes no record.
  RunCases({
      {"three statements in one COM_QUERY, one record each",
       With({C(Query(multi), 10), S(r1, 11), S(r2 + r3, 12)}),
       {LoginRecord(), Txn("SELECT", "SELECT 'a;b'", "1 row", 1, Query(multi).size(), r1.size()),
        Txn("UPDATE", "UPDATE t SET v = 1 -- ;", "OK, 3 rows affected", 2, 0, r2.size()),
        Txn("SELECT", "SELECT 2", "2 rows", 2, 0, r3.size())}},
      {"a CALL's result sets and final OK make one record",
       With({C(Query(call), 10), S(call_reply, 11)}),
       {LoginRecord(), Txn("CALL", call, "1 row", 1, Query(call).size(), call_reply.size())}},
      {"pipelined commands paired in order",
       With({C(q1 + q2, 10), S(p1, 11), S(p2, 12)}),
       {LoginRecord(), Txn("SELECT", "SELECT 1", "1 row", 1, q1.size(), p1.size()),
        Txn("DELETE", "DELETE FROM t", "OK, 4 rows affected", 2, q2.size(), p2.size())}},
      {"CLIENT_DEPRECATE_EOF: OK packets end the result set",
       With({C(q1, 10), S(deprecate_eof_reply, 11)}, kCaps | kDeprecateEOF),
       {Txn("CONNECT", "", "OK", 2, LoginRequest(kCaps | kDeprecateEOF, "shop", kAuth).size(),
            Greeting().size() + Ok(2).size()),
        Txn("SELECT", "SELECT 1", "1 row", 1, q1.size(), deprecate_eof_reply.size())}},
      {"COM_PING, COM_INIT_DB and an error",
       With({C(Pkt(0, "\x0e"), 10), S(Ok(1), 11),
             C(Pkt(0,
                   "\x02"
                   "other"),
               12),
             S(Ok(1), 13), C(Query("SELECT x"), 14),
             S(Err(1, 1054, "42S22", "Unknown column 'x'"), 15)}),
       {LoginRecord(), Txn("PING", "", "OK", 1, 5, 11),
        Txn("INIT_DB", "", "OK", 1, 10, 11, {{"db.name", "other"}}),
        Txn("SELECT", "SELECT x", "Unknown column 'x' (SQLSTATE 42S22)", 1,
            Query("SELECT x").size(), Err(1, 1054, "42S22", "Unknown column 'x'").size(),
            {{"db.name", "other"}, {"db.error_code", "1054"}})}},
      {"LOCAL INFILE: the file's packets count as the request",
       With({C(Query(infile), 10), S(Pkt(1, "\xfb/tmp/x.csv"), 11), C(file + Pkt(3, ""), 12),
             S(Ok(4, 2), 13)}),
       {LoginRecord(),
        Txn("LOAD", infile, "OK, 2 rows affected", 3, Query(infile).size() + file.size() + 4,
            Pkt(1, "\xfb/tmp/x.csv").size() + Ok(4, 2).size())}},
      {"COM_STATISTICS answers with one text packet",
       With({C(Pkt(0, "\x09"), 10), S(Pkt(1, "Uptime: 5  Threads: 1"), 11)}),
       {LoginRecord(), Txn("STATISTICS", "", "OK", 1, 5, 25)}},
      {"a gap: the waiting query is emitted incomplete",
       With({C(Query("SELECT SLEEP(10)"), 10), Gap(14), S(Ok(1), 15), Close(16)}),
       {LoginRecord(), Txn("SELECT", "SELECT SLEEP(10)", "", 4, Query("SELECT SLEEP(10)").size(), 0,
                           {{"incomplete", true}})}},
  });
}

TEST_F(MySQL, PreparedStatements) {
  const std::string sql = "SELECT a FROM t WHERE b > ? AND c = ?";
  const std::string prepare = Pkt(0, "\x16" + sql);
  // Statement id 9, one column and two parameters. Two parameter definitions and an EOF follow,
  // then one column definition and an EOF.
  const std::string prepare_ok = Pkt(1, std::string(1, '\0') + Le(9, 4) + Le(1, 2) + Le(2, 2) +
                                            std::string(1, '\0') + Le(0, 2)) +
                                 ColumnDef(2) + ColumnDef(3) + Eof(4) + ColumnDef(5) + Eof(6);
  // Cursor: execute with CURSOR_TYPE_READ_ONLY; params LONGLONG -5 and a DOUBLE.
  const std::string execute =
      Pkt(0, "\x17" + Le(9, 4) + "\x01" + Le(1, 4) + "\x00"s + "\x01" + Le(8, 2) + Le(5, 2) +
                 Le(static_cast<uint64_t>(-5), 8) + Le(0x4004000000000000ull, 8));
  // Status 0x42 is the cursor-exists flag 0x40 plus autocommit; no rows follow the column
  // definitions, and the reply is reported as cursor opened.
  const std::string opened = Pkt(1, "\x01") + ColumnDef(2) + Eof(3, 0x42);
  // COM_STMT_FETCH of two rows from statement 9.
  const std::string fetch = Pkt(0, "\x1c" + Le(9, 4) + Le(2, 4));
  // Binary rows: a 0x00 header, a one-byte NULL bitmap for the single column, then the value with
  // a length prefix.
  const std::string rows = Pkt(1, std::string(1, '\0') +
                                      "\x00"s
                                      "\x01x") +
                           Pkt(2, std::string(1, '\0') +
                                      "\x00"s
                                      "\x01y") +
                           Eof(3, 0x42);
  // Second execution: NULL, then types kept from the first; a datetime and
  // a blob that is not UTF-8 under new types.
  const std::string execute2 = Pkt(0, "\x17" + Le(9, 4) + "\x00"s + Le(1, 4) + "\x03" + "\x00"s);
  // New types are bound: 0x0c DATETIME with a seven-byte value, 2024-05-01 09:15:00, and 0xfc BLOB
  // with the bytes FF FE. Those bytes are not UTF-8, so they are shown as 0xfffe.
  const std::string execute3 =
      Pkt(0, "\x17" + Le(9, 4) + "\x00"s + Le(1, 4) + "\x00"s + "\x01" + Le(0x0c, 2) + Le(0xfc, 2) +
                 "\x07" + Le(2024, 2) + "\x05\x01\x09\x0f\x00"s + "\x02\xff\xfe");
  // Zero rows: the column header and its EOF, then the closing EOF at once.
  const std::string none = Pkt(1, "\x01") + ColumnDef(2) + Eof(3) + Eof(4);
  // The first execute opens a read-only cursor (flags 0x01), binds LONGLONG (8) and DOUBLE (5),
  // and sends -5 and the IEEE 754 bits of 2.5. Execute and fetch records take the operation and
  // the SQL from the prepare whose id 9 they carry.
  RunCases({
      {"prepare, execute with a cursor, fetch",
       With({C(prepare, 10), S(prepare_ok, 11), C(execute, 12), S(opened, 13), C(fetch, 14),
             S(rows, 15)}),
       {LoginRecord(), Txn("PREPARE", sql, "OK", 1, prepare.size(), prepare_ok.size()),
        Txn("SELECT", sql, "cursor opened", 1, execute.size(), opened.size(),
            {{"db.parameters", "[-5,2.5]"}}),
        Txn("SELECT", sql, "2 rows", 1, fetch.size(), rows.size())}},
      {"NULL from the bitmap, binary datetime and non-UTF-8 blob",
       With({C(prepare, 10), S(prepare_ok, 11), C(execute2, 12), S(none, 13), C(execute3, 14),
             S(none, 15)}),
       {LoginRecord(), Txn("PREPARE", sql, "OK", 1, prepare.size(), prepare_ok.size()),
        Txn("SELECT", sql, "0 rows", 1, execute2.size(), none.size(),
            {{"db.parameters", "[null,null]"}}),
        Txn("SELECT", sql, "0 rows", 1, execute3.size(), none.size(),
            {{"db.parameters", R"(["2024-05-01 09:15:00","0xfffe"])"}})}},
  });
}

TEST_F(MySQL, ChangeUser) {
  // COM_CHANGE_USER (0x11): user bob, a 20-byte auth response announced by 0x14, database other,
  // charset 45 and the plugin name.
  const std::string change = Pkt(
      0, "\x11" + Z("bob") + "\x14" + kAuth + Z("other") + Le(45, 2) + Z("mysql_native_password"));
  // The server switches to the same plugin; the client's answer at seq 2 and the OK at seq 3
  // finish the exchange.
  const std::string sw = Pkt(1, "\xfe" + Z("mysql_native_password") + Z("01234567890123456789"));
  const std::string answer = Pkt(2, kAuth);
  // The change is timed from 10 to 13 and counts both client packets and both server packets. Its
  // database, other, carries over to the SELECT that follows.
  RunCases({
      {"COM_CHANGE_USER with an auth switch",
       With({C(change, 10), S(sw, 11), C(answer, 12), S(Ok(3), 13), C(Query("SELECT 1"), 14),
             S(Ok(1), 15)}),
       {LoginRecord(),
        Txn("CHANGE_USER", "", "OK", 3, change.size() + answer.size(), sw.size() + Ok(3).size(),
            {{"db.name", "other"}}),
        Txn("SELECT", "SELECT 1", "OK", 1, Query("SELECT 1").size(), Ok(1).size(),
            {{"db.name", "other"}})}},
  });
}

// A connection that began before the capture: commands from the first
// packet, a statement prepared before it.
TEST_F(MySQL, JoinedMidConnection) {
  // Statement 5 was prepared before the capture; the execute has flags 0, an iteration count of 1
  // and no parameter bytes.
  const std::string execute = Pkt(0, "\x17" + Le(5, 4) + "\x00"s + Le(1, 4));
  // With no login or prepare seen, the record has no db.name or db.statement, and the operation is
  // the command name EXECUTE; no anomaly is expected.
  RunCases({{"COM_STMT_EXECUTE of an unknown statement",
             {Open(), C(execute, 0), S(Ok(1, 1), 1)},
             {{{"type", "db.transaction"},
               {"fields",
                {{"db.system", "mysql"},
                 {"db.operation", "EXECUTE"},
                 {"db.response", "OK, 1 row affected"},
                 {"duration_ms", 1},
                 {"bytes_sent", execute.size()},
                 {"bytes_received", Ok(1, 1).size()},
                 {"error", false}}}}}}});
}

TEST_F(MySQL, HostileInput) {
  // A row packet announcing 16 MiB - 1 (so more packets follow), cut short.
  const std::string huge = Le(0xFFFFFF, 3) + "\x04" + std::string(100000, 'r');
  // huge's header claims 0xFFFFFF bytes at seq 4, but only 100,000 follow. The query ends
  // incomplete at the close, timed 10 to 13, with bytes_received counting only the column header
  // packets. In the second case 0xFC 0x0000 is a length-encoded column count of zero. That gives
  // an anomaly, then an incomplete record with the seven received bytes.
  RunCases({
      {"huge packet chain, then the connection closes",
       With({C(Query("SELECT blob FROM t"), 10), S(Pkt(1, "\x01") + ColumnDef(2) + Eof(3), 11),
             S(huge, 12), Close(13)}),
       {LoginRecord(),
        Txn("SELECT", "SELECT blob FROM t", "", 3, Query("SELECT blob FROM t").size(),
            (Pkt(1, "\x01") + ColumnDef(2) + Eof(3)).size(), {{"incomplete", true}})}},
      {"result set announcing no columns",
       With({C(Query("SELECT 1"), 10), S(Pkt(1, "\xfc\x00\x00"s), 11)}),
       {LoginRecord(), Anomaly("mysql_malformed_reply"),
        Txn("SELECT", "SELECT 1", "", 1, Query("SELECT 1").size(), 7, {{"incomplete", true}})}},
  });
}

}  // namespace
}  // namespace vtl::plugin
