// vantorel.postgresql: the PostgreSQL frontend/backend protocol 3.0 over TCP.
//
// The client's first messages (StartupMessage, SSLRequest, GSSENCRequest,
// CancelRequest) carry no type byte; the server answers an SSLRequest with
// one byte. Every other message is a type byte and a 4-byte length.
//
// Records (db.transaction, db.system "postgresql"):
// - the login (startup and authentication up to ReadyForQuery or the
//   error): operation "CONNECT", db.name the database. Password and SASL
//   messages are counted and skipped, never read into a record;
// - each statement of a simple Query, paired in order with its
//   CommandComplete / EmptyQueryResponse / ErrorResponse (an error ends the
//   Query: the statements after it do not run);
// - each Execute of the extended protocol with its statement's text and the
//   parameters of its Bind; a Parse with no Execute in its batch is one
//   "PREPARE" record; an error stops the batch at its Sync;
// - COPY in both directions: CopyData bytes count for the statement.
// Records of one exchange go out at its ReadyForQuery. Notices and
// notifications are db.message records ("NOTICE", "NOTIFY").
//
// Unsupported: a replication connection (replication in the startup
// parameters, or a CopyBothResponse) is an anomaly and the connection is
// left alone; so is a connection that switches to TLS or GSS encryption.
//
// Bounded: 4,096 connections; one message per direction buffered, its
// first kKeep bytes at most (longer messages are skipped through and their
// values truncated); 1,024 waiting client messages and 1,024 prepared
// statements per connection; 8 MiB of buffered text over all connections.
// Past a bound the connection stops with an anomaly, waiting requests
// emitted incomplete. After a gap the same: the byte stream cannot be
// framed again with certainty.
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
constexpr size_t kKeep = kMaxText + 1024;  // bytes of one message kept for decoding
constexpr uint32_t kMaxLength = 1u << 30;  // the server's own limit on a message
constexpr size_t kMaxPending = 1024;
constexpr size_t kMaxStatements = 1024;
constexpr size_t kMaxPortals = 64;
constexpr size_t kMaxDone = 256;  // records of one exchange held before going out early
constexpr size_t kBudget = 8u << 20;

constexpr uint32_t kCancel = 80877102;
constexpr uint32_t kSSL = 80877103;
constexpr uint32_t kGSS = 80877104;

size_t held = 0;  // text bytes buffered over all connections

uint32_t U32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// A reader over one message body.
struct Reader {
  const uint8_t* p;
  size_t n;
  size_t i = 0;
  bool ok = true;

  // A NUL-terminated string; past the end of a cut body, the rest.
  std::string_view CString() {
    if (i > n) {
      ok = false;
      return {};
    }
    size_t start = i;
    while (i < n && p[i]) ++i;
    std::string_view s(reinterpret_cast<const char*>(p + start), i - start);
    if (i < n) {
      ++i;
    } else {
      ok = false;
    }
    return s;
  }
  bool Has(size_t k) const { return ok && n - i >= k && i <= n; }
  uint16_t Int16() {
    if (!Has(2)) return ok = false, 0;
    uint16_t v = U16(p + i);
    i += 2;
    return v;
  }
  uint32_t Int32() {
    if (!Has(4)) return ok = false, 0;
    uint32_t v = U32(p + i);
    i += 4;
    return v;
  }
};

// A text held once by the prepared statement, portals, waiting requests
// and records that use it, instead of a copy each; the budget still counts
// every holder's bytes, as it would count copies.
using Shared = std::shared_ptr<const std::string>;

Shared MakeShared(std::string s) {
  if (s.empty()) return nullptr;
  return std::make_shared<const std::string>(std::move(s));
}
std::string_view View(const Shared& t) { return t ? std::string_view(*t) : std::string_view(); }
size_t Size(const Shared& t) { return t ? t->size() : 0; }

// A statement prepared with Parse.
struct Prepared {
  Shared sql;
  std::vector<uint32_t> oids;
  bool truncated = false;
};

// Bytes a prepared statement holds against the budget.
size_t Cost(const Prepared& p) { return Size(p.sql) + p.oids.size() * sizeof(uint32_t); }

struct Portal {
  Shared sql;
  Shared params;  // JSON array text
  bool truncated = false;
};

// A client message waiting for its reply.
struct Item {
  char type;  // 'Q', 'P', 'B', 'D', 'E', 'C', 'S', 'F'
  Shared sql;
  Shared params;
  std::vector<std::string_view> statements;  // of a Query, into sql
  size_t next = 0;                           // of a Query: the statement answered next
  int64_t start_ns = 0;
  uint64_t bytes = 0;
  size_t cost = 0;       // held against the budget while waiting
  bool charged = false;  // bytes counted into a record
  bool truncated = false;
};

// One finished record.
struct Done {
  std::string operation, response, code;
  Shared text, params;         // what statement points into, and the parameters
  std::string_view statement;  // the whole text or one statement of a query
  bool error = false, incomplete = false, truncated = false, has_statement = true;
  int64_t start_ns = 0, end_ns = 0;
  uint64_t sent = 0, received = 0;
};

struct Direction {
  uint8_t header[5];
  size_t header_len = 0;
  bool in_body = false;
  char type = 0;
  uint32_t body_len = 0;   // declared, without the length field
  uint32_t body_read = 0;  // seen so far
  std::string body;        // its first kKeep bytes
  int64_t start_ns = 0;
};

enum Phase { kStartup, kAuth, kReady, kDead };

struct Connection {
  Direction client, server;
  Phase phase = kStartup;
  bool ssl_reply = false;  // the server's one-byte answer is next
  std::string database;
  int64_t login_start = -1;
  uint64_t login_sent = 0, login_received = 0;
  std::deque<Item> pending;
  std::unordered_map<std::string, Prepared> statements;
  std::unordered_map<std::string, Portal> portals;
  std::vector<Done> done;           // of the exchange in progress
  uint64_t sent = 0, received = 0;  // not yet in a record
  uint64_t rows = 0;
  bool row_set = false;  // a RowDescription came for the statement in progress
  bool batch_error = false;
  Shared batch_parsed;  // the text of a Parse in the batch, for a prepare-only batch
  bool batch_parsed_truncated = false;
  int64_t batch_parsed_start = 0;
  bool batch_executed = false;
  int64_t now = 0;
  size_t charged = 0;  // this connection's part of held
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
    a.String("analysis.reason", "postgresql_call_record_limit").Incomplete();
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

bool EmitDone(uint64_t handle, const Connection& c, const Done& d) {
  vtl_sdk::Record r("db.transaction");
  r.String("db.system", "postgresql");
  r.String("db.operation", d.operation.data(), d.operation.size());
  if (d.has_statement && !d.statement.empty())
    r.String("db.statement", d.statement.data(), d.statement.size());
  if (Size(d.params)) r.String("db.parameters", d.params->data(), d.params->size());
  if (!c.database.empty()) r.String("db.name", c.database.data(), c.database.size());
  if (!d.response.empty()) r.String("db.response", d.response.data(), d.response.size());
  if (!d.code.empty()) r.String("db.error_code", d.code.data(), d.code.size());
  r.Fixed("duration_ms", d.end_ns > d.start_ns ? d.end_ns - d.start_ns : 0, 6);
  r.Int("bytes_sent", static_cast<int64_t>(d.sent));
  r.Int("bytes_received", static_cast<int64_t>(d.received));
  r.Bool("error", d.error);
  r.Incomplete(d.incomplete).Truncated(d.truncated);
  return EmitRecord(handle, r);
}

bool EmitMessage(uint64_t handle, const char* operation, std::string_view channel,
                 std::string response) {
  vtl_sdk::Record r("db.message");
  r.String("db.system", "postgresql");
  r.String("db.operation", operation);
  if (!channel.empty()) r.String("db.channel", channel.data(), channel.size());
  bool truncated = sql_text::Cut(response);
  r.String("db.response", response.data(), response.size());
  r.Truncated(truncated);
  return EmitRecord(handle, r);
}

// The records of the exchange so far, in order.
bool Flush(uint64_t handle, Connection& c) {
  bool ok = true;
  for (const Done& d : c.done) ok = EmitDone(handle, c, d) && ok;
  c.done.clear();
  return ok;
}

void PopFront(Connection& c) {
  Item& it = c.pending.front();
  Refund(c, it.cost);
  if (!it.charged) c.sent += it.bytes;
  c.pending.pop_front();
}

// Starts a record for the head item's next result.
Done& NewDone(Connection& c, Item& it) {
  if (!it.charged) {
    c.sent += it.bytes;
    it.charged = true;
  }
  Done d;
  d.start_ns = it.start_ns;
  d.end_ns = c.now;
  d.sent = c.sent;
  d.received = c.received;
  c.sent = c.received = 0;
  d.truncated = it.truncated;
  if (it.type == 'Q') {
    std::string_view s;
    if (!it.statements.empty())
      s = it.statements[it.next < it.statements.size() ? it.next : it.statements.size() - 1];
    d.text = it.sql;
    d.statement = s;
    ++it.next;
  } else {
    d.text = it.sql;
    d.statement = View(it.sql);
    d.params = it.params;
  }
  d.operation = sql_text::FirstKeyword(d.statement, sql_text::kPostgres);
  // A portal bound before the capture began: its statement is unknown.
  if (d.operation.empty() && it.type == 'E') d.operation = "EXECUTE";
  c.done.push_back(std::move(d));
  return c.done.back();
}

// "SELECT 3", "INSERT 0 1": rows when the statement returned a row set.
void Complete(Connection& c, Done& d, std::string_view tag) {
  bool row_tag = tag.substr(0, 7) == "SELECT " || tag.substr(0, 6) == "FETCH ";
  if (c.row_set || c.rows) {
    d.response = sql_text::Rows(c.rows);
  } else if (row_tag) {
    // No row description seen (an Execute without Describe): the tag's count.
    uint64_t n = 0;
    for (char ch : tag.substr(tag.find(' ') + 1)) {
      if (ch < '0' || ch > '9' || n > (uint64_t{1} << 60)) break;
      n = n * 10 + static_cast<uint64_t>(ch - '0');
    }
    d.response = sql_text::Rows(n);
  } else {
    d.response.assign(tag);
  }
  c.rows = 0;
  c.row_set = false;
}

struct ErrorFields {
  std::string_view code, message;
};
ErrorFields ParseError(const uint8_t* p, size_t n) {
  ErrorFields e;
  Reader r{p, n};
  while (r.Has(1) && p[r.i]) {
    char field = static_cast<char>(p[r.i++]);
    std::string_view v = r.CString();
    if (field == 'C') e.code = v;
    if (field == 'M') e.message = v;
  }
  return e;
}

// Marks the connection as no longer followed: waiting requests go out
// incomplete.
bool Stop(uint64_t handle, Connection& c, const char* reason) {
  bool ok = true;
  if (reason) ok = Anomaly(handle, reason);
  ok = Flush(handle, c) && ok;
  for (Item& it : c.pending) {
    if (it.type != 'Q' && it.type != 'E' && it.type != 'P') continue;
    if (it.type == 'Q' && it.next > 0) continue;
    Done& d = NewDone(c, it);
    d.incomplete = true;
    if (it.type == 'P') d.operation = "PREPARE";
  }
  if (!c.done.empty()) c.done.back().received += c.received;
  ok = Flush(handle, c) && ok;
  if (c.phase == kAuth && c.login_start >= 0) {
    Done d;
    d.operation = "CONNECT";
    d.has_statement = false;
    d.start_ns = c.login_start;
    d.end_ns = c.now;
    d.sent = c.login_sent;
    d.received = c.login_received;
    d.incomplete = true;
    ok = EmitDone(handle, c, d) && ok;
  }
  c.phase = kDead;
  c.pending.clear();
  c.statements.clear();
  c.portals.clear();
  c.client.body = std::string();
  c.server.body = std::string();
  Refund(c, c.charged);
  return ok;
}

// --- Bound parameters ---

// Appends one bound value as JSON.
void AppendParam(std::string& out, uint32_t oid, int16_t format, const uint8_t* v, size_t n) {
  if (format == 0) {
    sql_text::AppendJSON(out, std::string_view(reinterpret_cast<const char*>(v), n));
    return;
  }
  auto signed_be = [&](size_t k) {
    uint64_t u = 0;
    for (size_t i = 0; i < k; ++i) u = u << 8 | v[i];
    if (k < 8 && (u >> (k * 8 - 1)) & 1) u |= ~uint64_t{0} << (k * 8);
    return static_cast<int64_t>(u);
  };
  switch (oid) {
    case 16:  // bool
      if (n == 1) {
        out += v[0] ? "true" : "false";
        return;
      }
      break;
    case 21:  // int2
    case 23:  // int4
    case 20:  // int8
    case 26:  // oid
      if ((oid == 21 && n == 2) || ((oid == 23 || oid == 26) && n == 4) || (oid == 20 && n == 8)) {
        int64_t x = oid == 26 ? static_cast<int64_t>(U32(v)) : signed_be(n);
        if (x > (int64_t{1} << 53) || x < -(int64_t{1} << 53)) {
          sql_text::AppendJSON(out, std::to_string(x));
        } else {
          out += std::to_string(x);
        }
        return;
      }
      break;
    case 25:    // text
    case 1043:  // varchar
    case 1042:  // bpchar
    case 19:    // name
    case 114:   // json
      if (sql_text::ValidUTF8(v, n)) {
        sql_text::AppendJSON(out, std::string_view(reinterpret_cast<const char*>(v), n));
        return;
      }
      break;
    default:
      break;
  }
  // Other binary values: bytea's text form, "\\x" and hex digits (none of
  // which JSON escapes but the backslash).
  static const char kHex[] = "0123456789abcdef";
  out.append("\"\\\\x", 4);
  for (size_t i = 0; i < n; ++i) {
    char h[2] = {kHex[v[i] >> 4], kHex[v[i] & 15]};
    out.append(h, 2);
  }
  out.push_back('"');
}

// Bind: portal, statement, formats, values, result formats.
// False when the portal does not fit in the budget.
bool OnBind(Connection& c, const uint8_t* p, size_t n, bool cut, Item& it) {
  Reader r{p, n};
  std::string portal(r.CString());
  std::string stmt(r.CString());
  const Prepared* prep = nullptr;
  auto found = c.statements.find(stmt);
  if (found != c.statements.end()) prep = &found->second;
  uint16_t nformats = r.Int16();
  std::vector<int16_t> formats;
  for (uint16_t k = 0; k < nformats && r.ok; ++k)
    formats.push_back(static_cast<int16_t>(r.Int16()));
  uint16_t nparams = r.Int16();
  std::string params;
  bool truncated = cut;
  if (r.ok && nparams) {
    params = "[";
    for (uint16_t k = 0; k < nparams; ++k) {
      uint32_t len = r.Int32();
      if (!r.ok) {
        truncated = true;
        break;
      }
      // The value goes in place; taken out again when it does not fit.
      size_t mark = params.size();
      if (k) params.push_back(',');
      size_t value_start = params.size();
      if (len == 0xFFFFFFFFu) {
        params += "null";
      } else {
        if (!r.Has(len)) {
          params.resize(mark);
          truncated = true;
          break;
        }
        int16_t format = formats.empty() ? 0
                                         : formats[formats.size() == 1  ? 0
                                                   : k < formats.size() ? k
                                                                        : 0];
        uint32_t oid = prep && k < prep->oids.size() ? prep->oids[k] : 0;
        AppendParam(params, oid, format, p + r.i, len);
        r.i += len;
      }
      if (mark + (params.size() - value_start) + 2 > kMaxText) {
        params.resize(mark);
        truncated = true;
        break;
      }
    }
    params.push_back(']');
    if (truncated) params.shrink_to_fit();  // a value taken out may have grown it
  }
  if (c.portals.size() >= kMaxPortals && !c.portals.count(portal)) {
    // Named portals live to the end of their transaction; past the cap the
    // oldest ones are forgotten together.
    for (auto& [name, old] : c.portals) Refund(c, Size(old.sql) + Size(old.params));
    c.portals.clear();
  }
  Portal& dest = c.portals[portal];
  Refund(c, Size(dest.sql) + Size(dest.params));
  size_t sql_size = prep ? Size(prep->sql) : 0;
  if (!Charge(c, sql_size + params.size())) {
    c.portals.erase(portal);
    return false;
  }
  dest.sql = prep ? prep->sql : nullptr;
  dest.params = MakeShared(std::move(params));
  dest.truncated = truncated || (prep && prep->truncated);
  it.sql = dest.sql;
  it.params = dest.params;
  it.truncated = dest.truncated;
  return true;
}

// --- Client messages ---

bool Enqueue(uint64_t handle, Connection& c, Item&& it) {
  if (c.pending.size() >= kMaxPending)
    return Stop(handle, c, "postgresql_too_many_waiting_requests") && false;
  it.cost = Size(it.sql) + Size(it.params);
  if (!Charge(c, it.cost)) return Stop(handle, c, "postgresql_memory_limit") && false;
  c.pending.push_back(std::move(it));
  return true;
}

bool OnStartup(uint64_t handle, Connection& c, const uint8_t* p, size_t n, uint64_t wire) {
  if (c.login_start < 0) c.login_start = c.client.start_ns;
  c.login_sent += wire;
  Reader r{p, n};
  uint32_t code = r.Int32();
  if (code == kSSL || code == kGSS) {
    c.ssl_reply = true;
    return true;
  }
  if (code == kCancel) {
    c.phase = kDead;  // a cancel connection carries nothing else
    return true;
  }
  if (code >> 16 != 3) return Stop(handle, c, "postgresql_unsupported_protocol_version");
  std::string user;
  bool replication = false;
  while (r.Has(1) && p[r.i]) {
    std::string_view key = r.CString();
    std::string_view value = r.CString();
    if (key == "user") user.assign(value);
    if (key == "database") c.database.assign(value);
    if (key == "replication" && value != "false" && value != "off" && value != "no" && value != "0")
      replication = true;
  }
  if (c.database.empty()) c.database = user;  // the server's default
  sql_text::Cut(c.database);
  if (replication) {
    c.login_start = -1;
    return Stop(handle, c, "postgresql_replication_unsupported");
  }
  c.phase = kAuth;
  return true;
}

bool OnClient(uint64_t handle, Connection& c, char type, const uint8_t* p, size_t n, bool cut,
              uint64_t wire) {
  if (c.phase == kAuth) {
    c.login_sent += wire;  // password, SASL and GSS messages: never read
    return true;
  }
  Item it;
  it.type = type;
  it.start_ns = c.client.start_ns;
  it.bytes = wire;
  it.truncated = cut;
  Reader r{p, n};
  switch (type) {
    case 'Q': {
      std::string q(r.CString());
      it.truncated = sql_text::Cut(q) || cut;
      it.sql = MakeShared(std::move(q));
      if (!Enqueue(handle, c, std::move(it))) return false;
      Item& back = c.pending.back();
      back.statements = sql_text::Split(View(back.sql), sql_text::kPostgres);
      return true;
    }
    case 'P': {
      std::string name(r.CString());
      std::string q(r.CString());
      Prepared prep;
      prep.truncated = sql_text::Cut(q) || cut;
      prep.sql = MakeShared(std::move(q));
      uint16_t k = r.Int16();
      for (uint16_t i = 0; i < k && r.ok; ++i) prep.oids.push_back(r.Int32());
      it.sql = prep.sql;
      it.truncated = prep.truncated;
      auto old = c.statements.find(name);
      if (old != c.statements.end()) {
        // Replaced in place (drivers reparse the unnamed statement each time).
        Refund(c, Cost(old->second));
        if (!Charge(c, Cost(prep))) return Stop(handle, c, "postgresql_memory_limit");
        old->second = std::move(prep);
        return Enqueue(handle, c, std::move(it));
      }
      if (c.statements.size() >= kMaxStatements)
        return Stop(handle, c, "postgresql_too_many_prepared_statements");
      if (!Charge(c, Cost(prep))) return Stop(handle, c, "postgresql_memory_limit");
      c.statements.emplace(std::move(name), std::move(prep));
      return Enqueue(handle, c, std::move(it));
    }
    case 'B':
      if (!OnBind(c, p, n, cut, it)) return Stop(handle, c, "postgresql_memory_limit");
      return Enqueue(handle, c, std::move(it));
    case 'E': {
      std::string portal(r.CString());
      auto found = c.portals.find(portal);
      if (found != c.portals.end()) {
        it.sql = found->second.sql;
        it.params = found->second.params;
        it.truncated = found->second.truncated;
      }
      return Enqueue(handle, c, std::move(it));
    }
    case 'C': {
      // Close: a statement ('S') or portal ('P').
      char what = r.Has(1) ? static_cast<char>(p[r.i++]) : 0;
      std::string name(r.CString());
      if (what == 'S') {
        auto old = c.statements.find(name);
        if (old != c.statements.end()) {
          Refund(c, Cost(old->second));
          c.statements.erase(old);
        }
      } else if (what == 'P') {
        auto old = c.portals.find(name);
        if (old != c.portals.end()) {
          Refund(c, Size(old->second.sql) + Size(old->second.params));
          c.portals.erase(old);
        }
      }
      return Enqueue(handle, c, std::move(it));
    }
    case 'D':
    case 'S':
    case 'F':
      return Enqueue(handle, c, std::move(it));
    case 'd':  // CopyData, CopyDone, CopyFail of a COPY FROM STDIN
    case 'c':
    case 'f':
      if (!c.pending.empty() && !c.pending.front().charged) {
        c.pending.front().bytes += wire;
      } else {
        c.sent += wire;
      }
      return true;
    case 'X':  // Terminate
    case 'H':  // Flush: no reply
      c.sent += wire;
      return true;
    default:
      return Stop(handle, c, "postgresql_unknown_client_message");
  }
}

// --- Server messages ---

bool OnLoginReply(uint64_t handle, Connection& c, char type, const uint8_t* p, size_t n,
                  uint64_t wire) {
  c.login_received += wire;
  if (type == 'E' || type == 'Z') {
    Done d;
    d.operation = "CONNECT";
    d.has_statement = false;
    d.start_ns = c.login_start;
    d.end_ns = c.now;
    d.sent = c.login_sent;
    d.received = c.login_received;
    if (type == 'E') {
      ErrorFields e = ParseError(p, n);
      d.error = true;
      d.code.assign(e.code);
      d.response.assign(e.message);
      d.truncated = sql_text::Cut(d.response);
    } else {
      d.response = "OK";
    }
    c.phase = type == 'Z' ? kReady : kDead;
    return EmitDone(handle, c, d);
  }
  if (type == 'N') {
    ErrorFields e = ParseError(p, n);
    return EmitMessage(handle, "NOTICE", {}, std::string(e.message));
  }
  return true;  // Authentication requests, ParameterStatus, BackendKeyData
}

// Finishes the exchange at ReadyForQuery.
bool OnReady(uint64_t handle, Connection& c) {
  while (!c.pending.empty()) {
    char t = c.pending.front().type;
    PopFront(c);
    if (t == 'S' || t == 'Q' || t == 'F') break;
  }
  if (!c.batch_executed && !c.batch_error && Size(c.batch_parsed)) {
    Done d;
    d.operation = "PREPARE";
    d.text = c.batch_parsed;
    d.statement = View(c.batch_parsed);
    d.truncated = c.batch_parsed_truncated;
    d.response = "OK";
    d.start_ns = c.batch_parsed_start;
    c.done.push_back(std::move(d));
  }
  if (!c.done.empty()) {
    c.done.back().sent += c.sent;
    c.done.back().received += c.received;
    c.done.back().end_ns = c.now;
  }
  c.sent = c.received = 0;  // an exchange without a record (a function call) counts for none
  c.batch_error = c.batch_executed = false;
  c.batch_parsed.reset();
  c.batch_parsed_truncated = false;
  c.rows = 0;
  c.row_set = false;
  return Flush(handle, c);
}

bool OnServer(uint64_t handle, Connection& c, char type, const uint8_t* p, size_t n,
              uint64_t wire) {
  if (c.phase == kAuth || c.phase == kStartup) return OnLoginReply(handle, c, type, p, n, wire);
  c.received += wire;
  Item* head = c.pending.empty() ? nullptr : &c.pending.front();
  char ht = head ? head->type : 0;
  switch (type) {
    case 'N': {
      ErrorFields e = ParseError(p, n);
      return EmitMessage(handle, "NOTICE", {}, std::string(e.message));
    }
    case 'A': {  // NotificationResponse: pid, channel, payload
      Reader r{p, n};
      r.Int32();
      std::string_view channel = r.CString();
      std::string_view payload = r.CString();
      return EmitMessage(handle, "NOTIFY", channel, std::string(payload));
    }
    case 'S':  // ParameterStatus
    case 'K':
    case 't':  // ParameterDescription, before the Describe's row description
      return true;
    case 'W':  // CopyBothResponse: a replication stream
      return Stop(handle, c, "postgresql_replication_unsupported");
    case 'G':  // CopyInResponse, CopyOutResponse: the COPY runs; rows come as CopyData
    case 'H':
    case 'd':
    case 'c':
      return true;
    case '1':  // ParseComplete
      if (ht == 'P') {
        c.batch_parsed = head->sql;
        c.batch_parsed_truncated = head->truncated;
        c.batch_parsed_start = head->start_ns;
        PopFront(c);
      }
      return true;
    case '2':  // BindComplete
    case '3':  // CloseComplete
      if (ht == 'B' || ht == 'C') PopFront(c);
      return true;
    case 'n':  // NoData
      if (ht == 'D') PopFront(c);
      return true;
    case 'T':
      c.row_set = true;
      c.rows = 0;
      if (ht == 'D') PopFront(c);
      return true;
    case 'D':
      ++c.rows;
      return true;
    case 'V':  // FunctionCallResponse: the call ends at its ReadyForQuery
      return true;
    case 'C':
    case 'I':
    case 's': {
      if (ht != 'Q' && ht != 'E') return true;
      Done& d = NewDone(c, *head);
      std::string tag;
      if (type == 'C') {
        Reader r{p, n};
        tag.assign(r.CString());
      } else if (type == 'I') {
        tag = "EMPTY";
      }
      Complete(c, d, tag);
      if (tag == "DEALLOCATE ALL") {
        // Protocol-level statements share the namespace of SQL PREPARE.
        for (auto& [name, prep] : c.statements) Refund(c, Cost(prep));
        c.statements.clear();
      }
      if (type == 's') d.response += " (suspended)";
      if (ht == 'E') {
        c.batch_executed = true;
        PopFront(c);
      }
      if (c.done.size() >= kMaxDone) return Flush(handle, c);
      return true;
    }
    case 'E': {
      ErrorFields e = ParseError(p, n);
      if (ht == 'Q' || ht == 'E' || ht == 'P' || ht == 'B' || ht == 'D' || ht == 'C') {
        Done& d = NewDone(c, *head);
        if (ht == 'P') d.operation = "PREPARE";
        d.error = true;
        d.code.assign(e.code);
        d.response.assign(e.message);
        d.truncated = sql_text::Cut(d.response) || d.truncated;
        c.rows = 0;
        c.row_set = false;
        if (ht != 'Q') {
          // The server skips to the Sync.
          c.batch_error = true;
          while (!c.pending.empty() && c.pending.front().type != 'S') PopFront(c);
        } else {
          head->next = head->statements.size() + 1;  // the rest of the Query does not run
        }
      }
      return true;
    }
    case 'Z':
      return OnReady(handle, c);
    default:
      return Stop(handle, c, "postgresql_unknown_server_message");
  }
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

bool KnownClientType(uint8_t t) {
  switch (t) {
    case 'Q':
    case 'P':
    case 'B':
    case 'E':
    case 'D':
    case 'C':
    case 'S':
    case 'H':
    case 'F':
    case 'X':
    case 'd':
    case 'c':
    case 'f':
    case 'p':
      return true;
    default:
      return false;
  }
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
    if (!client && c->ssl_reply && !d.in_body && d.header_len == 0) {
      // The answer to SSLRequest or GSSENCRequest: 'N' goes on in clear.
      c->ssl_reply = false;
      c->login_received += 1;
      if (p[0] != 'N') {
        ok = Stop(in.handle, *c, "postgresql_encrypted_connection") && ok;
        break;
      }
      ++p, --left;
      continue;
    }
    // Before the StartupMessage the client's messages have no type byte.
    bool untyped = client && c->phase == kStartup;
    size_t header_size = untyped ? 4 : 5;
    if (!untyped && !d.in_body && d.header_len == 0 && left >= 5 && d.body.empty()) {
      // The common case: a whole typed message in the input, read in place.
      uint32_t len = U32(p + 1);
      if (len >= 4 && len <= kMaxLength && left - 5 >= len - 4) {
        d.start_ns = in.timestamp_ns;
        char type = static_cast<char>(p[0]);
        const uint8_t* body = p + 5;
        p += 1 + size_t{len};
        left -= 1 + size_t{len};
        uint64_t wire = uint64_t{len} + 1;
        if (client) {
          ok = OnClient(in.handle, *c, type, body, len - 4, false, wire) && ok;
        } else {
          ok = OnServer(in.handle, *c, type, body, len - 4, wire) && ok;
        }
        continue;
      }
    }
    if (!d.in_body) {
      if (d.header_len == 0) d.start_ns = in.timestamp_ns;
      while (d.header_len < header_size && left) {
        d.header[d.header_len++] = *p++;
        --left;
      }
      if (d.header_len < header_size) break;
      uint32_t len = U32(d.header + (untyped ? 0 : 1));
      if (untyped && d.header[0] != 0 && KnownClientType(d.header[0])) {
        // The connection began before the capture: typed messages already.
        c->phase = kReady;
        header_size = 5;
        if (left == 0 && d.header_len < 5) break;
        while (d.header_len < 5 && left) {
          d.header[d.header_len++] = *p++;
          --left;
        }
        if (d.header_len < 5) break;
        len = U32(d.header + 1);
        untyped = false;
      }
      if (len < 4 || len > kMaxLength || (untyped && (len < 8 || len > 10000))) {
        ok = Stop(in.handle, *c, "postgresql_malformed_message") && ok;
        break;
      }
      d.type = untyped ? 0 : static_cast<char>(d.header[0]);
      d.body_len = len - 4;
      d.body_read = 0;
      d.in_body = true;
    }
    size_t want = d.body_len - d.body_read;
    size_t take = want < left ? want : left;
    const uint8_t* body = nullptr;
    size_t body_size = 0;
    if (d.body.empty() && take == want && d.body_read == 0) {
      body = p;  // the whole message in this call: no copy
      body_size = take;
    } else {
      size_t keep = d.body.size() < kKeep ? kKeep - d.body.size() : 0;
      if (keep > take) keep = take;
      if (keep) {
        if (!Charge(*c, keep)) {
          ok = Stop(in.handle, *c, "postgresql_memory_limit") && ok;
          break;
        }
        d.body.append(reinterpret_cast<const char*>(p), keep);
      }
    }
    d.body_read += static_cast<uint32_t>(take);
    p += take;
    left -= take;
    if (d.body_read < d.body_len) break;
    if (!body) {
      body = reinterpret_cast<const uint8_t*>(d.body.data());
      body_size = d.body.size();
    }
    bool cut = body_size < d.body_len;
    uint64_t wire = uint64_t{d.body_len} + header_size;
    bool untyped_msg = untyped;
    char type = d.type;
    d.in_body = false;
    d.header_len = 0;
    if (untyped_msg) {
      ok = OnStartup(in.handle, *c, body, body_size, wire) && ok;
    } else if (client) {
      ok = OnClient(in.handle, *c, type, body, body_size, cut, wire) && ok;
    } else {
      ok = OnServer(in.handle, *c, type, body, body_size, wire) && ok;
    }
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
    c->phase = kDead;  // the rest of the flow cannot be framed again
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
      return 1;  // PostgreSQL runs over TCP only
  }
}

}  // namespace

VTL_PLUGIN(Handle)
