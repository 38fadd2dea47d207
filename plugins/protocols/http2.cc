// HTTP/2 framing: each direction is read frame by frame; header blocks
// (HEADERS or PUSH_PROMISE and their CONTINUATION frames) go through that
// direction's HPACK decoder, whose dynamic table must see every block, so a
// block that cannot be decoded ends the connection. Streams are paired by
// id: the client's first HEADERS opens a transaction, the server's END_STREAM
// (or a RST_STREAM from either side) closes it; later HEADERS are trailers.
// Frames count towards the bytes of their stream; connection-level frames
// (SETTINGS, PING, WINDOW_UPDATE, GOAWAY, the preface) to none.
#include "http2.h"

#include <cstring>
#include <vector>

namespace vtl_http {

namespace {

// Sent once, by the client only, before its first frame; H2Feed matches it byte by byte against
// the client's input, across several calls if it arrives in pieces.
constexpr char kClientPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Drops the terminating NUL of the literal, so 24 bytes are expected.
constexpr size_t kPrefaceSize = sizeof(kClientPreface) - 1;
// Three bytes of payload length, one of type, one of flags, then four of stream id whose top bit
// is reserved and masked off by the callers.
constexpr size_t kFrameHeader = 9;
// Applies to the payload length; H2Feed retires the connection with http2_frame_limit when a
// header announces more.
constexpr size_t kMaxFrame = 1u << 20;  // larger frames are not followed
constexpr size_t kMaxStreams = 128;     // open streams per connection

enum FrameType : uint8_t {
  kData = 0,
  kHeaders = 1,
  kPriority = 2,
  kRstStream = 3,
  kSettings = 4,
  kPushPromise = 5,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};

enum Flag : uint8_t {
  kEndStream = 0x1,
  kEndHeaders = 0x4,
  kPadded = 0x8,
  kPriorityFlag = 0x20,
};

// Big-endian, as all HTTP/2 integers are.
uint32_t Read32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Counted in Transaction::held by AddField across request headers, trailers and response headers
// of one stream alike.
constexpr size_t kMaxStreamHeaders = 128 * 1024;  // header and trailer bytes per stream

// Adds a field to h when it fits the stream's cap and the budget.
void AddField(Transaction& t, Headers& h, const std::string& name, const std::string& value) {
  // A field that would pass the per-stream cap or that the budget refuses is dropped and the
  // headers marked cut; held grows only for fields kept. Example: held 131000 plus a 100-byte
  // field gives 131100, past 131072, so it is cut.
  size_t n = name.size() + value.size();
  if (t.held + n > kMaxStreamHeaders || !Hold(n)) {
    h.cut = true;
    return;
  }
  t.held += n;
  // HTTP/2 field names are lower case already; others are lowered.
  bool upper = false;
  for (char c : name) upper = upper || (c >= 'A' && c <= 'Z');
  if (upper) {
    h.Add(LowerText(name), value);
  } else {
    h.Add(name, value);
  }
}

// Fills the request part of t from a request header block.
void TakeRequest(Transaction& t, const std::vector<HeaderField>& fields, bool cut) {
  std::string path;
  for (const auto& [name, value] : fields) {
    if (name == ":method") {
      t.method = value;
    } else if (name == ":path") {
      path = value;
    } else if (name == ":authority") {
      t.authority = value;
    } else if (!name.empty() && name[0] != ':') {
      AddField(t, t.request_headers, name, value);
    }
  }
  // A CONNECT request has no :path, so its target is the authority.
  if (t.method == "CONNECT") {
    t.path = t.authority;
  } else {
    // The fragment goes before the query is split off: "/a?b=1#x" gives path "/a" and query "b=1";
    // "?x" alone gives path "/" with has_query set.
    size_t hash = path.find('#');
    if (hash != std::string::npos) path.resize(hash);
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
  t.version = "2";
  t.request_cut = cut;
  t.request_body.encoding = ContentEncoding(t.request_headers);
  if (const std::string* ct = t.request_headers.Find("content-type")) {
    // A prefix match, so "application/grpc+proto" also counts as gRPC; gRPC bodies are then kept
    // in hex.
    t.grpc = ct->compare(0, 16, "application/grpc") == 0;
  }
  t.request_body.hex = t.grpc;
}

// Adds the regular fields of a block to h, headers of t (trailers, or a
// response's headers); the :status value in *status when asked for.
void TakeFields(Transaction& t, Headers& h, const std::vector<HeaderField>& fields, bool cut,
                int* status) {
  // :status is read only when asked for and exactly three characters; a non-digit turns s to -1
  // for good, and values under 100 are ignored, so *status keeps its old value.
  for (const auto& [name, value] : fields) {
    if (name == ":status") {
      if (status && value.size() == 3) {
        int s = 0;
        for (char c : value) s = c >= '0' && c <= '9' && s >= 0 ? s * 10 + (c - '0') : -1;
        if (s >= 100) *status = s;
      }
    } else if (!name.empty() && name[0] != ':') {
      AddField(t, h, name, value);
    }
  }
  // Fields the decoder left out make these headers cut too.
  if (cut) h.cut = true;
}

// Made afresh for each H2Feed call; client_ picks side[1] for the client's bytes and side[0] for
// the server's.
class Reader {
 public:
  Reader(H2Conn& h, const vtl_sdk::Input& in) : h_(h), in_(in), client_(in.originator) {}

  Outcome Frame(uint8_t type, uint8_t flags, uint32_t stream, const uint8_t* p, size_t n) {
    H2Side& side = h_.side[client_ ? 1 : 0];
    // Taken before unpadding, so padding and the frame header count as wire bytes.
    uint64_t wire = kFrameHeader + n;
    // While a header block is open on this side, only CONTINUATION frames of that same stream may
    // come.
    if (side.block_stream && (type != kContinuation || stream != side.block_stream)) {
      return Fail("http2_malformed_frame");
    }
    switch (type) {
      case kData: {
        if (stream == 0) return Fail("http2_malformed_frame");
        if (!Unpad(flags, p, n)) return Fail("http2_malformed_frame");
        Transaction* t = Find(stream);
        // Such DATA is neither counted nor kept.
        if (!t) return Outcome::kOk;  // a stream already closed or never seen
        Count(*t, wire);
        if (client_) {
          t->request_body.Take(p, n);
          if (t->grpc) t->grpc_request.Take(p, n);
        } else {
          t->response_body.Take(p, n);
          if (t->grpc) t->grpc_response.Take(p, n);
          t->end_ns = in_.timestamp_ns;
        }
        if (flags & kEndStream) return EndStream(stream);
        return Outcome::kOk;
      }
      case kHeaders: {
        // With the PRIORITY flag the payload starts with 5 bytes of dependency and weight, skipped
        // here.
        if (stream == 0 || !Unpad(flags, p, n)) return Fail("http2_malformed_frame");
        if (flags & kPriorityFlag) {
          if (n < 5) return Fail("http2_malformed_frame");
          p += 5;
          n -= 5;
        }
        return StartBlock(side, kHeaders, flags, stream, 0, p, n, wire);
      }
      case kPushPromise: {
        // Only a server may promise; the promised id is masked like any stream id.
        if (client_ || stream == 0 || !Unpad(flags, p, n) || n < 4) {
          return Fail("http2_malformed_frame");
        }
        uint32_t promised = Read32(p) & 0x7FFFFFFF;
        return StartBlock(side, kPushPromise, flags, stream, promised, p + 4, n - 4, wire);
      }
      case kContinuation: {
        if (!side.block_stream) return Fail("http2_malformed_frame");
        if (!side.block.Append(reinterpret_cast<const char*>(p), n))
          return Fail("http_memory_limit");
        // Limits the gathered fragments, not only the single frame.
        if (side.block.size() > 4 * kMaxHeaderBlock) return Fail("http_header_limit");
        side.block_wire += wire;
        if (!(flags & kEndHeaders)) return Outcome::kOk;
        // Copied out before Clear so the bytes survive it; the flags passed on are those of the
        // opening frame, which carries END_STREAM.
        std::string block = side.block.str();
        side.block.Clear();
        uint32_t s = side.block_stream;
        side.block_stream = 0;
        return Block(side, side.block_type, side.block_flags, s, side.block_promised,
                     reinterpret_cast<const uint8_t*>(block.data()), block.size(), side.block_wire,
                     side.block_ns);
      }
      case kRstStream: {
        // The payload is exactly the 4-byte error code.
        if (stream == 0 || n != 4) return Fail("http2_malformed_frame");
        auto it = h_.streams.find(stream);
        if (it == h_.streams.end()) return Outcome::kOk;
        Transaction& t = *it->second.t;
        Count(t, wire);
        t.reset_code = Read32(p);
        t.end_ns = in_.timestamp_ns;
        // A reset ends the exchange: nothing more of the request will come.
        t.request_done = true;
        // Moved out of the map before erase so the transaction outlives its entry while it is
        // emitted; a failed emit retires the connection.
        TxnPtr done = std::move(it->second.t);
        h_.streams.erase(it);
        return EmitTransaction(in_.handle, *done, false) ? Outcome::kOk : Outcome::kRetire;
      }
      default:
        // PRIORITY, SETTINGS, PING, GOAWAY, WINDOW_UPDATE and unknown
        // types carry nothing reported.
        return Outcome::kOk;
    }
  }

 private:
  // Every failure flushes all open streams of the connection as incomplete, then asks for
  // retirement.
  Outcome Fail(const char* reason) {
    EmitAnomaly(in_.handle, reason);
    H2Flush(h_, in_.handle);
    return Outcome::kRetire;
  }

  // The pad length byte must be smaller than the payload: with n 10, a pad of 9 leaves 0 bytes of
  // data, a pad of 10 is malformed.
  static bool Unpad(uint8_t flags, const uint8_t*& p, size_t& n) {
    if (!(flags & kPadded)) return true;
    if (n < 1 || p[0] >= n) return false;
    size_t pad = p[0];
    ++p;
    n -= 1 + pad;
    return true;
  }

  Transaction* Find(uint32_t stream) {
    auto it = h_.streams.find(stream);
    return it == h_.streams.end() ? nullptr : it->second.t.get();
  }

  void Count(Transaction& t, uint64_t wire) {
    if (client_) {
      t.bytes_sent += wire;
    } else {
      t.bytes_received += wire;
    }
  }

  // END_STREAM from the client only marks the request done; from the server it emits the
  // transaction and forgets the stream.
  Outcome EndStream(uint32_t stream) {
    auto it = h_.streams.find(stream);
    if (it == h_.streams.end()) return Outcome::kOk;
    Transaction& t = *it->second.t;
    if (client_) {
      t.request_done = true;
      return Outcome::kOk;
    }
    t.end_ns = in_.timestamp_ns;
    TxnPtr done = std::move(it->second.t);
    h_.streams.erase(it);
    // A server that ends its stream before the client finished its request
    // leaves the request incomplete; the record says so.
    return EmitTransaction(in_.handle, *done, false) ? Outcome::kOk : Outcome::kRetire;
  }

  // A block ending in this frame is decoded in place; otherwise its fragment, type, flags,
  // promised id, wire bytes and arrival time wait in side until the last CONTINUATION.
  Outcome StartBlock(H2Side& side, uint8_t type, uint8_t flags, uint32_t stream, uint32_t promised,
                     const uint8_t* p, size_t n, uint64_t wire) {
    if (flags & kEndHeaders) {
      return Block(side, type, flags, stream, promised, p, n, wire, in_.timestamp_ns);
    }
    side.block.Clear();
    if (!side.block.Append(reinterpret_cast<const char*>(p), n)) return Fail("http_memory_limit");
    side.block_stream = stream;
    side.block_type = type;
    side.block_flags = flags;
    side.block_promised = promised;
    side.block_wire = wire;
    side.block_ns = in_.timestamp_ns;
    return Outcome::kOk;
  }

  // A new stream's transaction, or null (and one anomaly) past the cap.
  Transaction* Open(uint32_t stream, int64_t ts) {
    // The anomaly is emitted only the first time the cap is hit on this connection.
    if (h_.streams.size() >= kMaxStreams) {
      if (!h_.stream_limit_reported) EmitAnomaly(in_.handle, "http2_stream_limit");
      h_.stream_limit_reported = true;
      return nullptr;
    }
    auto t = std::make_unique<Transaction>();
    t->stream_id = stream;
    t->start_ns = ts;
    Transaction* raw = t.get();
    // operator[] creates the map entry for the new stream.
    h_.streams[stream].t = std::move(t);
    return raw;
  }

  // Decoding comes first, even for streams that are unknown or will be ignored, so the direction's
  // dynamic table stays in step with the sender.
  Outcome Block(H2Side& side, uint8_t type, uint8_t flags, uint32_t stream, uint32_t promised,
                const uint8_t* p, size_t n, uint64_t wire, int64_t ts) {
    // Reused from block to block; given back after a block of many fields.
    static std::vector<HeaderField> fields;
    // One vector is shared by all calls; its storage is freed once it grew past 256 fields.
    if (fields.capacity() > 256) std::vector<HeaderField>().swap(fields);
    fields.clear();
    bool cut = false;
    if (!side.hpack.Decode(p, n, &fields, &cut)) {
      return Fail(side.hpack.over_budget() ? "http_memory_limit" : "http2_hpack_error");
    }
    if (type == kPushPromise) {
      // The server's promise: a request it answers unasked, on a new stream.
      if (Find(promised) || promised == 0) return Outcome::kOk;
      Transaction* t = Open(promised, ts);
      if (!t) return Outcome::kOk;
      TakeRequest(*t, fields, cut);
      t->push = true;
      t->request_done = true;
      // The promise was sent by the server, so its bytes count as received.
      t->bytes_received += wire;
      return Outcome::kOk;
    }
    Transaction* t = Find(stream);
    if (client_) {
      if (!t) {
        t = Open(stream, ts);
        if (!t) return Outcome::kOk;
        TakeRequest(*t, fields, cut);
        t->bytes_sent += wire;
        // The request is reported as soon as its first header block is read; a failed report
        // retires the connection.
        if (!EmitRequest(in_.handle, *t)) return Outcome::kRetire;
      } else {
        TakeFields(*t, t->request_headers, fields, cut, nullptr);  // trailers
        t->bytes_sent += wire;
      }
    } else {
      // A server block for a stream not open is decoded but otherwise ignored.
      if (!t) return Outcome::kOk;
      t->bytes_received += wire;
      t->end_ns = in_.timestamp_ns;
      if (!t->response_started) {
        int status = 0;
        Headers h;
        TakeFields(*t, h, fields, cut, &status);
        // A response block with no usable :status ends the connection.
        if (status == 0) return Fail("http2_malformed_headers");
        // A 1xx block without END_STREAM is interim: response_started stays false, so the next
        // HEADERS is read as the response.
        if (status < 200 && !(flags & kEndStream)) return Outcome::kOk;  // interim
        t->response_started = true;
        t->status = status;
        t->response_headers = std::move(h);
        t->response_body.encoding = ContentEncoding(t->response_headers);
        t->response_body.hex = t->grpc;
      } else {
        TakeFields(*t, t->response_headers, fields, cut, nullptr);  // trailers
      }
    }
    if (flags & kEndStream) return EndStream(stream);
    return Outcome::kOk;
  }

  H2Conn& h_;
  const vtl_sdk::Input& in_;
  bool client_;
};

}  // namespace

// Only the client side (index 1) is made to expect the preface.
std::unique_ptr<H2Conn> NewH2() {
  auto h = std::make_unique<H2Conn>();
  h->side[1].preface_left = kPrefaceSize;
  return h;
}

// An exchange upgraded from HTTP/1.1 becomes stream 1: its request already went over HTTP/1.1, so
// only the response is awaited here.
std::unique_ptr<H2Conn> NewH2Upgraded(TxnPtr t) {
  auto h = NewH2();
  t->stream_id = 1;
  t->version = "2";
  t->request_done = true;
  t->response_started = false;
  h->streams[1].t = std::move(t);
  return h;
}

// Checks whether a frame header is a SETTINGS frame: payload a multiple of 6 bytes, no flag but
// ACK, and all 32 bits of stream id zero. Example: 00 00 0C 04 00 00 00 00 00 passes.
bool LooksLikeSettings(const uint8_t* p, size_t n) {
  if (n < kFrameHeader) return false;
  uint32_t len = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  return p[3] == kSettings && len % 6 == 0 && (p[4] & ~1u) == 0 && Read32(p + 5) == 0;
}

Outcome H2Feed(H2Conn& h, const vtl_sdk::Input& in, const uint8_t* p, size_t n) {
  if (n == 0) return Outcome::kOk;
  H2Side& side = h.side[in.originator ? 1 : 0];
  const uint8_t* end = p + n;
  if (side.preface_left) {
    // The offset into the preface already matched; with 24 bytes left and 10 arriving, 10 are
    // compared and 14 stay for the next call.
    size_t at = kPrefaceSize - side.preface_left;
    size_t k = std::min<size_t>(side.preface_left, n);
    if (std::memcmp(p, kClientPreface + at, k) != 0) {
      EmitAnomaly(in.handle, "http2_malformed_preface");
      H2Flush(h, in.handle);
      return Outcome::kRetire;
    }
    side.preface_left -= k;
    p += k;
  }
  Reader reader(h, in);
  while (p < end) {
    // A whole frame in the input is read in place; pieces are gathered.
    const uint8_t* frame = nullptr;
    size_t size = 0;
    // The fast path is taken only when no partial frame waits in side.frame; otherwise the new
    // bytes must join it first.
    if (side.frame.empty() && end - p >= static_cast<ptrdiff_t>(kFrameHeader)) {
      size = kFrameHeader + ((size_t{p[0]} << 16) | (size_t{p[1]} << 8) | p[2]);
      if (size > kMaxFrame + kFrameHeader) {
        EmitAnomaly(in.handle, "http2_frame_limit");
        H2Flush(h, in.handle);
        return Outcome::kRetire;
      }
      if (static_cast<size_t>(end - p) >= size) {
        frame = p;
        p += size;
      }
    }
    if (!frame) {
      size_t have = side.frame.size();
      size_t want = kFrameHeader;
      // Until the header is complete only its 9 bytes are wanted; then the whole frame.
      if (have >= kFrameHeader) {
        const auto* f = reinterpret_cast<const uint8_t*>(side.frame.str().data());
        want = kFrameHeader + ((size_t{f[0]} << 16) | (size_t{f[1]} << 8) | f[2]);
      }
      // Takes no more than this frame needs, so any following frame stays in the input.
      size_t k = std::min<size_t>(want - have, static_cast<size_t>(end - p));
      if (!side.frame.Append(reinterpret_cast<const char*>(p), k)) {
        EmitAnomaly(in.handle, "http_memory_limit");
        H2Flush(h, in.handle);
        return Outcome::kRetire;
      }
      p += k;
      // Having just completed the header, the length is checked before any payload is gathered; a
      // zero-length frame is dispatched at once.
      if (side.frame.size() == kFrameHeader) {
        const auto* f = reinterpret_cast<const uint8_t*>(side.frame.str().data());
        size_t len = (size_t{f[0]} << 16) | (size_t{f[1]} << 8) | f[2];
        if (len > kMaxFrame) {
          EmitAnomaly(in.handle, "http2_frame_limit");
          H2Flush(h, in.handle);
          return Outcome::kRetire;
        }
        if (len) continue;
      } else if (side.frame.size() < want) {
        continue;
      }
      if (side.frame.size() < kFrameHeader) continue;
      // Copied before Clear so the frame stays valid while the reader handles it.
      std::string whole = side.frame.str();
      side.frame.Clear();
      const auto* f = reinterpret_cast<const uint8_t*>(whole.data());
      Outcome out = reader.Frame(f[3], f[4], Read32(f + 5) & 0x7FFFFFFF, f + kFrameHeader,
                                 whole.size() - kFrameHeader);
      if (out == Outcome::kRetire) return out;
      continue;
    }
    Outcome out = reader.Frame(frame[3], frame[4], Read32(frame + 5) & 0x7FFFFFFF,
                               frame + kFrameHeader, size - kFrameHeader);
    if (out == Outcome::kRetire) return out;
  }
  return Outcome::kOk;
}

// Emits each remaining transaction marked as flushed, goes on after a failed emit, and returns
// false when any one failed; the stream map is emptied either way.
bool H2Flush(H2Conn& h, uint64_t handle) {
  bool ok = true;
  for (auto& [id, s] : h.streams) {
    if (s.t) ok = EmitTransaction(handle, *s.t, true) && ok;
  }
  h.streams.clear();
  return ok;
}

}  // namespace vtl_http
