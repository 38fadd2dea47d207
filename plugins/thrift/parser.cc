// vantorel.thrift: Apache Thrift over TCP with the framed transport (a
// 4-byte big-endian length before each message) and the binary (strict and
// old-style) or compact protocol, told apart per message.
//
// A CALL waits until the REPLY or EXCEPTION with the same sequence id and
// method name arrives (clients that leave every sequence id at 0 are paired
// in order); the pair becomes one rpc.transaction. A ONEWAY call is a
// transaction at once, without reply fields. A multiplexed name
// "Service:method" gives rpc.service and rpc.method. Arguments and results
// are self-describing enough to be shown as JSON: structs as objects keyed
// by field id, lists and sets as arrays, maps as objects with their keys as
// text (an array of [key, value] pairs when a key is a container), strings
// as text when they are UTF-8 and as hexadecimal otherwise. A REPLY whose
// result struct holds a field other than 0 (a declared exception) and an
// EXCEPTION message (TApplicationException) have rpc.status "exception".
//
// Reported with analysis.anomaly, after which the connection is not read:
// the unframed transport ("thrift_unframed_transport"), the header transport
// ("thrift_header_transport"), frames of a bad length
// ("thrift_malformed_frame"). Once per connection, and the frame skipped:
// messages whose header does not parse ("thrift_malformed_message"), calls
// sent by the server or replies sent by the client ("thrift_reverse_call"),
// replies without a call ("thrift_unmatched_reply"). A body that does not
// decode leaves rpc.request or rpc.response out, with rpc.decode_status
// "malformed", "too_deep" (past 64 levels of nesting) or "oversized" (a
// frame past 1 MiB, of which only the head is read).
//
// Bounded: 4,096 connections, 128 waiting calls per connection (the oldest
// is emitted incomplete past it), one unfinished frame per direction held
// up to 1 MiB, 8 MiB held over all connections, JSON and text values
// 64 KiB (containers stop at the limit and stay valid JSON, truncated set),
// and the host's per-call record limits.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../common/guest_text.h"
#include "vtl_plugin.h"

namespace {

constexpr size_t kMaxText = 64 * 1024;
constexpr size_t kMaxPending = 128;
constexpr size_t kMaxConnections = 4096;
constexpr size_t kMaxHold = 1u << 20;     // bytes of one frame held
constexpr uint32_t kMaxFrame = 1u << 30;  // a larger length is not a frame
constexpr size_t kHeldBudget = 8u << 20;
constexpr int kMaxDepth = 64;

size_t held_bytes = 0;

uint32_t U32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// --- JSON output within a budget ---

struct Json {
  std::string out;
  bool full = false;  // the budget was reached: later elements are left out
  // Room for an element, keeping space for the closing brackets.
  bool Room() {
    if (out.size() + 2 * kMaxDepth + 16 > kMaxText) full = true;
    return !full;
  }
};

using guest_text::ValidUTF8;

void AppendText(Json& j, const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  vtl_sdk::internal::Buffer b;
  size_t room = kMaxText - std::min(kMaxText, j.out.size() + 2 * kMaxDepth + 16);
  if (ValidUTF8(p, n)) {
    // Escapes can take six bytes for one.
    size_t take = std::min(n, room / 6);
    if (take < n) {
      j.full = true;
      while (take > 0 && (p[take] & 0xC0) == 0x80) --take;
    }
    vtl_sdk::AppendJSONString(b, p, take);
    j.out.append(b.data, b.size);
  } else {
    size_t take = std::min(n, room / 2);
    if (take < n) j.full = true;
    j.out.push_back('"');
    for (size_t i = 0; i < take; ++i) {
      j.out.push_back(kHex[p[i] >> 4]);
      j.out.push_back(kHex[p[i] & 15]);
    }
    j.out.push_back('"');
  }
  vtl_sdk::internal::Release(b.data);
}

void AppendDouble(std::string& out, double v) {
  if (v != v) {
    out += "\"NaN\"";
    return;
  }
  if (v > 1.7976931348623157e308 || v < -1.7976931348623157e308) {
    out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    return;
  }
  char buf[40];
  for (int precision = 1; precision <= 17; ++precision) {
    snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (strtod(buf, nullptr) == v) break;
  }
  out += buf;
}

// --- Protocol reading ---

enum class Proto { kBinary, kCompact };
// Wire-independent value types.
enum Type {
  kStop,
  kBool,
  kByte,
  kDouble,
  kI16,
  kI32,
  kI64,
  kString,
  kStruct,
  kMap,
  kSet,
  kList,
  kUUID,
  kBad
};

Type BinaryType(uint8_t t) {
  switch (t) {
    case 0:
      return kStop;
    case 2:
      return kBool;
    case 3:
      return kByte;
    case 4:
      return kDouble;
    case 6:
      return kI16;
    case 8:
      return kI32;
    case 10:
      return kI64;
    case 11:
      return kString;
    case 12:
      return kStruct;
    case 13:
      return kMap;
    case 14:
      return kSet;
    case 15:
      return kList;
    case 16:
      return kUUID;
    default:
      return kBad;
  }
}

// Compact type nibbles; 1 and 2 are booleans (true and false in a field
// header; in collections the element byte holds the value).
Type CompactType(uint8_t t) {
  switch (t) {
    case 0:
      return kStop;
    case 1:
    case 2:
      return kBool;
    case 3:
      return kByte;
    case 4:
      return kI16;
    case 5:
      return kI32;
    case 6:
      return kI64;
    case 7:
      return kDouble;
    case 8:
      return kString;
    case 9:
      return kList;
    case 10:
      return kSet;
    case 11:
      return kMap;
    case 12:
      return kStruct;
    case 13:
      return kUUID;
    default:
      return kBad;
  }
}

enum class Fail { kNone, kMalformed, kTooDeep };

struct Reader {
  const uint8_t* p;
  size_t n;
  size_t pos = 0;
  Proto proto;
  Fail fail = Fail::kNone;

  bool Bad() {
    if (fail == Fail::kNone) fail = Fail::kMalformed;
    return false;
  }
  bool Take(size_t k, const uint8_t** out) {
    if (n - pos < k) return Bad();
    *out = p + pos;
    pos += k;
    return true;
  }
  bool Byte(uint8_t* v) {
    const uint8_t* b;
    if (!Take(1, &b)) return false;
    *v = *b;
    return true;
  }
  bool Varint(uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      uint8_t b;
      if (!Byte(&b)) return false;
      *v |= uint64_t{b & 0x7Fu} << shift;
      if (!(b & 0x80)) return true;
    }
    return Bad();
  }
  bool ZigZag(int64_t* v) {
    uint64_t u;
    if (!Varint(&u)) return false;
    *v = static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
    return true;
  }
  bool BE(size_t k, uint64_t* v) {
    const uint8_t* b;
    if (!Take(k, &b)) return false;
    *v = 0;
    for (size_t i = 0; i < k; ++i) *v = *v << 8 | b[i];
    return true;
  }
  // A container's element count: each element takes a byte at least, so a
  // count past the bytes left cannot be right.
  bool Count(int64_t c, size_t min_each) {
    if (c < 0 || static_cast<uint64_t>(c) * min_each > n - pos) return Bad();
    return true;
  }

  bool Int(Type t, int64_t* v) {
    uint64_t u = 0;
    if (t == kByte) {
      uint8_t b;
      if (!Byte(&b)) return false;
      *v = static_cast<int8_t>(b);
      return true;
    }
    if (proto == Proto::kCompact) return ZigZag(v);
    size_t k = t == kI16 ? 2 : t == kI32 ? 4 : 8;
    if (!BE(k, &u)) return false;
    *v = t == kI16   ? static_cast<int16_t>(u)
         : t == kI32 ? static_cast<int32_t>(u)
                     : static_cast<int64_t>(u);
    return true;
  }
  bool Length(uint64_t* len) {
    if (proto == Proto::kCompact) {
      if (!Varint(len)) return false;
    } else {
      uint64_t u;
      if (!BE(4, &u)) return false;
      if (u & 0x80000000u) return Bad();
      *len = u;
    }
    if (*len > n - pos) return Bad();
    return true;
  }

  // One value of type t (elem_bool: a boolean inside a collection, or the
  // compact type nibble of a field that already carries it).
  bool Value(Type t, int depth, Json* j, int field_bool = -1) {
    if (depth > kMaxDepth) {
      fail = Fail::kTooDeep;
      return false;
    }
    switch (t) {
      case kBool: {
        bool v;
        if (field_bool >= 0) {
          v = field_bool == 1;
        } else {
          uint8_t b;
          if (!Byte(&b)) return false;
          v = b == 1;
        }
        if (j) j->out += v ? "true" : "false";
        return true;
      }
      case kByte:
      case kI16:
      case kI32:
      case kI64: {
        int64_t v;
        if (!Int(t, &v)) return false;
        if (j) j->out += std::to_string(v);
        return true;
      }
      case kDouble: {
        const uint8_t* b;
        if (!Take(8, &b)) return false;
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) {
          int k = proto == Proto::kCompact ? 7 - i : i;  // compact: little-endian
          bits = bits << 8 | b[k];
        }
        double d;
        __builtin_memcpy(&d, &bits, 8);
        if (j) AppendDouble(j->out, d);
        return true;
      }
      case kString: {
        uint64_t len;
        const uint8_t* b;
        if (!Length(&len) || !Take(static_cast<size_t>(len), &b)) return false;
        if (j) AppendText(*j, b, static_cast<size_t>(len));
        return true;
      }
      case kUUID: {
        const uint8_t* b;
        if (!Take(16, &b)) return false;
        if (j) AppendUUID(j->out, b);
        return true;
      }
      case kStruct:
        return Struct(depth + 1, j);
      case kList:
      case kSet: {
        Type et;
        int64_t count;
        if (!ListHeader(&et, &count)) return false;
        if (j) j->out.push_back('[');
        for (int64_t i = 0; i < count; ++i) {
          Json* sub = j && j->Room() ? j : nullptr;
          if (sub && i) sub->out.push_back(',');
          if (!Value(et, depth + 1, sub)) return false;
        }
        if (j) j->out.push_back(']');
        return true;
      }
      case kMap: {
        Type kt, vt;
        int64_t count;
        if (!MapHeader(&kt, &vt, &count)) return false;
        bool pairs = kt == kStruct || kt == kMap || kt == kSet || kt == kList;
        if (j) j->out.push_back(pairs ? '[' : '{');
        for (int64_t i = 0; i < count; ++i) {
          Json* sub = j && j->Room() ? j : nullptr;
          if (sub && i) sub->out.push_back(',');
          if (pairs) {
            if (sub) sub->out.push_back('[');
            if (!Value(kt, depth + 1, sub)) return false;
            if (sub) sub->out.push_back(',');
          } else if (sub) {
            // Keys become text: strings as they are, numbers and booleans
            // as their JSON text.
            Json key;
            if (!Value(kt, depth + 1, &key)) return false;
            if (key.out.empty() || key.out[0] != '"') key.out = "\"" + key.out + "\"";
            if (sub->out.size() + key.out.size() + 2 * kMaxDepth + 16 > kMaxText) {
              sub->full = true;
              key.out = "\"\"";
            }
            sub->out += key.out;
            sub->out.push_back(':');
          } else if (!Value(kt, depth + 1, nullptr)) {
            return false;
          }
          if (!Value(vt, depth + 1, sub)) return false;
          if (sub && pairs) sub->out.push_back(']');
        }
        if (j) j->out.push_back(pairs ? ']' : '}');
        return true;
      }
      default:
        return Bad();
    }
  }

  static void AppendUUID(std::string& out, const uint8_t* b) {
    static const char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (int i = 0; i < 16; ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
      out.push_back(kHex[b[i] >> 4]);
      out.push_back(kHex[b[i] & 15]);
    }
    out.push_back('"');
  }

  bool ListHeader(Type* et, int64_t* count) {
    if (proto == Proto::kCompact) {
      uint8_t h;
      if (!Byte(&h)) return false;
      *et = CompactType(h & 0x0F);
      uint64_t c = h >> 4;
      if (c == 15 && !Varint(&c)) return false;
      if (c > 0x7FFFFFFF) return Bad();
      *count = static_cast<int64_t>(c);
    } else {
      uint8_t t;
      uint64_t c;
      if (!Byte(&t) || !BE(4, &c)) return false;
      *et = BinaryType(t);
      *count = static_cast<int32_t>(c);
    }
    if (*et == kStop || *et == kBad) return *count == 0 ? true : Bad();
    return Count(*count, 1);
  }

  bool MapHeader(Type* kt, Type* vt, int64_t* count) {
    if (proto == Proto::kCompact) {
      uint64_t c;
      if (!Varint(&c)) return false;
      if (c > 0x7FFFFFFF) return Bad();
      *count = static_cast<int64_t>(c);
      if (c == 0) {
        *kt = *vt = kStop;
        return true;
      }
      uint8_t h;
      if (!Byte(&h)) return false;
      *kt = CompactType(h >> 4);
      *vt = CompactType(h & 0x0F);
    } else {
      uint8_t k, v;
      uint64_t c;
      if (!Byte(&k) || !Byte(&v) || !BE(4, &c)) return false;
      *kt = BinaryType(k);
      *vt = BinaryType(v);
      *count = static_cast<int32_t>(c);
      if (*count == 0) return true;
    }
    if (*kt == kStop || *kt == kBad || *vt == kStop || *vt == kBad) return Bad();
    return Count(*count, 2);
  }

  // A struct's fields up to its STOP, as {"id": value, ...}. first_field
  // receives the id of the first field (-1 for an empty struct).
  bool Struct(int depth, Json* j, int* first_field = nullptr) {
    if (depth > kMaxDepth) {
      fail = Fail::kTooDeep;
      return false;
    }
    if (first_field) *first_field = -1;
    if (j) j->out.push_back('{');
    int64_t last_id = 0;
    bool first = true;
    while (true) {
      uint8_t h;
      if (!Byte(&h)) return false;
      Type t;
      int64_t id;
      int field_bool = -1;
      if (proto == Proto::kCompact) {
        if (h == 0) break;
        t = CompactType(h & 0x0F);
        if ((h & 0x0F) <= 2) field_bool = (h & 0x0F) == 1 ? 1 : 0;
        if (h >> 4) {
          id = last_id + (h >> 4);
        } else if (!ZigZag(&id)) {
          return false;
        }
        last_id = id;
      } else {
        t = BinaryType(h);
        if (t == kStop) break;
        uint64_t u;
        if (!BE(2, &u)) return false;
        id = static_cast<int16_t>(u);
      }
      if (t == kBad || t == kStop) return Bad();
      if (first_field && *first_field < 0) *first_field = static_cast<int>(id);
      Json* sub = j && j->Room() ? j : nullptr;
      if (sub) {
        if (!first) sub->out.push_back(',');
        sub->out += "\"" + std::to_string(id) + "\":";
      }
      first = false;
      if (!Value(t, depth, sub, field_bool)) return false;
    }
    if (j) j->out.push_back('}');
    return true;
  }
};

// --- Messages ---

enum MessageType { kCall = 1, kReply = 2, kException = 3, kOneway = 4 };

struct Header {
  Proto proto = Proto::kBinary;
  int type = 0;
  std::string name;
  int64_t seqid = 0;
  size_t body = 0;  // offset of the body struct
};

// The message header at the start of a frame; false when it is none of the
// three encodings.
bool ReadHeader(const uint8_t* p, size_t n, Header* h) {
  Reader r{p, n, 0, Proto::kBinary};
  if (n >= 1 && p[0] == 0x82) {
    r.proto = h->proto = Proto::kCompact;
    uint8_t id, tv;
    uint64_t seq, len;
    const uint8_t* name;
    if (!r.Byte(&id) || !r.Byte(&tv) || (tv & 0x1F) != 1 || !r.Varint(&seq) || seq > 0xFFFFFFFFu ||
        !r.Varint(&len) || len > 65535 || !r.Take(len, &name)) {
      return false;
    }
    h->type = tv >> 5;
    h->seqid = static_cast<int32_t>(seq);
    h->name.assign(reinterpret_cast<const char*>(name), len);
  } else {
    r.proto = h->proto = Proto::kBinary;
    uint64_t first, seq, len;
    const uint8_t* name;
    if (!r.BE(4, &first)) return false;
    if (first & 0x80000000u) {
      // Strict: version 1 and the type in the low byte.
      if ((first & 0xFFFF0000u) != 0x80010000u) return false;
      h->type = first & 0xFF;
      if (!r.BE(4, &len) || len > 65535 || !r.Take(len, &name)) return false;
    } else {
      // Old style: the name's length first, then the type byte.
      uint8_t type;
      len = first;
      if (len > 65535 || !r.Take(len, &name) || !r.Byte(&type)) return false;
      h->type = type;
    }
    if (!r.BE(4, &seq)) return false;
    h->seqid = static_cast<int32_t>(seq);
    h->name.assign(reinterpret_cast<const char*>(name), len);
  }
  if (h->type < kCall || h->type > kOneway) return false;
  h->body = r.pos;
  return true;
}

struct Call {
  std::string name;  // as sent
  Proto proto = Proto::kBinary;
  int64_t seqid = 0;
  std::string request;      // JSON, empty when not decoded
  const char* status = "";  // decode status of the request, "" when fine
  bool truncated = false;
  int64_t start_ns = 0;
  uint64_t bytes = 0;
};

size_t Cost(const Call& c) { return sizeof(Call) + c.name.size() + c.request.size(); }

struct Side {
  std::string carry;   // the unfinished frame, length included
  uint64_t total = 0;  // wire length of the carried frame (0: length not read)
  uint64_t skip = 0;
  int64_t start_ns = 0;
  bool dead = false;
};

void Drop(Side& s) {
  held_bytes -= s.carry.size();
  if (s.carry.capacity() > 4096) {
    std::string().swap(s.carry);
  } else {
    s.carry.clear();
  }
  s.total = 0;
}

struct Connection {
  Side side[2];  // [1]: client, [0]: server
  std::vector<Call> waiting;
  bool malformed_reported = false, reverse_reported = false, unmatched_reported = false;
  bool limit_reported = false, memory_reported = false;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    for (const Call& c : waiting) held_bytes -= Cost(c);
    for (Side& s : side) Drop(s);
  }
  Call Take(size_t i) {
    Call c = std::move(waiting[i]);
    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
    held_bytes -= Cost(c);
    return c;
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

bool Send(uint64_t handle, vtl_sdk::Record& r) {
  size_t size = 0;
  r.Finish(&size);
  if (call_records >= kCallRecords || call_bytes + size > kCallBytes) {
    if (call_limit_reported) return true;
    call_limit_reported = true;
    vtl_sdk::Record a("analysis.anomaly");
    a.String("analysis.reason", "thrift_call_record_limit").Incomplete();
    return a.Emit(handle) == vtl_sdk::kOk;
  }
  ++call_records;
  call_bytes += size;
  return r.Emit(handle) == vtl_sdk::kOk;
}

bool Anomaly(uint64_t handle, bool* reported, const char* reason) {
  if (reported) {
    if (*reported) return true;
    *reported = true;
  }
  vtl_sdk::Record r("analysis.anomaly");
  r.String("analysis.reason", reason).Incomplete();
  return Send(handle, r);
}

using guest_text::Cut;

const char* FailText(Fail f) { return f == Fail::kTooDeep ? "too_deep" : "malformed"; }

// The reply side of a transaction; nullptr for a oneway call or one that
// never got its reply.
struct Reply {
  const char* status = "ok";
  std::string response;
  const char* decode_status = "";
  bool truncated = false;
  int64_t end_ns = 0;
  uint64_t bytes = 0;
};

bool EmitTransaction(uint64_t handle, Call& c, const Reply* reply, bool incomplete) {
  vtl_sdk::Record r("rpc.transaction");
  bool truncated = c.truncated || (reply && reply->truncated);
  std::string service, method = c.name;
  if (size_t colon = c.name.find(':'); colon != std::string::npos) {
    service = c.name.substr(0, colon);
    method = c.name.substr(colon + 1);
  }
  truncated = Cut(service, kMaxText) || truncated;
  truncated = Cut(method, kMaxText) || truncated;
  std::string id = std::to_string(c.seqid);
  r.String("rpc.system", "thrift");
  if (!service.empty()) r.String("rpc.service", service.data(), service.size());
  r.String("rpc.method", method.data(), method.size());
  r.String("rpc.request_id", id.data(), id.size());
  r.String("rpc.serialization", c.proto == Proto::kCompact ? "compact" : "binary");
  if (reply) r.String("rpc.status", reply->status);
  if (!c.request.empty()) r.String("rpc.request", c.request.data(), c.request.size());
  if (reply && !reply->response.empty()) {
    r.String("rpc.response", reply->response.data(), reply->response.size());
  }
  const char* decode = *c.status ? c.status : reply ? reply->decode_status : "";
  if (*decode) r.String("rpc.decode_status", decode);
  int64_t end = reply && reply->end_ns > c.start_ns ? reply->end_ns : c.start_ns;
  r.Fixed("duration_ms", end - c.start_ns, 6);
  r.Int("bytes_sent", static_cast<int64_t>(c.bytes));
  r.Int("bytes_received", reply ? static_cast<int64_t>(reply->bytes) : 0);
  r.Bool("error", reply && std::string_view(reply->status) != "ok");
  r.Incomplete(incomplete).Truncated(truncated);
  return Send(handle, r);
}

bool FlushWaiting(uint64_t handle, Connection& c) {
  bool ok = true;
  while (!c.waiting.empty()) {
    Call q = c.Take(0);
    ok = EmitTransaction(handle, q, nullptr, true) && ok;
  }
  return ok;
}

// Decodes the body struct; the JSON (empty when it does not decode) and the
// id of its first field.
std::string Body(const uint8_t* p, size_t n, const Header& h, bool whole, const char** status,
                 bool* truncated, int* first_field) {
  *first_field = -1;
  if (!whole) {
    *status = "oversized";
    return "";
  }
  Reader r{p + h.body, n - h.body, 0, h.proto};
  r.proto = h.proto;
  Json j;
  if (!r.Struct(1, &j, first_field)) {
    *status = FailText(r.fail);
    return "";
  }
  *truncated = j.full;
  return std::move(j.out);
}

bool OnFrame(uint64_t handle, Connection& c, bool client, const uint8_t* p, size_t n, uint64_t wire,
             int64_t start_ns, int64_t ts) {
  Header h;
  if (!ReadHeader(p, n, &h))
    return Anomaly(handle, &c.malformed_reported, "thrift_malformed_message");
  bool whole = n + 4 >= wire;
  bool is_call = h.type == kCall || h.type == kOneway;
  if (is_call != client) return Anomaly(handle, &c.reverse_reported, "thrift_reverse_call");
  if (is_call) {
    Call q;
    q.name = std::move(h.name);
    q.proto = h.proto;
    q.seqid = h.seqid;
    q.start_ns = start_ns;
    q.bytes = wire;
    int first = -1;
    q.request = Body(p, n, h, whole, &q.status, &q.truncated, &first);
    if (h.type == kOneway) return EmitTransaction(handle, q, nullptr, false);
    bool ok = true;
    if (c.waiting.size() >= kMaxPending) {
      ok = Anomaly(handle, &c.limit_reported, "thrift_pending_limit");
      Call old = c.Take(0);
      ok = EmitTransaction(handle, old, nullptr, true) && ok;
    }
    if (held_bytes + Cost(q) > kHeldBudget) {
      ok = Anomaly(handle, &c.memory_reported, "thrift_memory_limit") && ok;
      return EmitTransaction(handle, q, nullptr, true) && ok;
    }
    held_bytes += Cost(q);
    c.waiting.push_back(std::move(q));
    return ok;
  }
  // A reply: same sequence id and name (multiplexed servers answer with the
  // bare method name), oldest first; by sequence id alone as a last resort.
  size_t found = c.waiting.size();
  for (size_t i = 0; i < c.waiting.size() && found == c.waiting.size(); ++i) {
    const Call& w = c.waiting[i];
    if (w.seqid != h.seqid) continue;
    size_t colon = w.name.find(':');
    if (w.name == h.name ||
        (colon != std::string::npos && std::string_view(w.name).substr(colon + 1) == h.name)) {
      found = i;
    }
  }
  for (size_t i = 0; i < c.waiting.size() && found == c.waiting.size(); ++i) {
    if (c.waiting[i].seqid == h.seqid) found = i;
  }
  if (found == c.waiting.size()) {
    return Anomaly(handle, &c.unmatched_reported, "thrift_unmatched_reply");
  }
  Reply rep;
  rep.end_ns = ts;
  rep.bytes = wire;
  int first = -1;
  rep.response = Body(p, n, h, whole, &rep.decode_status, &rep.truncated, &first);
  if (h.type == kException || first > 0) rep.status = "exception";
  Call q = c.Take(found);
  return EmitTransaction(handle, q, &rep, false);
}

// --- Streams ---

Connection* Find(uint64_t handle, bool create) {
  auto& all = Connections();
  auto it = all.find(handle);
  if (it != all.end()) return it->second.get();
  if (!create || all.size() >= kMaxConnections) return nullptr;
  auto& slot = all[handle];
  slot = std::make_unique<Connection>();
  return slot.get();
}

// Stops reading the connection (both directions) with one anomaly.
bool StopAll(uint64_t handle, Connection& c, const char* reason) {
  for (Side& s : c.side) {
    s.dead = true;
    s.skip = 0;
    Drop(s);
  }
  return Anomaly(handle, nullptr, reason);
}

// Checks a frame's 4-byte length and the two bytes after it; nullptr when
// it is a frame. The smallest message (compact, empty name and body) takes
// five bytes, so six bytes never reach into the next frame.
const char* FrameProblem(const uint8_t* p, size_t avail) {
  uint32_t len = U32(p);
  if (len >= kMaxFrame) {
    // A strict binary or compact message with no length before it.
    if (p[0] == 0x80 || p[0] == 0x82) return "thrift_unframed_transport";
    return "thrift_malformed_frame";
  }
  if (len < 5) return "thrift_malformed_frame";
  if (avail >= 6 && p[4] == 0x0F && p[5] == 0xFF) return "thrift_header_transport";
  return nullptr;
}

int OnData(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle, true);
  if (!c) return 1;
  Side& s = c->side[in.originator ? 1 : 0];
  const uint8_t* p = in.data;
  size_t left = in.size;
  bool ok = true;
  while (left && !s.dead) {
    if (s.skip) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(s.skip, left));
      s.skip -= take;
      p += take;
      left -= take;
      continue;
    }
    if (s.carry.empty() && left >= 6) {
      if (const char* problem = FrameProblem(p, left)) {
        return StopAll(in.handle, *c, problem) && ok ? 0 : 1;
      }
      uint64_t total = 4 + uint64_t{U32(p)};
      if (total <= left) {
        size_t held = static_cast<size_t>(std::min<uint64_t>(total, kMaxHold));
        ok = OnFrame(in.handle, *c, in.originator, p + 4, held - 4, total, in.timestamp_ns,
                     in.timestamp_ns) &&
             ok;
        p += total;
        left -= total;
        continue;
      }
    }
    if (s.carry.empty()) s.start_ns = in.timestamp_ns;
    size_t want;
    if (s.total == 0) {
      want = 6 - s.carry.size();
    } else {
      want = static_cast<size_t>(std::min<uint64_t>(s.total, kMaxHold)) - s.carry.size();
    }
    size_t take = std::min(left, want);
    if (held_bytes + take > kHeldBudget) {
      s.dead = true;
      Drop(s);
      return Anomaly(in.handle, &c->memory_reported, "thrift_memory_limit") && ok ? 0 : 1;
    }
    s.carry.append(reinterpret_cast<const char*>(p), take);
    held_bytes += take;
    p += take;
    left -= take;
    const uint8_t* held = reinterpret_cast<const uint8_t*>(s.carry.data());
    if (s.total == 0) {
      if (s.carry.size() < 6) continue;
      if (const char* problem = FrameProblem(held, s.carry.size())) {
        return StopAll(in.handle, *c, problem) && ok ? 0 : 1;
      }
      s.total = 4 + uint64_t{U32(held)};
    }
    if (s.carry.size() == std::min<uint64_t>(s.total, kMaxHold)) {
      uint64_t total = s.total;
      ok = OnFrame(in.handle, *c, in.originator, held + 4, s.carry.size() - 4, total, s.start_ns,
                   in.timestamp_ns) &&
           ok;
      s.skip = total - s.carry.size();
      Drop(s);
    }
  }
  return ok ? 0 : 1;
}

int OnEnd(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle, false);
  if (!c) return 0;
  bool ok = FlushWaiting(in.handle, *c);
  Connections().erase(in.handle);
  return ok ? 0 : 1;
}

int Handle(const vtl_sdk::Input& in) {
  call_records = 0;
  call_bytes = 0;
  call_limit_reported = false;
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
