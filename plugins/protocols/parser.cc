// vantorel.protocols: HTTP/1.0 and HTTP/1.1 over TCP, and the way into
// HTTP/2 and WebSocket.
//
// Each direction of a connection runs its own message parser. Requests are
// queued in arrival order; every response is paired with the oldest waiting
// request (HTTP/1.x has no other correlation), which makes pipelining and
// keep-alive work the same way. One http.request record leaves when a
// request's header block is complete (the host drops it unless request
// events are on) and one http.transaction when its final response is
// complete. Interim 1xx responses (100-continue) are counted but are not the
// status; 101 switches the connection away from HTTP/1.x.
//
// HTTP/2 (prior knowledge, an h2c upgrade, or a connection opened as http2
// or grpc) continues in http2.cc and WebSocket after its 101 in
// websocket.cc; what was seen of HTTP/1.x before is reported here.
//
// Every buffer is bounded: header blocks and trailers 64 KiB, chunk lines
// 4 KiB, kept bodies 64 KiB each, 32 waiting requests per connection, 4,096
// connections, and a budget over all connections for buffered header bytes
// and kept bodies.
#include <deque>
#include <unordered_map>

#include "common.h"
#include "http2.h"
#include "websocket.h"

namespace vtl_http {
namespace {

enum class Phase {
  kHead,        // reading a header block
  kLength,      // a body of known length
  kChunkSize,   // a chunk-size line
  kChunkData,   // chunk bytes
  kChunkEnd,    // the CR LF after chunk bytes
  kTrailers,    // the trailer block after the last chunk
  kUntilClose,  // a response body delimited by the end of the connection
  kTunnel,      // after CONNECT or an upgrade: not HTTP/1.x any more
  kDead,        // stopped after an error
};

struct Direction {
  Phase phase = Phase::kHead;
  HeldString carry;        // the unfinished header block, chunk line or trailers
  uint64_t remaining = 0;  // bytes left of a length body or a chunk
  int64_t head_ns = 0;     // when the first byte of the current header block came
};

struct Connection {
  Direction side[2];  // [1]: client (originator), [0]: server
  // A request that asked for 100 Continue was refused with a final answer
  // before any of its body came: the client may send the body anyway or
  // drop it and go on with its next request.
  bool body_may_be_dropped = false;
  std::deque<TxnPtr> waiting;
  Transaction* reading_request = nullptr;  // the request whose body is being read
  TxnPtr response;                         // the transaction whose response is being read
  bool unmatched_reported = false;
  // Once the connection leaves HTTP/1.x for HTTP/2 or WebSocket.
  std::unique_ptr<H2Conn> h2;
  std::unique_ptr<WsConn> ws;
};

std::unordered_map<uint64_t, std::unique_ptr<Connection>>& Connections() {
  static auto* all = new std::unordered_map<uint64_t, std::unique_ptr<Connection>>();
  return *all;
}

// Emits every transaction still open as incomplete and forgets them.
bool FlushIncomplete(uint64_t handle, Connection& c) {
  bool ok = true;
  if (c.response) {
    ok = EmitTransaction(handle, *c.response, true) && ok;
    if (c.reading_request == c.response.get()) c.reading_request = nullptr;
    c.response.reset();
  }
  while (!c.waiting.empty()) {
    ok = EmitTransaction(handle, *c.waiting.front(), true) && ok;
    if (c.reading_request == c.waiting.front().get()) c.reading_request = nullptr;
    c.waiting.pop_front();
  }
  c.reading_request = nullptr;
  return ok;
}

// --- Shared framing ---

// Appends input up to and including the next LF to carry. Returns 1 when a
// line is complete, 0 when the input ran out first, -1 when carry would pass
// limit (or the shared budget; *budget is then set).
int TakeLine(const uint8_t*& p, const uint8_t* end, HeldString& carry, size_t limit, bool* budget) {
  const uint8_t* lf = vtl_sdk::FindByte(p, static_cast<size_t>(end - p), '\n');
  const uint8_t* stop = lf ? lf + 1 : end;
  size_t n = static_cast<size_t>(stop - p);
  if (carry.size() + n > limit) {
    size_t room = limit - carry.size();
    carry.Append(reinterpret_cast<const char*>(p), room);
    p += room;
    return -1;
  }
  if (!carry.Append(reinterpret_cast<const char*>(p), n)) {
    *budget = true;
    return -1;
  }
  p = stop;
  return lf ? 1 : 0;
}

// The last line of carry is empty (the block ends).
bool EndsBlock(const std::string& s) {
  size_t n = s.size();
  if (n >= 2 && s[n - 1] == '\n' && s[n - 2] == '\n') return true;
  return n >= 4 && s.compare(n - 4, 4, "\r\n\r\n") == 0;
}

bool IsBlankLine(const std::string& s) { return s == "\n" || s == "\r\n"; }

// The length of a whole header block at the start of [p, end), ended the
// way TakeLine and EndsBlock end it, when it can be read in place: its
// first line is not blank, it is within kMaxHeaderBlock and the shared
// budget would have taken it. 0 otherwise: the line-by-line path decides.
size_t WholeBlock(const uint8_t* p, const uint8_t* end) {
  const uint8_t* q = p;
  while (true) {
    const uint8_t* lf = vtl_sdk::FindByte(q, static_cast<size_t>(end - q), '\n');
    if (!lf) return 0;
    size_t n = static_cast<size_t>(lf + 1 - p);
    if (n > kMaxHeaderBlock || held_bytes + n > kHeldBudget) return 0;
    if (q == p) {
      if (n == 1 || (n == 2 && p[0] == '\r')) return 0;  // a blank line first
    } else if (lf[-1] == '\n' || (n >= 4 && lf[-1] == '\r' && lf[-2] == '\n' && lf[-3] == '\r')) {
      return n;
    }
    q = lf + 1;
  }
}

// Parses a chunk-size line (extensions ignored); -1 when invalid.
int64_t ParseChunkSize(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  size_t semi = line.find(';');
  std::string_view digits = Trim(line.substr(0, semi));
  if (digits.empty() || digits.size() > 13) return -1;
  uint64_t n = 0;
  for (char c : digits) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      v = (c | 0x20) - 'a' + 10;
    } else {
      return -1;
    }
    n = n * 16 + static_cast<uint64_t>(v);
  }
  return static_cast<int64_t>(n);
}

// Result of feeding one direction.
// Reads body bytes of the current message of d (length or chunked) into
// body, counting wire bytes in *wire. Returns -1 on bad framing, 1 when the
// body is complete, 0 when more input is needed.
int ReadBody(Direction& d, const uint8_t*& p, const uint8_t* end, Body& body, uint64_t* wire,
             Headers* trailers, bool* budget) {
  while (true) {
    switch (d.phase) {
      case Phase::kLength: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(d.remaining, end - p));
        body.Take(p, n);
        p += n;
        *wire += n;
        d.remaining -= n;
        if (d.remaining == 0) return 1;
        return 0;
      }
      case Phase::kChunkSize: {
        if (p == end) return 0;
        const uint8_t* before = p;
        int got = TakeLine(p, end, d.carry, kMaxChunkLine, budget);
        *wire += static_cast<uint64_t>(p - before);
        if (got < 0) return -1;
        if (got == 0) return 0;
        int64_t size = ParseChunkSize(d.carry.str());
        d.carry.Clear();
        if (size < 0) return -1;
        if (size == 0) {
          d.phase = Phase::kTrailers;
        } else {
          d.remaining = static_cast<uint64_t>(size);
          d.phase = Phase::kChunkData;
        }
        break;
      }
      case Phase::kChunkData: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(d.remaining, end - p));
        body.Take(p, n);
        p += n;
        *wire += n;
        d.remaining -= n;
        if (d.remaining) return 0;
        d.phase = Phase::kChunkEnd;
        break;
      }
      case Phase::kChunkEnd: {
        if (p == end) return 0;
        const uint8_t* before = p;
        int got = TakeLine(p, end, d.carry, 2, budget);
        *wire += static_cast<uint64_t>(p - before);
        if (got < 0) return -1;
        if (got == 0) return 0;
        bool blank = IsBlankLine(d.carry.str());
        d.carry.Clear();
        if (!blank) return -1;
        d.phase = Phase::kChunkSize;
        break;
      }
      case Phase::kTrailers: {
        if (p == end) return 0;
        const uint8_t* before = p;
        int got = TakeLine(p, end, d.carry, kMaxHeaderBlock, budget);
        *wire += static_cast<uint64_t>(p - before);
        if (got < 0) return -1;
        if (got == 0) return 0;
        const std::string& block = d.carry.str();
        if (!IsBlankLine(block) && !EndsBlock(block)) break;  // more trailer lines
        if (!ParseFields(block, *trailers)) {
          d.carry.Clear();
          return -1;
        }
        d.carry.Clear();
        return 1;
      }
      default:
        return -1;
    }
  }
}

// Chooses the framing of a message body from its headers: 1 when a body
// follows (phase set), 0 when there is none, -1 when the framing is invalid.
int StartBody(Direction& d, const Headers& h, bool request) {
  const std::string* te = h.Find("transfer-encoding");
  const std::string* cl = h.Find("content-length");
  if (te) {
    if (LastItem(*te) == "chunked") {
      d.phase = Phase::kChunkSize;
      return 1;
    }
    if (request) return -1;  // a request body must be chunked to be framed
    d.phase = Phase::kUntilClose;
    return 1;
  }
  if (cl) {
    int64_t n = ParseLength(*cl);
    if (n < 0) return -1;
    if (n == 0) return 0;
    d.remaining = static_cast<uint64_t>(n);
    d.phase = Phase::kLength;
    return 1;
  }
  if (request) return 0;
  d.phase = Phase::kUntilClose;
  return 1;
}

// --- Requests (client direction) ---

constexpr char kPreface[] = "PRI * HTTP/2.0\r\n";

// Builds a transaction from a complete request header block (or the whole
// lines of one cut at the limit); null when the request line is not
// HTTP/1.x. *h2 is set for the HTTP/2 connection preface.
TxnPtr ParseRequestHead(std::string_view block, bool cut, bool* h2) {
  size_t lf = block.find('\n');
  std::string_view line(block.data(), lf == std::string_view::npos ? block.size() : lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (block.compare(0, sizeof(kPreface) - 1, kPreface) == 0) {
    *h2 = true;
    return nullptr;
  }
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return nullptr;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return nullptr;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string version = ParseVersion(line.substr(sp2 + 1));
  if (version.empty() || version[0] != '1') return nullptr;
  for (char c : method) {
    if (!IsTokenChar(c)) return nullptr;
  }
  for (char c : target) {
    if (static_cast<uint8_t>(c) <= 0x20 || c == 0x7f) return nullptr;
  }
  auto t = std::make_unique<Transaction>();
  t->method.assign(method);
  t->version = version;
  t->request_cut = cut;
  if (method == "CONNECT") {
    t->path.assign(target);
  } else {
    std::string_view rest = target;
    // absolute-form: the path starts after the authority.
    size_t scheme = rest.find("://");
    if (rest.front() != '/' && scheme != std::string_view::npos) {
      size_t slash = rest.find_first_of("/?", scheme + 3);
      rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    size_t q = rest.find('?');
    t->path.assign(rest.substr(0, q));
    if (t->path.empty()) t->path = "/";
    if (q != std::string_view::npos) {
      t->has_query = true;
      t->query.assign(rest.substr(q + 1));
    }
  }
  std::string_view fields = lf == std::string_view::npos ? std::string_view() : block.substr(lf + 1);
  if (cut) {
    // Only whole lines of a cut block.
    size_t last = fields.rfind('\n');
    fields = last == std::string_view::npos ? std::string_view() : fields.substr(0, last + 1);
  }
  if (!ParseFields(fields, t->request_headers)) return nullptr;
  if (const std::string* up = t->request_headers.Find("upgrade")) {
    t->upgrade_websocket = ListHas(*up, "websocket");
    t->upgrade_h2c = ListHas(*up, "h2c");
  }
  t->request_body.encoding = ContentEncoding(t->request_headers);
  if (const std::string* expect = t->request_headers.Find("expect")) {
    t->expect_continue = ListHas(*expect, "100-continue");
  }
  return t;
}

// The bytes begin like a request line: an upper-case method and a space.
bool StartsRequestLine(const uint8_t* p, const uint8_t* end) {
  size_t n = 0;
  while (p + n < end && n < 16 && p[n] >= 'A' && p[n] <= 'Z') ++n;
  return n >= 3 && p + n < end && p[n] == ' ';
}

Outcome FeedRequests(const vtl_sdk::Input& in, Connection& c) {
  Direction& d = c.side[1];
  const uint8_t* p = in.data;
  const uint8_t* end = in.data + in.size;
  while (p < end) {
    switch (d.phase) {
      case Phase::kDead:
      case Phase::kTunnel:
        return Outcome::kOk;
      case Phase::kHead: {
        bool budget = false;
        bool cut = false;
        std::string_view block;
        size_t whole = 0;
        if (d.carry.empty()) {
          d.head_ns = in.timestamp_ns;
          whole = WholeBlock(p, end);
        }
        if (whole) {
          block = std::string_view(reinterpret_cast<const char*>(p), whole);
          p += whole;
        } else {
          int got = TakeLine(p, end, d.carry, kMaxHeaderBlock, &budget);
          if (got == 0) return Outcome::kOk;
          if (got > 0 && d.carry.size() <= 2 && IsBlankLine(d.carry.str())) {
            d.carry.Clear();  // empty lines between requests
            continue;
          }
          if (got > 0 && !EndsBlock(d.carry.str())) continue;
          cut = got < 0;
          if (cut && budget) {
            EmitAnomaly(in.handle, "http_memory_limit");
            FlushIncomplete(in.handle, c);
            return Outcome::kRetire;
          }
          block = d.carry.str();
        }
        bool h2 = false;
        TxnPtr t = ParseRequestHead(block, cut, &h2);
        uint64_t head_bytes = block.size();
        if (h2 && !cut) {
          // HTTP/2 with prior knowledge: what came of HTTP/1.x before is
          // over; the preface read so far and the rest go to HTTP/2.
          FlushIncomplete(in.handle, c);
          if (!c.h2) c.h2 = NewH2();
          std::string preface(block);
          d.carry.Clear();
          d.phase = Phase::kTunnel;
          c.side[0].phase = Phase::kTunnel;
          if (H2Feed(*c.h2, in, reinterpret_cast<const uint8_t*>(preface.data()), preface.size()) ==
              Outcome::kRetire) {
            return Outcome::kRetire;
          }
          return H2Feed(*c.h2, in, p, static_cast<size_t>(end - p));
        }
        d.carry.Clear();
        if (!t) {
          EmitAnomaly(in.handle, h2 ? "http2_malformed_preface" : "http_malformed_request");
          d.phase = Phase::kDead;
          if (c.waiting.empty() && !c.response) return Outcome::kRetire;
          return Outcome::kOk;
        }
        if (c.waiting.size() >= kMaxPending) {
          EmitAnomaly(in.handle, "http_pending_limit");
          FlushIncomplete(in.handle, c);
          return Outcome::kRetire;
        }
        t->start_ns = d.head_ns;
        t->bytes_sent = head_bytes;
        if (!EmitRequest(in.handle, *t)) return Outcome::kRetire;
        Transaction* raw = t.get();
        c.waiting.push_back(std::move(t));
        if (cut) {
          EmitAnomaly(in.handle, "http_header_limit");
          d.phase = Phase::kDead;  // where this request ends is unknown
          return Outcome::kOk;
        }
        int body = StartBody(d, raw->request_headers, true);
        if (body < 0) {
          EmitAnomaly(in.handle, "http_malformed_request");
          d.phase = Phase::kDead;
          return Outcome::kOk;
        }
        if (body == 0) {
          raw->request_done = true;
        } else {
          c.reading_request = raw;
        }
        break;
      }
      case Phase::kLength:
      case Phase::kChunkSize:
      case Phase::kChunkData:
      case Phase::kChunkEnd:
      case Phase::kTrailers: {
        if (c.body_may_be_dropped) {
          c.body_may_be_dropped = false;
          if (StartsRequestLine(p, end)) {
            // The client dropped the refused body: a new request begins.
            d.phase = Phase::kHead;
            d.carry.Clear();
            break;
          }
        }
        // The body of a request already answered still has to be skipped.
        Body sink;
        Headers trailers_sink;
        uint64_t wire = 0;
        bool budget = false;
        Transaction* t = c.reading_request;
        int got = ReadBody(d, p, end, t ? t->request_body : sink, &wire,
                           t ? &t->request_headers : &trailers_sink, &budget);
        if (t) {
          t->bytes_sent += wire;
          t->body_wire += wire;
        }
        if (got < 0) {
          EmitAnomaly(in.handle, budget ? "http_memory_limit" : "http_malformed_request");
          d.phase = Phase::kDead;
          if (budget) {
            FlushIncomplete(in.handle, c);
            return Outcome::kRetire;
          }
          return Outcome::kOk;
        }
        if (got == 1) {
          if (t) t->request_done = true;
          c.reading_request = nullptr;
          d.phase = Phase::kHead;
        }
        break;
      }
      case Phase::kUntilClose:
        return Outcome::kOk;  // requests are never close-delimited
    }
  }
  return Outcome::kOk;
}

// --- Responses (server direction) ---

// Emits the transaction of the finished response and prepares for the next.
bool FinishResponse(uint64_t handle, Connection& c, int64_t ts) {
  TxnPtr t = std::move(c.response);
  t->end_ns = ts;
  if (c.reading_request == t.get()) {
    c.reading_request = nullptr;
    c.body_may_be_dropped = t->expect_continue && t->body_wire == 0;
  }
  return EmitTransaction(handle, *t, false);
}

Outcome FeedResponses(const vtl_sdk::Input& in, Connection& c) {
  Direction& d = c.side[0];
  const uint8_t* p = in.data;
  const uint8_t* end = in.data + in.size;
  while (p < end) {
    switch (d.phase) {
      case Phase::kDead:
      case Phase::kTunnel:
        return Outcome::kOk;
      case Phase::kHead: {
        if (d.carry.empty() && c.waiting.empty() && !c.response &&
            LooksLikeSettings(p, static_cast<size_t>(end - p))) {
          // An HTTP/2 server speaks first with its SETTINGS: the client's
          // preface is on its way.
          c.h2 = NewH2();
          d.phase = Phase::kTunnel;
          c.side[1].phase = Phase::kTunnel;
          return H2Feed(*c.h2, in, p, static_cast<size_t>(end - p));
        }
        const uint8_t* before = p;
        std::string_view block;
        size_t whole = d.carry.empty() ? WholeBlock(p, end) : 0;
        if (whole) {
          block = std::string_view(reinterpret_cast<const char*>(p), whole);
          p += whole;
          if (!c.waiting.empty()) c.waiting.front()->bytes_received += whole;
        } else {
          bool budget = false;
          int got = TakeLine(p, end, d.carry, kMaxHeaderBlock, &budget);
          uint64_t consumed = static_cast<uint64_t>(p - before);
          if (!c.waiting.empty()) c.waiting.front()->bytes_received += consumed;
          if (got == 0) return Outcome::kOk;
          if (got > 0 && d.carry.size() <= 2 && IsBlankLine(d.carry.str())) {
            d.carry.Clear();
            continue;
          }
          if (got > 0 && !EndsBlock(d.carry.str())) continue;
          if (got < 0) {
            EmitAnomaly(in.handle, budget ? "http_memory_limit" : "http_header_limit");
            FlushIncomplete(in.handle, c);
            return Outcome::kRetire;
          }
          block = d.carry.str();
        }
        size_t lf = block.find('\n');
        std::string_view line(block.data(), lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string version = ParseVersion(line.substr(0, 8));
        int status = -1;
        if (!version.empty() && version[0] == '1' && line.size() >= 12 && line[8] == ' ' &&
            (line.size() == 12 || line[12] == ' ')) {
          status = 0;
          for (size_t i = 9; i < 12 && status >= 0; ++i) {
            status = line[i] >= '0' && line[i] <= '9' ? status * 10 + (line[i] - '0') : -1;
          }
          if (status < 100) status = -1;
        }
        Headers headers;
        if (status < 0 || !ParseFields(block.substr(lf + 1), headers)) {
          d.carry.Clear();
          EmitAnomaly(in.handle, "http_malformed_response");
          FlushIncomplete(in.handle, c);
          return Outcome::kRetire;
        }
        d.carry.Clear();
        if (c.waiting.empty()) {
          // A reply to nothing seen (or to a request that was not HTTP/1.x).
          if (!c.unmatched_reported) EmitAnomaly(in.handle, "http_unmatched_response");
          c.unmatched_reported = true;
          d.phase = Phase::kDead;
          return Outcome::kOk;
        }
        if (status < 200 && status != 101) {
          continue;  // interim: 100 Continue, 102, 103 Early Hints
        }
        c.response = std::move(c.waiting.front());
        c.waiting.pop_front();
        Transaction& t = *c.response;
        t.response_started = true;
        t.status = status;
        t.response_headers = std::move(headers);
        t.response_body.encoding = ContentEncoding(t.response_headers);
        if (status == 101 || (t.method == "CONNECT" && status < 300)) {
          // The connection leaves HTTP/1.x.
          d.phase = Phase::kTunnel;
          c.side[1].phase = Phase::kTunnel;
          t.end_ns = in.timestamp_ns;
          const uint8_t* rest = p;
          size_t rest_size = static_cast<size_t>(end - p);
          if (status == 101 && t.upgrade_h2c) {
            // The request becomes stream 1 of HTTP/2: one record, no
            // separate one for the 101.
            TxnPtr upgraded = std::move(c.response);
            if (c.reading_request == upgraded.get()) c.reading_request = nullptr;
            if (!FlushIncomplete(in.handle, c)) return Outcome::kRetire;
            c.h2 = NewH2Upgraded(std::move(upgraded));
            return H2Feed(*c.h2, in, rest, rest_size);
          }
          std::unique_ptr<WsConn> ws;
          const char* reason = nullptr;
          if (status == 101 && t.upgrade_websocket) {
            ws = NewWebSocket(t.request_headers, t.response_headers, &reason);
          }
          t.request_done = true;
          if (!FinishResponse(in.handle, c, in.timestamp_ns)) return Outcome::kRetire;
          if (reason && !EmitAnomaly(in.handle, reason)) return Outcome::kRetire;
          if (!FlushIncomplete(in.handle, c)) return Outcome::kRetire;
          if (ws) {
            c.ws = std::move(ws);
            return WsFeed(*c.ws, in, rest, rest_size);
          }
          return reason ? Outcome::kRetire : Outcome::kOk;
        }
        bool no_body = t.method == "HEAD" || status == 204 || status == 304;
        int body = no_body ? 0 : StartBody(d, t.response_headers, false);
        if (body < 0) {
          EmitAnomaly(in.handle, "http_malformed_response");
          FlushIncomplete(in.handle, c);
          return Outcome::kRetire;
        }
        if (body == 0) {
          d.phase = Phase::kHead;
          if (!FinishResponse(in.handle, c, in.timestamp_ns)) return Outcome::kRetire;
        }
        break;
      }
      case Phase::kUntilClose: {
        Transaction& t = *c.response;
        size_t n = static_cast<size_t>(end - p);
        t.response_body.Take(p, n);
        t.bytes_received += n;
        t.end_ns = in.timestamp_ns;
        return Outcome::kOk;
      }
      default: {
        Transaction& t = *c.response;
        uint64_t wire = 0;
        bool budget = false;
        int got = ReadBody(d, p, end, t.response_body, &wire, &t.response_headers, &budget);
        t.bytes_received += wire;
        t.end_ns = in.timestamp_ns;
        if (got < 0) {
          EmitAnomaly(in.handle, budget ? "http_memory_limit" : "http_malformed_response");
          FlushIncomplete(in.handle, c);
          return Outcome::kRetire;
        }
        if (got == 1) {
          d.phase = Phase::kHead;
          if (!FinishResponse(in.handle, c, in.timestamp_ns)) return Outcome::kRetire;
        }
        break;
      }
    }
  }
  return Outcome::kOk;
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

int Retire(uint64_t handle) {
  Connections().erase(handle);
  return 1;
}

int OnOpen(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle, true);
  if (!c) return 1;
  std::string_view protocol(reinterpret_cast<const char*>(in.data), in.size);
  if (protocol == "http2" || protocol == "grpc") {
    c->h2 = NewH2();
    c->side[0].phase = c->side[1].phase = Phase::kTunnel;
  }
  return 0;
}

int OnData(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle, true);
  if (!c) return 1;
  Outcome out;
  if (c->h2) {
    out = H2Feed(*c->h2, in, in.data, in.size);
  } else if (c->ws) {
    out = WsFeed(*c->ws, in, in.data, in.size);
  } else {
    out = in.originator ? FeedRequests(in, *c) : FeedResponses(in, *c);
  }
  if (out == Outcome::kRetire) return Retire(in.handle);
  return 0;
}

// Close: a close-delimited response ends here; everything else still open
// is incomplete. Gap: the connection ends with bytes lost.
int OnEnd(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle, false);
  if (!c) return 0;
  bool ok = true;
  if (in.kind != vtl_sdk::kGap && c->side[0].phase == Phase::kUntilClose && c->response) {
    ok = FinishResponse(in.handle, *c, in.timestamp_ns);
  }
  ok = FlushIncomplete(in.handle, *c) && ok;
  if (c->h2) ok = H2Flush(*c->h2, in.handle) && ok;
  if (c->ws) ok = WsFlush(*c->ws, in.handle) && ok;
  Connections().erase(in.handle);
  return ok ? 0 : 1;
}

int Handle(const vtl_sdk::Input& in) {
  call_bytes = 0;
  switch (in.kind) {
    case vtl_sdk::kOpen:
      return OnOpen(in);
    case vtl_sdk::kData:
      return OnData(in);
    case vtl_sdk::kGap:
    case vtl_sdk::kClose:
    case vtl_sdk::kTimeout:
      return OnEnd(in);
    case vtl_sdk::kQUICStream:
      // HTTP/3 belongs to the http3 package.
      EmitAnomaly(in.handle, "http3_not_decoded");
      return Retire(in.handle);
    default:
      return 1;  // datagrams are not HTTP
  }
}

}  // namespace
}  // namespace vtl_http

VTL_PLUGIN(vtl_http::Handle)
