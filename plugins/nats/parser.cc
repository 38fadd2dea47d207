// vantorel.nats: the NATS core client protocol over TCP.
//
// Both directions are text control lines ending in CR LF; PUB, HPUB, MSG
// and HMSG lines are followed by a payload of the length they state and
// another CR LF. What is reported:
// - CONNECT: messaging.transaction "connect", destination the client's
//   name, the request the CONNECT object without its credentials, the
//   response the server's INFO; it completes at the server's next
//   operation (+OK, PONG, MSG ...), or fails with -ERR.
// - PUB/HPUB without a reply subject: messaging.message "publish"; with
//   one: messaging.transaction "request", completed by the MSG/HMSG that
//   arrives on the reply subject (an HMSG "NATS/1.0 503" status is no
//   responders: status "503", error).
// - MSG/HMSG that answer no request: messaging.message "deliver".
// - SUB/UNSUB: messaging.message "subscribe"/"unsubscribe", the sid as the
//   message id.
// - With "verbose": true each client operation is acknowledged by +OK or
//   -ERR in order, so publishes and subscriptions become transactions.
//   Without it a -ERR answers nothing in particular and becomes a
//   messaging.message "error".
// - PING/PONG keep the connection alive and make no records.
// Unsupported: JetStream subjects ($JS.) are reported once per connection
// and recorded as plain publishes; server route traffic (RS+, RMSG, LS+ ...)
// and NATS over WebSocket are reported and the connection left alone.
//
// Bounded: control lines 64 KiB, payloads held up to 1 MiB (past it the
// first 64 KiB are kept and the rest counted), 256 waiting requests and
// 256 unacknowledged verbose operations per connection, 4,096 known sids,
// 4,096 connections, 6 MiB held over all connections (past it the side that
// grew stops and what was waiting is reported, with an anomaly), text
// values 64 KiB, and the host's per-call record limits.
#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../common/call_budget.h"
#include "../common/guest_text.h"
#include "vtl_plugin.h"

namespace {

constexpr size_t kMaxText = 64 * 1024;
constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kMaxHeld = 1u << 20;
constexpr size_t kKeepPrefix = 64 * 1024;
constexpr size_t kMaxPending = 256;
constexpr size_t kMaxSids = 4096;
constexpr size_t kMaxConnections = 4096;
// What connections hold (unfinished lines and payloads, waiting operations,
// known sids) over all of them: well inside the package's 16 MiB.
constexpr size_t kHeldBudget = 6u << 20;

size_t held_bytes = 0;  // the sum of every connection's accounted cost

// A client operation waiting for its +OK/-ERR, or a request for its reply.
struct Op {
  const char* operation = "";
  std::string destination;
  std::string message_id;
  std::string reply_to;
  std::string request;
  uint64_t payload_bytes = 0;
  bool has_payload = false;
  bool transaction = false;  // a request or a verbose operation
  bool acked = false;        // verbose: +OK seen, still waiting for a reply
  int64_t start_ns = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  bool truncated = false;
};

// What one side is reading.
struct Direction {
  std::string line;      // the unfinished control line
  int64_t start_ns = 0;  // when the current operation's first byte came
  // Inside a payload: the control line it belongs to, the bytes kept, and
  // how many are still to come (payload and its CR LF).
  bool in_payload = false;
  std::string op_line;
  std::string payload;
  size_t payload_len = 0;
  size_t header_len = 0;
  size_t remaining = 0;
  size_t op_wire = 0;
  bool dead = false;
};

// Bytes a call had no record budget left for, read on later calls.
struct Chunk {
  bool from_client;
  int64_t ts;
  std::string bytes;
  size_t used;
};

struct Connection {
  Direction side[2];  // [1]: client, [0]: server
  std::deque<Chunk> backlog;
  size_t backlog_bytes = 0;
  bool verbose = false;
  bool ignored = false;                               // unsupported traffic: nothing more is read
  std::string info;                                   // the server's INFO object
  size_t info_wire = 0;                               // and its bytes, part of the CONNECT's answer
  std::vector<Op> connect;                            // the CONNECT until the server answers
  std::deque<Op> unacked;                             // verbose operations in order
  std::vector<Op> requests;                           // by reply subject
  std::unordered_map<std::string, std::string> sids;  // sid -> subject
  bool jetstream_reported = false;
  bool limit_reported = false;
  bool sid_limit_reported = false;
  bool memory_reported = false;
  size_t sid_bytes = 0;  // the sids map's strings
  size_t accounted = 0;  // this connection's part of held_bytes

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { held_bytes -= accounted; }
};

size_t Cost(const Op& op) {
  return sizeof(Op) + op.destination.size() + op.message_id.size() + op.reply_to.size() +
         op.request.size();
}

// What the connection holds now; recounted after each call.
size_t Cost(const Connection& c) {
  size_t n = c.info.size() + c.sid_bytes + c.sids.size() * 64 + c.backlog_bytes;
  for (const Direction& d : c.side) n += d.line.size() + d.payload.size() + d.op_line.size();
  for (const Op& op : c.connect) n += Cost(op);
  for (const Op& op : c.unacked) n += Cost(op);
  for (const Op& op : c.requests) n += Cost(op);
  return n;
}

std::unordered_map<uint64_t, std::unique_ptr<Connection>>& Connections() {
  static auto* all = new std::unordered_map<uint64_t, std::unique_ptr<Connection>>();
  return *all;
}

// --- Records ---

using call_budget::call_bytes;
using call_budget::call_limit_reported;
using call_budget::call_records;
using call_budget::call_refused;

void Send(uint64_t handle, vtl_sdk::Record& r) {
  call_budget::Send(handle, r, "nats_call_record_limit");
}

// A call stops reading once it has emitted this much and keeps the rest
// for later calls: one operation gives at most three records, so the
// host's limits are never reached.
bool CallBudgetSpent() { return call_records >= 400 || call_bytes >= (2u << 20); }

void EmitAnomaly(uint64_t handle, const char* reason) {
  vtl_sdk::Record r("analysis.anomaly");
  r.String("analysis.reason", reason).Incomplete();
  Send(handle, r);
}

using guest_text::Cut;
using guest_text::CutLength;

using guest_text::ValidUTF8;

using guest_text::Hex;

// A payload as text when it is UTF-8, else as hexadecimal, within kMaxText.
std::string PayloadText(std::string_view v, bool complete, bool* truncated) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(v.data());
  size_t n = v.size();
  size_t check = n;
  if (!complete) {
    // A kept prefix may end inside a character.
    while (check > 0 && n - check < 4 && (p[check - 1] & 0xC0) == 0x80) --check;
    if (check > 0 && (p[check - 1] & 0x80)) --check;
  }
  if (ValidUTF8(p, check)) {
    std::string s(v.substr(0, check));
    if (Cut(s, kMaxText) || !complete) *truncated = true;
    return s;
  }
  size_t take = std::min(n, kMaxText / 2);
  if (take < n || !complete) *truncated = true;
  return Hex(p, take);
}

void Fields(vtl_sdk::Record& r, const Op& op, bool* truncated) {
  r.String("messaging.system", "nats");
  r.String("messaging.operation", op.operation);
  size_t dest = CutLength(op.destination, kMaxText);
  if (dest < op.destination.size()) *truncated = true;
  r.String("messaging.destination", op.destination.data(), dest);
  if (!op.message_id.empty()) r.String("messaging.message_id", op.message_id.c_str());
  if (op.has_payload) r.Int("messaging.bytes", static_cast<int64_t>(op.payload_bytes));
  if (!op.reply_to.empty()) r.String("messaging.reply_to", op.reply_to.data(), op.reply_to.size());
  if (op.has_payload || !op.request.empty()) {
    r.String("messaging.request", op.request.data(), op.request.size());
  }
}

void EmitMessage(uint64_t handle, const Op& op) {
  vtl_sdk::Record r("messaging.message");
  bool truncated = op.truncated;
  Fields(r, op, &truncated);
  r.Int("bytes_sent", static_cast<int64_t>(op.bytes_sent));
  r.Bool("error", false);
  r.Truncated(truncated);
  Send(handle, r);
}

void EmitUnanswered(uint64_t handle, const Op& op) {
  vtl_sdk::Record r("messaging.transaction");
  bool truncated = op.truncated;
  Fields(r, op, &truncated);
  r.Fixed("duration_ms", 0, 6);
  r.Int("bytes_sent", static_cast<int64_t>(op.bytes_sent));
  r.Int("bytes_received", static_cast<int64_t>(op.bytes_received));
  r.Bool("error", false);
  r.Incomplete().Truncated(truncated);
  Send(handle, r);
}

void EmitDone(uint64_t handle, const Op& op, int64_t end_ns, std::string_view status,
              const std::string_view* response, bool response_complete, bool error) {
  vtl_sdk::Record r("messaging.transaction");
  bool truncated = op.truncated;
  Fields(r, op, &truncated);
  r.String("messaging.status", status.data(), status.size());
  if (response) {
    std::string text = PayloadText(*response, response_complete, &truncated);
    r.String("messaging.response", text.data(), text.size());
  }
  int64_t end = end_ns > op.start_ns ? end_ns : op.start_ns;
  r.Fixed("duration_ms", end - op.start_ns, 6);
  r.Int("bytes_sent", static_cast<int64_t>(op.bytes_sent));
  r.Int("bytes_received", static_cast<int64_t>(op.bytes_received));
  r.Bool("error", error);
  r.Truncated(truncated);
  Send(handle, r);
}

// --- Parsing helpers ---

// The first words of a control line (at most 8, more than any operation
// has), without allocating: every line is split this way.
struct WordList {
  std::string_view word[8];
  size_t count = 0;

  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  std::string_view operator[](size_t i) const { return word[i]; }
  std::string_view back() const { return word[count - 1]; }
};

WordList Words(std::string_view line) {
  WordList out;
  size_t i = 0;
  while (i < line.size() && out.count < 8) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.word[out.count++] = line.substr(start, i - start);
  }
  return out;
}

bool Number(std::string_view s, size_t* out) {
  if (s.empty() || s.size() > 10) return false;
  size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  *out = v;
  return true;
}

// An operation name in upper case, in place of a string: every line's
// verb is compared with the known ones, none longer than 8 bytes, so a
// longer word (kept to 16 bytes) matches none either way.
struct Verb {
  char text[16];
  size_t size;

  explicit Verb(std::string_view s) : size(std::min(s.size(), sizeof(text))) {
    for (size_t i = 0; i < size; ++i) {
      char c = s[i];
      text[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    }
  }
  bool operator==(std::string_view name) const { return std::string_view(text, size) == name; }
};

// Skips a JSON value starting at i (string, number, literal, object or
// array) within depth limits; the index after it, or npos.
size_t SkipValue(std::string_view s, size_t i, int depth = 0) {
  if (depth > 64) return std::string_view::npos;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (s[i] == '{' || s[i] == '[') {
    char close = s[i] == '{' ? '}' : ']';
    ++i;
    while (true) {
      while (i < s.size() && (s[i] == ' ' || s[i] == ',' || s[i] == ':' || s[i] == '\t')) ++i;
      if (i >= s.size()) return std::string_view::npos;
      if (s[i] == close) return i + 1;
      i = SkipValue(s, i, depth + 1);
      if (i == std::string_view::npos) return i;
    }
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ') ++i;
  return i;
}

// The CONNECT object with its credential members (pass, auth_token, sig,
// jwt, nkey) left out, and the string value of name/verbose as found.
// Returns false when it is not a JSON object.
bool ReadConnect(std::string_view json, std::string* cleaned, std::string* name, bool* verbose) {
  size_t i = 0;
  while (i < json.size() && json[i] == ' ') ++i;
  if (i >= json.size() || json[i] != '{') return false;
  ++i;
  *cleaned = "{";
  while (true) {
    while (i < json.size() && (json[i] == ' ' || json[i] == ',' || json[i] == '\t')) ++i;
    if (i >= json.size()) return false;
    if (json[i] == '}') break;
    if (json[i] != '"') return false;
    size_t key_end = SkipValue(json, i);
    if (key_end == std::string_view::npos) return false;
    std::string_view key = json.substr(i + 1, key_end - i - 2);
    size_t colon = key_end;
    while (colon < json.size() && json[colon] == ' ') ++colon;
    if (colon >= json.size() || json[colon] != ':') return false;
    size_t value_start = colon + 1;
    while (value_start < json.size() && json[value_start] == ' ') ++value_start;
    size_t value_end = SkipValue(json, value_start);
    if (value_end == std::string_view::npos) return false;
    std::string_view value = json.substr(value_start, value_end - value_start);
    i = value_end;
    if (key == "pass" || key == "auth_token" || key == "sig" || key == "jwt" || key == "nkey") {
      continue;
    }
    if (key == "verbose") *verbose = value == "true";
    if (key == "name" && value.size() >= 2 && value.front() == '"' &&
        value.find('\\') == std::string_view::npos) {
      *name = std::string(value.substr(1, value.size() - 2));
    }
    if (cleaned->size() > 1) cleaned->push_back(',');
    cleaned->append("\"");
    cleaned->append(key);
    cleaned->append("\":");
    cleaned->append(value);
  }
  cleaned->push_back('}');
  return true;
}

// The status of an HMSG header block ("NATS/1.0 503" gives "503"), or empty.
std::string HeaderStatus(std::string_view headers) {
  size_t eol = headers.find("\r\n");
  std::string_view first = headers.substr(0, eol == std::string_view::npos ? headers.size() : eol);
  if (first.substr(0, 9) != "NATS/1.0 ") return "";
  std::string_view rest = first.substr(9);
  size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  return n == 3 ? std::string(rest.substr(0, 3)) : "";
}

// --- Operations ---

void Unsupported(uint64_t handle, Connection& c, const char* reason) {
  c.ignored = true;
  EmitAnomaly(handle, reason);
}

void QueueVerbose(uint64_t handle, Connection& c, Op op) {
  if (c.unacked.size() >= kMaxPending) {
    if (!c.limit_reported) {
      c.limit_reported = true;
      EmitAnomaly(handle, "nats_pending_limit");
    }
    EmitUnanswered(handle, c.unacked.front());
    c.unacked.pop_front();
  }
  c.unacked.push_back(std::move(op));
}

void QueueRequest(uint64_t handle, Connection& c, Op op) {
  for (size_t i = 0; i < c.requests.size(); ++i) {
    if (c.requests[i].reply_to == op.reply_to) {
      // The same inbox again: the earlier request will not be answered.
      EmitUnanswered(handle, c.requests[i]);
      c.requests.erase(c.requests.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  if (c.requests.size() >= kMaxPending) {
    if (!c.limit_reported) {
      c.limit_reported = true;
      EmitAnomaly(handle, "nats_pending_limit");
    }
    EmitUnanswered(handle, c.requests.front());
    c.requests.erase(c.requests.begin());
  }
  c.requests.push_back(std::move(op));
}

// A client operation is recorded: as a transaction when the server will
// acknowledge it (verbose) or a reply is awaited, else as a message.
void ClientOp(uint64_t handle, Connection& c, Op op) {
  bool request = !op.reply_to.empty() && std::string_view(op.operation) == "request";
  if (c.verbose) {
    op.transaction = true;
    QueueVerbose(handle, c, std::move(op));
  } else if (request) {
    op.transaction = true;
    QueueRequest(handle, c, std::move(op));
  } else {
    EmitMessage(handle, op);
  }
}

// The server's next operation answers a waiting CONNECT.
void AnswerConnect(uint64_t handle, Connection& c, int64_t ts, size_t wire, const char* status,
                   bool error) {
  if (c.connect.empty()) return;
  Op op = std::move(c.connect.front());
  c.connect.clear();
  op.bytes_received += c.info_wire + wire;
  std::string_view info = c.info;
  EmitDone(handle, op, ts, status, info.empty() ? nullptr : &info, true, error);
}

void OnPubLine(uint64_t handle, Connection& c, const Op& base, std::string_view payload,
               size_t header_len, size_t payload_len, bool complete) {
  Op op = base;
  op.has_payload = true;
  std::string_view body = payload.substr(std::min(header_len, payload.size()));
  op.payload_bytes = payload_len - header_len;
  op.request = PayloadText(body, complete, &op.truncated);
  if (op.destination.rfind("$JS.", 0) == 0 && !c.jetstream_reported) {
    c.jetstream_reported = true;
    EmitAnomaly(handle, "nats_jetstream_not_interpreted");
  }
  ClientOp(handle, c, std::move(op));
}

// MSG/HMSG from the server: the reply to a waiting request, or a delivery.
void OnMsg(uint64_t handle, Connection& c, std::string_view subject, std::string_view sid,
           std::string_view reply, std::string_view payload, size_t header_len,
           size_t payload_len, bool complete, size_t wire, int64_t start_ns, int64_t end_ns) {
  std::string status = header_len ? HeaderStatus(payload.substr(0, header_len)) : "";
  std::string_view body = payload.substr(std::min(header_len, payload.size()));
  for (size_t i = 0; i < c.requests.size(); ++i) {
    if (c.requests[i].reply_to != subject) continue;
    Op op = std::move(c.requests[i]);
    c.requests.erase(c.requests.begin() + static_cast<std::ptrdiff_t>(i));
    op.bytes_received += wire;
    std::string_view response = body;
    bool no_responders = status == "503";
    EmitDone(handle, op, end_ns, status.empty() ? "OK" : status, &response, complete,
             no_responders || (!status.empty() && status[0] >= '4'));
    return;
  }
  Op op;
  op.operation = "deliver";
  op.destination = std::string(subject);
  op.message_id = std::string(sid);
  op.reply_to = std::string(reply);
  op.has_payload = true;
  op.payload_bytes = payload_len - header_len;
  op.request = PayloadText(body, complete, &op.truncated);
  op.start_ns = start_ns;
  op.bytes_sent = wire;
  EmitMessage(handle, op);
}

// A complete operation of one side: its control line and, for the
// operations that carry one, the payload (or its kept prefix).
void OnOperation(uint64_t handle, Connection& c, bool from_client, std::string_view line,
                 std::string_view payload, size_t header_len, size_t payload_len, bool complete,
                 size_t wire, int64_t start_ns, int64_t end_ns) {
  WordList w = Words(line);
  if (w.empty()) return;
  Verb verb(w[0]);
  if (from_client) {
    Op op;
    op.start_ns = start_ns;
    op.bytes_sent = wire;
    if (verb == "CONNECT") {
      std::string cleaned, name;
      bool verbose = false;
      std::string_view json = line.substr(std::min(line.size(), size_t{8}));
      if (!ReadConnect(json, &cleaned, &name, &verbose)) {
        // Not shown: credentials could not be told apart from the rest.
        EmitAnomaly(handle, "nats_malformed_connect");
        cleaned.clear();
      }
      c.verbose = verbose;
      op.operation = "connect";
      op.destination = name;
      op.request = std::move(cleaned);
      op.truncated = Cut(op.request, kMaxText);
      op.transaction = true;
      c.connect.clear();
      // Verbose or not, the server's next operation answers it; with
      // verbose on, the +OK it sends is that answer.
      c.connect.push_back(std::move(op));
      return;
    }
    if (verb == "PUB" || verb == "HPUB") {
      op.destination = std::string(w[1]);
      if (w.size() == (verb == "PUB" ? 4u : 5u)) op.reply_to = std::string(w[2]);
      op.operation = op.reply_to.empty() ? "publish" : "request";
      OnPubLine(handle, c, op, payload, header_len, payload_len, complete);
      return;
    }
    if (verb == "SUB") {
      op.operation = "subscribe";
      op.destination = std::string(w[1]);
      op.message_id = std::string(w.back());
      if (auto it = c.sids.find(op.message_id); it != c.sids.end()) {
        c.sid_bytes = c.sid_bytes - it->second.size() + op.destination.size();
        it->second = op.destination;
      } else if (c.sids.size() < kMaxSids) {
        c.sid_bytes += op.message_id.size() + op.destination.size();
        c.sids[op.message_id] = op.destination;
      } else if (!c.sid_limit_reported) {
        c.sid_limit_reported = true;
        EmitAnomaly(handle, "nats_sid_limit");
      }
      ClientOp(handle, c, std::move(op));
      return;
    }
    if (verb == "UNSUB") {
      op.operation = "unsubscribe";
      op.message_id = std::string(w[1]);
      if (auto it = c.sids.find(op.message_id); it != c.sids.end()) {
        op.destination = it->second;
        c.sid_bytes -= it->first.size() + it->second.size();
        c.sids.erase(it);
      }
      ClientOp(handle, c, std::move(op));
      return;
    }
    return;  // PING, PONG
  }
  // The server.
  if (verb == "INFO") {
    c.info = std::string(line.substr(std::min(line.size(), size_t{5})));
    c.info_wire = wire;
    while (!c.info.empty() && c.info.back() == ' ') c.info.pop_back();
    return;
  }
  if (verb == "+OK") {
    if (!c.connect.empty()) {
      AnswerConnect(handle, c, end_ns, wire, "OK", false);
      return;
    }
    if (c.unacked.empty()) return;
    Op op = std::move(c.unacked.front());
    c.unacked.pop_front();
    op.bytes_received += wire;
    if (std::string_view(op.operation) == "request") {
      op.acked = true;
      QueueRequest(handle, c, std::move(op));  // the reply is still to come
      return;
    }
    EmitDone(handle, op, end_ns, "OK", nullptr, true, false);
    return;
  }
  if (verb == "-ERR") {
    std::string text(line.substr(std::min(line.size(), size_t{4})));
    size_t a = text.find_first_not_of(" '");
    size_t b = text.find_last_not_of(" '");
    text = a == std::string::npos ? "" : text.substr(a, b - a + 1);
    if (!c.connect.empty()) {
      AnswerConnect(handle, c, end_ns, wire, text.c_str(), true);
      return;
    }
    if (!c.unacked.empty()) {
      Op op = std::move(c.unacked.front());
      c.unacked.pop_front();
      op.bytes_received += wire;
      EmitDone(handle, op, end_ns, text, nullptr, true, true);
      return;
    }
    Op op;
    op.operation = "error";
    op.start_ns = start_ns;
    op.bytes_sent = wire;
    vtl_sdk::Record r("messaging.message");
    bool truncated = false;
    Fields(r, op, &truncated);
    r.String("messaging.status", text.data(), text.size());
    r.Int("bytes_sent", static_cast<int64_t>(wire));
    r.Bool("error", true);
    Send(handle, r);
    return;
  }
  // Anything else from the server answers a waiting CONNECT first; a
  // delivery's bytes stay its own.
  bool delivery = verb == "MSG" || verb == "HMSG";
  AnswerConnect(handle, c, end_ns, delivery ? 0 : wire, "OK", false);
  if (delivery) {
    bool headers = verb == "HMSG";
    std::string_view reply;
    if (w.size() == (headers ? 6u : 5u)) reply = w[3];
    OnMsg(handle, c, w[1], w[2], reply, payload, header_len, payload_len, complete, wire, start_ns,
          end_ns);
  }
}

// Checks a control line's shape; for operations with a payload, its
// header and total lengths. False for a line that is not NATS.
bool LineShape(std::string_view line, bool from_client, bool* has_payload, size_t* header_len,
               size_t* payload_len, const char** unsupported) {
  WordList w = Words(line);
  *has_payload = false;
  *header_len = 0;
  if (w.empty()) return false;
  Verb verb(w[0]);
  if (verb == "RS+" || verb == "RS-" || verb == "RMSG" || verb == "LS+" || verb == "LS-" ||
      verb == "LMSG" || verb == "A+" || verb == "A-") {
    *unsupported = "nats_server_routes_unsupported";
    return false;
  }
  auto lengths = [&](size_t first_len, size_t min_words, size_t max_words, bool with_headers) {
    if (w.size() < min_words || w.size() > max_words) return false;
    *has_payload = true;
    size_t total = 0;
    if (!Number(w.back(), &total)) return false;
    if (with_headers) {
      size_t h = 0;
      if (!Number(w[w.size() - 2], &h) || h > total) return false;
      *header_len = h;
    }
    (void)first_len;
    *payload_len = total;
    return true;
  };
  if (from_client) {
    if (verb == "PUB") return lengths(0, 3, 4, false);
    if (verb == "HPUB") return lengths(0, 4, 5, true);
    if (verb == "SUB") return w.size() == 3 || w.size() == 4;
    if (verb == "UNSUB") return w.size() == 2 || w.size() == 3;
    if (verb == "CONNECT" || verb == "PING" || verb == "PONG") return true;
    if (verb == "GET" || verb == "POST") *unsupported = "nats_websocket_unsupported";
    return false;
  }
  if (verb == "MSG") return lengths(0, 4, 5, false);
  if (verb == "HMSG") return lengths(0, 5, 6, true);
  if (verb == "HTTP/1.1") *unsupported = "nats_websocket_unsupported";
  return verb == "INFO" || verb == "+OK" || verb == "-ERR" || verb == "PING" || verb == "PONG";
}

Connection* Find(uint64_t handle, bool create) {
  auto& all = Connections();
  auto it = all.find(handle);
  if (it != all.end()) return it->second.get();
  if (!create || all.size() >= kMaxConnections) return nullptr;
  auto& slot = all[handle];
  slot = std::make_unique<Connection>();
  return slot.get();
}

void Kill(uint64_t handle, Direction& d, const char* reason) {
  d.dead = true;
  std::string().swap(d.line);
  std::string().swap(d.payload);
  EmitAnomaly(handle, reason);
}

// Recounts what the connection holds. Past the budget the side that just
// grew stops, the operations waiting are reported unanswered and the sids
// forgotten, so that one connection cannot starve the others.
void Account(uint64_t handle, Connection& c, Direction& d) {
  held_bytes -= c.accounted;
  c.accounted = Cost(c);
  held_bytes += c.accounted;
  if (held_bytes <= kHeldBudget) return;
  if (!c.memory_reported) {
    c.memory_reported = true;
    EmitAnomaly(handle, "nats_memory_limit");
  }
  d.dead = true;
  std::string().swap(d.line);
  std::string().swap(d.payload);
  std::string().swap(d.op_line);
  d.in_payload = false;
  c.backlog.clear();
  c.backlog_bytes = 0;
  for (const Op& op : c.connect) EmitUnanswered(handle, op);
  for (const Op& op : c.unacked) EmitUnanswered(handle, op);
  for (const Op& op : c.requests) EmitUnanswered(handle, op);
  c.connect.clear();
  c.unacked.clear();
  c.requests.clear();
  c.sids.clear();
  c.sid_bytes = 0;
  held_bytes -= c.accounted;
  c.accounted = Cost(c);
  held_bytes += c.accounted;
}

enum class Step { kNext, kStop, kPayload };

// One control line wholly in the input at p (take bytes with its LF), and
// its payload when that is wholly there too, read in place; p and left
// move past what was read. kPayload: the payload is still to come and the
// direction now waits for it.
Step InPlace(uint64_t handle, Connection& c, Direction& d, bool from_client, int64_t ts,
             const uint8_t*& p, size_t& left, size_t take) {
  std::string_view line(reinterpret_cast<const char*>(p), take - 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  p += take;
  left -= take;
  if (line.empty()) return Step::kNext;  // a stray CR LF
  bool has_payload = false;
  size_t header_len = 0, payload_len = 0;
  const char* unsupported = nullptr;
  if (!LineShape(line, from_client, &has_payload, &header_len, &payload_len, &unsupported)) {
    if (unsupported) {
      Unsupported(handle, c, unsupported);
    } else {
      Kill(handle, d,
           from_client ? "nats_unknown_client_operation" : "nats_unknown_server_operation");
    }
    return Step::kStop;
  }
  if (!has_payload) {
    OnOperation(handle, c, from_client, line, {}, 0, 0, true, take, ts, ts);
    return Step::kNext;
  }
  if (payload_len <= kMaxHeld && payload_len + 2 <= left) {
    std::string_view payload(reinterpret_cast<const char*>(p), payload_len);
    bool framed = p[payload_len] == '\r' && p[payload_len + 1] == '\n';
    p += payload_len + 2;
    left -= payload_len + 2;
    OnOperation(handle, c, from_client, line, payload, header_len, payload_len, true,
                take + payload_len + 2, ts, ts);
    if (!framed) {
      // The stated length was wrong: the rest of this side cannot be framed.
      Kill(handle, d, "nats_payload_length_mismatch");
      return Step::kStop;
    }
    return Step::kNext;
  }
  d.in_payload = true;
  d.op_line = std::string(line);
  d.payload.clear();
  d.payload_len = payload_len;
  d.header_len = header_len;
  d.remaining = payload_len + 2;
  d.op_wire = take + payload_len + 2;
  return Step::kPayload;
}

// Reads bytes of one direction until they run out or the call's record
// budget is nearly spent; how many it consumed.
size_t Consume(uint64_t handle, Connection& conn, bool from_client, int64_t ts, const uint8_t* data,
               size_t size) {
  Connection* c = &conn;
  Direction& d = c->side[from_client ? 1 : 0];
  const uint8_t* p = data;
  size_t left = size;
  while (left && !c->ignored && !d.dead && !call_refused) {
    if (CallBudgetSpent()) break;
    if (!d.in_payload) {
      if (d.line.empty()) d.start_ns = ts;
      const uint8_t* nl = vtl_sdk::FindByte(p, left, '\n');
      size_t take = nl ? static_cast<size_t>(nl - p) + 1 : left;
      if (d.line.empty() && nl && take <= kMaxLine) {
        // A whole line in the input (and its payload, when that is here
        // too) is read where it is, without copying.
        if (InPlace(handle, *c, d, from_client, ts, p, left, take) == Step::kStop) break;
        continue;
      }
      if (d.line.size() + take > kMaxLine) {
        Kill(handle, d, "nats_line_too_long");
        break;
      }
      d.line.append(reinterpret_cast<const char*>(p), take);
      p += take;
      left -= take;
      if (!nl) break;
      std::string_view line(d.line);
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {  // a stray CR LF
        d.line.clear();
        continue;
      }
      bool has_payload = false;
      size_t header_len = 0, payload_len = 0;
      const char* unsupported = nullptr;
      if (!LineShape(line, from_client, &has_payload, &header_len, &payload_len, &unsupported)) {
        if (unsupported) {
          Unsupported(handle, *c, unsupported);
        } else {
          Kill(handle, d,
               from_client ? "nats_unknown_client_operation" : "nats_unknown_server_operation");
        }
        break;
      }
      size_t line_wire = d.line.size();
      if (!has_payload) {
        OnOperation(handle, *c, from_client, line, {}, 0, 0, true, line_wire, d.start_ns, ts);
        d.line.clear();
        continue;
      }
      d.in_payload = true;
      d.op_line = std::string(line);
      d.payload.clear();
      d.payload_len = payload_len;
      d.header_len = header_len;
      d.remaining = payload_len + 2;
      d.op_wire = line_wire + payload_len + 2;
      d.line.clear();
      continue;
    }
    // Payload bytes, then its CR LF.
    size_t take = std::min(left, d.remaining);
    size_t consumed_before = d.payload_len + 2 - d.remaining;
    size_t keep_limit = d.payload_len > kMaxHeld ? kKeepPrefix : d.payload_len + 2;
    if (consumed_before < keep_limit) {
      size_t keep = std::min(take, keep_limit - consumed_before);
      d.payload.append(reinterpret_cast<const char*>(p), keep);
    }
    p += take;
    left -= take;
    d.remaining -= take;
    if (d.remaining) break;
    bool complete = d.payload_len <= kMaxHeld;
    bool framed = !complete || (d.payload.size() == d.payload_len + 2 &&
                                d.payload.compare(d.payload_len, 2, "\r\n") == 0);
    std::string_view payload(d.payload);
    payload = payload.substr(0, std::min(payload.size(), d.payload_len));
    d.in_payload = false;
    OnOperation(handle, *c, from_client, d.op_line, payload, d.header_len, d.payload_len, complete,
                d.op_wire, d.start_ns, ts);
    if (!framed) {
      // The stated length was wrong: the rest of this side cannot be framed.
      Kill(handle, d, "nats_payload_length_mismatch");
      break;
    }
    // Handled: nothing of it is held any more.
    if (d.payload.capacity() > 4096) std::string().swap(d.payload);
    d.payload.clear();
    d.op_line.clear();
  }
  // A dead or ignored side drops what is left.
  return c->ignored || d.dead ? size : static_cast<size_t>(p - data);
}

// Reads the backlog in arrival order while the call's budget lasts.
void Drain(uint64_t handle, Connection& c) {
  while (!c.backlog.empty() && !CallBudgetSpent() && !call_refused) {
    Chunk& k = c.backlog.front();
    size_t used =
        Consume(handle, c, k.from_client, k.ts,
                reinterpret_cast<const uint8_t*>(k.bytes.data()) + k.used, k.bytes.size() - k.used);
    k.used += used;
    if (k.used < k.bytes.size()) break;
    c.backlog_bytes -= k.bytes.size();
    c.backlog.pop_front();
  }
}

// Keeps bytes the call had no record budget left for (counted by Account).
void Defer(Connection& c, bool from_client, int64_t ts, const uint8_t* p, size_t n) {
  c.backlog_bytes += n;
  c.backlog.push_back(Chunk{from_client, ts, std::string(reinterpret_cast<const char*>(p), n), 0});
}

int OnData(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle, true);
  if (!c) return 1;
  // Bytes wait behind earlier ones that a call had no budget left for, so
  // that both directions keep their order.
  if (!c->backlog.empty()) Drain(in.handle, *c);
  if (!c->backlog.empty()) {
    Defer(*c, in.originator, in.timestamp_ns, in.data, in.size);
  } else {
    size_t used = Consume(in.handle, *c, in.originator, in.timestamp_ns, in.data, in.size);
    if (used < in.size) {
      Defer(*c, in.originator, in.timestamp_ns, in.data + used, in.size - used);
    }
  }
  Account(in.handle, *c, c->side[in.originator ? 1 : 0]);
  return call_refused ? 1 : 0;
}

int OnEnd(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle, false);
  if (!c) return 0;
  Drain(in.handle, *c);
  if (!c->backlog.empty()) EmitAnomaly(in.handle, "nats_backlog_left_at_end");
  for (const Op& op : c->connect) EmitUnanswered(in.handle, op);
  for (const Op& op : c->unacked) EmitUnanswered(in.handle, op);
  for (const Op& op : c->requests) EmitUnanswered(in.handle, op);
  Connections().erase(in.handle);
  return call_refused ? 1 : 0;
}

int Handle(const vtl_sdk::Input& in) {
  call_records = 0;
  call_bytes = 0;
  call_limit_reported = false;
  call_refused = false;
  switch (in.kind) {
    case vtl_sdk::kOpen:
      return Find(in.handle, true) ? 0 : 1;
    case vtl_sdk::kData:
      return OnData(in);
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
