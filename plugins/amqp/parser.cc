// vantorel.amqp: AMQP 0-9-1 over TCP.
//
// The client opens with the protocol header "AMQP" 0 0 9 1; after it both
// sides send frames (type, channel, size, payload, frame end 0xCE) on
// many channels. Method frames carry a class, a method and its arguments;
// publish, deliver, get-ok and return are followed by a content header and
// body frames, reassembled here into one message.
//
// What is reported (operation; destination):
// - The opening handshake, protocol header to Open-Ok: "connect"; the
//   virtual host. The request shows the mechanism, the user and the
//   client's properties (the password never), the response the server's
//   properties and the tuning.
// - Each synchronous method and its reply, paired in order per channel:
//   "queue.declare", "exchange.bind", "basic.qos", "channel.open",
//   "channel.close" ... (class.method), with basic.consume as "subscribe",
//   basic.cancel as "unsubscribe" and basic.get as "receive"; the queue or
//   exchange they name. Request and response are JSON objects of the
//   methods' arguments; a server's Channel.Close or Connection.Close that
//   names the method fails it with the reply code's name as the status.
// - basic.publish with its content: "publish"; "exchange/routing_key".
//   Under publisher confirms a transaction closed by the broker's ack or
//   nack (message id the publish sequence number; a Basic.Return before it
//   makes it fail with the return's reply code); otherwise a message.
// - basic.deliver with its content: a "deliver" message, the delivery tag
//   as message id; basic.ack, basic.nack and basic.reject from the client:
//   "ack", "nack", "reject" messages naming the deliveries they settle.
// - A Basic.Return outside confirm mode: a "return" message.
// Heartbeats keep the connection's state only. AMQP 1.0 (and any other
// protocol header) is reported as unsupported and the connection left
// alone.
//
// Bounded: one frame held per direction (past 1 MiB only its first 64 KiB
// are kept), message bodies kept up to 64 KiB (counted in full), 256
// waiting methods and 4,096 unconfirmed publishes per channel, 4,096
// delivery tags remembered per channel, 2,048 channels, field tables 32
// deep, 4,096 connections, 6 MiB held over all connections (past it the
// side that grew stops and what was waiting is reported, with an anomaly),
// text values 64 KiB, and the host's per-call record limits.
#include <algorithm>
#include <deque>
#include <map>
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
constexpr size_t kMaxHeld = 1u << 20;
constexpr size_t kKeepPrefix = 64 * 1024;
constexpr size_t kMaxPending = 256;
constexpr size_t kMaxUnconfirmed = 4096;
constexpr size_t kMaxTags = 4096;
constexpr size_t kMaxChannels = 2048;
constexpr int kMaxDepth = 32;
constexpr size_t kMaxConnections = 4096;
constexpr size_t kFrameHeader = 7;
// What connections hold (unfinished frames and messages, waiting methods
// and publishes, delivery tags) over all of them: well inside the
// package's 16 MiB.
constexpr size_t kHeldBudget = 6u << 20;

size_t held_bytes = 0;  // the sum of every connection's accounted cost

// --- Records ---

using call_budget::call_bytes;
using call_budget::call_limit_reported;
using call_budget::call_records;
using call_budget::call_refused;

void Send(uint64_t handle, vtl_sdk::Record& r) {
  call_budget::Send(handle, r, "amqp_call_record_limit");
}

// A call stops reading once it has emitted this much and keeps the rest
// for later calls. Most frames give one or two records; the end of a
// channel with thousands of unconfirmed publishes can give more, and past
// the host's limit they are reported by an anomaly.
bool CallBudgetSpent() { return call_records >= 400 || call_bytes >= (2u << 20); }

void EmitAnomaly(uint64_t handle, const char* reason) {
  vtl_sdk::Record r("analysis.anomaly");
  r.String("analysis.reason", reason).Incomplete();
  Send(handle, r);
}

using guest_text::Cut;

using guest_text::ValidUTF8;

using guest_text::Hex;

// A body as text when it is UTF-8, else as hexadecimal, within kMaxText.
std::string PayloadText(std::string_view v, bool complete, bool* truncated) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(v.data());
  size_t n = v.size();
  size_t check = n;
  if (!complete) {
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

std::string JSONText(std::string_view s) {
  vtl_sdk::internal::Buffer b;
  vtl_sdk::AppendJSONString(b, s.data(), s.size());
  std::string out(b.data ? b.data : "", b.size);
  vtl_sdk::internal::Release(b.data);
  return out;
}

// The names of the reply codes.
std::string ReplyCodeName(unsigned code) {
  switch (code) {
    case 200:
      return "REPLY_SUCCESS";
    case 311:
      return "CONTENT_TOO_LARGE";
    case 312:
      return "NO_ROUTE";
    case 313:
      return "NO_CONSUMERS";
    case 320:
      return "CONNECTION_FORCED";
    case 402:
      return "INVALID_PATH";
    case 403:
      return "ACCESS_REFUSED";
    case 404:
      return "NOT_FOUND";
    case 405:
      return "RESOURCE_LOCKED";
    case 406:
      return "PRECONDITION_FAILED";
    case 501:
      return "FRAME_ERROR";
    case 502:
      return "SYNTAX_ERROR";
    case 503:
      return "COMMAND_INVALID";
    case 504:
      return "CHANNEL_ERROR";
    case 505:
      return "UNEXPECTED_FRAME";
    case 506:
      return "RESOURCE_ERROR";
    case 530:
      return "NOT_ALLOWED";
    case 540:
      return "NOT_IMPLEMENTED";
    case 541:
      return "INTERNAL_ERROR";
    default:
      return std::to_string(code);
  }
}

// --- Wire reading ---

struct Reader {
  const uint8_t* p;
  size_t n;
  size_t pos = 0;
  bool ok = true;

  size_t left() const { return ok ? n - pos : 0; }
  bool Need(size_t k) {
    if (!ok || n - pos < k) ok = false;
    return ok;
  }
  uint8_t U8() { return Need(1) ? p[pos++] : 0; }
  uint16_t U16() {
    if (!Need(2)) return 0;
    uint16_t v = static_cast<uint16_t>(p[pos] << 8 | p[pos + 1]);
    pos += 2;
    return v;
  }
  uint32_t U32() {
    uint32_t hi = U16();
    return hi << 16 | U16();
  }
  uint64_t U64() {
    uint64_t hi = U32();
    return hi << 32 | U32();
  }
  std::string_view Bytes(size_t len) {
    if (!Need(len)) return {};
    std::string_view v(reinterpret_cast<const char*>(p + pos), len);
    pos += len;
    return v;
  }
  std::string_view Short() { return Bytes(U8()); }
  std::string_view Long() { return Bytes(U32()); }
};

std::string Signed(int64_t v) { return std::to_string(v); }

bool ReadTable(Reader& r, std::string* out, int depth);

// One field value of a table or array as JSON.
bool ReadValue(Reader& r, std::string* out, int depth) {
  uint8_t type = r.U8();
  switch (type) {
    case 't':
      *out += r.U8() ? "true" : "false";
      break;
    case 'b':
      *out += Signed(static_cast<int8_t>(r.U8()));
      break;
    case 'B':
      *out += std::to_string(r.U8());
      break;
    case 's':
      *out += Signed(static_cast<int16_t>(r.U16()));
      break;
    case 'u':
      *out += std::to_string(r.U16());
      break;
    case 'I':
      *out += Signed(static_cast<int32_t>(r.U32()));
      break;
    case 'i':
      *out += std::to_string(r.U32());
      break;
    case 'l':
      *out += Signed(static_cast<int64_t>(r.U64()));
      break;
    case 'T':
      *out += std::to_string(r.U64());
      break;
    case 'f': {
      // Shown as their bits: no float formatting in the guest.
      *out += "\"0x" + Hex(r.p + r.pos, r.Need(4) ? 4 : 0) + "\"";
      r.pos += r.ok ? 4 : 0;
      break;
    }
    case 'd': {
      *out += "\"0x" + Hex(r.p + r.pos, r.Need(8) ? 8 : 0) + "\"";
      r.pos += r.ok ? 8 : 0;
      break;
    }
    case 'D': {
      uint8_t scale = r.U8();
      uint32_t value = r.U32();
      *out += "{\"scale\":" + std::to_string(scale) + ",\"value\":" + std::to_string(value) + "}";
      break;
    }
    case 'S': {
      std::string_view v = r.Long();
      if (ValidUTF8(reinterpret_cast<const uint8_t*>(v.data()), v.size())) {
        *out += JSONText(v);
      } else {
        *out += "\"" + Hex(reinterpret_cast<const uint8_t*>(v.data()), v.size()) + "\"";
      }
      break;
    }
    case 'x': {
      std::string_view v = r.Long();
      *out += "\"" + Hex(reinterpret_cast<const uint8_t*>(v.data()), v.size()) + "\"";
      break;
    }
    case 'V':
      *out += "null";
      break;
    case 'F':
      return ReadTable(r, out, depth + 1);
    case 'A': {
      if (depth + 1 > kMaxDepth) return false;
      uint32_t len = r.U32();
      if (!r.Need(len)) return false;
      Reader a{r.p, r.pos + len, r.pos};
      r.pos += len;
      *out += "[";
      bool first = true;
      while (a.ok && a.pos < a.n) {
        if (!first) *out += ",";
        first = false;
        if (!ReadValue(a, out, depth + 1)) return false;
      }
      *out += "]";
      return a.ok;
    }
    default:
      return false;
  }
  return r.ok;
}

bool ReadTable(Reader& r, std::string* out, int depth) {
  if (depth > kMaxDepth) return false;
  uint32_t len = r.U32();
  if (!r.Need(len)) return false;
  Reader t{r.p, r.pos + len, r.pos};
  r.pos += len;
  *out += "{";
  bool first = true;
  while (t.ok && t.pos < t.n) {
    std::string_view name = t.Short();
    if (!t.ok) return false;
    if (!first) *out += ",";
    first = false;
    *out += JSONText(name) + ":";
    if (!ReadValue(t, out, depth)) return false;
  }
  *out += "}";
  return t.ok;
}

// --- Methods ---

constexpr uint32_t M(uint16_t klass, uint16_t method) { return uint32_t{klass} << 16 | method; }

// Argument kinds: 'o' short string, 'S' long string, 'b' octet, 's' short,
// 'l' long, 'L' long long, 'B' bit, 'T' table; a leading '!' keeps the
// value out of the record (credentials).
struct Arg {
  const char* name;
  char kind;
  bool secret = false;
};

struct MethodInfo {
  uint32_t id;
  const char* name;  // class.method
  std::vector<Arg> args;
  uint32_t reply = 0;   // the reply method of a synchronous request, else 0
  uint32_t reply2 = 0;  // basic.get's second possible reply
  int no_wait = -1;     // index of the no-wait bit, if any
};

const std::vector<MethodInfo>& Methods() {
  static const auto* all = new std::vector<MethodInfo>{
      {M(10, 10),
       "connection.start",
       {{"version_major", 'b'},
        {"version_minor", 'b'},
        {"server_properties", 'T'},
        {"mechanisms", 'S'},
        {"locales", 'S'}}},
      {M(10, 11),
       "connection.start-ok",
       {{"client_properties", 'T'}, {"mechanism", 'o'}, {"response", 'S', true}, {"locale", 'o'}}},
      {M(10, 20), "connection.secure", {{"challenge", 'S', true}}},
      {M(10, 21), "connection.secure-ok", {{"response", 'S', true}}},
      {M(10, 30),
       "connection.tune",
       {{"channel_max", 's'}, {"frame_max", 'l'}, {"heartbeat", 's'}}},
      {M(10, 31),
       "connection.tune-ok",
       {{"channel_max", 's'}, {"frame_max", 'l'}, {"heartbeat", 's'}}},
      {M(10, 40),
       "connection.open",
       {{"virtual_host", 'o'}, {"capabilities", 'o'}, {"insist", 'B'}}},
      {M(10, 41), "connection.open-ok", {{"known_hosts", 'o'}}},
      {M(10, 50),
       "connection.close",
       {{"reply_code", 's'}, {"reply_text", 'o'}, {"class_id", 's'}, {"method_id", 's'}},
       M(10, 51)},
      {M(10, 51), "connection.close-ok", {}},
      {M(10, 60), "connection.blocked", {{"reason", 'o'}}},
      {M(10, 61), "connection.unblocked", {}},
      {M(10, 70),
       "connection.update-secret",
       {{"new_secret", 'S', true}, {"reason", 'o'}},
       M(10, 71)},
      {M(10, 71), "connection.update-secret-ok", {}},
      {M(20, 10), "channel.open", {{"out_of_band", 'o'}}, M(20, 11)},
      {M(20, 11), "channel.open-ok", {{"channel_id", 'S'}}},
      {M(20, 20), "channel.flow", {{"active", 'B'}}, M(20, 21)},
      {M(20, 21), "channel.flow-ok", {{"active", 'B'}}},
      {M(20, 40),
       "channel.close",
       {{"reply_code", 's'}, {"reply_text", 'o'}, {"class_id", 's'}, {"method_id", 's'}},
       M(20, 41)},
      {M(20, 41), "channel.close-ok", {}},
      {M(40, 10),
       "exchange.declare",
       {{"ticket", 's'},
        {"exchange", 'o'},
        {"type", 'o'},
        {"passive", 'B'},
        {"durable", 'B'},
        {"auto_delete", 'B'},
        {"internal", 'B'},
        {"no_wait", 'B'},
        {"arguments", 'T'}},
       M(40, 11),
       0,
       7},
      {M(40, 11), "exchange.declare-ok", {}},
      {M(40, 20),
       "exchange.delete",
       {{"ticket", 's'}, {"exchange", 'o'}, {"if_unused", 'B'}, {"no_wait", 'B'}},
       M(40, 21),
       0,
       3},
      {M(40, 21), "exchange.delete-ok", {}},
      {M(40, 30),
       "exchange.bind",
       {{"ticket", 's'},
        {"destination", 'o'},
        {"source", 'o'},
        {"routing_key", 'o'},
        {"no_wait", 'B'},
        {"arguments", 'T'}},
       M(40, 31),
       0,
       4},
      {M(40, 31), "exchange.bind-ok", {}},
      {M(40, 40),
       "exchange.unbind",
       {{"ticket", 's'},
        {"destination", 'o'},
        {"source", 'o'},
        {"routing_key", 'o'},
        {"no_wait", 'B'},
        {"arguments", 'T'}},
       M(40, 51),
       0,
       4},
      {M(40, 51), "exchange.unbind-ok", {}},
      {M(50, 10),
       "queue.declare",
       {{"ticket", 's'},
        {"queue", 'o'},
        {"passive", 'B'},
        {"durable", 'B'},
        {"exclusive", 'B'},
        {"auto_delete", 'B'},
        {"no_wait", 'B'},
        {"arguments", 'T'}},
       M(50, 11),
       0,
       6},
      {M(50, 11),
       "queue.declare-ok",
       {{"queue", 'o'}, {"message_count", 'l'}, {"consumer_count", 'l'}}},
      {M(50, 20),
       "queue.bind",
       {{"ticket", 's'},
        {"queue", 'o'},
        {"exchange", 'o'},
        {"routing_key", 'o'},
        {"no_wait", 'B'},
        {"arguments", 'T'}},
       M(50, 21),
       0,
       4},
      {M(50, 21), "queue.bind-ok", {}},
      {M(50, 30),
       "queue.purge",
       {{"ticket", 's'}, {"queue", 'o'}, {"no_wait", 'B'}},
       M(50, 31),
       0,
       2},
      {M(50, 31), "queue.purge-ok", {{"message_count", 'l'}}},
      {M(50, 40),
       "queue.delete",
       {{"ticket", 's'}, {"queue", 'o'}, {"if_unused", 'B'}, {"if_empty", 'B'}, {"no_wait", 'B'}},
       M(50, 41),
       0,
       4},
      {M(50, 41), "queue.delete-ok", {{"message_count", 'l'}}},
      {M(50, 50),
       "queue.unbind",
       {{"ticket", 's'},
        {"queue", 'o'},
        {"exchange", 'o'},
        {"routing_key", 'o'},
        {"arguments", 'T'}},
       M(50, 51)},
      {M(50, 51), "queue.unbind-ok", {}},
      {M(60, 10),
       "basic.qos",
       {{"prefetch_size", 'l'}, {"prefetch_count", 's'}, {"global", 'B'}},
       M(60, 11)},
      {M(60, 11), "basic.qos-ok", {}},
      {M(60, 20),
       "subscribe",
       {{"ticket", 's'},
        {"queue", 'o'},
        {"consumer_tag", 'o'},
        {"no_local", 'B'},
        {"no_ack", 'B'},
        {"exclusive", 'B'},
        {"no_wait", 'B'},
        {"arguments", 'T'}},
       M(60, 21),
       0,
       6},
      {M(60, 21), "basic.consume-ok", {{"consumer_tag", 'o'}}},
      {M(60, 30), "unsubscribe", {{"consumer_tag", 'o'}, {"no_wait", 'B'}}, M(60, 31), 0, 1},
      {M(60, 31), "basic.cancel-ok", {{"consumer_tag", 'o'}}},
      {M(60, 40),
       "publish",
       {{"ticket", 's'},
        {"exchange", 'o'},
        {"routing_key", 'o'},
        {"mandatory", 'B'},
        {"immediate", 'B'}}},
      {M(60, 50),
       "return",
       {{"reply_code", 's'}, {"reply_text", 'o'}, {"exchange", 'o'}, {"routing_key", 'o'}}},
      {M(60, 60),
       "deliver",
       {{"consumer_tag", 'o'},
        {"delivery_tag", 'L'},
        {"redelivered", 'B'},
        {"exchange", 'o'},
        {"routing_key", 'o'}}},
      {M(60, 70),
       "receive",
       {{"ticket", 's'}, {"queue", 'o'}, {"no_ack", 'B'}},
       M(60, 71),
       M(60, 72)},
      {M(60, 71),
       "basic.get-ok",
       {{"delivery_tag", 'L'},
        {"redelivered", 'B'},
        {"exchange", 'o'},
        {"routing_key", 'o'},
        {"message_count", 'l'}}},
      {M(60, 72), "basic.get-empty", {{"cluster_id", 'o'}}},
      {M(60, 80), "ack", {{"delivery_tag", 'L'}, {"multiple", 'B'}}},
      {M(60, 90), "reject", {{"delivery_tag", 'L'}, {"requeue", 'B'}}},
      {M(60, 100), "basic.recover-async", {{"requeue", 'B'}}},
      {M(60, 110), "basic.recover", {{"requeue", 'B'}}, M(60, 111)},
      {M(60, 111), "basic.recover-ok", {}},
      {M(60, 120), "nack", {{"delivery_tag", 'L'}, {"multiple", 'B'}, {"requeue", 'B'}}},
      {M(85, 10), "confirm.select", {{"no_wait", 'B'}}, M(85, 11), 0, 0},
      {M(85, 11), "confirm.select-ok", {}},
      {M(90, 10), "tx.select", {}, M(90, 11)},
      {M(90, 11), "tx.select-ok", {}},
      {M(90, 20), "tx.commit", {}, M(90, 21)},
      {M(90, 21), "tx.commit-ok", {}},
      {M(90, 30), "tx.rollback", {}, M(90, 31)},
      {M(90, 31), "tx.rollback-ok", {}},
  };
  return *all;
}

const MethodInfo* FindMethod(uint32_t id) {
  static const auto* index = [] {
    auto* m = new std::unordered_map<uint32_t, const MethodInfo*>();
    for (const MethodInfo& info : Methods()) (*m)[info.id] = &info;
    return m;
  }();
  auto it = index->find(id);
  return it == index->end() ? nullptr : it->second;
}

// A decoded method: its arguments as JSON (without the deprecated ticket
// and the credentials), and the values the records need.
struct Method {
  const MethodInfo* info = nullptr;
  std::string json;
  std::map<std::string, std::string, std::less<>> text;
  std::map<std::string, uint64_t, std::less<>> num;
  std::map<std::string, std::string, std::less<>> tables;  // as JSON
  bool no_wait = false;

  std::string Text(std::string_view name) const {
    auto it = text.find(name);
    return it == text.end() ? "" : it->second;
  }
  uint64_t Num(std::string_view name) const {
    auto it = num.find(name);
    return it == num.end() ? 0 : it->second;
  }
};

bool DecodeMethod(const uint8_t* p, size_t n, Method* m) {
  Reader r{p, n};
  uint16_t klass = r.U16();
  uint16_t method = r.U16();
  if (!r.ok) return false;
  m->info = FindMethod(M(klass, method));
  if (!m->info) return false;
  m->json = "{";
  int bit = 8;
  uint8_t bits = 0;
  for (size_t i = 0; i < m->info->args.size(); ++i) {
    const Arg& a = m->info->args[i];
    std::string value;
    if (a.kind == 'B') {
      if (bit == 8) bits = r.U8(), bit = 0;
      bool v = bits >> bit++ & 1;
      value = v ? "true" : "false";
      m->num[a.name] = v;
      if (static_cast<int>(i) == m->info->no_wait) m->no_wait = v;
    } else {
      bit = 8;
      switch (a.kind) {
        case 'o':
        case 'S': {
          std::string_view v = a.kind == 'o' ? r.Short() : r.Long();
          m->text[a.name] = std::string(v);
          const uint8_t* b = reinterpret_cast<const uint8_t*>(v.data());
          value = ValidUTF8(b, v.size()) ? JSONText(v) : "\"" + Hex(b, v.size()) + "\"";
          break;
        }
        case 'b':
          m->num[a.name] = r.U8();
          break;
        case 's':
          m->num[a.name] = r.U16();
          break;
        case 'l':
          m->num[a.name] = r.U32();
          break;
        case 'L':
          m->num[a.name] = r.U64();
          break;
        case 'T':
          if (!ReadTable(r, &value, 0)) return false;
          m->tables[a.name] = value;
          break;
      }
      if (a.kind == 'b' || a.kind == 's' || a.kind == 'l' || a.kind == 'L') {
        value = std::to_string(m->num[a.name]);
      }
    }
    if (!r.ok) return false;
    if (a.secret || std::string_view(a.name) == "ticket") continue;
    if (m->json.size() > 1) m->json += ",";
    m->json += "\"" + std::string(a.name) + "\":" + value;
  }
  m->json += "}";
  return r.ok;
}

// --- Connection state ---

// An exchange waiting for its reply, or a message being assembled.
struct Op {
  std::string operation;
  std::string destination;
  std::string request;
  std::string response;
  std::string message_id;
  std::string reply_to;
  std::string status;
  int64_t messages = -1;
  int64_t bytes = -1;   // body bytes, for content
  uint32_t method = 0;  // the request method
  uint32_t reply = 0, reply2 = 0;
  int64_t start_ns = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  bool error = false;
  bool truncated = false;
  bool returned = false;
  uint64_t seq = 0;  // publish sequence number under confirms
};

// A message whose header and body frames are still coming.
struct Content {
  bool active = false;
  uint32_t method = 0;
  Method args;
  uint64_t body_size = 0;
  uint64_t received = 0;
  bool have_header = false;
  std::string body;  // the first kMaxText bytes
  std::string reply_to;
  int64_t start_ns = 0;
  uint64_t wire = 0;
};

struct Channel {
  std::deque<Op> sync;          // client requests waiting for their reply
  std::vector<Op> server_sync;  // a server's close or flow waiting for the client
  bool confirm = false;
  uint64_t next_seq = 1;
  std::deque<Op> unconfirmed;
  std::map<uint64_t, std::string> tags;  // delivery tag -> destination
  Content content[2];                    // [1]: client, [0]: server
  bool folded_close = false;             // a server close already reported with its method
  size_t tag_bytes = 0;                  // the tags map's destinations
};

struct Direction {
  std::string frame;  // the unfinished frame (or its kept prefix)
  size_t total = 0;   // its whole length once known
  size_t seen = 0;
  int64_t start_ns = 0;
  bool header_done = false;  // the protocol header (client) or its absence was settled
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
  Direction side[2];
  std::deque<Chunk> backlog;
  size_t backlog_bytes = 0;
  bool ignored = false;
  std::map<uint16_t, std::unique_ptr<Channel>> channels;
  std::unordered_map<std::string, std::string> consumers;  // consumer tag -> queue
  // The opening handshake.
  bool connecting = false;
  bool connected = false;
  Op connect;
  std::string mechanism, user, client_properties;
  bool have_vhost = false;
  std::string server_properties;
  std::string tune;
  bool folded_close = false;
  Op connection_close;  // a close waiting for Close-Ok
  bool closing = false;
  bool malformed_reported = false;
  bool limit_reported = false;
  bool channel_limit_reported = false;
  bool header_reported = false;
  bool memory_reported = false;
  size_t accounted = 0;  // this connection's part of held_bytes

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { held_bytes -= accounted; }
};

size_t Cost(const Op& op) {
  return sizeof(Op) + op.destination.size() + op.request.size() + op.response.size() +
         op.message_id.size() + op.reply_to.size() + op.status.size();
}

// What the connection holds now; recounted after each call.
size_t Cost(const Connection& c) {
  size_t n = c.server_properties.size() + c.client_properties.size() + c.tune.size() +
             Cost(c.connect) + Cost(c.connection_close) + c.consumers.size() * 576 +
             c.backlog_bytes;
  for (const Direction& d : c.side) n += d.frame.size();
  for (const auto& [id, ch] : c.channels) {
    n += sizeof(Channel) + ch->tag_bytes + ch->tags.size() * 64;
    for (const Op& op : ch->sync) n += Cost(op);
    for (const Op& op : ch->server_sync) n += Cost(op);
    for (const Op& op : ch->unconfirmed) n += Cost(op);
    for (const Content& k : ch->content) n += k.body.size() + k.args.json.size();
  }
  return n;
}

std::unordered_map<uint64_t, std::unique_ptr<Connection>>& Connections() {
  static auto* all = new std::unordered_map<uint64_t, std::unique_ptr<Connection>>();
  return *all;
}

// --- Emitting ---

void Fields(vtl_sdk::Record& r, const Op& op, bool* truncated) {
  r.String("messaging.system", "amqp");
  r.String("messaging.operation", op.operation.c_str());
  std::string dest = op.destination;
  if (Cut(dest, kMaxText)) *truncated = true;
  r.String("messaging.destination", dest.data(), dest.size());
  if (!op.message_id.empty()) r.String("messaging.message_id", op.message_id.c_str());
  if (op.messages >= 0) r.Int("messaging.messages", op.messages);
  if (op.bytes >= 0) r.Int("messaging.bytes", op.bytes);
  if (!op.reply_to.empty()) r.String("messaging.reply_to", op.reply_to.data(), op.reply_to.size());
  std::string request = op.request;
  if (Cut(request, kMaxText)) *truncated = true;
  r.String("messaging.request", request.data(), request.size());
}

void EmitMessage(uint64_t handle, const Op& op) {
  vtl_sdk::Record r("messaging.message");
  bool truncated = op.truncated;
  Fields(r, op, &truncated);
  if (!op.status.empty()) r.String("messaging.status", op.status.c_str());
  r.Int("bytes_sent", static_cast<int64_t>(op.bytes_sent));
  r.Bool("error", op.error);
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

void EmitDone(uint64_t handle, const Op& op, int64_t end_ns) {
  vtl_sdk::Record r("messaging.transaction");
  bool truncated = op.truncated;
  Fields(r, op, &truncated);
  r.String("messaging.status", op.status.c_str());
  std::string response = op.response;
  if (Cut(response, kMaxText)) truncated = true;
  if (!response.empty()) r.String("messaging.response", response.data(), response.size());
  int64_t end = end_ns > op.start_ns ? end_ns : op.start_ns;
  r.Fixed("duration_ms", end - op.start_ns, 6);
  r.Int("bytes_sent", static_cast<int64_t>(op.bytes_sent));
  r.Int("bytes_received", static_cast<int64_t>(op.bytes_received));
  r.Bool("error", op.error);
  r.Truncated(truncated);
  Send(handle, r);
}

void FlushChannel(uint64_t handle, Channel& ch) {
  for (const Op& op : ch.sync) EmitUnanswered(handle, op);
  for (const Op& op : ch.server_sync) EmitUnanswered(handle, op);
  for (const Op& op : ch.unconfirmed) EmitUnanswered(handle, op);
  ch.sync.clear();
  ch.server_sync.clear();
  ch.unconfirmed.clear();
}

Channel* GetChannel(uint64_t handle, Connection& c, uint16_t id) {
  auto it = c.channels.find(id);
  if (it != c.channels.end()) return it->second.get();
  if (c.channels.size() >= kMaxChannels) {
    if (!c.channel_limit_reported) {
      c.channel_limit_reported = true;
      EmitAnomaly(handle, "amqp_channel_limit");
    }
    return nullptr;
  }
  auto& slot = c.channels[id];
  slot = std::make_unique<Channel>();
  return slot.get();
}

// The destination a method names.
std::string DestinationOf(const Connection& c, const Method& m) {
  uint16_t klass = m.info->id >> 16;
  if (m.info->id == M(60, 30)) {
    auto it = c.consumers.find(m.Text("consumer_tag"));
    return it == c.consumers.end() ? m.Text("consumer_tag") : it->second;
  }
  if (m.info->id == M(40, 30) || m.info->id == M(40, 40)) return m.Text("destination");
  if (klass == 40) return m.Text("exchange");
  if (klass == 50 || m.info->id == M(60, 20) || m.info->id == M(60, 70)) return m.Text("queue");
  if (m.num.count("delivery_tag") == 0 && m.text.count("exchange") && m.text.count("routing_key")) {
    return m.Text("exchange") + "/" + m.Text("routing_key");
  }
  return "";
}

void Remember(Channel& ch, uint64_t tag, const std::string& destination) {
  if (ch.tags.size() >= kMaxTags) {
    ch.tag_bytes -= ch.tags.begin()->second.size();
    ch.tags.erase(ch.tags.begin());
  }
  auto [it, added] = ch.tags.try_emplace(tag);
  ch.tag_bytes = ch.tag_bytes - it->second.size() + destination.size();
  it->second = destination;
}

// --- Frames ---

struct Frame {
  uint8_t type = 0;
  uint16_t channel = 0;
  const uint8_t* payload = nullptr;
  size_t size = 0;       // bytes held
  size_t wire_size = 0;  // payload bytes on the wire
  size_t wire = 0;       // whole frame
  int64_t start_ns = 0;
  int64_t end_ns = 0;
};

void FinishContent(uint64_t handle, Connection& c, Channel& ch, Content& k, int64_t end_ns);

// Fails the waiting method the close names, if any; true when it did.
bool FoldClose(uint64_t handle, Channel& ch, const Method& close, const Frame& f) {
  uint32_t failed = M(static_cast<uint16_t>(close.Num("class_id")),
                      static_cast<uint16_t>(close.Num("method_id")));
  if (ch.sync.empty() || ch.sync.front().method != failed) return false;
  Op op = std::move(ch.sync.front());
  ch.sync.pop_front();
  unsigned code = static_cast<unsigned>(close.Num("reply_code"));
  op.status = ReplyCodeName(code);
  op.error = code != 200;
  op.response = close.json;
  op.bytes_received += f.wire;
  EmitDone(handle, op, f.end_ns);
  return true;
}

// What the client asked for in the handshake: never its password.
std::string ConnectRequest(const Connection& c) {
  std::string out = "{";
  auto add = [&](const char* key, const std::string& json) {
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(key) + "\":" + json;
  };
  if (!c.mechanism.empty()) add("mechanism", JSONText(c.mechanism));
  if (!c.user.empty()) add("user", JSONText(c.user));
  if (c.have_vhost) add("virtual_host", JSONText(c.connect.destination));
  if (!c.client_properties.empty()) add("client_properties", c.client_properties);
  return out + "}";
}

void OnConnectionMethod(uint64_t handle, Connection& c, bool from_client, const Method& m,
                        const Frame& f) {
  uint32_t id = m.info->id;
  if (!c.connected && !c.connecting && id != M(10, 50) && id != M(10, 51)) {
    c.connecting = true;
    c.connect = Op();
    c.connect.operation = "connect";
    c.connect.start_ns = f.start_ns;
  }
  Op& hs = c.connect;
  if (c.connecting && !c.connected) {
    (from_client ? hs.bytes_sent : hs.bytes_received) += f.wire;
  }
  switch (id) {
    case M(10, 10): {
      auto it = m.tables.find("server_properties");
      c.server_properties = it == m.tables.end() ? "{}" : it->second;
      return;
    }
    case M(10, 11): {
      c.mechanism = m.Text("mechanism");
      if (c.mechanism == "PLAIN") {
        // authzid NUL authcid NUL password: only the user is kept.
        std::string resp = m.Text("response");
        size_t first = resp.find('\0');
        if (first != std::string::npos) {
          size_t second = resp.find('\0', first + 1);
          c.user = resp.substr(
              first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        }
      }
      auto it = m.tables.find("client_properties");
      c.client_properties = it == m.tables.end() ? "{}" : it->second;
      return;
    }
    case M(10, 30):
      c.tune = "\"channel_max\":" + std::to_string(m.Num("channel_max")) +
               ",\"frame_max\":" + std::to_string(m.Num("frame_max")) +
               ",\"heartbeat\":" + std::to_string(m.Num("heartbeat"));
      return;
    case M(10, 40):
      hs.destination = m.Text("virtual_host");
      c.have_vhost = true;
      return;
    case M(10, 41): {
      if (!c.connecting) return;
      hs.status = "OK";
      hs.response = "{\"server_properties\":" +
                    (c.server_properties.empty() ? std::string("{}") : c.server_properties);
      if (!c.tune.empty()) hs.response += "," + c.tune;
      hs.response += "}";
      hs.request = ConnectRequest(c);
      EmitDone(handle, hs, f.end_ns);
      c.connecting = false;
      c.connected = true;
      return;
    }
    case M(10, 50): {
      unsigned code = static_cast<unsigned>(m.Num("reply_code"));
      if (!from_client) {
        if (c.connecting) {
          // Refused during the handshake (credentials, virtual host).
          hs.status = ReplyCodeName(code);
          hs.error = code != 200;
          hs.response = m.json;
          hs.request = ConnectRequest(c);
          EmitDone(handle, hs, f.end_ns);
          c.connecting = false;
          c.folded_close = true;
          return;
        }
        // A connection-level error that names a waiting method fails it.
        for (auto& [num, ch] : c.channels) {
          if (FoldClose(handle, *ch, m, f)) {
            c.folded_close = true;
            return;
          }
        }
      }
      Op op;
      op.operation = "connection.close";
      op.request = m.json;
      op.start_ns = f.start_ns;
      op.bytes_sent = f.wire;
      op.status = from_client ? "OK" : ReplyCodeName(code);
      op.error = code != 200;
      c.connection_close = std::move(op);
      c.closing = true;
      return;
    }
    case M(10, 51):
      if (c.folded_close) {
        c.folded_close = false;
        return;
      }
      if (c.closing) {
        c.closing = false;
        c.connection_close.bytes_received += f.wire;
        EmitDone(handle, c.connection_close, f.end_ns);
      }
      return;
    default:
      return;  // secure, tune-ok, blocked, unblocked, update-secret
  }
}

// A client's basic.ack/nack/reject settles deliveries; the broker's ack or
// nack confirms publishes.
void OnSettle(uint64_t handle, Channel& ch, bool from_client, const Method& m, const Frame& f) {
  uint64_t tag = m.Num("delivery_tag");
  bool multiple = m.Num("multiple") != 0;
  if (from_client) {
    Op op;
    op.operation = m.info->name;
    op.request = m.json;
    op.message_id = std::to_string(tag);
    op.start_ns = f.start_ns;
    op.bytes_sent = f.wire;
    int64_t settled = 0;
    if (multiple) {
      // Tag 0 with multiple settles everything outstanding.
      auto end = tag == 0 ? ch.tags.end() : ch.tags.upper_bound(tag);
      for (auto it = ch.tags.begin(); it != end; ++it) {
        ++settled;
        ch.tag_bytes -= it->second.size();
      }
      if (auto it = ch.tags.find(tag); it != ch.tags.end()) op.destination = it->second;
      ch.tags.erase(ch.tags.begin(), end);
    } else if (auto it = ch.tags.find(tag); it != ch.tags.end()) {
      op.destination = it->second;
      ch.tag_bytes -= it->second.size();
      ch.tags.erase(it);
      settled = 1;
    }
    op.messages = settled;
    EmitMessage(handle, op);
    return;
  }
  bool nack = m.info->id == M(60, 120);
  // Sequence numbers grow, so the confirmed ones are a prefix (multiple)
  // or one entry; tag 0 with multiple confirms everything outstanding.
  for (auto it = ch.unconfirmed.begin(); it != ch.unconfirmed.end();) {
    bool hit = multiple ? (tag == 0 || it->seq <= tag) : it->seq == tag;
    if (!hit) {
      if (multiple) break;
      ++it;
      continue;
    }
    Op op = std::move(*it);
    it = ch.unconfirmed.erase(it);
    op.bytes_received += f.wire;
    if (!op.returned) op.status = nack ? "NACK" : "OK";
    op.error = op.error || nack;
    EmitDone(handle, op, f.end_ns);
    if (!multiple) return;
  }
}

void OnMethod(uint64_t handle, Connection& c, bool from_client, const Method& m, const Frame& f) {
  uint32_t id = m.info->id;
  if ((id >> 16) == 10) {
    OnConnectionMethod(handle, c, from_client, m, f);
    return;
  }
  Channel* ch = GetChannel(handle, c, f.channel);
  if (!ch) return;
  // Content-bearing methods wait for their header and body.
  if (id == M(60, 40) || id == M(60, 50) || id == M(60, 60) || id == M(60, 71)) {
    Content& k = ch->content[from_client ? 1 : 0];
    if (k.active) EmitAnomaly(handle, "amqp_content_interrupted");
    k = Content();
    k.active = true;
    k.method = id;
    k.args = m;
    k.start_ns = f.start_ns;
    k.wire = f.wire;
    return;
  }
  if (id == M(60, 80) || id == M(60, 90) || id == M(60, 120)) {
    OnSettle(handle, *ch, from_client, m, f);
    return;
  }
  if (id == M(20, 40) && !from_client) {
    // The broker closes the channel: a failure of the method it names, or
    // an exchange of its own that the client's Close-Ok answers.
    if (FoldClose(handle, *ch, m, f)) {
      ch->folded_close = true;
    } else {
      unsigned code = static_cast<unsigned>(m.Num("reply_code"));
      Op op;
      op.operation = "channel.close";
      op.request = m.json;
      op.start_ns = f.start_ns;
      op.bytes_sent = f.wire;
      op.status = ReplyCodeName(code);
      op.error = code != 200;
      op.method = id;
      ch->server_sync.push_back(std::move(op));
    }
    return;
  }
  if (id == M(20, 20) && !from_client) {
    Op op;
    op.operation = "channel.flow";
    op.request = m.json;
    op.start_ns = f.start_ns;
    op.bytes_sent = f.wire;
    op.status = "OK";
    op.method = id;
    ch->server_sync.push_back(std::move(op));
    return;
  }
  if (from_client && (id == M(20, 41) || id == M(20, 21))) {
    if (id == M(20, 41) && ch->folded_close) {
      ch->folded_close = false;
    } else if (!ch->server_sync.empty()) {
      Op op = std::move(ch->server_sync.front());
      ch->server_sync.erase(ch->server_sync.begin());
      op.bytes_received += f.wire;
      EmitDone(handle, op, f.end_ns);
    }
    if (id == M(20, 41)) {
      FlushChannel(handle, *ch);
      c.channels.erase(f.channel);
    }
    return;
  }
  if (from_client && m.info->reply) {
    Op op;
    op.operation = m.info->name;
    op.destination = DestinationOf(c, m);
    op.request = m.json;
    op.method = id;
    op.reply = m.info->reply;
    op.reply2 = m.info->reply2;
    op.start_ns = f.start_ns;
    op.bytes_sent = f.wire;
    if (m.no_wait) {
      // No reply will come.
      if (id == M(85, 10)) ch->confirm = true;
      EmitMessage(handle, op);
      return;
    }
    if (ch->sync.size() >= kMaxPending) {
      if (!c.limit_reported) {
        c.limit_reported = true;
        EmitAnomaly(handle, "amqp_pending_limit");
      }
      EmitUnanswered(handle, ch->sync.front());
      ch->sync.pop_front();
    }
    ch->sync.push_back(std::move(op));
    return;
  }
  if (!from_client && !ch->sync.empty() &&
      (id == ch->sync.front().reply || id == ch->sync.front().reply2)) {
    Op op = std::move(ch->sync.front());
    ch->sync.pop_front();
    op.bytes_received += f.wire;
    op.response = m.json;
    op.status = id == M(60, 72) ? "EMPTY" : "OK";
    if (m.num.count("message_count")) op.messages = static_cast<int64_t>(m.Num("message_count"));
    // A queue the server named (declared as "") is known by that name.
    if (id == M(50, 11) && op.destination.empty()) op.destination = m.Text("queue");
    if (id == M(85, 11)) ch->confirm = true;
    if (id == M(60, 21)) {
      if (c.consumers.size() < kMaxTags) c.consumers[m.Text("consumer_tag")] = op.destination;
    }
    if (id == M(60, 31)) c.consumers.erase(m.Text("consumer_tag"));
    EmitDone(handle, op, f.end_ns);
    if (id == M(20, 41)) {
      FlushChannel(handle, *ch);
      c.channels.erase(f.channel);
    }
    return;
  }
  // Anything else (a reply nothing waits for, recover-async, a cancel
  // from the broker) keeps no state.
}

void FinishContent(uint64_t handle, Connection& c, Channel& ch, Content& k, int64_t end_ns) {
  Op op;
  op.bytes = static_cast<int64_t>(k.body_size);
  bool complete = k.body.size() == k.body_size;
  std::string text = PayloadText(k.body, complete, &op.truncated);
  op.reply_to = k.reply_to;
  op.start_ns = k.start_ns;
  op.bytes_sent = k.wire;
  const Method& m = k.args;
  std::string destination = m.Text("exchange") + "/" + m.Text("routing_key");
  k.active = false;
  switch (k.method) {
    case M(60, 40):  // publish
      op.operation = "publish";
      op.destination = destination;
      op.request = std::move(text);
      if (!ch.confirm) {
        EmitMessage(handle, op);
        return;
      }
      op.seq = ch.next_seq++;
      op.message_id = std::to_string(op.seq);
      if (ch.unconfirmed.size() >= kMaxUnconfirmed) {
        if (!c.limit_reported) {
          c.limit_reported = true;
          EmitAnomaly(handle, "amqp_pending_limit");
        }
        EmitUnanswered(handle, ch.unconfirmed.front());
        ch.unconfirmed.pop_front();
      }
      ch.unconfirmed.push_back(std::move(op));
      return;
    case M(60, 50): {  // return
      unsigned code = static_cast<unsigned>(m.Num("reply_code"));
      for (Op& p : ch.unconfirmed) {
        if (!p.returned && p.destination == destination) {
          p.returned = true;
          p.status = ReplyCodeName(code);
          p.error = true;
          p.response = m.json;
          p.bytes_received += k.wire;
          return;
        }
      }
      op.operation = "return";
      op.destination = destination;
      op.request = std::move(text);
      op.status = ReplyCodeName(code);
      op.error = true;
      EmitMessage(handle, op);
      return;
    }
    case M(60, 60): {  // deliver
      uint64_t tag = m.Num("delivery_tag");
      op.operation = "deliver";
      op.destination = destination;
      op.message_id = std::to_string(tag);
      op.request = std::move(text);
      Remember(ch, tag, destination);
      EmitMessage(handle, op);
      return;
    }
    case M(60, 71): {  // get-ok: the reply to the waiting get
      uint64_t tag = m.Num("delivery_tag");
      if (ch.sync.empty() || ch.sync.front().method != M(60, 70)) return;
      Op get = std::move(ch.sync.front());
      ch.sync.pop_front();
      get.status = "OK";
      get.message_id = std::to_string(tag);
      get.bytes = op.bytes;
      get.response = std::move(text);
      get.truncated = get.truncated || op.truncated;
      get.reply_to = k.reply_to;
      get.bytes_received += k.wire;
      Remember(ch, tag, get.destination);
      EmitDone(handle, get, end_ns);
      return;
    }
  }
}

// A content header: the body size and the reply-to property. Properties
// follow the flag words in the order of their flag bits, 15 down to 2.
bool ReadContentHeader(const uint8_t* p, size_t n, uint64_t* body_size, std::string* reply_to) {
  Reader r{p, n};
  r.U16();  // class
  r.U16();  // weight
  *body_size = r.U64();
  uint16_t flags = r.U16();
  for (uint16_t more = flags; r.ok && (more & 1);) more = r.U16();  // continuation words
  static const char kKinds[] = "ooTbbooooLoooo";
  for (int bit = 15; bit >= 2 && r.ok; --bit) {
    if (!(flags >> bit & 1)) continue;
    switch (kKinds[15 - bit]) {
      case 'o': {
        std::string_view v = r.Short();
        if (bit == 9) *reply_to = std::string(v);
        break;
      }
      case 'T': {
        std::string ignored;
        if (!ReadTable(r, &ignored, 0)) return false;
        break;
      }
      case 'b':
        r.U8();
        break;
      case 'L':
        r.U64();
        break;
    }
  }
  return r.ok;
}

// A complete frame; false when it does not parse.
bool OnFrame(uint64_t handle, Connection& c, bool from_client, const Frame& f) {
  switch (f.type) {
    case 1: {
      Method m;
      if (f.size != f.wire_size || !DecodeMethod(f.payload, f.size, &m)) return false;
      OnMethod(handle, c, from_client, m, f);
      return true;
    }
    case 2: {
      Channel* ch = GetChannel(handle, c, f.channel);
      if (!ch) return true;
      Content& k = ch->content[from_client ? 1 : 0];
      if (!k.active || k.have_header) return false;
      if (f.size != f.wire_size ||
          !ReadContentHeader(f.payload, f.size, &k.body_size, &k.reply_to)) {
        k.active = false;
        return false;
      }
      k.have_header = true;
      k.wire += f.wire;
      if (k.body_size == 0) FinishContent(handle, c, *ch, k, f.end_ns);
      return true;
    }
    case 3: {
      Channel* ch = GetChannel(handle, c, f.channel);
      if (!ch) return true;
      Content& k = ch->content[from_client ? 1 : 0];
      if (!k.active || !k.have_header) return false;
      if (k.body.size() < kMaxText) {
        size_t keep = std::min(f.size, kMaxText - k.body.size());
        k.body.append(reinterpret_cast<const char*>(f.payload), keep);
      }
      k.received += f.wire_size;
      k.wire += f.wire;
      if (k.received > k.body_size) {
        k.active = false;
        return false;
      }
      if (k.received == k.body_size) FinishContent(handle, c, *ch, k, f.end_ns);
      return true;
    }
    case 8:
      return true;  // heartbeat
    default:
      return false;
  }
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
  std::string().swap(d.frame);
  EmitAnomaly(handle, reason);
}

// The protocol header: 8 bytes, "AMQP" then the protocol id and version.
// False when the connection is not AMQP 0-9-1 (reported, then ignored).
bool CheckProtocolHeader(uint64_t handle, Connection& c, const std::string& h) {
  static const char kV091[8] = {'A', 'M', 'Q', 'P', 0, 0, 9, 1};
  if (h.compare(0, 8, std::string(kV091, 8)) == 0) return true;
  c.ignored = true;
  // 1.0 is protocol id 0 (AMQP), 2 (TLS) or 3 (SASL), then version 1.0.0.
  if (h[5] == 1 && h[6] == 0 && h[7] == 0) {
    EmitAnomaly(handle, "amqp_1_0_unsupported");
  } else {
    EmitAnomaly(handle, "amqp_unsupported_version");
  }
  return false;
}

// Recounts what the connection holds. Past the budget the side that just
// grew stops and what was waiting is reported unanswered, so that one
// connection cannot starve the others.
void Account(uint64_t handle, Connection& c, Direction& d) {
  held_bytes -= c.accounted;
  c.accounted = Cost(c);
  held_bytes += c.accounted;
  if (held_bytes <= kHeldBudget) return;
  if (!c.memory_reported) {
    c.memory_reported = true;
    EmitAnomaly(handle, "amqp_memory_limit");
  }
  d.dead = true;
  std::string().swap(d.frame);
  c.backlog.clear();
  c.backlog_bytes = 0;
  for (auto& [id, ch] : c.channels) FlushChannel(handle, *ch);
  c.channels.clear();
  c.consumers.clear();
  held_bytes -= c.accounted;
  c.accounted = Cost(c);
  held_bytes += c.accounted;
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
    if (d.seen == 0) d.start_ns = ts;
    if (!d.header_done) {
      // "AMQP" opens the client's side (and a server's refusal of the
      // version). No frame type is 'A', so a first byte other than 'A'
      // starts the frames of a connection picked up midway.
      if (d.frame.empty() && *p != 'A') {
        d.header_done = true;
        if (from_client && !c->header_reported) {
          c->header_reported = true;
          EmitAnomaly(handle, "amqp_protocol_header_not_seen");
        }
        continue;
      }
      size_t take = std::min(left, 8 - d.frame.size());
      d.frame.append(reinterpret_cast<const char*>(p), take);
      p += take;
      left -= take;
      if (d.frame.size() < 8) break;
      d.header_done = true;
      std::string header = std::move(d.frame);
      d.frame.clear();
      if (from_client) {
        if (!CheckProtocolHeader(handle, *c, header)) break;
        c->connecting = true;
        c->connect = Op();
        c->connect.operation = "connect";
        c->connect.start_ns = d.start_ns;
        c->connect.bytes_sent = 8;
      }
      // A server that sends a header refuses the client's version.
      continue;
    }
    if (d.total == 0 && d.frame.empty() && left >= kFrameHeader) {
      // A whole frame in the input is read where it is, without copying it
      // into the direction's buffer.
      uint32_t size = uint32_t{p[3]} << 24 | uint32_t{p[4]} << 16 | uint32_t{p[5]} << 8 | p[6];
      size_t total = kFrameHeader + size_t{size} + 1;
      bool known = p[0] == 1 || p[0] == 2 || p[0] == 3 || p[0] == 8;
      if (known && total <= left && total <= kMaxHeld) {
        d.start_ns = ts;
        if (p[total - 1] != 0xCE) {
          Kill(handle, d, "amqp_bad_frame_end");
          break;
        }
        Frame f;
        f.type = p[0];
        f.channel = static_cast<uint16_t>(p[1] << 8 | p[2]);
        f.wire = total;
        f.wire_size = size;
        f.payload = p + kFrameHeader;
        f.size = size;
        f.start_ns = ts;
        f.end_ns = ts;
        p += total;
        left -= total;
        if (!OnFrame(handle, *c, from_client, f) && !c->malformed_reported) {
          c->malformed_reported = true;
          EmitAnomaly(handle, "amqp_malformed_frame");
        }
        continue;
      }
    }
    if (d.total == 0) {
      size_t take = std::min(left, kFrameHeader - d.frame.size());
      d.frame.append(reinterpret_cast<const char*>(p), take);
      p += take;
      left -= take;
      d.seen += take;
      if (d.frame.size() < kFrameHeader) break;
      const uint8_t* h = reinterpret_cast<const uint8_t*>(d.frame.data());
      uint32_t size = uint32_t{h[3]} << 24 | uint32_t{h[4]} << 16 | uint32_t{h[5]} << 8 | h[6];
      if (h[0] != 1 && h[0] != 2 && h[0] != 3 && h[0] != 8) {
        Kill(handle, d, "amqp_bad_frame_type");
        break;
      }
      d.total = kFrameHeader + size_t{size} + 1;
      continue;
    }
    size_t want = d.total - d.seen;
    size_t take = std::min(left, want);
    size_t keep_limit = d.total > kMaxHeld ? kKeepPrefix : d.total;
    if (d.frame.size() < keep_limit) {
      size_t keep = std::min(take, keep_limit - d.frame.size());
      d.frame.append(reinterpret_cast<const char*>(p), keep);
    }
    // The frame end is the last byte on the wire.
    uint8_t last = take ? p[take - 1] : 0;
    p += take;
    left -= take;
    d.seen += take;
    if (d.seen < d.total) break;
    if (last != 0xCE) {
      Kill(handle, d, "amqp_bad_frame_end");
      break;
    }
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(d.frame.data());
    Frame f;
    f.type = raw[0];
    f.channel = static_cast<uint16_t>(raw[1] << 8 | raw[2]);
    f.wire = d.total;
    f.wire_size = d.total - kFrameHeader - 1;
    f.payload = raw + kFrameHeader;
    f.size = std::min(d.frame.size() - kFrameHeader, f.wire_size);
    f.start_ns = d.start_ns;
    f.end_ns = ts;
    if (!OnFrame(handle, *c, from_client, f) && !c->malformed_reported) {
      c->malformed_reported = true;
      EmitAnomaly(handle, "amqp_malformed_frame");
    }
    if (d.frame.capacity() > 4096) {
      std::string().swap(d.frame);
    } else {
      d.frame.clear();
    }
    d.total = 0;
    d.seen = 0;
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
  if (!c->backlog.empty()) EmitAnomaly(in.handle, "amqp_backlog_left_at_end");
  if (c->connecting) {
    c->connect.request = ConnectRequest(*c);
    EmitUnanswered(in.handle, c->connect);
  }
  for (auto& [num, ch] : c->channels) FlushChannel(in.handle, *ch);
  if (c->closing) EmitUnanswered(in.handle, c->connection_close);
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
