// vantorel.dns: DNS over UDP (one message per datagram) and over TCP (each
// message behind a 2-byte length, several per connection).
//
// Queries wait per flow until a response with the same transaction ID and
// the same question arrives; the pair becomes one dns.transaction. Queries
// still waiting when the flow ends (close, gap, idle expiry) are emitted
// incomplete. A response with the TC bit set is reported with truncated
// true: its answer section is cut and the client retries over TCP.
//
// Names are decompressed with bounds checks; a compression pointer must
// point before the label it is in, which rules out loops, and a name may
// not pass 255 bytes. A message that does not parse is dropped, with an
// analysis.anomaly for the first of its flow; over TCP the length prefix
// keeps the framing, so the connection goes on with the next message.
//
// DNSSEC is not validated: a flow where DNSSEC is asked for (the EDNS DO
// bit) or answered (DNSSEC records, the AD bit in a response) gets one
// analysis.anomaly saying so.
//
// Bounded: 64 waiting queries per flow (the oldest is emitted incomplete
// when a new one would pass the cap), 4,096 flows, one unfinished TCP
// message per direction (at most 64 KiB by its length prefix), 8 MiB for
// waiting queries and unfinished messages over all flows (past it a query
// is reported unanswered at once and a TCP direction stops, each with an
// anomaly), text values 64 KiB, and the host's per-call record limits.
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

constexpr size_t kMaxText = 64 * 1024;  // a text value in a record
constexpr size_t kMaxPending = 64;      // waiting queries per flow
constexpr size_t kMaxConnections = 4096;
constexpr size_t kMaxName = 255;   // wire length of a name
constexpr int kMaxPointers = 128;  // compression pointers followed in one name
constexpr size_t kHeaderSize = 12;
// Waiting queries and unfinished TCP messages over all flows: well inside
// the package's 16 MiB of memory.
constexpr size_t kHeldBudget = 8u << 20;

size_t held_bytes = 0;  // bytes counted against kHeldBudget

struct Query {
  uint16_t id = 0;
  std::string name;  // as sent, without the trailing dot
  uint16_t type = 0, klass = 0;
  int64_t start_ns = 0;
  uint64_t bytes = 0;
};

size_t Cost(const Query& q) { return sizeof(Query) + q.name.size(); }

struct Stream {
  std::string carry;  // the unfinished length prefix and message; see Hold
  bool dead = false;
};

// Appends to carry within the budget; false (nothing appended) past it.
bool Hold(Stream& s, const uint8_t* p, size_t n) {
  if (held_bytes + n > kHeldBudget) return false;
  s.carry.append(reinterpret_cast<const char*>(p), n);
  held_bytes += n;
  return true;
}

void Drop(Stream& s) {
  held_bytes -= s.carry.size();
  if (s.carry.capacity() > 4096) {
    std::string().swap(s.carry);
  } else {
    s.carry.clear();
  }
}

struct Connection {
  bool tcp = false;
  Stream side[2];              // [1]: originator, [0]: responder
  std::vector<Query> waiting;  // oldest first; counted in held_bytes
  bool dnssec_reported = false;
  bool malformed_reported = false;
  bool unmatched_reported = false;
  bool limit_reported = false;
  bool memory_reported = false;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    for (const Query& q : waiting) held_bytes -= Cost(q);
    for (Stream& s : side) Drop(s);
  }

  Query Take(size_t i) {
    Query q = std::move(waiting[i]);
    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
    held_bytes -= Cost(q);
    return q;
  }
};

std::unordered_map<uint64_t, std::unique_ptr<Connection>>& Connections() {
  static auto* all = new std::unordered_map<uint64_t, std::unique_ptr<Connection>>();
  return *all;
}

// --- Wire reading ---

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t U32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  }
  return true;
}

// Reads the name at *pos of msg[0, n) into out (labels joined with '.', no
// trailing dot) and moves *pos past it. False on a name that runs out of the
// message, a label type other than plain or pointer, a pointer that does not
// point before the labels it follows (so every jump goes strictly backwards
// and no loop can form), or a name longer than 255 bytes.
bool ReadName(const uint8_t* msg, size_t n, size_t* pos, std::string* out) {
  out->clear();
  size_t p = *pos;
  size_t segment = p;  // where the labels being read began
  size_t wire = 0;
  int hops = 0;
  bool jumped = false;
  while (true) {
    if (p >= n) return false;
    uint8_t len = msg[p];
    if ((len & 0xC0) == 0xC0) {
      if (p + 1 >= n) return false;
      size_t target = static_cast<size_t>(len & 0x3F) << 8 | msg[p + 1];
      if (target >= segment || ++hops > kMaxPointers) return false;
      if (!jumped) *pos = p + 2;
      jumped = true;
      p = segment = target;
      continue;
    }
    if (len & 0xC0) return false;  // extended and reserved label types
    wire += 1 + len;
    if (wire > kMaxName) return false;
    if (len == 0) {
      if (!jumped) *pos = p + 1;
      return true;
    }
    if (p + 1 + len > n) return false;
    if (!out->empty()) out->push_back('.');
    out->append(reinterpret_cast<const char*>(msg + p + 1), len);
    p += 1 + len;
  }
}

const char* TypeName(uint16_t t) {
  switch (t) {
    case 1:
      return "A";
    case 2:
      return "NS";
    case 5:
      return "CNAME";
    case 6:
      return "SOA";
    case 12:
      return "PTR";
    case 15:
      return "MX";
    case 16:
      return "TXT";
    case 28:
      return "AAAA";
    case 33:
      return "SRV";
    case 35:
      return "NAPTR";
    case 39:
      return "DNAME";
    case 41:
      return "OPT";
    case 43:
      return "DS";
    case 46:
      return "RRSIG";
    case 47:
      return "NSEC";
    case 48:
      return "DNSKEY";
    case 50:
      return "NSEC3";
    case 51:
      return "NSEC3PARAM";
    case 64:
      return "SVCB";
    case 65:
      return "HTTPS";
    case 257:
      return "CAA";
    default:
      return nullptr;
  }
}

std::string TypeText(uint16_t t) {
  const char* name = TypeName(t);
  return name ? std::string(name) : "TYPE" + std::to_string(t);
}

bool IsDNSSECType(uint16_t t) {
  return t == 43 || t == 46 || t == 47 || t == 48 || t == 50 || t == 51;
}

std::string RcodeText(unsigned rcode) {
  static const char* const kNames[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN",
                                       "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
                                       "NXRRSET", "NOTAUTH", "NOTZONE"};
  if (rcode < sizeof(kNames) / sizeof(kNames[0])) return kNames[rcode];
  if (rcode == 16) return "BADVERS";
  return "RCODE" + std::to_string(rcode);
}

using guest_text::Hex;

std::string IPv4(const uint8_t* p) {
  char text[16];
  size_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (i) text[n++] = '.';
    unsigned v = p[i];
    if (v >= 100) text[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) text[n++] = static_cast<char>('0' + v / 10 % 10);
    text[n++] = static_cast<char>('0' + v % 10);
  }
  return std::string(text, n);
}

// RFC 5952 text: lower case, no leading zeros, the longest run of two or
// more zero groups (the first of equal runs) as "::".
std::string IPv6(const uint8_t* p) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = U16(p + 2 * i);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out.append("::");
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = g[i] >> shift & 15;
      if (d || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
  }
  return out;
}

// The text of a record's data: addresses in their usual form, names without
// the trailing dot, "pref name" for MX, the strings of a TXT record joined
// as one text, hexadecimal for types without a text form. False when the
// data does not parse.
bool RdataText(const uint8_t* msg, size_t start, uint16_t len, uint16_t type, std::string* out) {
  const uint8_t* d = msg + start;
  size_t end = start + len;
  std::string name;
  auto name_at = [&](size_t at, size_t* after) {
    size_t pos = at;
    if (!ReadName(msg, end, &pos, &name)) return false;
    if (after) *after = pos;
    return true;
  };
  switch (type) {
    case 1:
      if (len != 4) return false;
      *out = IPv4(d);
      return true;
    case 28:
      if (len != 16) return false;
      *out = IPv6(d);
      return true;
    case 2:
    case 5:
    case 12:
    case 39: {
      size_t after = 0;
      if (!name_at(start, &after) || after != end) return false;
      *out = name;
      return true;
    }
    case 15: {
      size_t after = 0;
      if (len < 3 || !name_at(start + 2, &after) || after != end) return false;
      *out = std::to_string(U16(d)) + " " + name;
      return true;
    }
    case 33: {
      size_t after = 0;
      if (len < 7 || !name_at(start + 6, &after) || after != end) return false;
      *out = std::to_string(U16(d)) + " " + std::to_string(U16(d + 2)) + " " +
             std::to_string(U16(d + 4)) + " " + name;
      return true;
    }
    case 6: {
      size_t after = 0;
      if (!name_at(start, &after)) return false;
      std::string mname = name;
      if (!name_at(after, &after) || end - after != 20) return false;
      const uint8_t* t = msg + after;
      *out = mname + " " + name;
      for (int i = 0; i < 5; ++i) *out += " " + std::to_string(U32(t + 4 * i));
      return true;
    }
    case 16: {
      out->clear();
      size_t p = 0;
      while (p < len) {
        size_t l = d[p];
        if (p + 1 + l > len) return false;
        out->append(reinterpret_cast<const char*>(d + p + 1), l);
        p += 1 + l;
      }
      return true;
    }
    default:
      *out = Hex(d, len);
      return true;
  }
}

struct Answer {
  std::string name, type, data;
  uint32_t ttl = 0;
};

struct Message {
  uint16_t id = 0;
  bool response = false;
  bool tc = false;
  bool ad = false;
  unsigned rcode = 0;
  bool has_question = false;
  std::string qname;
  uint16_t qtype = 0, qclass = 0;
  // The answers read: the first count of pool, whose entries (and their
  // strings' room) are reused by the next message.
  std::vector<Answer> pool;
  size_t count = 0;
  bool dnssec = false;  // DNSSEC records, the AD bit or the DO bit

  const Answer* begin() const { return pool.data(); }
  const Answer* end() const { return pool.data() + count; }

  // Ready for the next message; a pool grown by a message of many answers,
  // and the room of long texts, are given back.
  void Reset() {
    for (size_t i = 0; i < count; ++i) {
      if (pool[i].data.capacity() > 1024) std::string().swap(pool[i].data);
    }
    id = 0;
    response = tc = ad = false;
    rcode = 0;
    has_question = false;
    qname.clear();
    qtype = qclass = 0;
    count = 0;
    dnssec = false;
    if (pool.size() > 64) std::vector<Answer>().swap(pool);
  }
};

// Parses a whole message. The answer section is read into m's answers; the
// authority and additional sections are walked for their bounds and for
// DNSSEC content. A message cut inside the answers is refused unless the
// TC bit says it was cut on purpose.
bool Parse(const uint8_t* msg, size_t n, Message* m) {
  if (n < kHeaderSize) return false;
  m->id = U16(msg);
  uint16_t flags = U16(msg + 2);
  m->response = flags & 0x8000;
  m->tc = flags & 0x0200;
  m->ad = flags & 0x0020;
  m->rcode = flags & 0x000F;
  uint16_t qd = U16(msg + 4), an = U16(msg + 6), ns = U16(msg + 8), ar = U16(msg + 10);
  size_t pos = kHeaderSize;
  std::string name;
  for (uint16_t i = 0; i < qd; ++i) {
    if (!ReadName(msg, n, &pos, &name) || pos + 4 > n) return false;
    if (i == 0) {
      m->has_question = true;
      m->qname = name;
      m->qtype = U16(msg + pos);
      m->qclass = U16(msg + pos + 2);
    }
    pos += 4;
  }
  uint32_t total = uint32_t{an} + ns + ar;
  for (uint32_t i = 0; i < total; ++i) {
    if (pos == n && m->tc) break;  // the sender cut the message short
    if (!ReadName(msg, n, &pos, &name) || pos + 10 > n) return false;
    uint16_t type = U16(msg + pos);
    uint32_t ttl = U32(msg + pos + 4);
    uint16_t len = U16(msg + pos + 8);
    size_t start = pos + 10;
    if (start + len > n) return false;
    if (IsDNSSECType(type)) m->dnssec = true;
    if (type == 41 && (ttl & 0x8000)) m->dnssec = true;  // EDNS DO bit
    if (i < an) {
      if (m->count == m->pool.size()) m->pool.emplace_back();
      Answer& a = m->pool[m->count++];
      a.name.assign(name);
      a.type = TypeText(type);
      a.ttl = ttl;
      if (!RdataText(msg, start, len, type, &a.data)) return false;
    }
    pos = start + len;
  }
  if (m->response && m->ad) m->dnssec = true;
  return true;
}

// --- Records ---

// The host takes at most 512 records and 4 MiB from one call. One call can
// hold hundreds of small TCP messages, so records past a budget (with room
// left for one anomaly saying so) are dropped rather than failing the call.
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
    a.String("analysis.reason", "dns_call_record_limit").Incomplete();
    return a.Emit(handle) == vtl_sdk::kOk;
  }
  ++call_records;
  call_bytes += size;
  return r.Emit(handle) == vtl_sdk::kOk;
}

bool EmitAnomaly(uint64_t handle, const char* reason) {
  vtl_sdk::Record r("analysis.anomaly");
  r.String("analysis.reason", reason).Incomplete();
  return Send(handle, r);
}

// Cuts s to at most limit bytes on a UTF-8 boundary; true when it cut.
using guest_text::Cut;

// The root has no labels; "." reads better than an empty name.
std::string_view NameText(const std::string& name) {
  return name.empty() ? std::string_view(".") : std::string_view(name);
}

void AddQuery(vtl_sdk::Record& r, const Query& q, bool* truncated) {
  std::string_view name = NameText(q.name);
  if (name.size() > kMaxText) {
    std::string cut(name);
    if (Cut(cut, kMaxText)) *truncated = true;
    r.String("dns.query", cut.data(), cut.size());
  } else {
    r.String("dns.query", name.data(), name.size());
  }
  r.Int("dns.query_type", q.type);
  r.Int("dns.query_class", q.klass);
}

bool EmitUnanswered(uint64_t handle, const Query& q) {
  vtl_sdk::Record r("dns.transaction");
  bool truncated = false;
  AddQuery(r, q, &truncated);
  r.Fixed("duration_ms", 0, 6);
  r.Int("bytes_sent", static_cast<int64_t>(q.bytes));
  r.Int("bytes_received", 0);
  r.Bool("error", false);
  r.Incomplete().Truncated(truncated);
  return Send(handle, r);
}

bool EmitTransaction(uint64_t handle, const Query& q, const Message& m, int64_t end_ns,
                     uint64_t bytes) {
  vtl_sdk::Record r("dns.transaction");
  bool truncated = m.tc;
  AddQuery(r, q, &truncated);
  std::string rcode = RcodeText(m.rcode);
  r.String("dns.rcode", rcode.data(), rcode.size());
  r.Int("dns.answer_count", static_cast<int64_t>(m.count));
  // Reused from call to call: each at most kMaxText bytes (item one answer).
  static std::string answers, records;
  static vtl_sdk::internal::Buffer item;
  answers.clear();
  records.assign(1, '[');
  for (const Answer& a : m) {
    size_t comma = answers.empty() ? 0 : 1;
    if (answers.size() + comma + a.data.size() > kMaxText) {
      truncated = true;
    } else {
      if (comma) answers.push_back(',');
      answers += a.data;
    }
    item.size = 0;
    item.failed = false;
    if (records.size() > 1) item.Push(',');
    item.Append("{\"name\":");
    std::string_view owner = NameText(a.name);
    vtl_sdk::AppendJSONString(item, owner.data(), owner.size());
    item.Append(",\"type\":");
    vtl_sdk::AppendJSONString(item, a.type.data(), a.type.size());
    char ttl[12];
    size_t digits = 0;
    uint32_t v = a.ttl;
    do {
      ttl[sizeof(ttl) - ++digits] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    item.Append(",\"ttl\":");
    item.Append(ttl + sizeof(ttl) - digits, digits);
    item.Append(",\"data\":");
    vtl_sdk::AppendJSONString(item, a.data.data(), a.data.size());
    item.Push('}');
    if (item.failed || records.size() + item.size + 1 > kMaxText) {
      truncated = true;
    } else {
      records.append(item.data, item.size);
    }
  }
  if (item.capacity > kMaxText) {
    // A huge answer is not held from call to call.
    vtl_sdk::internal::Release(item.data);
    item = vtl_sdk::internal::Buffer();
  }
  records.push_back(']');
  if (m.count) {
    r.String("dns.answers", answers.data(), answers.size());
    r.String("dns.records", records.data(), records.size());
  }
  int64_t end = end_ns > q.start_ns ? end_ns : q.start_ns;
  r.Fixed("duration_ms", end - q.start_ns, 6);
  r.Int("bytes_sent", static_cast<int64_t>(q.bytes));
  r.Int("bytes_received", static_cast<int64_t>(bytes));
  r.Bool("error", m.rcode != 0);
  r.Truncated(truncated);
  return Send(handle, r);
}

bool FlushWaiting(uint64_t handle, Connection& c) {
  bool ok = true;
  while (!c.waiting.empty()) ok = EmitUnanswered(handle, c.Take(0)) && ok;
  return ok;
}

// One whole message of the flow; false when the host refused a record.
bool OnMessage(uint64_t handle, Connection& c, const uint8_t* msg, size_t n, int64_t ts,
               uint64_t wire) {
  static Message m;  // reused: see Message::Reset
  m.Reset();
  if (!Parse(msg, n, &m)) {
    // Once per flow: garbage sent to port 53 must not become a flood of records.
    if (c.malformed_reported) return true;
    c.malformed_reported = true;
    return EmitAnomaly(handle, c.tcp ? "dns_tcp_malformed_message" : "dns_malformed_message");
  }
  bool ok = true;
  if (m.dnssec && !c.dnssec_reported) {
    c.dnssec_reported = true;
    ok = EmitAnomaly(handle, "dns_dnssec_not_validated");
  }
  if (!m.response) {
    if (!m.has_question) return ok;  // nothing to pair a reply by
    for (Query& w : c.waiting) {
      // A retransmission (same ID and question) is the same lookup: one
      // record, timed from the first send, with every copy's bytes.
      if (w.id == m.id && w.type == m.qtype && w.klass == m.qclass && SameName(w.name, m.qname)) {
        w.bytes += wire;
        return ok;
      }
    }
    if (c.waiting.size() >= kMaxPending) {
      if (!c.limit_reported) {
        c.limit_reported = true;
        ok = EmitAnomaly(handle, "dns_pending_limit") && ok;
      }
      ok = EmitUnanswered(handle, c.Take(0)) && ok;
    }
    Query q;
    q.id = m.id;
    q.name = m.qname;
    q.type = m.qtype;
    q.klass = m.qclass;
    q.start_ns = ts;
    q.bytes = wire;
    if (held_bytes + Cost(q) > kHeldBudget) {
      // No room to wait for its answer: it is reported unanswered now.
      if (!c.memory_reported) {
        c.memory_reported = true;
        ok = EmitAnomaly(handle, "dns_memory_limit") && ok;
      }
      return EmitUnanswered(handle, q) && ok;
    }
    held_bytes += Cost(q);
    c.waiting.push_back(std::move(q));
    return ok;
  }
  for (size_t i = 0; i < c.waiting.size(); ++i) {
    const Query& w = c.waiting[i];
    // A reply without a question (FORMERR, some REFUSED) pairs by ID alone.
    if (w.id != m.id) continue;
    if (m.has_question &&
        (w.type != m.qtype || w.klass != m.qclass || !SameName(w.name, m.qname))) {
      continue;
    }
    Query q = c.Take(i);
    return EmitTransaction(handle, q, m, ts, wire) && ok;
  }
  if (!c.unmatched_reported) {
    c.unmatched_reported = true;
    ok = EmitAnomaly(handle, "dns_unmatched_response") && ok;
  }
  return ok;
}

// --- Connections ---

Connection* Find(uint64_t handle, bool create) {
  auto& all = Connections();
  auto it = all.find(handle);
  if (it != all.end()) return it->second.get();
  if (!create || all.size() >= kMaxConnections) return nullptr;
  auto& slot = all[handle];
  slot = std::make_unique<Connection>();
  return slot.get();
}

int OnOpen(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle, true);
  if (!c) return 1;
  std::string_view protocol(reinterpret_cast<const char*>(in.data), in.size);
  c->tcp = protocol == "dns_tcp";
  return 0;
}

int OnDatagram(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle, true);
  if (!c) return 1;
  return OnMessage(in.handle, *c, in.data, in.size, in.timestamp_ns, in.size) ? 0 : 1;
}

// TCP: messages behind a 2-byte length, split over DATA calls any way.
int OnData(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle, true);
  if (!c) return 1;
  c->tcp = true;
  Stream& s = c->side[in.originator ? 1 : 0];
  if (s.dead) return 0;
  const uint8_t* p = in.data;
  size_t left = in.size;
  bool ok = true;
  while (left) {
    const uint8_t* msg = nullptr;
    size_t len = 0;
    if (s.carry.empty() && left >= 2 && left - 2 >= U16(p)) {
      // The whole message is in this call: no copy.
      len = U16(p);
      msg = p + 2;
      p += 2 + len;
      left -= 2 + len;
    } else {
      size_t need =
          s.carry.size() < 2 ? 2 : 2 + U16(reinterpret_cast<const uint8_t*>(s.carry.data()));
      size_t take = std::min(left, need - s.carry.size());
      if (!Hold(s, p, take)) {
        // Out of room for unfinished messages: this direction stops here.
        s.dead = true;
        Drop(s);
        if (c->memory_reported) return ok ? 0 : 1;
        c->memory_reported = true;
        return EmitAnomaly(in.handle, "dns_memory_limit") && ok ? 0 : 1;
      }
      p += take;
      left -= take;
      if (s.carry.size() < 2) break;
      need = 2 + U16(reinterpret_cast<const uint8_t*>(s.carry.data()));
      if (s.carry.size() < need) continue;
      len = need - 2;
      msg = reinterpret_cast<const uint8_t*>(s.carry.data()) + 2;
    }
    if (len < kHeaderSize) {
      // Not DNS framing: nothing after it can be trusted.
      s.dead = true;
      Drop(s);
      return EmitAnomaly(in.handle, "dns_tcp_bad_length") && ok ? 0 : 1;
    }
    ok = OnMessage(in.handle, *c, msg, len, in.timestamp_ns, len + 2) && ok;
    if (!s.carry.empty()) Drop(s);
  }
  return ok ? 0 : 1;
}

// Close, gap or timeout: the flow is over and its unanswered queries with it.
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
      return OnOpen(in);
    case vtl_sdk::kDatagram:
      return OnDatagram(in);
    case vtl_sdk::kData:
      return OnData(in);
    case vtl_sdk::kGap:
    case vtl_sdk::kClose:
    case vtl_sdk::kTimeout:
      return OnEnd(in);
    default:
      return 1;  // QUIC streams are not DNS
  }
}

}  // namespace

VTL_PLUGIN(Handle)
