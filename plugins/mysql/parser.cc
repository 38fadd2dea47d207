// vantorel.mysql: the MySQL client/server protocol (and MariaDB's) over TCP.
//
// Packets are a 3-byte length, a sequence id and the payload; a payload of
// 0xFFFFFF bytes goes on in the next packet. The server greets, the client
// answers with its capabilities, user and database (the auth response is
// skipped, never read into a record), and the authentication runs to an OK
// or ERR whatever the plugin and however many auth switches it takes.
//
// Records (db.transaction, db.system "mysql"):
// - the login: operation "CONNECT", db.name the database asked for;
// - each command with a reply, paired in order with it, so pipelined
//   commands pair with their own replies. COM_QUERY: one record per result
//   (a multi-statement query gives one per statement; more results than
//   statements, as a CALL gives, count for the last). Result sets give
//   "N rows", OK packets "OK" or "OK, N rows affected", ERR packets the
//   error message with its SQLSTATE, the number in db.error_code;
// - COM_STMT_PREPARE as "PREPARE", COM_STMT_EXECUTE and COM_STMT_FETCH
//   (cursors) with the operation of the prepared statement, its text and
//   the bound values decoded from the binary protocol in db.parameters;
// - COM_INIT_DB ("INIT_DB"), COM_PING, COM_CHANGE_USER (its own
//   authentication), COM_RESET_CONNECTION, COM_STATISTICS and the rest by
//   their command name.
//
// Unsupported: a binlog dump or replica registration is an anomaly
// ("mysql_binlog_replication_unsupported") and the connection is left
// alone; so is a connection that switches to TLS.
//
// Bounded: 4,096 connections; one packet per direction buffered, its first
// kKeep bytes at most (longer ones are skipped through, their values
// truncated); 1,024 waiting commands and 1,024 prepared statements per
// connection; 8 MiB of buffered text over all connections. Past a bound the
// connection stops with an anomaly and waiting commands go out incomplete,
// as after a gap.
#include <stdio.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../common/sql_text.h"
#include "vtl_plugin.h"

namespace {

using sql_text::kMaxText;

constexpr size_t kMaxConnections = 4096;
constexpr size_t kKeep = kMaxText + 1024;
constexpr size_t kMaxPending = 1024;
constexpr size_t kMaxStatements = 1024;
constexpr size_t kBudget = 8u << 20;
constexpr uint32_t kMaxPacket = 0xFFFFFF;

// Capability flags.
constexpr uint32_t kLongPassword = 1;  // absent from MariaDB servers' greetings: extended caps
constexpr uint32_t kConnectWithDB = 0x8;
constexpr uint32_t kProtocol41 = 0x200;
constexpr uint32_t kSSL = 0x800;
constexpr uint32_t kSecureConnection = 0x8000;
constexpr uint32_t kPluginAuthLenenc = 0x200000;
constexpr uint32_t kDeprecateEOF = 0x1000000;
constexpr uint32_t kQueryAttributes = 0x8000000;
constexpr uint32_t kMariaCacheMetadata = 0x10;  // MariaDB extended capability

// Server status flags.
constexpr uint16_t kMoreResults = 0x0008;
constexpr uint16_t kCursorExists = 0x0040;

size_t held = 0;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U24(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
}
uint32_t U32(const uint8_t* p) { return U24(p) | uint32_t{p[3]} << 24; }

struct Reader {
  const uint8_t* p;
  size_t n;
  size_t i = 0;
  bool ok = true;

  bool Has(size_t k) const { return ok && i <= n && n - i >= k; }
  // A little-endian integer of k <= 8 bytes.
  uint64_t Fixed(size_t k) {
    if (k > 8 || !Has(k)) return ok = false, 0;
    uint64_t v = 0;
    for (size_t j = 0; j < k; ++j) v |= uint64_t{p[i + j]} << (8 * j);
    i += k;
    return v;
  }
  void Skip(size_t k) {
    if (!Has(k)) {
      ok = false;
      return;
    }
    i += k;
  }
  uint64_t Lenenc() {
    if (!Has(1)) return ok = false, 0;
    uint8_t b = p[i++];
    if (b < 0xFB) return b;
    if (b == 0xFC) return Fixed(2);
    if (b == 0xFD) return Fixed(3);
    if (b == 0xFE) return Fixed(8);
    ok = false;  // 0xFB (NULL) and 0xFF are not lengths
    return 0;
  }
  std::string_view Bytes(uint64_t k) {
    if (!Has(k)) return ok = false, std::string_view();
    std::string_view s(reinterpret_cast<const char*>(p + i), k);
    i += k;
    return s;
  }
  std::string_view CString() {
    size_t start = i;
    while (i < n && p[i]) ++i;
    if (i >= n) {
      ok = false;
      return {};
    }
    std::string_view s(reinterpret_cast<const char*>(p + start), i - start);
    ++i;
    return s;
  }
  std::string_view Rest() {
    if (i >= n) return {};
    std::string_view s(reinterpret_cast<const char*>(p + i), n - i);
    i = n;
    return s;
  }
};

struct Statement {
  std::string sql;
  uint16_t params = 0;
  std::vector<uint16_t> types;  // of the last execution that sent them
  bool truncated = false;
};

enum Stage {
  kFirst,       // the reply's first packet
  kColumns,     // column definitions of a result set
  kColumnsEOF,  // the EOF after them
  kRows,
  kPrepareParams,
  kPrepareParamsEOF,
  kPrepareColumns,
  kPrepareColumnsEOF,
  kFieldList,  // COM_FIELD_LIST: definitions to an EOF
  kAuth,       // COM_CHANGE_USER: to an OK or ERR
  kInfile,     // LOCAL INFILE: to an OK or ERR
};

// A record; statement and params point into its command, which stays
// queued until the record is out.
struct Done {
  std::string operation, response, code, database;
  std::string_view statement, params;
  bool error = false, incomplete = false, truncated = false;
  int64_t start_ns = 0, end_ns = 0;
  uint64_t sent = 0, received = 0;
};

// A command waiting for its reply.
struct Command {
  uint8_t code = 0;
  std::string operation;
  std::string sql;
  std::string params;
  std::string database;                      // COM_INIT_DB, COM_CHANGE_USER
  std::vector<std::string_view> statements;  // of a COM_QUERY, into sql
  size_t next = 0;
  bool at_last = true;  // the result in hand belongs to the query's last statement
  bool has_stash = false;
  uint32_t stmt_id = 0;
  bool cursor = false;
  int64_t start_ns = 0;
  uint64_t bytes = 0;
  bool charged = false;
  bool truncated = false;
  // Reply progress.
  Stage stage = kFirst;
  uint64_t columns = 0;  // left to read
  uint64_t prepare_columns = 0;
  uint64_t rows = 0;
  uint32_t prepared_id = 0;
  uint16_t prepared_params = 0;
  Done stash;  // the last statement's results so far (a CALL gives several)
};

struct Direction {
  uint8_t header[4];
  size_t header_len = 0;
  bool in_body = false;
  uint32_t body_len = 0;
  uint32_t body_read = 0;
  uint8_t seq = 0;
  bool more = false;     // the logical packet goes on in the next packet
  std::string body;      // the logical packet's first kKeep bytes
  uint64_t wire = 0;     // its bytes so far, headers included
  uint64_t payload = 0;  // its payload bytes so far
  int64_t start_ns = 0;
};

enum Phase { kGreeting, kLogin, kLoginReply, kReady, kDead };

struct Connection {
  Direction client, server;
  Phase phase = kGreeting;
  uint32_t server_caps = 0, client_caps = 0, maria_caps = 0;
  std::string database;
  int64_t login_start = -1;
  uint64_t login_sent = 0, login_received = 0;
  std::deque<Command> pending;
  std::unordered_map<uint32_t, Statement> statements;
  uint32_t last_prepared = 0;
  uint64_t sent = 0, received = 0;
  int64_t now = 0;
  size_t charged = 0;
};

std::unordered_map<uint64_t, std::unique_ptr<Connection>>& Connections() {
  static auto* all = new std::unordered_map<uint64_t, std::unique_ptr<Connection>>();
  return *all;
}

bool Charge(Connection& c, size_t n) {
  if (held + n > kBudget) return false;
  held += n;
  c.charged += n;
  return true;
}
void Refund(Connection& c, size_t n) {
  if (n > c.charged) n = c.charged;
  held -= n;
  c.charged -= n;
}

// The host takes at most 512 records and 4 MiB from one call, and one call
// can hold hundreds of small replies: records past a budget (with room left
// for one anomaly saying so) are dropped rather than failing the call.
constexpr size_t kCallRecords = 500;
constexpr size_t kCallBytes = (4u << 20) - 4096;
size_t call_records = 0;
size_t call_bytes = 0;
bool call_limit_reported = false;

bool EmitRecord(uint64_t handle, vtl_sdk::Record& r) {
  size_t size = 0;
  r.Finish(&size);
  if (call_records >= kCallRecords || call_bytes + size > kCallBytes) {
    if (call_limit_reported) return true;
    call_limit_reported = true;
    vtl_sdk::Record a("analysis.anomaly");
    a.String("analysis.reason", "mysql_call_record_limit").Incomplete();
    return a.Emit(handle) == vtl_sdk::kOk;
  }
  ++call_records;
  call_bytes += size;
  return r.Emit(handle) == vtl_sdk::kOk;
}

bool Anomaly(uint64_t handle, const char* reason) {
  vtl_sdk::Record r("analysis.anomaly");
  r.String("analysis.reason", reason).Incomplete();
  return EmitRecord(handle, r);
}

bool EmitDone(uint64_t handle, const Done& d) {
  vtl_sdk::Record r("db.transaction");
  r.String("db.system", "mysql");
  r.String("db.operation", d.operation.data(), d.operation.size());
  if (!d.statement.empty()) r.String("db.statement", d.statement.data(), d.statement.size());
  if (!d.params.empty()) r.String("db.parameters", d.params.data(), d.params.size());
  if (!d.database.empty()) r.String("db.name", d.database.data(), d.database.size());
  if (!d.response.empty()) r.String("db.response", d.response.data(), d.response.size());
  if (!d.code.empty()) r.String("db.error_code", d.code.data(), d.code.size());
  r.Fixed("duration_ms", d.end_ns > d.start_ns ? d.end_ns - d.start_ns : 0, 6);
  r.Int("bytes_sent", static_cast<int64_t>(d.sent));
  r.Int("bytes_received", static_cast<int64_t>(d.received));
  r.Bool("error", d.error);
  r.Incomplete(d.incomplete).Truncated(d.truncated);
  return EmitRecord(handle, r);
}

const char* CommandName(uint8_t code) {
  switch (code) {
    case 0x00:
      return "SLEEP";
    case 0x02:
      return "INIT_DB";
    case 0x04:
      return "FIELD_LIST";
    case 0x05:
      return "CREATE_DB";
    case 0x06:
      return "DROP_DB";
    case 0x07:
      return "REFRESH";
    case 0x08:
      return "SHUTDOWN";
    case 0x09:
      return "STATISTICS";
    case 0x0A:
      return "PROCESS_INFO";
    case 0x0C:
      return "PROCESS_KILL";
    case 0x0D:
      return "DEBUG";
    case 0x0E:
      return "PING";
    case 0x11:
      return "CHANGE_USER";
    case 0x16:
      return "PREPARE";
    case 0x1A:
      return "STMT_RESET";
    case 0x1B:
      return "SET_OPTION";
    case 0x1F:
      return "RESET_CONNECTION";
    default:
      return "UNKNOWN";
  }
}

// "Duplicate entry 'x' for key 'name' (SQLSTATE 23000)"; the number in code.
void ParseError(const uint8_t* p, size_t n, Done& d) {
  Reader r{p, n};
  r.i = 1;
  uint16_t number = static_cast<uint16_t>(r.Fixed(2));
  d.error = true;
  d.code = std::to_string(number);
  std::string_view state;
  if (r.Has(6) && p[r.i] == '#') {
    state = std::string_view(reinterpret_cast<const char*>(p + r.i + 1), 5);
    r.i += 6;
  }
  d.response.assign(r.Rest());
  if (!state.empty()) {
    d.response += " (SQLSTATE ";
    d.response += state;
    d.response += ")";
  }
  if (sql_text::Cut(d.response)) d.truncated = true;
}

// OK (0x00 or 0xFE) packet: affected rows, last insert id, status.
struct Ok {
  uint64_t affected = 0;
  uint16_t status = 0;
};
Ok ParseOk(const uint8_t* p, size_t n) {
  Ok ok;
  Reader r{p, n};
  r.i = 1;
  ok.affected = r.Lenenc();
  r.Lenenc();
  ok.status = static_cast<uint16_t>(r.Fixed(2));
  return ok;
}

// "OK", or "OK, 3 rows affected".
std::string OkText(const Ok& ok) {
  if (!ok.affected) return "OK";
  return "OK, " + std::to_string(ok.affected) +
         (ok.affected == 1 ? " row affected" : " rows affected");
}

// EOF (0xFE, under 9 bytes): warnings, status.
uint16_t EOFStatus(const uint8_t* p, size_t n) { return n >= 5 ? U16(p + 3) : 0; }

bool IsEOF(const Connection& c, const uint8_t* p, size_t n) {
  if (n == 0 || p[0] != 0xFE) return false;
  return (c.client_caps & kDeprecateEOF) ? n < kMaxPacket : n < 9;
}

// --- Binary values (COM_STMT_EXECUTE parameters) ---

std::string Number(double v) {
  char buf[40];
  snprintf(buf, sizeof buf, "%.17g", v);
  std::string s(buf);
  // Shortest text that reads back the same.
  for (int precision = 1; precision < 17; ++precision) {
    snprintf(buf, sizeof buf, "%.*g", precision, v);
    double back = 0;
    if (sscanf(buf, "%lf", &back) == 1 && back == v) return buf;
  }
  return s;
}

// Decodes one binary value of the given type at r; its JSON text.
std::string BinaryValue(Reader& r, uint16_t type) {
  bool is_unsigned = type & 0x8000;
  uint8_t t = static_cast<uint8_t>(type & 0xFF);
  auto integer = [&](size_t k) -> std::string {
    uint64_t u = r.Fixed(k);
    if (!r.ok) return {};
    if (is_unsigned || k == 8) {
      if (!is_unsigned && (u >> 63)) return std::to_string(static_cast<int64_t>(u));
      return std::to_string(u);
    }
    if ((u >> (k * 8 - 1)) & 1) u |= ~uint64_t{0} << (k * 8);
    return std::to_string(static_cast<int64_t>(u));
  };
  char buf[64];
  switch (t) {
    case 0x01:
      return integer(1);
    case 0x02:
    case 0x0D:
      return integer(2);
    case 0x03:
    case 0x09:
      return integer(4);
    case 0x08:
      return integer(8);
    case 0x04: {
      uint32_t u = static_cast<uint32_t>(r.Fixed(4));
      float f;
      __builtin_memcpy(&f, &u, 4);
      return r.ok && f == f && f - f == 0 ? Number(f) : "null";
    }
    case 0x05: {
      uint64_t u = r.Fixed(8);
      double f;
      __builtin_memcpy(&f, &u, 8);
      return r.ok && f == f && f - f == 0 ? Number(f) : "null";
    }
    case 0x06:
      return "null";
    case 0x07:
    case 0x0A:
    case 0x0C: {  // TIMESTAMP, DATE, DATETIME
      uint64_t len = r.Fixed(1);
      std::string_view b = r.Bytes(len);
      if (!r.ok) return {};
      const uint8_t* v = reinterpret_cast<const uint8_t*>(b.data());
      int year = len >= 4 ? U16(v) : 0, month = len >= 4 ? v[2] : 0, day = len >= 4 ? v[3] : 0;
      int hour = len >= 7 ? v[4] : 0, minute = len >= 7 ? v[5] : 0, second = len >= 7 ? v[6] : 0;
      unsigned micro = len >= 11 ? U32(v + 7) : 0;
      if (t == 0x0A) {
        snprintf(buf, sizeof buf, "\"%04d-%02d-%02d\"", year, month, day);
      } else if (len >= 11) {
        snprintf(buf, sizeof buf, "\"%04d-%02d-%02d %02d:%02d:%02d.%06u\"", year, month, day, hour,
                 minute, second, micro);
      } else {
        snprintf(buf, sizeof buf, "\"%04d-%02d-%02d %02d:%02d:%02d\"", year, month, day, hour,
                 minute, second);
      }
      return buf;
    }
    case 0x0B: {  // TIME
      uint64_t len = r.Fixed(1);
      std::string_view b = r.Bytes(len);
      if (!r.ok) return {};
      const uint8_t* v = reinterpret_cast<const uint8_t*>(b.data());
      bool negative = len >= 8 && v[0];
      unsigned days = len >= 8 ? U32(v + 1) : 0;
      unsigned hours = len >= 8 ? days * 24 + v[5] : 0;
      int minute = len >= 8 ? v[6] : 0, second = len >= 8 ? v[7] : 0;
      unsigned micro = len >= 12 ? U32(v + 8) : 0;
      if (len >= 12) {
        snprintf(buf, sizeof buf, "\"%s%02u:%02d:%02d.%06u\"", negative ? "-" : "", hours, minute,
                 second, micro);
      } else {
        snprintf(buf, sizeof buf, "\"%s%02u:%02d:%02d\"", negative ? "-" : "", hours, minute,
                 second);
      }
      return buf;
    }
    default: {  // strings, decimals, blobs, JSON, BIT, ENUM, SET, GEOMETRY
      uint64_t len = r.Lenenc();
      std::string_view s = r.Bytes(len);
      if (!r.ok) return {};
      std::string out;
      const uint8_t* v = reinterpret_cast<const uint8_t*>(s.data());
      if (sql_text::ValidUTF8(v, s.size())) {
        sql_text::AppendJSON(out, s);
      } else {
        sql_text::AppendJSON(out, "0x" + sql_text::Hex(v, s.size()));
      }
      return out;
    }
  }
}

// COM_STMT_EXECUTE: statement, flags, iterations, then the parameters.
void ParseExecute(Connection& c, const uint8_t* p, size_t n, bool cut, Command& cmd) {
  Reader r{p, n};
  r.i = 1;
  cmd.stmt_id = static_cast<uint32_t>(r.Fixed(4));
  uint8_t flags = static_cast<uint8_t>(r.Fixed(1));
  r.Fixed(4);
  cmd.cursor = (flags & 0x07) != 0;
  if (cmd.stmt_id == 0xFFFFFFFFu) cmd.stmt_id = c.last_prepared;  // MariaDB: the last prepared
  auto found = c.statements.find(cmd.stmt_id);
  if (found == c.statements.end()) return;
  Statement& st = found->second;
  cmd.sql = st.sql;
  cmd.truncated = st.truncated;
  std::string op = sql_text::FirstKeyword(st.sql, sql_text::kMySQL);
  if (!op.empty()) cmd.operation = op;
  size_t count = st.params;
  bool attributes = (c.client_caps & kQueryAttributes) && (flags & 0x08);
  if (attributes) count = r.Lenenc();
  if (count == 0 || !r.ok) return;
  if (count > 65535) return;
  size_t bitmap = r.i;
  r.i += (count + 7) / 8;
  uint8_t bound = static_cast<uint8_t>(r.Fixed(1));
  if (!r.ok) return;
  if (bound) {
    st.types.clear();
    for (size_t k = 0; k < count && r.ok; ++k) {
      st.types.push_back(static_cast<uint16_t>(r.Fixed(2)));
      if (attributes) r.Bytes(r.Lenenc());
    }
  }
  if (!r.ok) return;
  std::string json = "[";
  bool truncated = false;
  for (size_t k = 0; k < count; ++k) {
    std::string v;
    if (p[bitmap + k / 8] >> (k % 8) & 1) {
      v = "null";
    } else {
      if (k >= st.types.size()) return;  // types sent before the capture began
      v = BinaryValue(r, st.types[k]);
      if (!r.ok) {
        truncated = true;
        break;
      }
    }
    if (json.size() + v.size() + 2 > kMaxText) {
      truncated = true;
      break;
    }
    if (k) json.push_back(',');
    json += v;
  }
  json.push_back(']');
  cmd.params = std::move(json);
  cmd.truncated = cmd.truncated || truncated || cut;
}

// --- Records ---

void PopFront(Connection& c) {
  Command& cmd = c.pending.front();
  Refund(c, cmd.sql.size() + cmd.params.size());
  if (!cmd.charged) c.sent += cmd.bytes;
  c.pending.pop_front();
}

// The record for the head command's next result.
Done NewDone(Connection& c, Command& cmd) {
  if (!cmd.charged) {
    c.sent += cmd.bytes;
    cmd.charged = true;
  }
  Done d;
  d.start_ns = cmd.start_ns;
  d.end_ns = c.now;
  d.sent = c.sent;
  d.received = c.received;
  c.sent = c.received = 0;
  d.truncated = cmd.truncated;
  d.database = cmd.database.empty() ? c.database : cmd.database;
  if (cmd.code == 0x03) {
    std::string_view s;
    size_t k = cmd.statements.size();
    cmd.at_last = k == 0 || cmd.next + 1 >= k;
    if (k) s = cmd.statements[cmd.at_last ? k - 1 : cmd.next++];
    d.statement = s;
    d.operation = sql_text::FirstKeyword(s, sql_text::kMySQL);
  } else {
    d.statement = cmd.sql;
    d.params = cmd.params;
    d.operation = cmd.operation;
  }
  return d;
}

bool Stop(uint64_t handle, Connection& c, const char* reason) {
  bool ok = true;
  if (reason) ok = Anomaly(handle, reason);
  for (Command& cmd : c.pending) {
    if (cmd.code == 0x03 && cmd.charged) continue;  // its results so far went out
    Done d = NewDone(c, cmd);
    d.incomplete = true;
    d.received += c.received;
    c.received = 0;
    ok = EmitDone(handle, d) && ok;
  }
  if ((c.phase == kLogin || c.phase == kLoginReply) && c.login_start >= 0) {
    Done d;
    d.operation = "CONNECT";
    d.database = c.database;
    d.start_ns = c.login_start;
    d.end_ns = c.now;
    d.sent = c.login_sent;
    d.received = c.login_received;
    d.incomplete = true;
    ok = EmitDone(handle, d) && ok;
  }
  c.phase = kDead;
  c.pending.clear();
  c.statements.clear();
  c.client.body = std::string();
  c.server.body = std::string();
  Refund(c, c.charged);
  return ok;
}

// --- Client packets ---

bool OnLoginRequest(uint64_t handle, Connection& c, const uint8_t* p, size_t n, uint64_t wire) {
  c.login_sent += wire;
  Reader r{p, n};
  uint32_t caps = static_cast<uint32_t>(r.Fixed(2));
  if (caps & kProtocol41) {
    caps |= static_cast<uint32_t>(r.Fixed(2)) << 16;
    r.Fixed(4);  // max packet
    r.Fixed(1);  // character set
    r.Skip(19);
    uint32_t maria = static_cast<uint32_t>(r.Fixed(4));
    if (!(caps & kLongPassword))
      c.maria_caps = maria & c.maria_caps;
    else
      c.maria_caps = 0;
  } else {
    r.Fixed(3);
    c.maria_caps = 0;
  }
  c.client_caps = caps;
  // An SSLRequest is the capabilities alone; TLS follows.
  if ((caps & kSSL) && (!r.ok || r.i == n)) {
    c.login_start = -1;  // nothing more of the login is visible
    return Stop(handle, c, "mysql_encrypted_connection");
  }
  if (!r.ok) return Stop(handle, c, "mysql_malformed_login");
  r.CString();  // user
  // The auth response: skipped, never kept.
  if (caps & kPluginAuthLenenc) {
    r.Bytes(r.Lenenc());
  } else if (caps & kSecureConnection) {
    r.Bytes(r.Fixed(1));
  } else {
    r.CString();
  }
  if ((caps & kConnectWithDB) && r.ok) {
    std::string_view db = r.CString();
    c.database.assign(db);
    sql_text::Cut(c.database);
  }
  c.phase = kLoginReply;
  return true;
}

bool Enqueue(uint64_t handle, Connection& c, Command&& cmd) {
  if (c.pending.size() >= kMaxPending)
    return Stop(handle, c, "mysql_too_many_waiting_commands") && false;
  if (!Charge(c, cmd.sql.size() + cmd.params.size()))
    return Stop(handle, c, "mysql_memory_limit") && false;
  c.pending.push_back(std::move(cmd));
  return true;
}

bool OnCommand(uint64_t handle, Connection& c, const uint8_t* p, size_t n, bool cut, uint8_t seq,
               uint64_t wire) {
  if (n == 0) {
    c.sent += wire;  // the empty packet that ends LOCAL INFILE data
    return true;
  }
  if (seq != 0) {
    // Auth data of COM_CHANGE_USER, LOCAL INFILE contents: part of the
    // command in progress.
    if (!c.pending.empty() && !c.pending.front().charged) {
      c.pending.front().bytes += wire;
    } else {
      c.sent += wire;
    }
    return true;
  }
  Command cmd;
  cmd.code = p[0];
  cmd.start_ns = c.client.start_ns;
  cmd.bytes = wire;
  cmd.truncated = cut;
  cmd.operation = CommandName(cmd.code);
  Reader r{p, n};
  r.i = 1;
  switch (cmd.code) {
    case 0x01:  // COM_QUIT
    case 0x18:  // COM_STMT_SEND_LONG_DATA
      c.sent += wire;
      return true;
    case 0x19: {  // COM_STMT_CLOSE: no reply
      uint32_t id = static_cast<uint32_t>(r.Fixed(4));
      auto found = c.statements.find(id);
      if (found != c.statements.end()) {
        Refund(c, found->second.sql.size());
        c.statements.erase(found);
      }
      c.sent += wire;
      return true;
    }
    case 0x12:  // COM_BINLOG_DUMP
    case 0x15:  // COM_REGISTER_SLAVE
    case 0x1E:  // COM_BINLOG_DUMP_GTID
      return Stop(handle, c, "mysql_binlog_replication_unsupported");
    case 0x03: {  // COM_QUERY
      if (c.client_caps & kQueryAttributes) {
        // Query attributes come before the text; their values are skipped.
        uint64_t count = r.Lenenc();
        r.Lenenc();
        if (count > 0 && count < 65536 && r.ok) {
          r.i += (count + 7) / 8;
          uint8_t bound = static_cast<uint8_t>(r.Fixed(1));
          std::vector<uint16_t> types;
          if (bound) {
            for (uint64_t k = 0; k < count && r.ok; ++k) {
              types.push_back(static_cast<uint16_t>(r.Fixed(2)));
              r.Bytes(r.Lenenc());
            }
          }
          for (uint16_t t : types) {
            if (r.ok) BinaryValue(r, t);
          }
        }
        if (!r.ok) r = Reader{p, n, 1};
      }
      cmd.sql.assign(r.Rest());
      cmd.truncated = sql_text::Cut(cmd.sql) || cut;
      if (!Enqueue(handle, c, std::move(cmd))) return false;
      Command& back = c.pending.back();
      back.statements = sql_text::Split(back.sql, sql_text::kMySQL);
      return true;
    }
    case 0x16:  // COM_STMT_PREPARE
      cmd.sql.assign(r.Rest());
      cmd.truncated = sql_text::Cut(cmd.sql) || cut;
      break;
    case 0x17:  // COM_STMT_EXECUTE; "EXECUTE" while its statement is unknown
      cmd.operation = "EXECUTE";
      ParseExecute(c, p, n, cut, cmd);
      break;
    case 0x1C: {  // COM_STMT_FETCH
      cmd.stmt_id = static_cast<uint32_t>(r.Fixed(4));
      auto found = c.statements.find(cmd.stmt_id);
      if (found != c.statements.end()) {
        cmd.sql = found->second.sql;
        cmd.operation = sql_text::FirstKeyword(cmd.sql, sql_text::kMySQL);
      } else {
        cmd.operation = "FETCH";
      }
      cmd.stage = kRows;
      break;
    }
    case 0x02:  // COM_INIT_DB
      cmd.database.assign(r.Rest());
      sql_text::Cut(cmd.database);
      break;
    case 0x04:  // COM_FIELD_LIST
      cmd.stage = kFieldList;
      break;
    case 0x11: {  // COM_CHANGE_USER: user, auth response (skipped), database
      r.CString();
      if (c.client_caps & kSecureConnection) {
        r.Bytes(r.Fixed(1));
      } else {
        r.CString();
      }
      std::string_view db = r.CString();
      if (r.ok) cmd.database.assign(db);
      sql_text::Cut(cmd.database);
      cmd.stage = kAuth;
      break;
    }
    default:
      break;
  }
  return Enqueue(handle, c, std::move(cmd));
}

// --- Server packets ---

bool Finish(uint64_t handle, Connection& c, Done&& d, bool last) {
  Command& cmd = c.pending.front();
  if (cmd.code == 0x03 && cmd.at_last) {
    // Every result of the last statement makes one record.
    if (!cmd.has_stash) {
      // Its only result goes out as it is.
      if (!last) {
        cmd.stash = std::move(d);
        cmd.has_stash = true;
      }
    } else {
      Done& s = cmd.stash;
      s.end_ns = d.end_ns;
      s.sent += d.sent;
      s.received += d.received;
      s.truncated = s.truncated || d.truncated;
      if (d.error && !s.error) {
        s.error = true;
        s.code = d.code;
        s.response = d.response;
      }
    }
    if (!last) return true;
    if (cmd.has_stash) d = std::move(cmd.stash);
  }
  if (!last) return EmitDone(handle, d);
  d.sent += c.sent;
  d.received += c.received;
  c.sent = c.received = 0;
  Command& front = c.pending.front();
  if (!front.charged) {
    d.sent += front.bytes;
    front.charged = true;
  }
  // Out before the command goes: the record's texts are its.
  bool ok = EmitDone(handle, d);
  PopFront(c);
  return ok;
}

bool OnGreeting(uint64_t handle, Connection& c, const uint8_t* p, size_t n, uint64_t wire) {
  c.login_start = c.server.start_ns;
  c.login_received += wire;
  if (n && p[0] == 0xFF) {  // refused before the greeting
    Done d;
    d.operation = "CONNECT";
    d.start_ns = d.end_ns = c.now;
    d.received = c.login_received;
    ParseError(p, n, d);
    c.phase = kDead;
    return EmitDone(handle, d);
  }
  if (n == 0 || p[0] != 10) return Stop(handle, c, "mysql_unsupported_protocol_version");
  Reader r{p, n};
  r.i = 1;
  r.CString();    // server version
  r.Fixed(4);     // connection id
  r.Skip(8 + 1);  // auth data, filler
  uint32_t caps = static_cast<uint32_t>(r.Fixed(2));
  r.Skip(1 + 2);
  caps |= static_cast<uint32_t>(r.Fixed(2)) << 16;
  r.Skip(1 + 6);
  uint32_t maria = static_cast<uint32_t>(r.Fixed(4));
  c.server_caps = caps;
  c.maria_caps = (caps & kLongPassword) ? 0 : maria;
  c.phase = kLogin;
  return true;
}

bool OnLoginReply(uint64_t handle, Connection& c, const uint8_t* p, size_t n, uint64_t wire) {
  c.login_received += wire;
  if (n == 0 || (p[0] != 0x00 && p[0] != 0xFF)) return true;  // auth switch, more data
  Done d;
  d.operation = "CONNECT";
  d.database = c.database;
  d.start_ns = c.login_start;
  d.end_ns = c.now;
  d.sent = c.login_sent;
  d.received = c.login_received;
  if (p[0] == 0xFF) {
    ParseError(p, n, d);
    c.phase = kDead;
  } else {
    d.response = "OK";
    c.phase = kReady;
  }
  return EmitDone(handle, d);
}

bool OnReply(uint64_t handle, Connection& c, const uint8_t* p, size_t n, uint64_t wire) {
  c.received += wire;
  if (c.pending.empty()) return true;  // nothing asked: stray bytes are not guessed at
  Command& cmd = c.pending.front();
  if (n == 0) return true;
  uint8_t first = p[0];
  if (first == 0xFF && cmd.stage != kColumns && cmd.stage != kPrepareParams &&
      cmd.stage != kPrepareColumns) {
    Done d = NewDone(c, cmd);
    ParseError(p, n, d);
    return Finish(handle, c, std::move(d), true);
  }
  switch (cmd.stage) {
    case kAuth:
      if (first != 0x00) return true;  // auth switch or more data
      break;
    case kInfile: {
      if (first != 0x00) return true;
      Done d = NewDone(c, cmd);
      d.response = OkText(ParseOk(p, n));
      return Finish(handle, c, std::move(d), true);
    }
    case kFieldList:
      if (IsEOF(c, p, n)) {
        Done d = NewDone(c, cmd);
        d.response = "OK";
        return Finish(handle, c, std::move(d), true);
      }
      return true;
    case kColumns:
      if (--cmd.columns == 0) {
        cmd.stage = (c.client_caps & kDeprecateEOF) ? kRows : kColumnsEOF;
      }
      return true;
    case kColumnsEOF:
      cmd.stage = kRows;
      if (cmd.cursor && IsEOF(c, p, n) && (EOFStatus(p, n) & kCursorExists)) {
        Done d = NewDone(c, cmd);
        d.response = "cursor opened";
        return Finish(handle, c, std::move(d), true);
      }
      return true;
    case kRows: {
      if (!IsEOF(c, p, n)) {
        ++cmd.rows;
        return true;
      }
      uint16_t status = (c.client_caps & kDeprecateEOF) ? ParseOk(p, n).status : EOFStatus(p, n);
      Done d = NewDone(c, cmd);
      d.response = sql_text::Rows(cmd.rows);
      if (cmd.cursor && cmd.rows == 0 && (status & kCursorExists)) d.response = "cursor opened";
      cmd.rows = 0;
      if (cmd.code != 0x1C && (status & kMoreResults)) {
        cmd.stage = kFirst;
        return Finish(handle, c, std::move(d), false);
      }
      return Finish(handle, c, std::move(d), true);
    }
    case kPrepareParams:
      if (--cmd.columns == 0) {
        cmd.stage = (c.client_caps & kDeprecateEOF) ? kPrepareColumns : kPrepareParamsEOF;
        if (cmd.stage == kPrepareColumns && cmd.prepare_columns == 0) break;
      }
      return true;
    case kPrepareParamsEOF:
      cmd.stage = kPrepareColumns;
      if (cmd.prepare_columns == 0) break;
      return true;
    case kPrepareColumns:
      if (cmd.prepare_columns == 0 || --cmd.prepare_columns == 0) {
        if (c.client_caps & kDeprecateEOF) break;
        cmd.stage = kPrepareColumnsEOF;
      }
      return true;
    case kPrepareColumnsEOF:
      break;
    case kFirst:
      if (first == 0x00 && cmd.code == 0x16) {
        // PREPARE_OK: id, columns, parameters; their definitions follow.
        Reader r{p, n};
        r.i = 1;
        cmd.prepared_id = static_cast<uint32_t>(r.Fixed(4));
        cmd.prepare_columns = r.Fixed(2);
        cmd.prepared_params = static_cast<uint16_t>(r.Fixed(2));
        auto old = c.statements.find(cmd.prepared_id);
        if (old != c.statements.end()) {
          Refund(c, old->second.sql.size());
          c.statements.erase(old);
        }
        if (c.statements.size() >= kMaxStatements)
          return Stop(handle, c, "mysql_too_many_prepared_statements");
        if (!Charge(c, cmd.sql.size())) return Stop(handle, c, "mysql_memory_limit");
        Statement& st = c.statements[cmd.prepared_id];
        st.sql = cmd.sql;
        st.params = cmd.prepared_params;
        st.truncated = cmd.truncated;
        c.last_prepared = cmd.prepared_id;
        if (cmd.prepared_params) {
          cmd.stage = kPrepareParams;
          cmd.columns = cmd.prepared_params;
          return true;
        }
        if (cmd.prepare_columns) {
          cmd.stage = kPrepareColumns;
          return true;
        }
        break;
      }
      if (first == 0x00 || (first == 0xFE && n < 9 && cmd.code != 0x09)) {
        Done d = NewDone(c, cmd);
        Ok ok = first == 0x00 ? ParseOk(p, n) : Ok{0, EOFStatus(p, n)};
        d.response = OkText(ok);
        if (cmd.code == 0x02 && !cmd.database.empty()) c.database = cmd.database;
        if (cmd.code == 0x11) c.database = cmd.database;
        if (cmd.code == 0x03 && d.operation == "USE") {
          std::string_view s = d.statement;
          size_t i = sql_text::SkipSpace(s, 3, sql_text::kMySQL);
          std::string name(s.substr(i < s.size() ? i : s.size()));
          while (!name.empty() && (name.back() == ' ' || name.back() == '`')) name.pop_back();
          if (!name.empty() && name.front() == '`') name.erase(0, 1);
          c.database = name;
        }
        if (ok.status & kMoreResults) {
          return Finish(handle, c, std::move(d), false);
        }
        return Finish(handle, c, std::move(d), true);
      }
      if (cmd.code == 0x09) {  // COM_STATISTICS: one text packet
        Done d = NewDone(c, cmd);
        d.response = "OK";
        return Finish(handle, c, std::move(d), true);
      }
      if (first == 0xFB && cmd.code == 0x03) {
        cmd.stage = kInfile;  // LOCAL INFILE: the client sends the file
        return true;
      }
      {
        // A result set: the column count, and with MariaDB's metadata
        // cache a flag telling whether the definitions follow.
        Reader r{p, n};
        uint64_t columns = r.Lenenc();
        if (!r.ok || columns == 0) return Stop(handle, c, "mysql_malformed_reply");
        bool metadata = true;
        if ((c.maria_caps & kMariaCacheMetadata) && r.Has(1)) metadata = p[r.i] != 0;
        cmd.rows = 0;
        if (metadata) {
          cmd.columns = columns;
          cmd.stage = kColumns;
        } else {
          cmd.stage = (c.client_caps & kDeprecateEOF) ? kRows : kColumnsEOF;
        }
        return true;
      }
    default:
      return true;
  }
  // The command's reply is complete with this packet.
  Done d = NewDone(c, cmd);
  d.response = "OK";
  if (cmd.code == 0x11) c.database = cmd.database;
  return Finish(handle, c, std::move(d), true);
}

// --- Framing ---

// The connection of the last call: a flow's segments mostly come in runs.
uint64_t last_handle = 0;
Connection* last_conn = nullptr;

Connection* Find(uint64_t handle, bool create) {
  if (last_conn && last_handle == handle) return last_conn;
  auto& all = Connections();
  auto it = all.find(handle);
  if (it != all.end()) {
    last_handle = handle;
    last_conn = it->second.get();
    return last_conn;
  }
  if (!create || all.size() >= kMaxConnections) return nullptr;
  auto& slot = all[handle];
  slot = std::make_unique<Connection>();
  last_conn = slot.get();
  last_handle = handle;
  return last_conn;
}

void Forget(uint64_t handle) {
  if (last_handle == handle) last_conn = nullptr;
  Connections().erase(handle);
}

bool OnPacket(uint64_t handle, Connection& c, bool client, const uint8_t* p, size_t n, bool cut,
              uint8_t seq, uint64_t wire) {
  if (client) {
    switch (c.phase) {
      case kGreeting:
        // The connection began before the capture: commands already.
        c.phase = kReady;
        return OnCommand(handle, c, p, n, cut, seq, wire);
      case kLogin:
        return OnLoginRequest(handle, c, p, n, wire);
      case kLoginReply:
        c.login_sent += wire;  // auth switch responses, never read
        return true;
      case kReady:
        return OnCommand(handle, c, p, n, cut, seq, wire);
      case kDead:
        return true;
    }
    return true;
  }
  switch (c.phase) {
    case kGreeting:
      return OnGreeting(handle, c, p, n, wire);
    case kLogin:
      c.login_received += wire;
      return true;
    case kLoginReply:
      return OnLoginReply(handle, c, p, n, wire);
    case kReady:
      return OnReply(handle, c, p, n, wire);
    case kDead:
      return true;
  }
  return true;
}

int OnData(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle, true);
  if (!c) return 1;
  c->now = in.timestamp_ns;
  bool client = in.originator;
  Direction& d = client ? c->client : c->server;
  const uint8_t* p = in.data;
  size_t left = in.size;
  bool ok = true;
  while (left && c->phase != kDead) {
    if (!d.in_body && d.header_len == 0 && !d.more && d.wire == 0 && left >= 4 &&
        d.body.empty()) {
      // The common case: a whole packet in the input, read in place.
      uint32_t len = U24(p);
      if (len < kMaxPacket && left - 4 >= len) {
        d.start_ns = in.timestamp_ns;
        d.seq = p[3];
        const uint8_t* body = p + 4;
        p += 4 + size_t{len};
        left -= 4 + size_t{len};
        ok = OnPacket(in.handle, *c, client, body, len, false, d.seq, uint64_t{len} + 4) && ok;
        continue;
      }
    }
    if (!d.in_body) {
      if (d.header_len == 0 && !d.more && d.wire == 0) d.start_ns = in.timestamp_ns;
      while (d.header_len < 4 && left) {
        d.header[d.header_len++] = *p++;
        --left;
      }
      if (d.header_len < 4) break;
      d.body_len = U24(d.header);
      if (!d.more) d.seq = d.header[3];
      d.body_read = 0;
      d.in_body = true;
      d.wire += 4;
    }
    size_t want = d.body_len - d.body_read;
    size_t take = want < left ? want : left;
    const uint8_t* body = nullptr;
    size_t body_size = 0;
    bool last = d.body_len < kMaxPacket;
    if (d.body.empty() && take == want && d.body_read == 0 && !d.more && last) {
      body = p;  // the whole packet in this call: no copy
      body_size = take;
    } else {
      size_t keep = d.body.size() < kKeep ? kKeep - d.body.size() : 0;
      if (keep > take) keep = take;
      if (keep) {
        if (!Charge(*c, keep)) {
          ok = Stop(in.handle, *c, "mysql_memory_limit") && ok;
          break;
        }
        d.body.append(reinterpret_cast<const char*>(p), keep);
      }
    }
    d.body_read += static_cast<uint32_t>(take);
    d.wire += take;
    d.payload += take;
    p += take;
    left -= take;
    if (d.body_read < d.body_len) break;
    d.in_body = false;
    d.header_len = 0;
    if (!last) {
      d.more = true;  // the payload goes on in the next packet
      continue;
    }
    if (!body) {
      body = reinterpret_cast<const uint8_t*>(d.body.data());
      body_size = d.body.size();
    }
    uint64_t total = d.wire;
    bool cut = body_size < d.payload;
    d.more = false;
    d.wire = 0;
    d.payload = 0;
    ok = OnPacket(in.handle, *c, client, body, body_size, cut, d.seq, total) && ok;
    if (!d.body.empty()) {
      Refund(*c, d.body.size());
      if (d.body.capacity() > 4096) {
        std::string().swap(d.body);
      } else {
        d.body.clear();
      }
    }
  }
  return ok ? 0 : 1;
}

int OnEnd(const vtl_sdk::Input& in, bool gap) {
  Connection* c = Find(in.handle, false);
  if (!c) return 0;
  c->now = in.timestamp_ns;
  bool ok = true;
  if (c->phase != kDead) ok = Stop(in.handle, *c, nullptr);
  if (gap) {
    c->phase = kDead;
    return ok ? 0 : 1;
  }
  Refund(*c, c->charged);
  Forget(in.handle);
  return ok ? 0 : 1;
}

int Handle(const vtl_sdk::Input& in) {
  call_records = call_bytes = 0;
  call_limit_reported = false;
  switch (in.kind) {
    case vtl_sdk::kOpen:
      return Find(in.handle, true) ? 0 : 1;
    case vtl_sdk::kData:
      return OnData(in);
    case vtl_sdk::kGap:
      return OnEnd(in, true);
    case vtl_sdk::kClose:
    case vtl_sdk::kTimeout:
      return OnEnd(in, false);
    default:
      return 1;  // MySQL runs over TCP only
  }
}

}  // namespace

VTL_PLUGIN(Handle)
