// vantorel.memcached: memcached over TCP, the classic text protocol and the
// binary protocol (chosen per connection by the client's first byte: 0x80
// is a binary request).
//
// Text: requests are command lines, storage commands followed by their data
// block; replies come back in request order. Retrievals (get, gets, gat,
// gats) end with END after one VALUE block per hit, so one record carries
// the hits and misses of all its keys; stats replies are STAT lines up to
// END. The server is mirrored where it reads data blocks: a storage command
// whose line it refuses (bad length, overlong key) has no data block, and a
// data block not ending in CR LF is answered with CLIENT_ERROR, after which
// the rest of that line is read as a new command. Requests with noreply,
// and quit, get no reply: they are reported at once without reply fields.
//
// Binary: 24-byte headers with the body length; non-quiet requests are
// paired with their response by opaque. Quiet commands (answered only on
// failure or hit) and stat (a series of responses) are not decoded: they get
// one analysis.anomaly per connection and their responses are skipped. Meta
// commands (mg, ms, md, ma, mn, me) and UDP are not decoded either: an
// anomaly, and the connection or datagram flow is ignored from then.
//
// Bounded: 1,024 waiting requests per connection (the oldest is emitted
// incomplete past it, with an anomaly), 4 MiB of waiting requests over all
// connections, 4 MiB of lines and values being read (past it values are cut
// to 256 bytes and command lines to 4 KiB), 2,048 connections, command lines
// 64 KiB, values copied only up to the 64 KiB text limit (the rest is
// skipped), and the host's per-call record limits.
#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../common/guest_text.h"
#include "../common/json_quote.h"
#include "vtl_plugin.h"

namespace {

constexpr size_t kMaxText = 64 * 1024;
constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kMaxPending = 1024;
constexpr size_t kMaxConnections = 2048;
constexpr size_t kMaxKey = 250;  // the server refuses longer keys
constexpr size_t kHeldBudget = 4u << 20;
constexpr size_t kHeader = 24;  // binary header

size_t held_bytes = 0;

// Lines and values being read over all connections. Past the budget, values
// are kept to 256 bytes (flagged truncated) and a connection whose command
// line passes 4 KiB is given up, so thousands of connections each in the
// middle of a large value still fit in the package's 16 MiB.
constexpr size_t kBufferBudget = 4u << 20;
constexpr size_t kLeanText = 256;
constexpr size_t kLeanLine = 4096;
size_t buffered = 0;
size_t text_cap = kMaxText;  // the limits of the current call
size_t line_cap = kMaxLine;

void Shrink(std::string& s) {
  if (s.capacity() > 4096) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

using guest_text::Cut;
using json_quote::QuotedSize;
using json_quote::WriteQuoted;

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// The blank-separated words of a line: how many, the first kKept and the
// last (no command needs more), without allocating.
struct Words {
  static constexpr size_t kKept = 8;
  std::string_view kept[kKept];
  std::string_view last;
  size_t count = 0;
  size_t size() const { return count; }
  std::string_view operator[](size_t i) const { return i < kKept ? kept[i] : std::string_view(); }
  std::string_view back() const { return last; }
  bool empty() const { return count == 0; }
};

Words Tokens(std::string_view line) {
  Words out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) {
      out.last = line.substr(start, i - start);
      if (out.count < Words::kKept) out.kept[out.count] = out.last;
      ++out.count;
    }
  }
  return out;
}

// A non-negative decimal that fits in 32 bits, as the server reads lengths.
bool ParseU32(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0x7FFFFFFDu) return false;
  *out = v;
  return true;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void AppendQuoted(std::string& out, std::string_view s) {
  size_t at = out.size();
  out.resize(at + QuotedSize(s));
  WriteQuoted(out.data() + at, s);
}

// --- Requests and connections ---

enum class Reply { kLine, kRetrieval, kStats, kListing };

struct Request {
  std::string op;         // upper case
  std::string statement;  // the command line (text) or its equivalent (binary)
  Reply reply = Reply::kLine;
  uint64_t keys = 0;         // keys asked by a retrieval
  int64_t value_bytes = -1;  // a storage command's data length
  uint32_t opaque = 0;       // binary
  uint8_t opcode = 0;        // binary
  bool truncated = false;
  int64_t start_ns = 0;
  uint64_t bytes = 0;
};

size_t Cost(const Request& r) { return sizeof(Request) + r.statement.size(); }

// The reply being read (text) for the oldest request.
struct TextReply {
  bool active = false;
  int64_t start_ns = 0;
  uint64_t bytes = 0;
  uint64_t hits = 0;
  uint64_t value_bytes = 0;
  std::string summary;  // a JSON object text of key -> value (or stat -> value)
  bool truncated = false;
  bool full = false;
  void Add(std::string_view key, std::string_view value, bool cut) {
    if (cut) truncated = true;
    if (full) return;
    // Most items fit: written in place, with one resize.
    size_t comma = summary.size() > 1 ? 1 : 0;
    size_t ksize = QuotedSize(key), size = comma + ksize + 1 + QuotedSize(value);
    if (summary.size() + size + 1 <= text_cap) {
      size_t at = summary.size();
      summary.resize(at + size);
      char* d = summary.data() + at;
      if (comma) *d++ = ',';
      d = WriteQuoted(d, key);
      *d++ = ':';
      WriteQuoted(d, value);
      return;
    }
    std::string item;
    if (summary.size() > 1) item.push_back(',');
    AppendQuoted(item, key);
    item.push_back(':');
    AppendQuoted(item, value);
    // Room is left for the closing brace; a value that does not fit is cut
    // (its string closed) and nothing more is added.
    if (summary.size() + item.size() + 1 > text_cap) {
      size_t room = text_cap > summary.size() + 2 ? text_cap - summary.size() - 2 : 0;
      if (room > 0 && item.size() > room) {
        item.resize(room + 1);
        Cut(item, room);
        while (!item.empty() && item.back() == '\\') item.pop_back();  // a cut escape
        summary += item;
        summary.push_back('"');
      }
      full = truncated = true;
      return;
    }
    summary += item;
  }
};

struct Connection {
  bool decided = false;
  bool binary = false;
  bool dead = false;
  // Client side.
  std::string cline;
  bool cline_cut = false;
  uint64_t cdata_left = 0;  // data block bytes (with the CR LF) still to come
  Request cdata_req;        // the storage request whose data block is read
  bool cdata_noreply = false;
  char cdata_tail[2] = {0, 0};
  int64_t cstart_ns = 0;
  uint64_t cbytes = 0;
  // Server side.
  std::string sline;
  bool sline_cut = false;
  uint64_t sdata_left = 0;
  std::string skey, svalue;
  uint64_t svalue_len = 0;
  TextReply reply;
  // Binary: the unfinished message of each direction.
  std::string bin[2];
  uint64_t bin_keep[2] = {0, 0};  // bytes of the message kept in bin
  uint64_t bin_skip[2] = {0, 0};  // value bytes past the kept prefix still to skip
  int64_t bin_start[2] = {0, 0};
  std::deque<Request> waiting;
  std::vector<uint32_t> skipped_opaques;  // quiet and stat requests
  bool quiet_reported = false, stat_reported = false, unexpected_reported = false;
  bool limit_reported = false, memory_reported = false;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    for (const Request& r : waiting) held_bytes -= Cost(r);
    buffered -= held;
  }
  size_t held = 0;  // this connection's part of buffered
  void Account() {
    size_t now = cline.capacity() + sline.capacity() + skey.capacity() + svalue.capacity() +
                 reply.summary.capacity() + bin[0].capacity() + bin[1].capacity() +
                 cdata_req.statement.capacity();
    buffered = buffered - held + now;
    held = now;
  }
  Request Take(size_t i = 0) {
    Request r = std::move(waiting[i]);
    if (i == 0) {
      waiting.pop_front();
    } else {
      waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
    }
    held_bytes -= Cost(r);
    return r;
  }
};

std::unordered_map<uint64_t, std::unique_ptr<Connection>>& Connections() {
  static auto* all = new std::unordered_map<uint64_t, std::unique_ptr<Connection>>();
  return *all;
}

// --- Records ---

constexpr size_t kCallRecords = 500;
constexpr size_t kCallBytes = (4u << 20) - 4096;
size_t call_records = 0;
size_t call_bytes = 0;
bool call_limit_reported = false;
bool emit_failed = false;
uint64_t cur_handle = 0;

void Send(vtl_sdk::Record& r) {
  size_t size = 0;
  r.Finish(&size);
  if (call_records >= kCallRecords || call_bytes + size > kCallBytes) {
    if (call_limit_reported) return;
    call_limit_reported = true;
    vtl_sdk::Record a("analysis.anomaly");
    a.String("analysis.reason", "memcached_call_record_limit").Incomplete();
    if (a.Emit(cur_handle) != vtl_sdk::kOk) emit_failed = true;
    return;
  }
  ++call_records;
  call_bytes += size;
  if (r.Emit(cur_handle) != vtl_sdk::kOk) emit_failed = true;
}

void Anomaly(const char* reason) {
  vtl_sdk::Record r("analysis.anomaly");
  r.String("analysis.reason", reason).Incomplete();
  Send(r);
}

// Inlined, so that the SDK sees the literal name.
__attribute__((always_inline)) inline void Str(vtl_sdk::Record& r, const char* name,
                                               const std::string& s) {
  r.String(name, s.data(), s.size());
}

void Common(vtl_sdk::Record& r, const Request& q) {
  r.String("db.system", "memcached");
  Str(r, "db.operation", q.op);
  Str(r, "db.statement", q.statement);
}

// A request that gets no reply (noreply, quit), or one whose reply never came.
void EmitRequestOnly(const Request& q, bool incomplete) {
  vtl_sdk::Record r("db.transaction");
  Common(r, q);
  if (q.value_bytes >= 0) r.Int("cache.value_bytes", q.value_bytes);
  if (incomplete) r.Fixed("duration_ms", 0, 6);
  r.Int("bytes_sent", static_cast<int64_t>(q.bytes));
  if (incomplete) r.Int("bytes_received", 0);
  r.Bool("error", false);
  r.Incomplete(incomplete).Truncated(q.truncated);
  Send(r);
}

struct Outcome {
  std::string response;
  std::string error_code;  // set on an error reply
  bool has_hit = false;    // a single-key read
  bool hit = false;
  bool counts = false;  // a multi-key read
  uint64_t hits = 0, misses = 0;
  int64_t value_bytes = -1;
  bool truncated = false;
  int64_t end_ns = 0;
  uint64_t bytes = 0;
};

void EmitTransaction(const Request& q, const Outcome& o) {
  vtl_sdk::Record r("db.transaction");
  Common(r, q);
  Str(r, "db.response", o.response);
  if (!o.error_code.empty()) Str(r, "db.error_code", o.error_code);
  if (o.has_hit) r.Bool("cache.hit", o.hit);
  if (o.counts) {
    r.Int("cache.hits", static_cast<int64_t>(o.hits));
    r.Int("cache.misses", static_cast<int64_t>(o.misses));
  }
  int64_t vb = o.value_bytes >= 0 ? o.value_bytes : q.value_bytes;
  if (vb >= 0) r.Int("cache.value_bytes", vb);
  int64_t end = o.end_ns > q.start_ns ? o.end_ns : q.start_ns;
  r.Fixed("duration_ms", end - q.start_ns, 6);
  r.Int("bytes_sent", static_cast<int64_t>(q.bytes));
  r.Int("bytes_received", static_cast<int64_t>(o.bytes));
  r.Bool("error", !o.error_code.empty());
  r.Truncated(q.truncated || o.truncated);
  Send(r);
}

void FlushWaiting(Connection& c) {
  while (!c.waiting.empty()) EmitRequestOnly(c.Take(), true);
}

void Stop(Connection& c, const char* reason) {
  Anomaly(reason);
  FlushWaiting(c);
  c.dead = true;
}

void Queue(Connection& c, Request q) {
  if (c.waiting.size() >= kMaxPending) {
    if (!c.limit_reported) {
      c.limit_reported = true;
      Anomaly("memcached_pending_limit");
    }
    EmitRequestOnly(c.Take(), true);
  }
  if (held_bytes + Cost(q) > kHeldBudget) {
    if (!c.memory_reported) {
      c.memory_reported = true;
      Anomaly("memcached_memory_limit");
    }
    EmitRequestOnly(q, true);
    return;
  }
  held_bytes += Cost(q);
  c.waiting.push_back(std::move(q));
}

// --- Text protocol, client side ---

bool IsStorage(std::string_view cmd) {
  return cmd == "set" || cmd == "add" || cmd == "replace" || cmd == "append" || cmd == "prepend" ||
         cmd == "cas";
}

bool IsMeta(std::string_view cmd) {
  return cmd == "mg" || cmd == "ms" || cmd == "md" || cmd == "ma" || cmd == "mn" || cmd == "me";
}

// A request is finished (its line and any data block): queued, or reported
// at once when no reply will come.
void RequestDone(Connection& c, Request q, bool noreply) {
  if (noreply || q.op == "QUIT") {
    EmitRequestOnly(q, false);
    return;
  }
  Queue(c, std::move(q));
}

// One client command line. False when the connection is not followed any more.
bool ClientLine(Connection& c, std::string_view line) {
  Words t = Tokens(line);
  std::string_view cmd = t.empty() ? std::string_view() : t[0];  // a blank line gets ERROR
  for (char ch : cmd) {
    if (ch < 0x21 || ch > 0x7e) {
      // Not a text command (TLS or another protocol on the port).
      Stop(c, "memcached_malformed_message");
      return false;
    }
  }
  if (IsMeta(cmd)) {
    Stop(c, "memcached_meta_protocol_unsupported");
    return false;
  }
  Request q;
  q.op = Upper(cmd.substr(0, 64));
  q.statement.assign(line);
  q.start_ns = c.cstart_ns;
  q.bytes = c.cbytes;
  bool noreply = t.size() > 1 && t.back() == "noreply";
  if (IsStorage(cmd)) {
    size_t want = cmd == "cas" ? 6 : 5;
    uint64_t len = 0;
    // The server reads a data block only after a line it accepts.
    if ((t.size() == want || t.size() == want + 1) && t[1].size() <= kMaxKey &&
        ParseU32(t[4], &len)) {
      q.value_bytes = static_cast<int64_t>(len);
      c.cdata_req = std::move(q);
      c.cdata_noreply = noreply;
      c.cdata_left = len + 2;
      return true;
    }
    noreply = false;  // refused lines are answered
  } else if (cmd == "get" || cmd == "gets" || cmd == "gat" || cmd == "gats") {
    q.reply = Reply::kRetrieval;
    size_t first = cmd[1] == 'a' ? 2 : 1;
    q.keys = t.size() > first ? t.size() - first : 0;
    noreply = false;
  } else if (cmd == "stats") {
    q.reply = Reply::kStats;
    noreply = false;
  } else if (cmd == "lru_crawler" && t.size() > 1 && (t[1] == "metadump" || t[1] == "mgdump")) {
    q.reply = Reply::kListing;
  }
  RequestDone(c, std::move(q), noreply);
  return true;
}

bool ClientText(Connection& c, const uint8_t* p, size_t n, int64_t ts) {
  size_t i = 0;
  while (i < n && !c.dead) {
    if (c.cdata_left > 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(c.cdata_left, n - i));
      // Keep the last two bytes: the block must end in CR LF.
      for (uint64_t k = c.cdata_left > 2 ? c.cdata_left - 2 : 0; k < take; ++k) {
        uint64_t left = c.cdata_left - k;
        c.cdata_tail[2 - left] = static_cast<char>(p[i + k]);
      }
      c.cdata_left -= take;
      c.cdata_req.bytes += take;
      i += take;
      if (c.cdata_left == 0) {
        bool bad = c.cdata_tail[0] != '\r' || c.cdata_tail[1] != '\n';
        // A bad chunk is answered even under noreply.
        RequestDone(c, std::move(c.cdata_req), c.cdata_noreply && !bad);
        c.cdata_req = Request();
      }
      continue;
    }
    if (c.cline.empty() && !c.cline_cut) {
      c.cstart_ns = ts;
      c.cbytes = 0;
    }
    const uint8_t* nl = vtl_sdk::FindByte(p + i, n - i, '\n');
    size_t len = nl ? static_cast<size_t>(nl - (p + i)) : n - i;
    size_t room = line_cap + 1 - std::min(c.cline.size(), line_cap + 1);
    if (len > room) {
      Stop(c, line_cap < kMaxLine ? "memcached_memory_limit" : "memcached_line_too_long");
      return false;
    }
    size_t take = nl ? len + 1 : len;
    // A line whole in the input is read in place.
    bool in_place = nl && c.cline.empty();
    std::string_view line(reinterpret_cast<const char*>(p + i), len);
    std::string held;
    if (!in_place) {
      c.cline.append(reinterpret_cast<const char*>(p + i), len);
    }
    i += take;
    c.cbytes += take;
    if (!nl) continue;
    if (!in_place) {
      held = std::move(c.cline);
      c.cline.clear();
      line = held;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) {
      Stop(c, "memcached_line_too_long");
      return false;
    }
    if (!ClientLine(c, line)) return false;
  }
  return true;
}

// --- Text protocol, server side ---

bool IsErrorLine(std::string_view line, std::string* code) {
  if (line == "ERROR" || StartsWith(line, "ERROR ")) {
    *code = "ERROR";
  } else if (StartsWith(line, "CLIENT_ERROR")) {
    *code = "CLIENT_ERROR";
  } else if (StartsWith(line, "SERVER_ERROR")) {
    *code = "SERVER_ERROR";
  } else {
    return false;
  }
  return true;
}

void FinishText(Connection& c, Outcome& o, int64_t ts) {
  Request q = c.Take();
  TextReply& r = c.reply;
  o.end_ns = ts;
  o.bytes = r.bytes;
  o.truncated = o.truncated || r.truncated;
  if (q.reply == Reply::kRetrieval && o.error_code.empty()) {
    uint64_t misses = q.keys > r.hits ? q.keys - r.hits : 0;
    if (q.keys == 1) {
      o.has_hit = true;
      o.hit = r.hits > 0;
    } else {
      o.counts = true;
      o.hits = r.hits;
      o.misses = misses;
    }
    o.value_bytes = static_cast<int64_t>(r.value_bytes);
  }
  Cut(o.response, kMaxText);
  EmitTransaction(q, o);
  c.reply = TextReply();
}

void ServerLine(Connection& c, std::string_view line, int64_t ts) {
  if (c.waiting.empty()) {
    if (!c.unexpected_reported) {
      c.unexpected_reported = true;
      Anomaly("memcached_unexpected_reply");
    }
    c.reply = TextReply();
    return;
  }
  const Request& q = c.waiting.front();
  TextReply& r = c.reply;
  Outcome o;
  if (IsErrorLine(line, &o.error_code)) {
    o.response.assign(line);
    FinishText(c, o, ts);
    return;
  }
  switch (q.reply) {
    case Reply::kRetrieval:
      if (line == "END") {
        r.summary.push_back('}');
        o.response = std::move(r.summary);
        FinishText(c, o, ts);
        return;
      }
      break;  // VALUE lines are read by the caller
    case Reply::kStats:
    case Reply::kListing:
      if (line == "END") {
        r.summary.push_back('}');
        o.response =
            q.reply == Reply::kStats ? std::move(r.summary) : std::to_string(r.hits) + " items";
        FinishText(c, o, ts);
        return;
      }
      if (q.reply == Reply::kListing) {
        ++r.hits;
        return;
      }
      if (r.summary.size() == 1 && (line == "RESET" || line == "OK")) {
        o.response.assign(line);  // "stats reset" and "stats detail on" answer one line
        FinishText(c, o, ts);
        return;
      }
      if (StartsWith(line, "STAT ")) {
        std::string_view rest = line.substr(5);
        size_t sp = rest.find(' ');
        r.Add(rest.substr(0, sp), sp == std::string_view::npos ? "" : rest.substr(sp + 1), false);
      } else {
        r.Add(line, "", false);  // ITEM and PREFIX lines of the dumps
      }
      return;
    case Reply::kLine:
      o.response.assign(line);
      FinishText(c, o, ts);
      return;
  }
}

bool ServerText(Connection& c, const uint8_t* p, size_t n, int64_t ts) {
  size_t i = 0;
  while (i < n && !c.dead) {
    if (!c.reply.active) {
      c.reply = TextReply();
      c.reply.active = true;
      c.reply.summary = "{";
      c.reply.start_ns = ts;
    }
    if (c.sdata_left > 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(c.sdata_left, n - i));
      size_t body =
          c.sdata_left > 2 ? static_cast<size_t>(std::min<uint64_t>(take, c.sdata_left - 2)) : 0;
      if (c.svalue.size() < text_cap) {
        c.svalue.append(reinterpret_cast<const char*>(p + i),
                        std::min(body, text_cap - c.svalue.size()));
      }
      c.sdata_left -= take;
      c.reply.bytes += take;
      i += take;
      if (c.sdata_left == 0) {
        bool cut = c.svalue_len > c.svalue.size();
        if (cut) Cut(c.svalue, text_cap);
        ++c.reply.hits;
        c.reply.value_bytes += c.svalue_len;
        c.reply.Add(c.skey, c.svalue, cut);
        Shrink(c.svalue);
      }
      continue;
    }
    const uint8_t* nl = vtl_sdk::FindByte(p + i, n - i, '\n');
    size_t len = nl ? static_cast<size_t>(nl - (p + i)) : n - i;
    size_t room = line_cap + 1 - std::min(c.sline.size(), line_cap + 1);
    if (len > room) {
      Stop(c, line_cap < kMaxLine ? "memcached_memory_limit" : "memcached_line_too_long");
      return false;
    }
    size_t take = nl ? len + 1 : len;
    // A line whole in the input is read in place.
    bool in_place = nl && c.sline.empty();
    std::string_view line(reinterpret_cast<const char*>(p + i), len);
    std::string held;
    if (!in_place) {
      c.sline.append(reinterpret_cast<const char*>(p + i), len);
    }
    i += take;
    c.reply.bytes += take;
    if (!nl) continue;
    if (!in_place) {
      held = std::move(c.sline);
      c.sline.clear();
      line = held;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (StartsWith(line, "VALUE ")) {
      Words t = Tokens(line);
      uint64_t len2 = 0;
      if (t.size() < 4 || !ParseU32(t[3], &len2)) {
        Stop(c, "memcached_malformed_message");
        return false;
      }
      c.skey.assign(t[1]);
      c.svalue.clear();
      c.svalue_len = len2;
      c.sdata_left = len2 + 2;
      continue;
    }
    ServerLine(c, line, ts);
  }
  return true;
}

// --- Binary protocol ---

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t U32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint64_t U64(const uint8_t* p) { return uint64_t{U32(p)} << 32 | U32(p + 4); }

const char* OpName(uint8_t op) {
  switch (op) {
    case 0x00:
      return "GET";
    case 0x01:
      return "SET";
    case 0x02:
      return "ADD";
    case 0x03:
      return "REPLACE";
    case 0x04:
      return "DELETE";
    case 0x05:
      return "INCR";
    case 0x06:
      return "DECR";
    case 0x07:
      return "QUIT";
    case 0x08:
      return "FLUSH_ALL";
    case 0x0a:
      return "NOOP";
    case 0x0b:
      return "VERSION";
    case 0x0c:
      return "GETK";
    case 0x0e:
      return "APPEND";
    case 0x0f:
      return "PREPEND";
    case 0x10:
      return "STATS";
    case 0x1b:
      return "VERBOSITY";
    case 0x1c:
      return "TOUCH";
    case 0x1d:
      return "GAT";
    case 0x20:
      return "SASL_LIST_MECHS";
    case 0x21:
      return "SASL_AUTH";
    case 0x22:
      return "SASL_STEP";
    case 0x23:
      return "GATK";
    default:
      return nullptr;
  }
}

bool IsQuiet(uint8_t op) {
  return op == 0x09 || op == 0x0d || (op >= 0x11 && op <= 0x1a) || op == 0x1e || op == 0x24;
}

std::string StatusName(uint16_t s) {
  switch (s) {
    case 0x01:
      return "KEY_ENOENT";
    case 0x02:
      return "KEY_EEXISTS";
    case 0x03:
      return "E2BIG";
    case 0x04:
      return "EINVAL";
    case 0x05:
      return "NOT_STORED";
    case 0x06:
      return "DELTA_BADVAL";
    case 0x07:
      return "NOT_MY_VBUCKET";
    case 0x08:
      return "AUTH_ERROR";
    case 0x09:
      return "AUTH_CONTINUE";
    case 0x81:
      return "UNKNOWN_COMMAND";
    case 0x82:
      return "ENOMEM";
    case 0x83:
      return "NOT_SUPPORTED";
    case 0x84:
      return "EINTERNAL";
    case 0x85:
      return "EBUSY";
    case 0x86:
      return "ETMPFAIL";
    default: {
      static const char kHex[] = "0123456789abcdef";
      std::string out = "0x";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[s >> shift & 15]);
      return out;
    }
  }
}

// The request of one binary message: the statement in the text protocol's
// words (key and the numbers of the extras, never the value).
void BinaryRequest(Connection& c, const uint8_t* m, size_t kept, uint64_t total, int64_t ts) {
  uint8_t op = m[1];
  uint16_t keylen = U16(m + 2);
  uint8_t extlen = m[4];
  uint32_t opaque = U32(m + 12);
  if (IsQuiet(op) || op == 0x10) {
    if (c.skipped_opaques.size() < 256) c.skipped_opaques.push_back(opaque);
    bool& reported = op == 0x10 ? c.stat_reported : c.quiet_reported;
    if (!reported) {
      reported = true;
      Anomaly(op == 0x10 ? "memcached_binary_stat_unsupported"
                         : "memcached_binary_quiet_unsupported");
    }
    return;
  }
  Request q;
  const char* name = OpName(op);
  q.op = name ? name : "OPCODE_" + std::to_string(op);
  q.opcode = op;
  q.opaque = opaque;
  q.start_ns = ts;
  q.bytes = total;
  const uint8_t* ext = m + kHeader;
  std::string key(reinterpret_cast<const char*>(ext + extlen),
                  std::min<size_t>(keylen, kept - kHeader - extlen));
  q.statement = q.op;
  if (!key.empty()) q.statement += " " + key;
  uint64_t value = total - kHeader - extlen - keylen;
  switch (op) {
    case 0x01:
    case 0x02:
    case 0x03:
      if (extlen == 8) {
        q.statement += " " + std::to_string(U32(ext)) + " " + std::to_string(U32(ext + 4)) + " " +
                       std::to_string(value);
      }
      q.value_bytes = static_cast<int64_t>(value);
      break;
    case 0x0e:
    case 0x0f:
      q.statement += " " + std::to_string(value);
      q.value_bytes = static_cast<int64_t>(value);
      break;
    case 0x05:
    case 0x06:
      if (extlen == 20) {
        q.statement += " " + std::to_string(U64(ext)) + " " + std::to_string(U64(ext + 8)) + " " +
                       std::to_string(U32(ext + 16));
      }
      break;
    case 0x1c:
    case 0x1d:
    case 0x23:
      if (extlen == 4) q.statement += " " + std::to_string(U32(ext));
      break;
    default:
      break;
  }
  if (Cut(q.statement, kMaxText)) q.truncated = true;
  Queue(c, std::move(q));
}

void BinaryResponse(Connection& c, const uint8_t* m, size_t kept, uint64_t total, int64_t ts,
                    bool value_cut) {
  uint8_t op = m[1];
  uint16_t keylen = U16(m + 2);
  uint8_t extlen = m[4];
  uint16_t status = U16(m + 6);
  uint32_t opaque = U32(m + 12);
  size_t i = 0;
  for (; i < c.waiting.size(); ++i) {
    if (c.waiting[i].opaque == opaque && c.waiting[i].opcode == op) break;
  }
  if (i == c.waiting.size()) {
    auto& sk = c.skipped_opaques;
    if (std::find(sk.begin(), sk.end(), opaque) != sk.end()) return;  // stat or quiet
    if (!c.unexpected_reported) {
      c.unexpected_reported = true;
      Anomaly("memcached_unexpected_reply");
    }
    return;
  }
  Request q = c.Take(i);
  Outcome o;
  o.end_ns = ts;
  o.bytes = total;
  size_t vstart = kHeader + extlen + keylen;
  std::string value;
  if (kept > vstart) value.assign(reinterpret_cast<const char*>(m + vstart), kept - vstart);
  uint64_t vlen = total - vstart;
  o.truncated = value_cut;
  if (status != 0) {
    o.response = value.empty() ? StatusName(status) : value;
    bool failure = status != 0x01 && status != 0x02 && status != 0x05;
    if (failure) o.error_code = StatusName(status);
  } else if ((op == 0x05 || op == 0x06) && vlen == 8 && kept >= vstart + 8) {
    o.response = std::to_string(U64(m + vstart));
  } else if (!value.empty()) {
    o.response = std::move(value);
  } else {
    o.response = "OK";
  }
  if (op == 0x00 || op == 0x0c || op == 0x1d || op == 0x23) {
    if (status == 0 || status == 0x01) {
      o.has_hit = true;
      o.hit = status == 0;
      o.value_bytes = status == 0 ? static_cast<int64_t>(vlen) : 0;
    }
  }
  if (Cut(o.response, kMaxText)) o.truncated = true;
  EmitTransaction(q, o);
}

// Reads whole binary messages of one direction: header, extras and key are
// kept with at most kMaxText bytes of the value; the rest is skipped.
bool Binary(Connection& c, bool client, const uint8_t* p, size_t n, int64_t ts) {
  const int d = client ? 1 : 0;
  std::string& buf = c.bin[d];
  size_t i = 0;
  while (i < n && !c.dead) {
    if (buf.empty() && c.bin_skip[d] == 0) c.bin_start[d] = ts;
    if (buf.size() < kHeader) {
      size_t take = std::min(kHeader - buf.size(), n - i);
      buf.append(reinterpret_cast<const char*>(p + i), take);
      i += take;
      if (buf.size() < kHeader) break;
      auto* h = reinterpret_cast<const uint8_t*>(buf.data());
      uint8_t magic = client ? 0x80 : 0x81;
      uint64_t total = kHeader + uint64_t{U32(h + 8)};
      uint64_t head = kHeader + uint64_t{h[4]} + U16(h + 2);
      if (h[0] != magic || head > total) {
        Stop(c, "memcached_malformed_message");
        return false;
      }
      c.bin_keep[d] = std::min<uint64_t>(total, head + text_cap);
      c.bin_skip[d] = total - c.bin_keep[d];
    }
    if (buf.size() < c.bin_keep[d]) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(c.bin_keep[d] - buf.size(), n - i));
      buf.append(reinterpret_cast<const char*>(p + i), take);
      i += take;
      if (buf.size() < c.bin_keep[d]) break;
    }
    if (c.bin_skip[d] > 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(c.bin_skip[d], n - i));
      c.bin_skip[d] -= take;
      i += take;
      if (c.bin_skip[d] > 0) break;
    }
    auto* h = reinterpret_cast<const uint8_t*>(buf.data());
    uint64_t total = kHeader + uint64_t{U32(h + 8)};
    bool cut = total > buf.size();
    if (client) {
      BinaryRequest(c, h, buf.size(), total, c.bin_start[1]);
    } else {
      BinaryResponse(c, h, buf.size(), total, ts, cut);
    }
    Shrink(buf);
  }
  return true;
}

// --- Entry points ---

Connection* Find(uint64_t handle, bool create) {
  auto& all = Connections();
  auto it = all.find(handle);
  if (it != all.end()) return it->second.get();
  if (!create || all.size() >= kMaxConnections) return nullptr;
  auto& slot = all[handle];
  slot = std::make_unique<Connection>();
  return slot.get();
}

int OnData(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle, true);
  if (!c) return 1;
  if (c->dead || in.size == 0) return 0;
  if (!c->decided) {
    if (!in.originator) return 0;  // a server speaking first is not memcached
    c->decided = true;
    c->binary = in.data[0] == 0x80;
  }
  if (c->binary) {
    Binary(*c, in.originator, in.data, in.size, in.timestamp_ns);
  } else if (in.originator) {
    ClientText(*c, in.data, in.size, in.timestamp_ns);
  } else {
    ServerText(*c, in.data, in.size, in.timestamp_ns);
  }
  return emit_failed ? 1 : 0;
}

int OnDatagram(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle, true);
  if (!c) return 1;
  if (!c->dead) Stop(*c, "memcached_udp_unsupported");
  return emit_failed ? 1 : 0;
}

int OnEnd(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle, false);
  if (!c) return 0;
  if (in.kind == vtl_sdk::kGap && !c->dead) Anomaly("memcached_gap");
  FlushWaiting(*c);
  Connections().erase(in.handle);
  return emit_failed ? 1 : 0;
}

int HandleCall(const vtl_sdk::Input& in);

int Handle(const vtl_sdk::Input& in) {
  bool lean = buffered > kBufferBudget;
  text_cap = lean ? kLeanText : kMaxText;
  line_cap = lean ? kLeanLine : kMaxLine;
  int r = HandleCall(in);
  if (in.kind == vtl_sdk::kData) {
    if (Connection* c = Find(in.handle, false)) c->Account();
  }
  return r;
}

int HandleCall(const vtl_sdk::Input& in) {
  call_records = 0;
  call_bytes = 0;
  call_limit_reported = false;
  emit_failed = false;
  cur_handle = in.handle;
  switch (in.kind) {
    case vtl_sdk::kOpen:
      return Find(in.handle, true) ? 0 : 1;
    case vtl_sdk::kData:
      return OnData(in);
    case vtl_sdk::kDatagram:
      return OnDatagram(in);
    case vtl_sdk::kGap:
    case vtl_sdk::kClose:
    case vtl_sdk::kTimeout:
      return OnEnd(in);
    default:
      return 1;
  }
}

}  // namespace

VTL_PLUGIN(Handle)
