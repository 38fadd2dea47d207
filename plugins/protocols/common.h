// Shared by the parts of the vantorel.protocols package: bounded buffers,
// header blocks, transactions and their records.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "../common/guest_text.h"
#include "vtl_plugin.h"

namespace vtl_http {

constexpr size_t kMaxHeaderBlock = 64 * 1024;
constexpr size_t kMaxChunkLine = 4 * 1024;
constexpr size_t kMaxText = 64 * 1024;      // a text value in a record
constexpr size_t kMaxBodyKept = 64 * 1024;  // raw body bytes kept per direction
constexpr size_t kMaxPending = 32;          // waiting requests per connection
constexpr size_t kMaxConnections = 4096;
constexpr size_t kHeldBudget = 12u << 20;    // header and body bytes over all connections
constexpr uint64_t kMaxLength = 1ull << 53;  // Content-Length and chunk sizes

inline size_t held_bytes = 0;  // bytes counted against kHeldBudget

// Counts n more bytes against the budget; false (and nothing counted) when
// they do not fit.
inline bool Hold(size_t n) {
  if (held_bytes + n > kHeldBudget) return false;
  held_bytes += n;
  return true;
}
inline void Unhold(size_t n) { held_bytes -= n; }

// A string whose bytes count against the shared budget.
class HeldString {
 public:
  HeldString() = default;
  HeldString(const HeldString&) = delete;
  HeldString& operator=(const HeldString&) = delete;
  ~HeldString() { Clear(); }

  bool Append(const char* p, size_t n) {
    if (n == 0) return true;
    if (held_bytes + n > kHeldBudget) return false;
    s_.append(p, n);
    held_bytes += n;
    return true;
  }
  void Clear() {
    held_bytes -= s_.size();
    if (s_.capacity() > 4096) {
      std::string().swap(s_);
    } else {
      s_.clear();
    }
  }
  const std::string& str() const { return s_; }
  size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }

 private:
  std::string s_;
};

inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

inline bool IsTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A comma-separated list contains token (case-insensitively).
inline bool ListHas(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = Trim(list.substr(0, comma));
    if (item.size() == token.size()) {
      bool same = true;
      for (size_t i = 0; i < item.size(); ++i) same = same && Lower(item[i]) == token[i];
      if (same) return true;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The last item of a comma-separated list, lower-cased.
inline std::string LastItem(std::string_view list) {
  size_t comma = list.rfind(',');
  return LowerText(Trim(comma == std::string_view::npos ? list : list.substr(comma + 1)));
}

// A header block: lower-case names with their values, repeats joined with ", ".
struct Headers {
  std::map<std::string, std::string, std::less<>> values;
  bool cut = false;  // a header did not fit its limits
  // The JSON text of values once made (a request's headers go out in two
  // records); any Add makes it again.
  std::string json;
  bool json_ready = false;

  const std::string* Find(std::string_view name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
  void Add(std::string_view name, std::string_view value) {
    json_ready = false;
    auto it = values.lower_bound(name);
    if (it != values.end() && it->first == name) {
      it->second.append(", ");
      it->second.append(value);
    } else {
      values.emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(name),
                          std::forward_as_tuple(value));
    }
  }
};

// A JSON object text of the headers (keys in byte order), at most kMaxText
// bytes: headers that would pass it are left out and the block marked cut.
inline const std::string& HeadersJSON(Headers& h) {
  if (h.json_ready) return h.json;
  static vtl_sdk::internal::Buffer buf;
  std::string& out = h.json;
  out.assign(1, '{');
  for (const auto& [name, value] : h.values) {
    buf.size = 0;
    buf.failed = false;
    if (out.size() > 1) buf.Push(',');
    vtl_sdk::AppendJSONString(buf, name.data(), name.size());
    buf.Push(':');
    vtl_sdk::AppendJSONString(buf, value.data(), value.size());
    if (buf.failed || out.size() + buf.size + 1 > kMaxText) {
      h.cut = true;
      continue;
    }
    out.append(buf.data, buf.size);
  }
  out.push_back('}');
  h.json_ready = true;
  return out;
}

// Parses "Name: value" lines (CR LF or LF) of a header block into h; false
// on a line that is not a header field. Obsolete line folding continues the
// previous value with one space.
inline bool ParseFields(std::string_view block, Headers& h) {
  std::string name;    // the lower-cased name of the field being read
  std::string folded;  // its value once a folded line continues it
  std::string_view value;
  bool have = false, fold = false;
  auto flush = [&] {
    if (have) h.Add(name, Trim(fold ? std::string_view(folded) : value));
    have = fold = false;
  };
  while (!block.empty()) {
    size_t lf = block.find('\n');
    std::string_view line = block.substr(0, lf);
    block.remove_prefix(lf == std::string_view::npos ? block.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') {
      if (!have) return false;
      if (!fold) folded.assign(value);
      fold = true;
      folded.push_back(' ');
      folded.append(Trim(line));
      continue;
    }
    flush();
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    name.resize(colon);
    for (size_t i = 0; i < colon; ++i) {
      if (!IsTokenChar(line[i])) return false;
      name[i] = Lower(line[i]);
    }
    value = line.substr(colon + 1);
    have = true;
  }
  flush();
  return true;
}

// Content-Length: digits, or a list of one repeated value. -1 when invalid.
inline int64_t ParseLength(std::string_view v) {
  int64_t result = -1;
  while (true) {
    size_t comma = v.find(',');
    std::string_view item = Trim(v.substr(0, comma));
    if (item.empty() || item.size() > 16) return -1;
    uint64_t n = 0;
    for (char c : item) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n > kMaxLength) return -1;
    if (result >= 0 && static_cast<uint64_t>(result) != n) return -1;
    result = static_cast<int64_t>(n);
    if (comma == std::string_view::npos) return result;
    v.remove_prefix(comma + 1);
  }
}

// "HTTP/d.d" -> "d.d", else empty.
inline std::string ParseVersion(std::string_view v) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return "";
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return "";
  return std::string(v.substr(5));
}

// The lower-cased Content-Encoding, "identity" when there is none.
inline std::string ContentEncoding(const Headers& h) {
  const std::string* ce = h.Find("content-encoding");
  if (!ce || Trim(*ce).empty()) return "identity";
  return LowerText(Trim(*ce));
}

// One message body of a direction: framing state and the kept bytes.
struct Body {
  HeldString kept;
  uint64_t total = 0;  // body bytes after transfer decoding
  std::string encoding = "identity";
  bool hex = false;  // always written as hexadecimal (gRPC message streams)

  void Take(const uint8_t* p, size_t n) {
    total += n;
    size_t room = kMaxBodyKept - std::min(kMaxBodyKept, kept.size());
    size_t keep = std::min(room, n);
    if (keep) kept.Append(reinterpret_cast<const char*>(p), keep);
  }
};

// One request and, once seen, its response.
struct Transaction {
  Transaction() = default;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { Unhold(held); }

  size_t held = 0;  // HTTP/2 header bytes counted against the budget
  std::string method, path, query, host, version;
  bool has_query = false;
  Headers request_headers;
  Body request_body;
  bool request_done = false;  // the request's last byte was read
  int64_t start_ns = 0;
  uint64_t bytes_sent = 0;
  bool upgrade_websocket = false, upgrade_h2c = false;
  bool request_cut = false;      // its header block passed the limit
  bool expect_continue = false;  // it waits for 100 Continue before its body
  uint64_t body_wire = 0;        // body bytes read so far, framing included

  bool response_started = false;  // a final response's header block was read
  int status = 0;
  Headers response_headers;
  Body response_body;
  int64_t end_ns = 0;
  uint64_t bytes_received = 0;

  // HTTP/2: the stream, a reset (its error code, -1 when none), a pushed
  // response, and the :authority pseudo-header.
  uint32_t stream_id = 0;
  int64_t reset_code = -1;
  bool push = false;
  std::string authority;

  // gRPC (content-type application/grpc...): per direction the messages of
  // the length-prefixed stream, their payload bytes, and whether any was
  // compressed; the status from the trailers or a trailers-only response.
  bool grpc = false;
  struct GrpcCount {
    uint8_t prefix[5] = {};
    size_t have = 0;         // prefix bytes read of the next message
    uint64_t remaining = 0;  // payload bytes left of the current message
    uint64_t messages = 0, bytes = 0;
    bool compressed = false;

    void Take(const uint8_t* p, size_t n) {
      while (n) {
        if (remaining) {
          size_t k = static_cast<size_t>(std::min<uint64_t>(remaining, n));
          remaining -= k;
          p += k;
          n -= k;
          continue;
        }
        prefix[have++] = *p++;
        --n;
        if (have == 5) {
          have = 0;
          ++messages;
          if (prefix[0] & 1) compressed = true;
          remaining = (uint64_t{prefix[1]} << 24) | (uint64_t{prefix[2]} << 16) |
                      (uint64_t{prefix[3]} << 8) | prefix[4];
          bytes += remaining;
        }
      }
    }
  } grpc_request, grpc_response;
};

using TxnPtr = std::unique_ptr<Transaction>;

// --- Records ---

inline bool EmitAnomaly(uint64_t handle, const char* reason) {
  vtl_sdk::Record r("analysis.anomaly");
  r.String("analysis.reason", reason).Incomplete();
  return r.Emit(handle) == vtl_sdk::kOk;
}

inline bool ValidUTF8(const std::string& s, bool cut) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t i = 0, n = s.size();
  while (i < n) {
    // ASCII runs eight bytes at a time.
    while (n - i >= 8 && !(vtl_sdk::internal::Load64(p + i) & vtl_sdk::internal::kHighs)) i += 8;
    if (i == n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    if (vtl_sdk::internal::DecodeRune(p, n, i, &len) < 0) {
      // A sequence cut by the kept-bytes limit is not an encoding error.
      return cut && n - i < 4 && (p[i] & 0xC0) == 0xC0;
    }
    i += len;
  }
  return true;
}

// Adds a body field: text when identity and UTF-8, else hexadecimal; sets
// *truncated when less than the whole body is written.
inline void AddBody(vtl_sdk::Record& r, const char* body_field, const char* encoding_field,
                    const Body& b, bool* truncated) {
  if (b.total == 0) return;
  const std::string& kept = b.kept.str();
  bool cut = b.total > kept.size();
  if (!b.hex && b.encoding == "identity" && ValidUTF8(kept, cut)) {
    size_t n = std::min(kept.size(), kMaxText);
    // Stop before a sequence cut at the end.
    size_t end = n;
    size_t back = 0;
    while (end > 0 && back < 4 && (static_cast<uint8_t>(kept[end - 1]) & 0xC0) == 0x80) {
      --end;
      ++back;
    }
    if (end > 0 && static_cast<uint8_t>(kept[end - 1]) >= 0xC0) {
      size_t len = 0;
      if (vtl_sdk::internal::DecodeRune(reinterpret_cast<const uint8_t*>(kept.data()), n, end - 1,
                                        &len) < 0) {
        n = end - 1;
      }
    }
    r.String(body_field, kept.data(), n);
    if (cut || n < kept.size()) *truncated = true;
  } else {
    size_t n = std::min(kept.size(), kMaxText / 2);
    static std::string hex;  // reused: at most kMaxText bytes
    hex.resize(n * 2);
    guest_text::HexInto(hex.data(), reinterpret_cast<const uint8_t*>(kept.data()), n);
    r.String(body_field, hex.data(), hex.size());
    if (cut || n < kept.size()) *truncated = true;
  }
  r.String(encoding_field, b.encoding.data(), b.encoding.size());
}

// How much of a record to write: everything, no bodies, or neither bodies
// nor header objects. Less is sent when a record would pass the host's
// limits (1 MiB per record, 4 MiB per call), marked truncated.
enum class Detail { kFull, kNoBodies, kMinimal };

constexpr size_t kMaxRecordBytes = 1000 * 1000;
constexpr size_t kCallRecordBudget = 3u << 20;
inline size_t call_bytes = 0;  // record bytes sent in the current call

// Sends r when it fits the limits (kMinimal always goes); false in *sent
// when it did not fit and nothing was sent.
inline bool Send(uint64_t handle, vtl_sdk::Record& r, Detail detail, bool* sent) {
  size_t size = 0;
  r.Finish(&size);
  *sent = false;
  if (detail != Detail::kMinimal &&
      (size > kMaxRecordBytes || call_bytes + size > kCallRecordBudget)) {
    return true;
  }
  *sent = true;
  call_bytes += size;
  return r.Emit(handle) == vtl_sdk::kOk;
}

inline void AddRequest(vtl_sdk::Record& r, Transaction& t, Detail detail, bool* truncated) {
  r.String("http.method", t.method.data(), t.method.size());
  r.String("http.path", t.path.data(), t.path.size());
  if (t.has_query) r.String("http.query", t.query.data(), t.query.size());
  if (const std::string* host = t.request_headers.Find("host")) {
    r.String("http.host", host->data(), std::min(host->size(), kMaxText));
  } else if (!t.authority.empty()) {
    r.String("http.host", t.authority.data(), std::min(t.authority.size(), kMaxText));
  }
  r.String("http.version", t.version.data(), t.version.size());
  if (detail != Detail::kMinimal) {
    const std::string& headers = HeadersJSON(t.request_headers);
    r.String("http.request_headers", headers.data(), headers.size());
  }
  if (t.request_headers.cut || t.request_cut || detail == Detail::kMinimal) *truncated = true;
}

inline bool EmitRequest(uint64_t handle, Transaction& t) {
  for (Detail detail : {Detail::kFull, Detail::kMinimal}) {
    vtl_sdk::Record r("http.request");
    bool truncated = false;
    AddRequest(r, t, detail, &truncated);
    r.Truncated(truncated);
    bool sent = false;
    bool ok = Send(handle, r, detail, &sent);
    if (sent) {
      // A large header text is made again for the transaction rather
      // than held while the request waits for its answer.
      Headers& h = t.request_headers;
      if (h.json.capacity() > 4096) {
        std::string().swap(h.json);
        h.json_ready = false;
      }
      return ok;
    }
  }
  return false;
}

// A gRPC exchange whose compressed messages use an encoding other than gzip.
inline bool GrpcCompressionUnsupported(const Transaction& t) {
  if (!t.grpc) return false;
  auto unsupported = [](const Headers& h, bool compressed) {
    const std::string* enc = h.Find("grpc-encoding");
    if (!enc || !compressed) return false;
    std::string e = LowerText(Trim(*enc));
    return e != "identity" && e != "gzip";
  };
  return unsupported(t.request_headers, t.grpc_request.compressed) ||
         unsupported(t.response_headers, t.grpc_response.compressed);
}

inline bool EmitTransaction(uint64_t handle, Transaction& t, bool incomplete) {
  // Bodies are at least their kept bytes in the record: do not build a
  // record with them that cannot fit.
  size_t least = t.request_body.kept.size() + t.response_body.kept.size();
  for (Detail detail : {Detail::kFull, Detail::kNoBodies, Detail::kMinimal}) {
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
        const std::string& headers = HeadersJSON(t.response_headers);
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
    if (t.stream_id) r.Int("http.stream_id", t.stream_id);
    if (t.reset_code >= 0) r.Int("http.reset_code", t.reset_code);
    if (t.push) r.Bool("http.push", true);
    bool grpc_failed = false;
    if (t.grpc) {
      const std::string* st = t.response_headers.Find("grpc-status");
      if (st) {
        r.String("grpc.status", st->data(), std::min<size_t>(st->size(), 16));
        grpc_failed = *st != "0";
      } else if (t.response_started && t.status != 200) {
        // An HTTP error without gRPC's own status (a proxy's answer): the
        // status gRPC clients derive from it.
        const char* derived = "2";  // UNKNOWN
        switch (t.status) {
          case 400:
            derived = "13";
            break;  // INTERNAL
          case 401:
            derived = "16";
            break;  // UNAUTHENTICATED
          case 403:
            derived = "7";
            break;  // PERMISSION_DENIED
          case 404:
            derived = "12";
            break;  // UNIMPLEMENTED
          case 429:
          case 502:
          case 503:
          case 504:
            derived = "14";
            break;  // UNAVAILABLE
          default:
            break;
        }
        r.String("grpc.status", derived);
        grpc_failed = true;
      }
      const std::string* enc = t.request_headers.Find("grpc-encoding");
      std::string e = enc ? LowerText(Trim(*enc)) : "identity";
      r.String("grpc.request_encoding", e.data(), std::min<size_t>(e.size(), 128));
      enc = t.response_headers.Find("grpc-encoding");
      e = enc ? LowerText(Trim(*enc)) : "identity";
      r.String("grpc.response_encoding", e.data(), std::min<size_t>(e.size(), 128));
      r.Int("grpc.request_messages", static_cast<int64_t>(t.grpc_request.messages));
      r.Int("grpc.response_messages", static_cast<int64_t>(t.grpc_response.messages));
      r.Int("grpc.request_bytes", static_cast<int64_t>(t.grpc_request.bytes));
      r.Int("grpc.response_bytes", static_cast<int64_t>(t.grpc_response.bytes));
      r.Bool("grpc.compressed", t.grpc_request.compressed || t.grpc_response.compressed);
    }
    r.Bool("error", (t.response_started && t.status >= 500) || t.reset_code >= 0 || grpc_failed);
    // A request answered before the body it held back for 100 Continue is
    // whole: the client need not send that body at all.
    bool refused_early = t.expect_continue && t.body_wire == 0 && !incomplete;
    r.Incomplete(incomplete || (!t.request_done && !refused_early) || !t.response_started)
        .Truncated(truncated);
    bool sent = false;
    bool ok = Send(handle, r, detail, &sent);
    if (sent) {
      // Messages compressed other than with gzip cannot be decoded by the
      // host: said next to the record.
      if (ok && GrpcCompressionUnsupported(t)) {
        ok = EmitAnomaly(handle, "grpc_unsupported_compression");
      }
      return ok;
    }
  }
  return false;
}

// Result of feeding one direction.
enum class Outcome { kOk, kRetire };

}  // namespace vtl_http
