// vantorel.tls: the TLS handshake as it crosses in clear over TCP.
//
// Records (5-byte header) may be split anywhere across DATA calls; a
// direction holds at most one unfinished record. Handshake messages are
// reassembled across records up to kMaxMessage. The ClientHello gives SNI,
// the offered ALPN protocols and supported_versions; the ServerHello gives
// the chosen version (TLS 1.3 from its supported_versions), cipher and
// ALPN; in TLS 1.2 and earlier the server's Certificate gives the leaf
// certificate. Alerts count while the direction is still in clear (before
// its ChangeCipherSpec).
//
// One tls.handshake per connection, emitted when the clear part is over:
// the server's TLS 1.3 ServerHello, its ChangeCipherSpec, application data,
// a fatal alert, or the end of the flow (incomplete without a ServerHello).
// What stays encrypted is reported, once per connection, as an anomaly:
// "tls13_certificate_encrypted" after a TLS 1.3 ServerHello and
// "tls_application_data_encrypted" at the first application data record.
// Bytes that are not TLS records stop the direction with an anomaly; after
// a gap the handshake goes out as it stands and the connection is ignored.
//
// Bounded: 4,096 connections, one unfinished record (at most 18 KiB) and
// one handshake message (at most 256 KiB) per direction, 8 MiB of both
// over all connections (past it the direction stops with an anomaly),
// offered lists 4 KiB, the leaf certificate 32 KiB (64 KiB of hex).
#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>

#include "../common/guest_text.h"
#include "vtl_plugin.h"

namespace {

constexpr size_t kMaxConnections = 4096;
constexpr size_t kMaxRecord = 16384 + 2048;  // TLSCiphertext limit
constexpr size_t kMaxMessage = 256 * 1024;   // one handshake message
constexpr size_t kMaxList = 4096;            // joined ALPN / version lists
// Unfinished records and handshake messages over all connections: well
// inside the package's 16 MiB of memory.
constexpr size_t kHeldBudget = 8u << 20;
constexpr size_t kMaxCertificate = 32 * 1024;  // DER bytes reported (64 KiB of hex)

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t U24(const uint8_t* p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }

size_t held_bytes = 0;  // buffer capacity counted against kHeldBudget

struct Direction {
  std::string record;      // unfinished record, header included
  std::string handshake;   // unfinished handshake message bytes
  bool encrypted = false;  // after its ChangeCipherSpec
  bool dead = false;

  // Heap bytes of the buffers: an empty string's inline room costs nothing.
  static size_t Heap(const std::string& s) {
    static const size_t inline_room = std::string().capacity();
    return s.capacity() > inline_room ? s.capacity() : 0;
  }
  size_t Held() const { return Heap(record) + Heap(handshake); }
  // Whether n more bytes fit in the budget.
  bool Room(size_t n) const { return held_bytes + Held() + n <= kHeldBudget; }
};

// Empties s and gives its memory back.
void Release(std::string& s) { std::string().swap(s); }

// Takes a direction's buffers out of held_bytes for the length of a call
// and puts back what they hold at its end.
class Holding {
 public:
  explicit Holding(Direction& d) : d_(d) { held_bytes -= d.Held(); }
  ~Holding() { held_bytes += d_.Held(); }
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;

 private:
  Direction& d_;
};

struct Connection {
  Direction side[2];  // [1]: originator, [0]: responder
  bool client_hello = false, server_hello = false, emitted = false;
  bool has_sni = false, fatal = false, tls13 = false;
  bool application_data_reported = false;
  std::string sni, client_alpn, supported_versions, alpn, version, cipher, cert_der;
  int alert = -1;
  bool truncated = false;
  int64_t start_ns = -1;   // the client's first bytes
  int64_t now_ns = 0;      // the call being handled
  uint64_t bytes[2] = {};  // record bytes before the record went out, by side
};

std::unordered_map<uint64_t, std::unique_ptr<Connection>>& Connections() {
  static auto* all = new std::unordered_map<uint64_t, std::unique_ptr<Connection>>();
  return *all;
}

// "0xNNNN", upper-case digits, for values without a name.
std::string Code(uint16_t v) {
  static const char kHex[] = "0123456789ABCDEF";
  return {'0', 'x', kHex[v >> 12], kHex[v >> 8 & 15], kHex[v >> 4 & 15], kHex[v & 15]};
}

std::string VersionText(uint16_t v) {
  switch (v) {
    case 0x0301:
      return "1.0";
    case 0x0302:
      return "1.1";
    case 0x0303:
      return "1.2";
    case 0x0304:
      return "1.3";
    case 0x0300:
      return "ssl3";
    default:
      return Code(v);
  }
}

const char* CipherName(uint16_t c) {
  switch (c) {
    case 0x1301:
      return "TLS_AES_128_GCM_SHA256";
    case 0x1302:
      return "TLS_AES_256_GCM_SHA384";
    case 0x1303:
      return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304:
      return "TLS_AES_128_CCM_SHA256";
    case 0x1305:
      return "TLS_AES_128_CCM_8_SHA256";
    case 0x002F:
      return "TLS_RSA_WITH_AES_128_CBC_SHA";
    case 0x0035:
      return "TLS_RSA_WITH_AES_256_CBC_SHA";
    case 0x003C:
      return "TLS_RSA_WITH_AES_128_CBC_SHA256";
    case 0x003D:
      return "TLS_RSA_WITH_AES_256_CBC_SHA256";
    case 0x009C:
      return "TLS_RSA_WITH_AES_128_GCM_SHA256";
    case 0x009D:
      return "TLS_RSA_WITH_AES_256_GCM_SHA384";
    case 0x009E:
      return "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256";
    case 0x009F:
      return "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384";
    case 0x000A:
      return "TLS_RSA_WITH_3DES_EDE_CBC_SHA";
    case 0xC009:
      return "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA";
    case 0xC00A:
      return "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA";
    case 0xC013:
      return "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA";
    case 0xC014:
      return "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA";
    case 0xC023:
      return "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256";
    case 0xC024:
      return "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384";
    case 0xC027:
      return "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256";
    case 0xC028:
      return "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384";
    case 0xC02B:
      return "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256";
    case 0xC02C:
      return "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384";
    case 0xC02F:
      return "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256";
    case 0xC030:
      return "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384";
    case 0xCCA8:
      return "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256";
    case 0xCCA9:
      return "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256";
    case 0xCCAA:
      return "TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256";
    default:
      return nullptr;
  }
}

// GREASE values (RFC 8701) are noise in an offer.
bool Grease(uint16_t v) { return (v & 0x0F0F) == 0x0A0A && (v >> 8) == (v & 0xFF); }

void Join(std::string& list, const std::string& item, bool* truncated) {
  if (list.size() + item.size() + 1 > kMaxList) {
    *truncated = true;
    return;
  }
  if (!list.empty()) list.push_back(',');
  list += item;
}

// ALPN extension body: a 2-byte list length, then 1-byte-length names.
bool ReadALPN(const uint8_t* p, size_t n, std::string* out, bool* truncated) {
  if (n < 2 || U16(p) != n - 2) return false;
  for (size_t i = 2; i < n;) {
    size_t l = p[i];
    if (l == 0 || i + 1 + l > n) return false;
    Join(*out, std::string(reinterpret_cast<const char*>(p + i + 1), l), truncated);
    i += 1 + l;
  }
  return true;
}

// SNI extension body: the first host_name entry.
bool ReadSNI(const uint8_t* p, size_t n, std::string* out) {
  if (n < 2 || U16(p) != n - 2) return false;
  for (size_t i = 2; i < n;) {
    if (i + 3 > n) return false;
    uint8_t type = p[i];
    size_t l = U16(p + i + 1);
    if (i + 3 + l > n) return false;
    if (type == 0) {
      out->assign(reinterpret_cast<const char*>(p + i + 3), l);
      return true;
    }
    i += 3 + l;
  }
  return false;
}

// Walks extensions at p[0, n) (after their 2-byte total length);
// f(type, body, len) returns false to refuse the message.
template <typename F>
bool Extensions(const uint8_t* p, size_t n, F f) {
  if (n == 0) return true;  // extensions are optional
  if (n < 2 || U16(p) != n - 2) return false;
  for (size_t i = 2; i < n;) {
    if (i + 4 > n) return false;
    uint16_t type = U16(p + i);
    size_t l = U16(p + i + 2);
    if (i + 4 + l > n) return false;
    if (!f(type, p + i + 4, l)) return false;
    i += 4 + l;
  }
  return true;
}

bool ClientHello(Connection& c, const uint8_t* p, size_t n) {
  // version(2) random(32) session_id<1> cipher_suites<2> compression<1>
  size_t i = 34;
  if (n < i + 1) return false;
  i += 1 + p[i];
  if (i + 2 > n) return false;
  size_t suites = U16(p + i);
  if (suites % 2 || i + 2 + suites > n) return false;
  i += 2 + suites;
  if (i + 1 > n) return false;
  i += 1 + p[i];
  if (i > n) return false;
  std::string sni, alpn, versions;
  bool has_sni = false, truncated = false;
  bool ok = Extensions(p + i, n - i, [&](uint16_t type, const uint8_t* b, size_t l) {
    if (type == 0) {
      has_sni = ReadSNI(b, l, &sni);
      return has_sni || l == 0;
    }
    if (type == 16) return ReadALPN(b, l, &alpn, &truncated);
    if (type == 43) {
      if (l < 1 || b[0] != l - 1 || b[0] % 2) return false;
      for (size_t k = 1; k < l; k += 2) {
        uint16_t v = U16(b + k);
        if (!Grease(v)) Join(versions, VersionText(v), &truncated);
      }
    }
    return true;
  });
  if (!ok) return false;
  c.client_hello = true;
  c.has_sni = has_sni;
  c.sni = std::move(sni);
  c.client_alpn = std::move(alpn);
  c.supported_versions = std::move(versions);
  c.truncated = c.truncated || truncated;
  return true;
}

bool ServerHello(Connection& c, const uint8_t* p, size_t n) {
  // version(2) random(32) session_id<1> cipher_suite(2) compression(1)
  size_t i = 34;
  if (n < i + 1) return false;
  i += 1 + p[i];
  if (i + 3 > n) return false;
  uint16_t version = U16(p);
  uint16_t cipher = U16(p + i);
  i += 3;
  std::string alpn;
  bool truncated = false;
  bool ok = Extensions(p + i, n - i, [&](uint16_t type, const uint8_t* b, size_t l) {
    if (type == 16) return ReadALPN(b, l, &alpn, &truncated);
    if (type == 43) {
      if (l != 2) return false;
      version = U16(b);
    }
    return true;
  });
  if (!ok) return false;
  c.server_hello = true;
  c.version = VersionText(version);
  c.tls13 = version == 0x0304;
  const char* name = CipherName(cipher);
  c.cipher = name ? std::string(name) : Code(cipher);
  c.alpn = std::move(alpn);
  return true;
}

// Certificate (TLS 1.2 and earlier): certificate_list<3> of cert<3>; the
// first is the leaf.
bool Certificate(Connection& c, const uint8_t* p, size_t n) {
  if (n < 3 || U24(p) != n - 3) return false;
  if (n == 3) return true;  // no certificate sent
  if (n < 6) return false;
  size_t l = U24(p + 3);
  if (6 + l > n) return false;
  if (l > kMaxCertificate) {
    l = kMaxCertificate;
    c.truncated = true;
  }
  c.cert_der = guest_text::Hex(p + 6, l);
  return true;
}

bool Emit(uint64_t handle, vtl_sdk::Record& r) { return r.Emit(handle) == vtl_sdk::kOk; }

bool Anomaly(uint64_t handle, const char* reason) {
  vtl_sdk::Record r("analysis.anomaly");
  r.String("analysis.reason", reason).Incomplete();
  return Emit(handle, r);
}

bool EmitHandshake(uint64_t handle, Connection& c) {
  if (c.emitted || (!c.client_hello && !c.server_hello)) return true;
  c.emitted = true;
  vtl_sdk::Record r("tls.handshake");
  auto str = [&](const char* name, const std::string& v) {
    if (!v.empty()) r.String(name, v.data(), v.size());
  };
  str("tls.version", c.version);
  if (c.has_sni) r.String("tls.server_name", c.sni.data(), c.sni.size());
  str("tls.cipher", c.cipher);
  str("tls.alpn", c.alpn);
  str("tls.client_alpn", c.client_alpn);
  str("tls.supported_versions", c.supported_versions);
  str("tls.certificate_der", c.cert_der);
  if (c.alert >= 0) r.Int("tls.alert", c.alert);
  int64_t start = c.start_ns < 0 ? c.now_ns : c.start_ns;
  r.Fixed("duration_ms", c.now_ns > start ? c.now_ns - start : 0, 6);
  r.Int("bytes_sent", static_cast<int64_t>(c.bytes[1]));
  r.Int("bytes_received", static_cast<int64_t>(c.bytes[0]));
  r.Bool("error", c.fatal);
  r.Incomplete(!c.server_hello).Truncated(c.truncated);
  return Emit(handle, r);
}

// One whole handshake message from the given side.
bool OnMessage(uint64_t handle, Connection& c, bool client, uint8_t type, const uint8_t* p,
               size_t n) {
  bool ok = true;
  if (client && type == 1 && !c.client_hello) ok = ClientHello(c, p, n);
  if (!client && type == 2 && !c.server_hello) {
    ok = ServerHello(c, p, n);
    if (ok && c.tls13) {
      // The rest is encrypted: the certificate is not seen.
      return EmitHandshake(handle, c) && Anomaly(handle, "tls13_certificate_encrypted");
    }
  }
  if (!client && type == 11 && !c.tls13 && c.cert_der.empty()) ok = Certificate(c, p, n);
  if (!ok) return Anomaly(handle, "tls_malformed_handshake");
  return true;
}

bool OnRecord(uint64_t handle, Connection& c, Direction& d, bool client, uint8_t type,
              const uint8_t* p, size_t n) {
  switch (type) {
    case 20:  // ChangeCipherSpec: the direction is encrypted from here
      d.encrypted = true;
      Release(d.handshake);
      if (!client && c.server_hello && !c.tls13) return EmitHandshake(handle, c);
      return true;
    case 21:
      if (d.encrypted || c.tls13) return true;
      if (n != 2) return Anomaly(handle, "tls_malformed_alert");
      c.alert = p[1];
      if (p[0] == 2) {
        c.fatal = true;
        return EmitHandshake(handle, c);
      }
      return true;
    case 22: {
      if (d.encrypted || (c.tls13 && !client)) return true;
      if (d.handshake.size() + n > kMaxMessage + 4) {
        Release(d.handshake);
        d.encrypted = true;  // stop reading this direction's handshake
        return Anomaly(handle, "tls_handshake_message_too_large");
      }
      if (!d.Room(n)) {
        Release(d.handshake);
        d.encrypted = true;
        return Anomaly(handle, "tls_memory_limit");
      }
      // Messages whole in the record are read from it; only a message
      // left unfinished is gathered in the direction's buffer.
      bool in_place = d.handshake.empty();
      if (!in_place) d.handshake.append(reinterpret_cast<const char*>(p), n);
      const uint8_t* buf = in_place ? p : reinterpret_cast<const uint8_t*>(d.handshake.data());
      size_t size = in_place ? n : d.handshake.size();
      bool ok = true;
      size_t at = 0;
      while (size - at >= 4) {
        const uint8_t* m = buf + at;
        size_t len = U24(m + 1);
        if (len > kMaxMessage) {
          Release(d.handshake);
          d.encrypted = true;
          return Anomaly(handle, "tls_handshake_message_too_large");
        }
        if (size - at - 4 < len) break;
        ok = OnMessage(handle, c, client, m[0], m + 4, len) && ok;
        at += 4 + len;
      }
      if (in_place) {
        d.handshake.assign(reinterpret_cast<const char*>(buf + at), size - at);
      } else {
        d.handshake.erase(0, at);
      }
      if (d.handshake.empty() && d.handshake.capacity() > 4096) Release(d.handshake);
      return ok;
    }
    case 23: {
      bool ok = true;
      if (c.server_hello) ok = EmitHandshake(handle, c);
      // Application data is never decrypted: said once per connection.
      if (!c.application_data_reported) {
        c.application_data_reported = true;
        ok = Anomaly(handle, "tls_application_data_encrypted") && ok;
      }
      return ok;
    }
    default:
      return true;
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

bool ValidHeader(const uint8_t* h) {
  return h[0] >= 20 && h[0] <= 24 && h[1] == 3 && U16(h + 3) <= kMaxRecord;
}

int OnData(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle, true);
  if (!c) return 1;
  Direction& d = c->side[in.originator ? 1 : 0];
  if (d.dead) return 0;
  Holding holding(d);
  c->now_ns = in.timestamp_ns;
  if (in.originator && c->start_ns < 0) c->start_ns = in.timestamp_ns;
  const uint8_t* p = in.data;
  size_t left = in.size;
  bool ok = true;
  while (left) {
    const uint8_t* rec = nullptr;
    if (d.record.empty() && left >= 5 && ValidHeader(p) && left - 5 >= U16(p + 3)) {
      rec = p;  // whole record in this call: no copy
      size_t total = 5 + U16(p + 3);
      p += total;
      left -= total;
    } else {
      size_t need =
          d.record.size() < 5 ? 5 : 5 + U16(reinterpret_cast<const uint8_t*>(d.record.data()) + 3);
      size_t take = std::min(left, need - d.record.size());
      if (!d.Room(take)) {
        // Out of room for unfinished records: this direction stops here.
        d.dead = true;
        Release(d.record);
        Release(d.handshake);
        return Anomaly(in.handle, "tls_memory_limit") && ok ? 0 : 1;
      }
      d.record.append(reinterpret_cast<const char*>(p), take);
      p += take;
      left -= take;
      if (d.record.size() < 5) break;
      if (d.record.size() == 5 && !ValidHeader(reinterpret_cast<const uint8_t*>(d.record.data()))) {
        rec = reinterpret_cast<const uint8_t*>(d.record.data());
      } else {
        need = 5 + U16(reinterpret_cast<const uint8_t*>(d.record.data()) + 3);
        if (d.record.size() < need) continue;
        rec = reinterpret_cast<const uint8_t*>(d.record.data());
      }
    }
    if (!ValidHeader(rec)) {
      d.dead = true;
      Release(d.record);
      Release(d.handshake);
      return Anomaly(in.handle, "tls_not_tls") && ok ? 0 : 1;
    }
    c->bytes[in.originator ? 1 : 0] += 5 + U16(rec + 3);
    ok = OnRecord(in.handle, *c, d, in.originator, rec[0], rec + 5, U16(rec + 3)) && ok;
    if (d.record.capacity() > 4096) {
      Release(d.record);
    } else {
      d.record.clear();
    }
  }
  return ok ? 0 : 1;
}

int OnEnd(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle, false);
  if (!c) return 0;
  c->now_ns = in.timestamp_ns;
  bool ok = EmitHandshake(in.handle, *c);
  for (const Direction& d : c->side) held_bytes -= d.Held();
  Connections().erase(in.handle);
  return ok ? 0 : 1;
}

// A gap: what follows cannot be framed with certainty, so the handshake
// goes out as it stands and the rest of the connection is ignored.
int OnGap(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle, false);
  if (!c) return 0;
  c->now_ns = in.timestamp_ns;
  bool ok = EmitHandshake(in.handle, *c);
  c->emitted = true;
  for (Direction& d : c->side) {
    held_bytes -= d.Held();
    Release(d.record);
    Release(d.handshake);
    d.dead = true;
  }
  return ok ? 0 : 1;
}

int Handle(const vtl_sdk::Input& in) {
  switch (in.kind) {
    case vtl_sdk::kOpen:
      return Find(in.handle, true) ? 0 : 1;
    case vtl_sdk::kData:
      return OnData(in);
    case vtl_sdk::kGap:
      return OnGap(in);
    case vtl_sdk::kClose:
    case vtl_sdk::kTimeout:
      return OnEnd(in);
    default:
      return 1;  // TLS runs over TCP only
  }
}

}  // namespace

VTL_PLUGIN(Handle)
