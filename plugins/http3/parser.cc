// The vantorel.http3 package: HTTP/3 (RFC 9114) over the decrypted QUIC
// streams of the endpoint probe, one QUIC stream chunk per call. The control
// stream's SETTINGS, request streams with HEADERS (QPACK with the static table
// only, converted by the host to HPACK) and DATA, trailers and resets give one
// http.transaction per request stream. Dynamic QPACK, server push and
// WebTransport are reported as unsupported.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../protocols/common.h"
#include "../protocols/hpack.h"
#include "vtl_plugin.h"

namespace vtl_http {
namespace {

constexpr size_t kMaxStreams = 256;               // open streams per connection
constexpr size_t kMaxFrameHeld = 64 * 1024;       // a HEADERS or SETTINGS frame
constexpr size_t kMaxStreamHeaders = 128 * 1024;  // header and trailer bytes per stream
constexpr size_t kMaxH3Connections = 4096;
constexpr uint64_t kMaxOffset = uint64_t{1} << 62;  // QUIC stream offsets and ids
// Unfinished frames grow their buffers piece by piece (capacity can reach
// twice the size): they may use only half of the shared budget, which keeps
// the module well inside its 16 MiB.
constexpr size_t kFrameBudget = kHeldBudget / 2;

// Frame types (RFC 9114 section 7.2) and unidirectional stream types (6.2).
enum : uint64_t {
  kData = 0x0,
  kHeaders = 0x1,
  kSettings = 0x4,
  kPushPromise = 0x5,
  kWebTransportFrame = 0x41,
  kControlStream = 0x0,
  kPushStream = 0x1,
  kEncoderStream = 0x2,
  kDecoderStream = 0x3,
  kWebTransportStream = 0x54,
};

// A QUIC variable-length integer at p[0..n): its length, 0 when incomplete.
size_t ReadVarint(const uint8_t* p, size_t n, uint64_t* v) {
  if (n == 0) return 0;
  size_t len = size_t{1} << (p[0] >> 6);
  if (n < len) return 0;
  uint64_t x = p[0] & 0x3f;
  for (size_t i = 1; i < len; ++i) x = (x << 8) | p[i];
  *v = x;
  return len;
}

// What one direction of one stream carries.
enum class Role { kUnknown, kRequest, kControl, kIgnored, kBroken };

// One direction of a stream: the next offset expected, an unfinished frame
// header or frame, and the DATA payload bytes still to come.
struct Side {
  uint64_t next = 0;
  HeldString pending;      // bytes of an unfinished frame header or held frame
  uint64_t data_left = 0;  // DATA bytes of the current frame not yet read
  uint64_t skip_left = 0;  // bytes of an ignored frame not yet read
  bool typed = false;      // a unidirectional stream's type was read
  bool fin = false;
  Role role = Role::kUnknown;
};

struct Stream {
  Side side[2];  // [1]: client, [0]: server
  TxnPtr t;      // request streams
  uint64_t held = 0;
  bool response_final = false;
  bool emitted = false;
};

struct Conn {
  std::map<uint64_t, Stream> streams;
  Hpack hpack;  // the host's blocks never fill its table: one per connection is enough
  bool settings = false;
  bool stream_limit_reported = false, dynamic_reported = false, push_reported = false,
       webtransport_reported = false;
  uint64_t next_id[4] = {};  // per stream type, above the highest id seen
};

std::map<uint64_t, std::unique_ptr<Conn>>& Connections() {
  static std::map<uint64_t, std::unique_ptr<Conn>> all;
  return all;
}

// Emits the record of a request stream once.
bool Emit(uint64_t handle, Conn& c, uint64_t id, Stream& s, bool incomplete) {
  if (s.emitted || !s.t) return true;
  s.emitted = true;
  Transaction& t = *s.t;
  if (t.method.empty()) return true;  // never saw the request's headers
  for (Detail detail : {Detail::kFull, Detail::kNoBodies, Detail::kMinimal}) {
    size_t least = t.request_body.kept.size() + t.response_body.kept.size();
    if (detail == Detail::kFull && call_bytes + least > kCallRecordBudget) continue;
    vtl_sdk::Record r("http.transaction");
    bool truncated = false;
    AddRequest(r, t, detail, &truncated);
    if (detail == Detail::kFull) {
      AddBody(r, "http.request", "http.request_encoding", t.request_body, &truncated);
    } else if (t.request_body.total) {
      truncated = true;
    }
    if (t.response_started) {
      char status[4] = {static_cast<char>('0' + t.status / 100 % 10),
                        static_cast<char>('0' + t.status / 10 % 10),
                        static_cast<char>('0' + t.status % 10), 0};
      r.String("http.status", status);
      if (detail != Detail::kMinimal) {
        std::string headers = HeadersJSON(t.response_headers);
        r.String("http.response_headers", headers.data(), headers.size());
        if (t.response_headers.cut) truncated = true;
      }
      if (detail == Detail::kFull) {
        AddBody(r, "http.response", "http.response_encoding", t.response_body, &truncated);
      } else if (t.response_body.total) {
        truncated = true;
      }
    }
    int64_t end = t.end_ns > t.start_ns ? t.end_ns : t.start_ns;
    r.Fixed("duration_ms", end - t.start_ns, 6);
    r.Int("bytes_sent", static_cast<int64_t>(t.bytes_sent));
    r.Int("bytes_received", static_cast<int64_t>(t.bytes_received));
    char sid[24];
    int n = 0;
    char digits[24];
    uint64_t v = id;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    for (int i = 0; i < n; ++i) sid[i] = digits[n - 1 - i];
    r.String("quic.stream_id", sid, static_cast<size_t>(n));
    if (c.settings) r.Bool("quic.settings_observed", true);
    bool reset = t.reset_code >= 0;
    r.Bool("error", (t.response_started && t.status >= 500) || reset);
    r.Incomplete(incomplete || reset || !t.request_done || !t.response_started)
        .Truncated(truncated);
    bool sent = false;
    bool ok = Send(handle, r, detail, &sent);
    if (sent) return ok;
  }
  return false;
}

bool Anomaly(uint64_t handle, bool* once, const char* reason) {
  if (once) {
    if (*once) return true;
    *once = true;
  }
  return EmitAnomaly(handle, reason);
}

void AddField(Stream& s, Headers& h, const std::string& name, const std::string& value) {
  size_t n = name.size() + value.size();
  if (s.held + n > kMaxStreamHeaders || !Hold(n)) {
    h.cut = true;
    return;
  }
  s.held += n;
  s.t->held += n;
  h.Add(LowerText(name), value);
}

void TakeRequest(Stream& s, const std::vector<HeaderField>& fields, bool cut) {
  Transaction& t = *s.t;
  std::string path;
  for (const auto& [name, value] : fields) {
    if (name == ":method") {
      t.method = value;
    } else if (name == ":path") {
      path = value;
    } else if (name == ":authority") {
      t.authority = value;
    } else if (!name.empty() && name[0] != ':') {
      AddField(s, t.request_headers, name, value);
    }
  }
  if (t.method == "CONNECT") {
    t.path = t.authority;
  } else {
    size_t q = path.find('?');
    t.path = path.substr(0, q);
    if (t.path.empty()) t.path = "/";
    if (q != std::string::npos) {
      t.has_query = true;
      t.query = path.substr(q + 1);
    }
  }
  if (t.path.size() > kMaxText) t.path.resize(kMaxText);
  if (t.query.size() > kMaxText) t.query.resize(kMaxText);
  if (t.method.size() > 256) t.method.resize(256);
  t.version = "3";
  t.request_cut = cut;
  t.request_body.encoding = ContentEncoding(t.request_headers);
}

// The three-digit :status of a response block, 0 when there is none.
int Status(const std::vector<HeaderField>& fields) {
  for (const auto& [name, value] : fields) {
    if (name != ":status" || value.size() != 3) continue;
    int v = 0;
    for (char ch : value) v = ch >= '0' && ch <= '9' && v >= 0 ? v * 10 + (ch - '0') : -1;
    if (v >= 100) return v;
  }
  return 0;
}

// Regular fields of a response header block or of trailers.
void TakeFields(Stream& s, Headers& h, const std::vector<HeaderField>& fields, bool cut) {
  for (const auto& [name, value] : fields) {
    if (!name.empty() && name[0] != ':') {
      AddField(s, h, name, value);
    }
  }
  if (cut) h.cut = true;
}

class Reader {
 public:
  Reader(Conn& c, const vtl_sdk::Input& in, Stream& s)
      : c_(c), in_(in), s_(s), client_(in.originator) {}

  // Feeds stream bytes in order; false when the stream cannot be followed.
  bool Feed(const uint8_t* p, size_t n) {
    Side& side = s_.side[client_ ? 1 : 0];
    while (n) {
      if (side.role == Role::kBroken || side.role == Role::kIgnored) return true;
      if (side.data_left) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(side.data_left, n));
        if (s_.t) (client_ ? s_.t->request_body : s_.t->response_body).Take(p, k);
        side.data_left -= k;
        p += k;
        n -= k;
        continue;
      }
      if (side.skip_left) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(side.skip_left, n));
        side.skip_left -= k;
        p += k;
        n -= k;
        continue;
      }
      if (side.role == Role::kUnknown && !side.typed) {
        // A unidirectional stream starts with its type.
        if (!Collect(side, &p, &n, 8)) return Broken(side, "http3_memory_limit");
        uint64_t type = 0;
        size_t len = ReadVarint(Bytes(side), side.pending.size(), &type);
        if (!len) continue;
        Consume(side, len, &p, &n);
        side.typed = true;
        if (!Type(side, type)) return false;
        continue;
      }
      // A frame: type, length, payload.
      if (!Collect(side, &p, &n, 16)) return Broken(side, "http3_memory_limit");
      uint64_t type = 0, length = 0;
      size_t a = ReadVarint(Bytes(side), side.pending.size(), &type);
      size_t b = a ? ReadVarint(Bytes(side) + a, side.pending.size() - a, &length) : 0;
      if (!b) {
        if (side.pending.size() >= 16) return Broken(side, "http3_malformed_frame");
        continue;
      }
      if (!Frame(side, type, length, a + b, &p, &n)) return false;
    }
    return true;
  }

 private:
  static const uint8_t* Bytes(Side& side) {
    return reinterpret_cast<const uint8_t*>(side.pending.str().data());
  }

  // Moves input into pending until it holds want bytes or the input ends;
  // false when the memory budget refused them. The bytes past what is used
  // are given back with Consume.
  bool Collect(Side& side, const uint8_t** p, size_t* n, size_t want) {
    size_t have = side.pending.size();
    if (have < want) {
      size_t k = std::min(want - have, *n);
      if (!side.pending.Append(reinterpret_cast<const char*>(*p), k)) return false;
      *p += k;
      *n -= k;
    }
    return true;
  }

  // Keeps the first used bytes of pending as read and gives the rest back
  // to the input.
  void Consume(Side& side, size_t used, const uint8_t** p, size_t* n) {
    // Fewer bytes came from earlier calls than the header needed, so the
    // extra ones are all from this input.
    size_t extra = side.pending.size() - used;
    *p -= extra;
    *n += extra;
    side.pending.Clear();
  }

  bool Broken(Side& side, const char* reason) {
    side.role = Role::kBroken;
    side.pending.Clear();
    return Anomaly(in_.handle, nullptr, reason);
  }

  bool Type(Side& side, uint64_t type) {
    switch (type) {
      case kControlStream:
        side.role = Role::kControl;
        return true;
      case kPushStream:
        side.role = Role::kIgnored;
        return Anomaly(in_.handle, &c_.push_reported, "http3_server_push_unsupported");
      case kWebTransportStream:
        side.role = Role::kIgnored;
        return Anomaly(in_.handle, &c_.webtransport_reported, "http3_webtransport_unsupported");
      case kEncoderStream:
      case kDecoderStream:
      default:
        // QPACK instructions (their use shows up as field sections that
        // refer to the dynamic table) and reserved types.
        side.role = Role::kIgnored;
        return true;
    }
  }

  bool Frame(Side& side, uint64_t type, uint64_t length, size_t header, const uint8_t** p,
             size_t* n) {
    bool held = type == kHeaders || (side.role == Role::kControl && type == kSettings);
    if (held && length > kMaxFrameHeld) return Broken(side, "http3_frame_too_large");
    if (!held) {
      Consume(side, header, p, n);
      if (type == kData && side.role == Role::kRequest) {
        side.data_left = length;
      } else {
        side.skip_left = length;
      }
      if (type == kPushPromise) {
        return Anomaly(in_.handle, &c_.push_reported, "http3_server_push_unsupported");
      }
      if (type == kWebTransportFrame && side.role == Role::kRequest) {
        side.skip_left = 0;
        side.role = Role::kIgnored;
        return Anomaly(in_.handle, &c_.webtransport_reported, "http3_webtransport_unsupported");
      }
      return true;
    }
    // Held frames are read whole.
    size_t total = header + static_cast<size_t>(length);
    if (side.pending.size() < total) {
      size_t k = std::min(total - side.pending.size(), *n);
      if (held_bytes + k > kFrameBudget ||
          !side.pending.Append(reinterpret_cast<const char*>(*p), k)) {
        return Broken(side, "http3_memory_limit");
      }
      *p += k;
      *n -= k;
      if (side.pending.size() < total) return true;
    } else {
      // pending may hold bytes past the frame: give them back.
      size_t extra = side.pending.size() - total;
      *p -= extra;
      *n += extra;
    }
    std::string frame(side.pending.str(), header, static_cast<size_t>(length));
    side.pending.Clear();
    if (type == kSettings) {
      c_.settings = true;
      return true;
    }
    if (side.role != Role::kRequest) return true;
    return OnHeaders(side, reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
  }

  bool OnHeaders(Side& side, const uint8_t* p, size_t n) {
    // The Required Insert Count is the first byte's prefix integer: nonzero
    // means the block refers to the dynamic table.
    if (n == 0 || p[0] != 0) {
      side.role = Role::kBroken;
      return Anomaly(in_.handle, &c_.dynamic_reported,
                     n ? "http3_dynamic_qpack_unsupported" : "http3_malformed_headers");
    }
    static uint8_t out[64 * 1024];
    int32_t got = vtl_sdk::QpackToHpack(p, static_cast<uint32_t>(n), out, sizeof(out));
    std::vector<HeaderField> fields;
    bool cut = false;
    if (got < 0 || !c_.hpack.Decode(out, static_cast<size_t>(got), &fields, &cut)) {
      return Broken(side, "http3_malformed_headers");
    }
    Transaction& t = *s_.t;
    if (client_) {
      if (t.method.empty()) {
        TakeRequest(s_, fields, cut);
      } else {
        TakeFields(s_, t.request_headers, fields, cut);  // trailers
      }
    } else if (!s_.response_final) {
      int status = Status(fields);
      // Interim 1xx responses are not the status.
      if (status >= 200 || status < 100) {
        TakeFields(s_, t.response_headers, fields, cut);
        if (status < 100) return Broken(side, "http3_malformed_headers");
        t.status = status;
        t.response_started = true;
        s_.response_final = true;
        t.response_body.encoding = ContentEncoding(t.response_headers);
      }
    } else {
      TakeFields(s_, t.response_headers, fields, cut);  // trailers
    }
    return true;
  }

  Conn& c_;
  const vtl_sdk::Input& in_;
  Stream& s_;
  bool client_;
};

Conn* Find(uint64_t handle, bool create) {
  auto& all = Connections();
  auto it = all.find(handle);
  if (it != all.end()) return it->second.get();
  if (!create || all.size() >= kMaxH3Connections) return nullptr;
  auto& slot = all[handle];
  slot = std::make_unique<Conn>();
  return slot.get();
}

// Emits every request stream still open as incomplete.
bool Flush(uint64_t handle, Conn& c) {
  bool ok = true;
  for (auto& [id, s] : c.streams) ok = Emit(handle, c, id, s, true) && ok;
  return ok;
}

int OnStream(const vtl_sdk::Input& in) {
  Conn* c = Find(in.handle, true);
  if (!c) return 1;
  if (in.size < 17) {
    EmitAnomaly(in.handle, "http3_malformed_input");
    Flush(in.handle, *c);
    Connections().erase(in.handle);
    return 1;
  }
  uint64_t id = 0, offset = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | in.data[i];
  for (int i = 8; i < 16; ++i) offset = (offset << 8) | in.data[i];
  bool fin = in.data[16] & 1, reset = in.data[16] & 2;
  const uint8_t* p = in.data + 17;
  size_t n = in.size - 17;
  if (id >= kMaxOffset || offset >= kMaxOffset) {
    EmitAnomaly(in.handle, "http3_malformed_input");
    return 0;
  }
  auto it = c->streams.find(id);
  if (it == c->streams.end()) {
    // Stream ids of a type are opened in order: a lower unknown one has
    // already ended (late FIN of a finished request, say).
    if (id < c->next_id[id & 3]) return 0;
    c->next_id[id & 3] = id + 1;
    if (c->streams.size() >= kMaxStreams) {
      return Anomaly(in.handle, &c->stream_limit_reported, "http3_stream_limit") ? 0 : 1;
    }
    it = c->streams.try_emplace(id).first;
    Stream& s = it->second;
    if ((id & 3) == 0) {
      // Client-initiated bidirectional: a request stream.
      s.side[0].role = s.side[1].role = Role::kRequest;
      s.t = std::make_unique<Transaction>();
      s.t->start_ns = in.timestamp_ns;
    } else if ((id & 3) == 1) {
      // HTTP/3 has no server-initiated bidirectional streams (only extensions).
      s.side[0].role = s.side[1].role = Role::kIgnored;
      if (!Anomaly(in.handle, &c->webtransport_reported, "http3_webtransport_unsupported")) {
        return 1;
      }
    }
  }
  Stream& s = it->second;
  Side& side = s.side[in.originator ? 1 : 0];
  // Chunks come in order; a repeat is skipped and a hole ends the stream.
  if (offset < side.next) {
    uint64_t dup = side.next - offset;
    if (dup >= n) {
      p += n;
      n = 0;
    } else {
      p += dup;
      n -= static_cast<size_t>(dup);
    }
  } else if (offset > side.next && side.role != Role::kBroken) {
    side.role = Role::kBroken;
    side.pending.Clear();
    if (!EmitAnomaly(in.handle, "http3_stream_gap")) return 1;
  }
  side.next = std::max(side.next, offset + (in.size - 17));
  // Stream bytes count once, however often a chunk is seen.
  if (s.t) {
    if (in.originator) {
      s.t->bytes_sent += n;
    } else {
      s.t->bytes_received += n;
      s.t->end_ns = in.timestamp_ns;
    }
  }
  Reader reader(*c, in, s);
  if (!reader.Feed(p, n)) return 1;
  if (fin) side.fin = true;
  bool ok = true;
  if (s.t) {
    if (in.originator && fin) s.t->request_done = side.role != Role::kBroken;
    bool broken = s.side[0].role == Role::kBroken || s.side[1].role == Role::kBroken;
    if (reset) {
      s.t->reset_code = 0;  // the probe does not carry RESET_STREAM's code
      ok = Emit(in.handle, *c, id, s, true);
    } else if (!in.originator && fin) {
      ok = Emit(in.handle, *c, id, s, broken || !s.t->request_done);
    }
  }
  // A stream is forgotten once reset, ended, or its exchange reported.
  bool ended = reset || (s.side[0].fin && s.side[1].fin) || ((id & 2) && fin) || s.emitted;
  if (ended) c->streams.erase(it);
  return ok ? 0 : 1;
}

int OnEnd(const vtl_sdk::Input& in) {
  Conn* c = Find(in.handle, false);
  if (!c) return 0;
  bool ok = Flush(in.handle, *c);
  Connections().erase(in.handle);
  return ok ? 0 : 1;
}

int Handle(const vtl_sdk::Input& in) {
  call_bytes = 0;
  switch (in.kind) {
    case vtl_sdk::kOpen:
      return Find(in.handle, true) ? 0 : 1;
    case vtl_sdk::kQUICStream:
      return OnStream(in);
    case vtl_sdk::kGap:
    case vtl_sdk::kClose:
    case vtl_sdk::kTimeout:
      return OnEnd(in);
    case vtl_sdk::kData:
    case vtl_sdk::kDatagram:
    default:
      // Encrypted QUIC packets are not decoded; only the probe's streams are.
      EmitAnomaly(in.handle, "http3_raw_quic_unsupported");
      if (Conn* c = Find(in.handle, false)) Flush(in.handle, *c);
      Connections().erase(in.handle);
      return 1;
  }
}

}  // namespace
}  // namespace vtl_http

VTL_PLUGIN(vtl_http::Handle)
