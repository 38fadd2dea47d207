// vantorel.ldap: LDAPv3 over TCP (BER with definite lengths).
//
// Every LDAPMessage is a SEQUENCE { messageID, protocolOp, controls }. A
// request waits under its message id until the response of its kind with
// the same id arrives; the pair becomes one directory.transaction. A search
// collects its SearchResultEntry and SearchResultReference messages (counted
// in ldap.entries and ldap.referrals) until SearchResultDone. Abandon and
// unbind get no response: they are emitted at once, without a result code.
// Requests still waiting at a close or a gap are emitted incomplete.
//
// A bind reports its DN and, for SASL, the mechanism name in ldap.oid;
// simple and SASL credentials are never read into a record. Attribute
// values are not reported: exchanges that carried some (search entries,
// add, modify and compare requests) have ldap.decode_status
// "attribute_values_not_decoded". Only the filter's top choice is read, so
// deeply nested filters cost nothing.
//
// Reported with analysis.anomaly: LDAPv2 binds ("ldap_v2_unsupported"),
// traffic after a SASL bind that is not BER, i.e. a negotiated security
// layer ("ldap_sasl_security_layer"), a StartTLS upgrade
// ("ldap_starttls_encrypted"), unsolicited notifications (message id 0,
// "ldap_unsolicited_notification"), paged searches, whose pages are
// separate transactions ("ldap_paged_search_not_aggregated"), bytes that
// are not LDAP messages ("ldap_malformed_message", the direction stops),
// responses without a request ("ldap_unmatched_response").
//
// Bounded: 4,096 connections, 128 waiting requests per connection (the
// oldest is emitted incomplete past it), one unfinished message per
// direction held up to 256 KiB (of a longer message only that first part is
// read and the rest skipped), 8 MiB held over all connections, text values
// 64 KiB, and the host's per-call record limits.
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
constexpr size_t kMaxHold = 256 * 1024;  // bytes of one message held
constexpr size_t kHeldBudget = 8u << 20;

size_t held_bytes = 0;

// --- BER ---

struct Slice {
  const uint8_t* p = nullptr;
  size_t n = 0;
};

// Reads one element (single-byte tag, definite length) off the front of *in.
// False on a high tag number, an indefinite or over-long length, or content
// running past the input.
bool Next(Slice* in, uint8_t* tag, Slice* content) {
  if (in->n < 2) return false;
  uint8_t t = in->p[0];
  if ((t & 0x1F) == 0x1F) return false;
  size_t pos = 2;
  uint64_t len = in->p[1];
  if (len & 0x80) {
    size_t k = len & 0x7F;
    if (k == 0 || k > 4 || in->n < 2 + k) return false;
    len = 0;
    for (size_t i = 0; i < k; ++i) len = len << 8 | in->p[2 + i];
    pos += k;
  }
  if (len > in->n - pos) return false;
  *tag = t;
  content->p = in->p + pos;
  content->n = static_cast<size_t>(len);
  in->p += pos + len;
  in->n -= pos + len;
  return true;
}

// A non-negative INTEGER or ENUMERATED of at most four bytes.
bool Integer(Slice c, int64_t* out) {
  if (c.n == 0 || c.n > 5 || (c.p[0] & 0x80)) return false;
  int64_t v = 0;
  for (size_t i = 0; i < c.n; ++i) v = v << 8 | c.p[i];
  if (v > 0x7FFFFFFF) return false;
  *out = v;
  return true;
}

// Reads an element with the expected tag.
bool Expect(Slice* in, uint8_t want, Slice* content) {
  uint8_t tag = 0;
  Slice save = *in;
  if (!Next(in, &tag, content) || tag != want) {
    *in = save;
    return false;
  }
  return true;
}

// The header of an LDAPMessage at p[0, n): 1 when it parses (header and
// content lengths set), 0 when more bytes are needed, -1 when it is not one.
int MessageHeader(const uint8_t* p, size_t n, size_t* header, uint64_t* content) {
  if (n < 1) return 0;
  if (p[0] != 0x30) return -1;
  if (n < 2) return 0;
  uint8_t l = p[1];
  if (l < 0x80) {
    *header = 2;
    *content = l;
  } else {
    size_t k = l & 0x7F;
    if (k == 0 || k > 4) return -1;
    if (n < 2 + k) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < k; ++i) v = v << 8 | p[2 + i];
    *header = 2 + k;
    *content = v;
  }
  return *content >= 5 ? 1 : -1;  // an id and an operation at least
}

// --- Operations ---

enum Op : uint8_t {
  kBindRequest = 0x60,
  kBindResponse = 0x61,
  kUnbindRequest = 0x42,
  kSearchRequest = 0x63,
  kSearchEntry = 0x64,
  kSearchDone = 0x65,
  kModifyRequest = 0x66,
  kModifyResponse = 0x67,
  kAddRequest = 0x68,
  kAddResponse = 0x69,
  kDelRequest = 0x4A,
  kDelResponse = 0x6B,
  kModDNRequest = 0x6C,
  kModDNResponse = 0x6D,
  kCompareRequest = 0x6E,
  kCompareResponse = 0x6F,
  kAbandonRequest = 0x50,
  kSearchReference = 0x73,
  kExtendedRequest = 0x77,
  kExtendedResponse = 0x78,
  kIntermediateResponse = 0x79,
};

// The operation name of a request tag and the tag of its response; nullptr
// for tags that are not requests.
const char* RequestName(uint8_t tag, uint8_t* response) {
  switch (tag) {
    case kBindRequest:
      *response = kBindResponse;
      return "bind";
    case kSearchRequest:
      *response = kSearchDone;
      return "search";
    case kModifyRequest:
      *response = kModifyResponse;
      return "modify";
    case kAddRequest:
      *response = kAddResponse;
      return "add";
    case kDelRequest:
      *response = kDelResponse;
      return "delete";
    case kModDNRequest:
      *response = kModDNResponse;
      return "modify_dn";
    case kCompareRequest:
      *response = kCompareResponse;
      return "compare";
    case kExtendedRequest:
      *response = kExtendedResponse;
      return "extended";
    case kAbandonRequest:
      *response = 0;
      return "abandon";
    case kUnbindRequest:
      *response = 0;
      return "unbind";
    default:
      return nullptr;
  }
}

bool IsResponse(uint8_t tag) {
  switch (tag) {
    case kBindResponse:
    case kSearchEntry:
    case kSearchDone:
    case kModifyResponse:
    case kAddResponse:
    case kDelResponse:
    case kModDNResponse:
    case kCompareResponse:
    case kSearchReference:
    case kExtendedResponse:
    case kIntermediateResponse:
      return true;
    default:
      return false;
  }
}

constexpr std::string_view kStartTLS = "1.3.6.1.4.1.1466.20037";
constexpr std::string_view kPagedResults = "1.2.840.113556.1.4.319";

struct Request {
  int64_t id = 0;
  const char* operation = "";
  uint8_t response = 0;
  bool has_dn = false;
  std::string dn;
  std::string oid;  // extended: request name; SASL bind: mechanism
  int64_t scope = -1, filter_type = -1;
  bool sasl = false;
  bool types_only = false;  // a search asking for attribute names alone
  int64_t start_ns = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  int64_t entries = 0, referrals = 0;
};

size_t Cost(const Request& r) { return sizeof(Request) + r.dn.size() + r.oid.size(); }

struct Side {
  std::string carry;   // the unfinished message, header included
  uint64_t total = 0;  // wire length of the carried message (0: header not read)
  uint64_t skip = 0;   // bytes of an over-long message still to pass over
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
  std::vector<Request> waiting;
  bool sasl_bound = false;  // a SASL bind succeeded: a security layer may follow
  bool v2_reported = false, malformed_reported = false, unmatched_reported = false;
  bool unsolicited_reported = false, paged_reported = false, limit_reported = false;
  bool memory_reported = false, unknown_reported = false;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    for (const Request& r : waiting) held_bytes -= Cost(r);
    for (Side& s : side) Drop(s);
  }
  Request Take(size_t i) {
    Request r = std::move(waiting[i]);
    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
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

bool Send(uint64_t handle, vtl_sdk::Record& r) {
  size_t size = 0;
  r.Finish(&size);
  if (call_records >= kCallRecords || call_bytes + size > kCallBytes) {
    if (call_limit_reported) return true;
    call_limit_reported = true;
    vtl_sdk::Record a("analysis.anomaly");
    a.String("analysis.reason", "ldap_call_record_limit").Incomplete();
    return a.Emit(handle) == vtl_sdk::kOk;
  }
  ++call_records;
  call_bytes += size;
  return r.Emit(handle) == vtl_sdk::kOk;
}

bool Anomaly(uint64_t handle, bool* reported, const char* reason) {
  if (*reported) return true;
  *reported = true;
  vtl_sdk::Record r("analysis.anomaly");
  r.String("analysis.reason", reason).Incomplete();
  return Send(handle, r);
}

// Cuts s to at most limit bytes on a UTF-8 boundary; true when it cut.
using guest_text::Cut;

// result < 0: no response (incomplete, or an operation that has none).
bool EmitTransaction(uint64_t handle, Request& q, int64_t result, int64_t end_ns, bool incomplete) {
  vtl_sdk::Record r("directory.transaction");
  bool truncated = false;
  std::string id = std::to_string(q.id);
  r.String("ldap.operation", q.operation);
  r.String("ldap.message_id", id.data(), id.size());
  if (q.has_dn) {
    truncated = Cut(q.dn, kMaxText) || truncated;
    r.String("ldap.dn", q.dn.data(), q.dn.size());
  }
  if (q.scope >= 0) r.Int("ldap.scope", q.scope);
  if (q.filter_type >= 0) r.Int("ldap.filter_type", q.filter_type);
  if (!q.oid.empty()) {
    truncated = Cut(q.oid, kMaxText) || truncated;
    r.String("ldap.oid", q.oid.data(), q.oid.size());
  }
  if (result >= 0) r.Int("ldap.result_code", result);
  if (q.response == kSearchDone) {
    r.Int("ldap.entries", q.entries);
    r.Int("ldap.referrals", q.referrals);
  }
  // Attribute values are not reported: say so where the exchange carried
  // some (entries of a search for values, the requests that send values).
  bool values = q.response == kSearchDone
                    ? q.entries > 0 && !q.types_only
                    : q.response == kAddResponse || q.response == kModifyResponse ||
                          q.response == kCompareResponse;
  if (values) r.String("ldap.decode_status", "attribute_values_not_decoded");
  int64_t end = end_ns > q.start_ns ? end_ns : q.start_ns;
  r.Fixed("duration_ms", result >= 0 ? end - q.start_ns : 0, 6);
  r.Int("bytes_sent", static_cast<int64_t>(q.bytes_sent));
  r.Int("bytes_received", static_cast<int64_t>(q.bytes_received));
  // compareFalse and compareTrue are answers, not failures; so is
  // saslBindInProgress, the server's challenge in a multi-step SASL bind.
  r.Bool("error", result >= 0 && result != 0 && result != 5 && result != 6 && result != 14);
  r.Incomplete(incomplete).Truncated(truncated);
  return Send(handle, r);
}

bool FlushWaiting(uint64_t handle, Connection& c, int64_t ts) {
  bool ok = true;
  while (!c.waiting.empty()) {
    Request q = c.Take(0);
    ok = EmitTransaction(handle, q, -1, ts, true) && ok;
  }
  return ok;
}

std::string Text(Slice s) { return std::string(reinterpret_cast<const char*>(s.p), s.n); }

// Reads what the records need from a request's operation; fields that do
// not parse (or lie past the held part of an over-long message) stay unset.
void ReadRequest(uint8_t tag, Slice op, Request* q, bool* v2) {
  Slice c;
  int64_t v = 0;
  switch (tag) {
    case kBindRequest: {
      if (!Expect(&op, 0x02, &c) || !Integer(c, &v)) return;
      if (v != 3) *v2 = true;
      if (!Expect(&op, 0x04, &c)) return;
      q->has_dn = true;
      q->dn = Text(c);
      // Simple ([0]) credentials are never read; of SASL ([3]) only the
      // mechanism name.
      if (Expect(&op, 0xA3, &c)) {
        q->sasl = true;
        Slice mech;
        if (Expect(&c, 0x04, &mech)) q->oid = Text(mech);
      }
      return;
    }
    case kSearchRequest: {
      if (!Expect(&op, 0x04, &c)) return;
      q->has_dn = true;
      q->dn = Text(c);
      if (!Expect(&op, 0x0A, &c) || !Integer(c, &v)) return;
      q->scope = v;
      uint8_t t = 0;
      // derefAliases, sizeLimit, timeLimit, typesOnly, then the filter.
      if (!Expect(&op, 0x0A, &c) || !Expect(&op, 0x02, &c) || !Expect(&op, 0x02, &c) ||
          !Expect(&op, 0x01, &c)) {
        return;
      }
      q->types_only = c.n == 1 && c.p[0] != 0;
      if (!Next(&op, &t, &c)) return;
      if ((t & 0xC0) == 0x80 && (t & 0x1F) <= 9) q->filter_type = t & 0x1F;
      return;
    }
    case kModifyRequest:
    case kAddRequest:
    case kModDNRequest:
    case kCompareRequest:
      if (!Expect(&op, 0x04, &c)) return;
      q->has_dn = true;
      q->dn = Text(c);
      return;
    case kDelRequest:
      q->has_dn = true;
      q->dn = Text(op);
      return;
    case kExtendedRequest:
      if (Expect(&op, 0x80, &c)) q->oid = Text(c);
      return;
    default:
      return;
  }
}

// Whether the controls ([0] SEQUENCE OF Control) ask for paged results.
bool PagedControl(Slice rest) {
  Slice controls;
  if (!Expect(&rest, 0xA0, &controls)) return false;
  Slice control, type;
  while (Expect(&controls, 0x30, &control)) {
    if (Expect(&control, 0x04, &type) &&
        std::string_view(reinterpret_cast<const char*>(type.p), type.n) == kPagedResults) {
      return true;
    }
  }
  return false;
}

bool OnRequest(uint64_t handle, Connection& c, int64_t id, uint8_t tag, Slice op, Slice rest,
               int64_t start_ns, int64_t ts, uint64_t wire) {
  Request q;
  q.id = id;
  q.operation = RequestName(tag, &q.response);
  q.start_ns = start_ns;
  q.bytes_sent = wire;
  bool v2 = false;
  ReadRequest(tag, op, &q, &v2);
  bool ok = true;
  if (v2) ok = Anomaly(handle, &c.v2_reported, "ldap_v2_unsupported") && ok;
  if (tag == kSearchRequest && PagedControl(rest)) {
    ok = Anomaly(handle, &c.paged_reported, "ldap_paged_search_not_aggregated") && ok;
  }
  if (q.response == 0) {
    // Abandon and unbind: no response will come.
    return EmitTransaction(handle, q, -1, ts, false) && ok;
  }
  for (size_t i = 0; i < c.waiting.size(); ++i) {
    if (c.waiting[i].id == id) {
      // A message id reused while its request waits: the old one will not
      // be answered as itself.
      Request old = c.Take(i);
      ok = EmitTransaction(handle, old, -1, ts, true) && ok;
      break;
    }
  }
  if (c.waiting.size() >= kMaxPending) {
    ok = Anomaly(handle, &c.limit_reported, "ldap_pending_limit") && ok;
    Request old = c.Take(0);
    ok = EmitTransaction(handle, old, -1, ts, true) && ok;
  }
  if (held_bytes + Cost(q) > kHeldBudget) {
    ok = Anomaly(handle, &c.memory_reported, "ldap_memory_limit") && ok;
    return EmitTransaction(handle, q, -1, ts, true) && ok;
  }
  held_bytes += Cost(q);
  c.waiting.push_back(std::move(q));
  return ok;
}

bool OnResponse(uint64_t handle, Connection& c, int64_t id, uint8_t tag, Slice op, int64_t ts,
                uint64_t wire) {
  if (id == 0) {
    // Unsolicited notification (e.g. notice of disconnection): no request.
    return Anomaly(handle, &c.unsolicited_reported, "ldap_unsolicited_notification");
  }
  size_t i = 0;
  for (; i < c.waiting.size(); ++i) {
    const Request& w = c.waiting[i];
    if (w.id != id) continue;
    bool part_of =
        w.response == tag ||
        (w.response == kSearchDone && (tag == kSearchEntry || tag == kSearchReference)) ||
        tag == kIntermediateResponse;
    if (part_of) break;
  }
  if (i == c.waiting.size()) {
    return Anomaly(handle, &c.unmatched_reported, "ldap_unmatched_response");
  }
  Request& w = c.waiting[i];
  w.bytes_received += wire;
  if (tag == kSearchEntry) {
    ++w.entries;
    return true;
  }
  if (tag == kSearchReference) {
    ++w.referrals;
    return true;
  }
  if (tag == kIntermediateResponse) return true;
  Slice c2;
  int64_t result = 0;
  if (!Expect(&op, 0x0A, &c2) || !Integer(c2, &result)) {
    Request q = c.Take(i);
    bool ok = Anomaly(handle, &c.malformed_reported, "ldap_malformed_message");
    return EmitTransaction(handle, q, -1, ts, true) && ok;
  }
  Request q = c.Take(i);
  bool ok = EmitTransaction(handle, q, result, ts, false);
  if (tag == kBindResponse && result == 0 && q.sasl) c.sasl_bound = true;
  if (tag == kExtendedResponse && result == 0 && q.oid == kStartTLS) {
    // TLS follows on both sides: nothing more to read in clear.
    c.side[0].dead = c.side[1].dead = true;
    vtl_sdk::Record a("analysis.anomaly");
    a.String("analysis.reason", "ldap_starttls_encrypted").Incomplete();
    ok = Send(handle, a) && ok;
  }
  return ok;
}

// One message (or the first kMaxHold bytes of a longer one, wire its whole
// length on the wire).
bool OnMessage(uint64_t handle, Connection& c, bool client, const uint8_t* p, size_t n,
               uint64_t wire, int64_t start_ns, int64_t ts) {
  uint8_t tag = 0;
  Slice body, field, op;
  // The outer SEQUENCE may be cut to what was held.
  size_t header = 0;
  uint64_t content = 0;
  if (MessageHeader(p, n, &header, &content) != 1) return true;
  body = {p + header, std::min<size_t>(n - header, content)};
  int64_t id = 0;
  if (!Expect(&body, 0x02, &field) || !Integer(field, &id) || body.n < 2) {
    return Anomaly(handle, &c.malformed_reported, "ldap_malformed_message");
  }
  tag = body.p[0];
  Slice rest = body;
  if (!Next(&rest, &tag, &op)) {
    // Only an over-long message may end inside its operation: read what is held.
    if (n >= wire) return Anomaly(handle, &c.malformed_reported, "ldap_malformed_message");
    Slice cut = body;
    size_t k = 2;
    if (cut.p[1] & 0x80) k += cut.p[1] & 0x7F;
    if (k > cut.n) return true;
    op = {cut.p + k, cut.n - k};
    rest = {};
  }
  if (client) {
    uint8_t response = 0;
    if (!RequestName(tag, &response)) {
      return Anomaly(handle, &c.unknown_reported, "ldap_unknown_operation");
    }
    return OnRequest(handle, c, id, tag, op, rest, start_ns, ts, wire);
  }
  if (!IsResponse(tag)) return Anomaly(handle, &c.unknown_reported, "ldap_unknown_operation");
  return OnResponse(handle, c, id, tag, op, ts, wire);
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

// Bytes that cannot start a message: after a SASL bind they are the
// security layer's wrapped messages, otherwise not LDAP.
bool Stop(uint64_t handle, Connection& c, Side& s) {
  s.dead = true;
  s.skip = 0;
  Drop(s);
  vtl_sdk::Record a("analysis.anomaly");
  a.String("analysis.reason", c.sasl_bound ? "ldap_sasl_security_layer" : "ldap_malformed_message")
      .Incomplete();
  return Send(handle, a);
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
    size_t header = 0;
    uint64_t content = 0;
    if (s.carry.empty()) {
      int h = MessageHeader(p, left, &header, &content);
      if (h < 0) return Stop(in.handle, *c, s) && ok ? 0 : 1;
      if (h > 0 && header + content <= left) {
        size_t total = header + static_cast<size_t>(content);
        size_t held = std::min(total, kMaxHold);
        ok = OnMessage(in.handle, *c, in.originator, p, held, total, in.timestamp_ns,
                       in.timestamp_ns) &&
             ok;
        p += total;
        left -= total;
        continue;
      }
      s.start_ns = in.timestamp_ns;
    }
    // Carry: first the header, a byte at a time (at most six), then the
    // held part of the content.
    size_t want;
    if (s.total == 0) {
      int h = MessageHeader(reinterpret_cast<const uint8_t*>(s.carry.data()), s.carry.size(),
                            &header, &content);
      if (h < 0) return Stop(in.handle, *c, s) && ok ? 0 : 1;
      if (h == 0) {
        want = 1;
      } else {
        s.total = header + content;
        continue;
      }
    } else {
      want = static_cast<size_t>(std::min<uint64_t>(s.total, kMaxHold)) - s.carry.size();
    }
    size_t take = std::min(left, want);
    if (held_bytes + take > kHeldBudget) {
      s.dead = true;
      Drop(s);
      return Anomaly(in.handle, &c->memory_reported, "ldap_memory_limit") && ok ? 0 : 1;
    }
    s.carry.append(reinterpret_cast<const char*>(p), take);
    held_bytes += take;
    p += take;
    left -= take;
    if (s.total && s.carry.size() == std::min<uint64_t>(s.total, kMaxHold)) {
      uint64_t total = s.total;
      ok = OnMessage(in.handle, *c, in.originator, reinterpret_cast<const uint8_t*>(s.carry.data()),
                     s.carry.size(), total, s.start_ns, in.timestamp_ns) &&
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
  bool ok = FlushWaiting(in.handle, *c, in.timestamp_ns);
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
      return 1;  // LDAP is TCP only
  }
}

}  // namespace

VTL_PLUGIN(Handle)
