// vantorel.mongodb: the MongoDB wire protocol over TCP.
//
// Every message is a 16-byte header (length, requestID, responseTo, opCode,
// little-endian) and a body. Requests are paired with replies by the
// reply's responseTo, so pipelined requests pair correctly in any order.
//
// Records (db.transaction, db.system "mongodb"):
// - OP_MSG: the command is the body section's document; document sequence
//   sections (insert's "documents", update's "updates", ...) are fields of
//   the command too and appear in db.statement as arrays. db.operation is the
//   command name as sent, db.name its "$db", db.collection the command's
//   string value (find: "items") or getMore's "collection". A request with
//   moreToCome expects no reply: its record goes out at once. CRC-32C
//   checksums are verified when the whole message is at hand; a mismatch is an
//   anomaly and the message is not decoded.
// - OP_COMPRESSED (snappy, zlib, zstd, noop) is decoded with the host's
//   decompress and read as the message it wraps; byte counts stay the
//   bytes on the wire.
// - OP_QUERY on "<db>.$cmd" (the legacy hello/isMaster handshake, and old
//   drivers' commands) and its OP_REPLY.
// - Replies: "ok" 0 (or OP_REPLY's QueryFailure, or writeErrors) is an error
//   with db.error_code the server's error code and db.response its errmsg;
//   otherwise db.response counts the documents of a cursor batch or the "n"
//   of a write ("3 documents"), or says "OK".
//
// Unsupported: the legacy database operations (OP_INSERT, OP_UPDATE,
// OP_DELETE, OP_GET_MORE, OP_KILL_CURSORS and OP_QUERY on a collection) are
// an anomaly "mongodb_legacy_database_operation", once per connection;
// framing goes on past them.
//
// Bounded: 4,096 connections; one message per direction buffered, its first
// kKeep bytes at most (the rest is skipped through and the values cut);
// 1,024 requests waiting per connection; 8 MiB buffered over all
// connections; BSON nesting at most 100 levels; declared lengths past the
// server's own 48 MB limit stop the connection with an anomaly (its framing
// cannot be trusted further). After a gap the connection is not followed any
// more: the byte stream cannot be framed again with certainty.
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bson_json.h"
#include "vtl_plugin.h"

namespace {

constexpr size_t kMaxConnections = 4096;
constexpr size_t kMaxText = 64 * 1024;
constexpr uint32_t kMaxMessage = 48'000'000;   // the server's maxMessageSizeBytes
constexpr size_t kKeep = 1u << 20;             // bytes of one message kept for decoding
constexpr size_t kMaxDecompressed = 1u << 20;  // the host's decompress limit
constexpr size_t kMaxPending = 1024;
constexpr size_t kBudget = 8u << 20;

constexpr int32_t kOpReply = 1;
constexpr int32_t kOpUpdate = 2001;
constexpr int32_t kOpInsert = 2002;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpGetMore = 2005;
constexpr int32_t kOpDelete = 2006;
constexpr int32_t kOpKillCursors = 2007;
constexpr int32_t kOpCompressed = 2012;
constexpr int32_t kOpMsg = 2013;

constexpr uint32_t kChecksumPresent = 1;
constexpr uint32_t kMoreToCome = 2;

size_t held = 0;  // message bytes buffered over all connections

using bson_json::I32;

uint32_t U32(const uint8_t* p) { return static_cast<uint32_t>(I32(p)); }

// CRC-32C (Castagnoli), reflected, as the OP_MSG checksum; crc is the
// result over the bytes before p (0 at the start).
uint32_t Crc32c(uint32_t crc, const uint8_t* p, size_t n) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// A request waiting for its reply.
struct Item {
  int32_t request_id = 0;
  std::string operation, statement, database, collection;
  bool truncated = false;
  int64_t start_ns = 0;
  uint64_t sent = 0;
};

// What a reply says.
struct Outcome {
  bool error = false;
  std::string code, response;
};

struct Direction {
  uint8_t header[16];
  size_t header_len = 0;
  bool in_body = false;
  uint32_t length = 0;  // declared, header included
  uint32_t read = 0;    // body bytes seen so far
  std::string body;     // its first kKeep bytes
  int64_t start_ns = 0;
};

struct Connection {
  Direction client, server;
  std::deque<Item> pending;
  bool dead = false;
  bool legacy_reported = false;
  int64_t now = 0;
  size_t charged = 0;  // this connection's part of held
};

std::unordered_map<uint64_t, std::unique_ptr<Connection>>& Connections() {
  static auto* all = new std::unordered_map<uint64_t, std::unique_ptr<Connection>>();
  return *all;
}

// The host takes at most 512 records and 4 MiB from one call: records past a
// budget (with room left for one anomaly saying so) are dropped rather than
// failing the call.
constexpr size_t kCallRecords = 500;
constexpr size_t kCallBytes = (4u << 20) - 4096;
size_t call_records = 0;
size_t call_bytes = 0;
bool call_limit_reported = false;

bool EmitRecord(uint64_t handle, vtl_sdk::Record& r) {
  size_t size = 0;
  r.Finish(&size);
  if (call_records >= kCallRecords || call_bytes + size > kCallBytes) {
    if (call_limit_reported) return true;
    call_limit_reported = true;
    vtl_sdk::Record a("analysis.anomaly");
    a.String("analysis.reason", "mongodb_call_record_limit").Incomplete();
    return a.Emit(handle) == vtl_sdk::kOk;
  }
  ++call_records;
  call_bytes += size;
  return r.Emit(handle) == vtl_sdk::kOk;
}

bool Anomaly(uint64_t handle, const char* reason) {
  vtl_sdk::Record r("analysis.anomaly");
  r.String("analysis.reason", reason).Incomplete();
  return EmitRecord(handle, r);
}

// Cuts s to the text limit on a UTF-8 boundary; true when it cut.
bool Cut(std::string& s) {
  if (s.size() <= kMaxText) return false;
  size_t n = kMaxText;
  while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return true;
}

// The record of a request and, when reply is set, its reply.
bool EmitTransaction(uint64_t handle, Item& it, const Outcome* reply, uint64_t received,
                     int64_t end_ns, bool incomplete) {
  vtl_sdk::Record r("db.transaction");
  r.String("db.system", "mongodb");
  r.String("db.operation", it.operation.data(), it.operation.size());
  bool truncated = it.truncated;
  if (!it.statement.empty()) {
    r.String("db.statement", it.statement.data(), it.statement.size());
  }
  if (!it.database.empty()) r.String("db.name", it.database.data(), it.database.size());
  if (!it.collection.empty()) r.String("db.collection", it.collection.data(), it.collection.size());
  if (reply) {
    std::string response = reply->response;
    truncated = Cut(response) || truncated;
    if (!response.empty()) r.String("db.response", response.data(), response.size());
    if (!reply->code.empty()) r.String("db.error_code", reply->code.data(), reply->code.size());
  }
  r.Fixed("duration_ms", end_ns > it.start_ns ? end_ns - it.start_ns : 0, 6);
  r.Int("bytes_sent", static_cast<int64_t>(it.sent));
  r.Int("bytes_received", static_cast<int64_t>(received));
  r.Bool("error", reply && reply->error);
  r.Incomplete(incomplete).Truncated(truncated);
  return EmitRecord(handle, r);
}

// --- Reading documents ---

// The value of a top-level element of a complete document, by name and type.
struct Element {
  uint8_t type = 0;
  const uint8_t* value = nullptr;
  size_t size = 0;  // bytes at hand from value to the document's end
};

// Walks the top-level elements of the document p[0, n); calls f(name,
// Element) until it returns false. Stops at the first malformed element.
template <typename F>
void Elements(const uint8_t* p, size_t n, F f) {
  if (n < 5) return;
  size_t len = static_cast<size_t>(I32(p));
  if (len < 5) return;
  if (len > n) len = n;
  size_t i = 4;
  while (i < len && p[i]) {
    uint8_t type = p[i++];
    const uint8_t* e = static_cast<const uint8_t*>(memchr(p + i, 0, len - i));
    if (!e) return;
    std::string_view name(reinterpret_cast<const char*>(p + i), static_cast<size_t>(e - (p + i)));
    i = static_cast<size_t>(e - p) + 1;
    Element el{type, p + i, len - i};
    if (!f(name, el)) return;
    // The value's length, to step over it.
    size_t v = 0;
    switch (type) {
      case 0x01:
      case 0x09:
      case 0x11:
      case 0x12:
        v = 8;
        break;
      case 0x10:
        v = 4;
        break;
      case 0x08:
        v = 1;
        break;
      case 0x07:
        v = 12;
        break;
      case 0x13:
        v = 16;
        break;
      case 0x06:
      case 0x0A:
      case 0x7F:
      case 0xFF:
        v = 0;
        break;
      case 0x02:
      case 0x0D:
      case 0x0E:
        if (el.size < 4) return;
        v = 4 + static_cast<uint32_t>(I32(el.value));
        break;
      case 0x03:
      case 0x04:
      case 0x0F:
        if (el.size < 4) return;
        v = static_cast<uint32_t>(I32(el.value));
        break;
      case 0x05:
        if (el.size < 4) return;
        v = 5 + static_cast<uint32_t>(I32(el.value));
        break;
      default:
        return;  // the rest needs a full decoder; nothing looked up is there
    }
    if (v > el.size) return;
    i += v;
  }
}

std::string_view StringValue(const Element& e) {
  if (e.type != 0x02 || e.size < 5) return {};
  size_t l = static_cast<uint32_t>(I32(e.value));
  if (l < 1 || l > e.size - 4) return {};
  return {reinterpret_cast<const char*>(e.value + 4), l - 1};
}

// A number element as an integer; false when not a number.
bool NumberValue(const Element& e, int64_t* out) {
  if (e.type == 0x10 && e.size >= 4) return *out = I32(e.value), true;
  if (e.type == 0x12 && e.size >= 8)
    return *out = static_cast<int64_t>(bson_json::U64(e.value)), true;
  if (e.type == 0x01 && e.size >= 8) {
    uint64_t bits = bson_json::U64(e.value);
    double d;
    memcpy(&d, &bits, 8);
    if (!(d > -9.2e18 && d < 9.2e18)) return false;
    *out = static_cast<int64_t>(d);
    return true;
  }
  if (e.type == 0x08 && e.size >= 1) return *out = e.value[0], true;
  return false;
}

size_t CountElements(const Element& e) {
  size_t n = 0;
  if (e.type == 0x04)
    Elements(e.value, e.size, [&](std::string_view, const Element&) {
      ++n;
      return true;
    });
  return n;
}

std::string Documents(uint64_t n) {
  return std::to_string(n) + (n == 1 ? " document" : " documents");
}

// What a command reply document says; failed when the message itself says
// the command failed (OP_REPLY's QueryFailure).
Outcome ReadReply(const uint8_t* p, size_t n, bool failed = false) {
  Outcome o;
  o.error = failed;
  int64_t ok = 1;
  bool has_ok = false;
  std::string errmsg;
  int64_t code = 0;
  bool has_code = false;
  bool has_count = false;
  uint64_t count = 0;
  Elements(p, n, [&](std::string_view name, const Element& e) {
    int64_t v = 0;
    if (name == "ok" && NumberValue(e, &v)) {
      ok = v, has_ok = true;
    } else if (name == "errmsg" || name == "$err") {
      errmsg.assign(StringValue(e));
    } else if (name == "code" && NumberValue(e, &v)) {
      code = v, has_code = true;
    } else if (name == "n" && NumberValue(e, &v) && !has_count) {
      count = v < 0 ? 0 : static_cast<uint64_t>(v), has_count = true;
    } else if (name == "cursor" && e.type == 0x03) {
      Elements(e.value, e.size, [&](std::string_view key, const Element& batch) {
        if (key == "firstBatch" || key == "nextBatch") {
          count = CountElements(batch), has_count = true;
        }
        return true;
      });
    } else if (name == "writeErrors" && e.type == 0x04 && !o.error) {
      // The first write error stands for the reply.
      Elements(e.value, e.size, [&](std::string_view, const Element& first) {
        if (first.type == 0x03) {
          Elements(first.value, first.size, [&](std::string_view key, const Element& f) {
            int64_t c = 0;
            if (key == "code" && NumberValue(f, &c)) code = c, has_code = true;
            if (key == "errmsg") errmsg.assign(StringValue(f));
            return true;
          });
        }
        o.error = true;
        return false;
      });
    }
    return true;
  });
  if (has_ok && ok == 0) o.error = true;
  if (o.error) {
    if (has_code) o.code = std::to_string(code);
    o.response = errmsg.empty() ? "error" : errmsg;
  } else if (has_count) {
    o.response = Documents(count);
  } else {
    o.response = "OK";
  }
  return o;
}

// --- Requests ---

// Fills the item's fields from a command document (and the document
// sequences of its message, already as JSON members in sequences).
bool ReadCommand(uint64_t handle, Item& it, const uint8_t* doc, size_t n,
                 const std::string& sequences) {
  it.operation.assign(bson_json::FirstKey(doc, n));
  std::string_view first_value;
  bool first = true;
  Elements(doc, n, [&](std::string_view name, const Element& e) {
    if (first) first_value = StringValue(e);
    first = false;
    if (name == "$db") it.database.assign(StringValue(e));
    if (name == "collection" && it.operation == "getMore") it.collection.assign(StringValue(e));
    return true;
  });
  if (it.collection.empty() && !first_value.empty()) it.collection.assign(first_value);
  bson_json::Converter conv(kMaxText + 16);
  size_t used = 0;
  bson_json::Status st = conv.Document(it.statement, doc, n, false, 0, bson_json::kCommand, &used);
  if (st == bson_json::kOk && !sequences.empty() && !conv.full() && !it.statement.empty()) {
    it.statement.pop_back();  // the closing brace: the sequences are members too
    if (it.statement.size() > 1) it.statement.push_back(',');
    it.statement += sequences;
    it.statement.push_back('}');
  }
  if (conv.full() || st == bson_json::kCut) it.truncated = true;
  if (Cut(it.statement)) it.truncated = true;
  if (st == bson_json::kInvalid || st == bson_json::kTooDeep) {
    it.statement.clear();
    if (it.operation.empty()) it.operation = "unknown";
    return Anomaly(handle,
                   st == bson_json::kTooDeep ? "mongodb_bson_too_deep" : "mongodb_invalid_bson");
  }
  if (it.operation.empty()) it.operation = "unknown";
  return true;
}

bool Legacy(uint64_t handle, Connection& c) {
  if (c.legacy_reported) return true;
  c.legacy_reported = true;
  return Anomaly(handle, "mongodb_legacy_database_operation");
}

// Bytes a waiting request holds against the budget.
size_t Cost(const Item& it) {
  return it.operation.size() + it.statement.size() + it.database.size() + it.collection.size();
}

void Unqueue(Connection& c, std::deque<Item>::iterator it) {
  size_t n = Cost(*it);
  if (n > c.charged) n = c.charged;
  held -= n;
  c.charged -= n;
  c.pending.erase(it);
}

bool Queue(uint64_t handle, Connection& c, Item&& it) {
  bool ok = true;
  if (c.pending.size() >= kMaxPending) {
    // The oldest request's reply is not coming: it goes out incomplete.
    ok = Anomaly(handle, "mongodb_too_many_pending");
    ok = EmitTransaction(handle, c.pending.front(), nullptr, 0, c.now, true) && ok;
    Unqueue(c, c.pending.begin());
  }
  if (held + Cost(it) > kBudget) {
    // Out of room: the request waits without its statement.
    ok = Anomaly(handle, "mongodb_memory_budget") && ok;
    std::string().swap(it.statement);
    it.truncated = true;
  }
  held += Cost(it);
  c.charged += Cost(it);
  c.pending.push_back(std::move(it));
  return ok;
}

// A whole request or reply; body is its kept part after the header, cut
// when the message was longer than that.
bool OnMessage(uint64_t handle, Connection& c, bool from_client, int32_t op, int32_t request_id,
               int32_t response_to, const uint8_t* body, size_t n, bool cut, uint64_t wire,
               int64_t start_ns) {
  auto reply = [&](const Outcome& o) {
    for (auto it = c.pending.begin(); it != c.pending.end(); ++it) {
      if (it->request_id != response_to) continue;
      bool ok = EmitTransaction(handle, *it, &o, wire, c.now, false);
      Unqueue(c, it);
      return ok;
    }
    return true;  // a reply to a request before the capture began
  };
  Item it;
  it.request_id = request_id;
  it.start_ns = start_ns;
  it.sent = wire;
  it.truncated = cut;
  switch (op) {
    case kOpMsg: {
      if (n < 5) return Anomaly(handle, "mongodb_invalid_message");
      uint32_t flags = U32(body);
      size_t end = n;
      if (flags & kChecksumPresent && !cut) {
        if (n < 9) return Anomaly(handle, "mongodb_invalid_message");
        end = n - 4;
      }
      // Sections: one body document (kind 0) and document sequences (kind 1).
      const uint8_t* doc = nullptr;
      size_t doc_n = 0;
      std::string sequences;
      bool seq_cut = false;
      for (size_t i = 4; i < end;) {
        uint8_t kind = body[i++];
        if (i + 4 > end) break;
        size_t size = static_cast<uint32_t>(I32(body + i));
        if (size < 4) return Anomaly(handle, "mongodb_invalid_message");
        if (kind == 0) {
          doc = body + i;
          doc_n = end - i;
          i += size;
        } else if (kind == 1) {
          size_t stop = size > end - i ? end : i + size;
          const uint8_t* id_end = static_cast<const uint8_t*>(
              i + 4 < stop ? memchr(body + i + 4, 0, stop - i - 4) : nullptr);
          if (!id_end) break;
          std::string_view id(reinterpret_cast<const char*>(body + i + 4),
                              static_cast<size_t>(id_end - (body + i + 4)));
          size_t j = static_cast<size_t>(id_end - body) + 1;
          if (!sequences.empty()) sequences.push_back(',');
          bson_json::AppendString(sequences, id);
          sequences += ":[";
          bool first = true;
          while (j < stop && sequences.size() <= kMaxText) {
            if (!first) sequences.push_back(',');
            first = false;
            bson_json::Converter conv(kMaxText + 16 - sequences.size());
            size_t used = 0;
            std::string one;
            bson_json::Status st =
                conv.Document(one, body + j, stop - j, false, 0, bson_json::kCommand, &used);
            if (st == bson_json::kInvalid || st == bson_json::kTooDeep) {
              return Anomaly(handle, st == bson_json::kTooDeep ? "mongodb_bson_too_deep"
                                                               : "mongodb_invalid_bson");
            }
            sequences += one;
            if (st != bson_json::kOk || conv.full()) {
              seq_cut = true;
              break;
            }
            j += used;
          }
          if (j < stop) seq_cut = true;
          sequences.push_back(']');
          i += size;
        } else {
          return Anomaly(handle, "mongodb_invalid_message");
        }
      }
      if (!doc) return Anomaly(handle, "mongodb_invalid_message");
      if (!from_client) return reply(ReadReply(doc, doc_n));
      bool ok = ReadCommand(handle, it, doc, doc_n, sequences);
      it.truncated = it.truncated || seq_cut;
      if (flags & kMoreToCome) {
        // No reply is coming: the request is the whole exchange.
        return EmitTransaction(handle, it, nullptr, 0, c.now, false) && ok;
      }
      return Queue(handle, c, std::move(it)) && ok;
    }
    case kOpQuery: {
      if (!from_client) return true;
      if (n < 4) return Anomaly(handle, "mongodb_invalid_message");
      const uint8_t* ns_end = static_cast<const uint8_t*>(memchr(body + 4, 0, n - 4));
      if (!ns_end) return Anomaly(handle, "mongodb_invalid_message");
      std::string_view ns(reinterpret_cast<const char*>(body + 4),
                          static_cast<size_t>(ns_end - (body + 4)));
      constexpr std::string_view kCmd = ".$cmd";
      if (ns.size() <= kCmd.size() || ns.substr(ns.size() - kCmd.size()) != kCmd) {
        return Legacy(handle, c);
      }
      size_t q = static_cast<size_t>(ns_end - body) + 1 + 8;  // numberToSkip, numberToReturn
      if (q >= n) return Anomaly(handle, "mongodb_invalid_message");
      const uint8_t* doc = body + q;
      size_t doc_n = n - q;
      // A command wrapped with modifiers: {$query: {...}, $readPreference: ...}.
      if (bson_json::FirstKey(doc, doc_n) == "$query") {
        Elements(doc, doc_n, [&](std::string_view name, const Element& e) {
          if (name == "$query" && e.type == 0x03) doc = e.value, doc_n = e.size;
          return false;
        });
      }
      bool ok = ReadCommand(handle, it, doc, doc_n, {});
      it.database.assign(ns.substr(0, ns.size() - kCmd.size()));
      return Queue(handle, c, std::move(it)) && ok;
    }
    case kOpReply: {
      if (from_client) return true;
      if (n < 20) return Anomaly(handle, "mongodb_invalid_message");
      uint32_t flags = U32(body);
      // QueryFailure (flag 2): the document is the error.
      return reply(ReadReply(body + 20, n - 20, flags & 2));
    }
    case kOpUpdate:
    case kOpInsert:
    case kOpGetMore:
    case kOpDelete:
    case kOpKillCursors:
      return from_client ? Legacy(handle, c) : true;
    default:
      return Anomaly(handle, "mongodb_unknown_opcode");
  }
}

// Unwraps an OP_COMPRESSED message and hands on the message inside.
bool OnCompressed(uint64_t handle, Connection& c, bool from_client, int32_t request_id,
                  int32_t response_to, const uint8_t* body, size_t n, bool cut, uint64_t wire,
                  int64_t start_ns) {
  if (n < 9) return Anomaly(handle, "mongodb_invalid_message");
  int32_t op = I32(body);
  int32_t size = I32(body + 4);
  uint8_t compressor = body[8];
  if (cut) return Anomaly(handle, "mongodb_compressed_message_too_large");
  if (size < 0 || static_cast<size_t>(size) > kMaxDecompressed) {
    return Anomaly(handle, "mongodb_compressed_message_too_large");
  }
  if (compressor == 0) {
    if (static_cast<size_t>(size) != n - 9) return Anomaly(handle, "mongodb_decompression_failed");
    return OnMessage(handle, c, from_client, op, request_id, response_to, body + 9, n - 9, false,
                     wire, start_ns);
  }
  vtl_sdk::Codec codec;
  switch (compressor) {
    case 1:
      codec = vtl_sdk::kSnappy;
      break;
    case 2:
      codec = vtl_sdk::kZlib;
      break;
    case 3:
      codec = vtl_sdk::kZstd;
      break;
    default:
      return Anomaly(handle, "mongodb_unknown_compressor");
  }
  if (held + static_cast<size_t>(size) > kBudget) return Anomaly(handle, "mongodb_memory_budget");
  std::string out(static_cast<size_t>(size), '\0');
  int32_t got = vtl_sdk::Decompress(codec, body + 9, static_cast<uint32_t>(n - 9), out.data(),
                                    static_cast<uint32_t>(out.size()));
  if (got != size) return Anomaly(handle, "mongodb_decompression_failed");
  if (op == kOpCompressed) return Anomaly(handle, "mongodb_invalid_message");
  return OnMessage(handle, c, from_client, op, request_id, response_to,
                   reinterpret_cast<const uint8_t*>(out.data()), out.size(), false, wire, start_ns);
}

// --- Framing ---

// The connection of the last call: a flow's segments mostly come in runs.
uint64_t last_handle = 0;
Connection* last_conn = nullptr;

Connection* Find(uint64_t handle, bool create) {
  if (last_conn && last_handle == handle) return last_conn;
  auto& all = Connections();
  auto it = all.find(handle);
  if (it != all.end()) {
    last_handle = handle;
    last_conn = it->second.get();
    return last_conn;
  }
  if (!create || all.size() >= kMaxConnections) return nullptr;
  last_conn = all.emplace(handle, std::make_unique<Connection>()).first->second.get();
  last_handle = handle;
  return last_conn;
}

void Forget(uint64_t handle) {
  if (last_handle == handle) last_conn = nullptr;
  Connections().erase(handle);
}

void Release(Connection& c, Direction& d) {
  size_t n = d.body.size();
  if (n > c.charged) n = c.charged;
  held -= n;
  c.charged -= n;
  std::string().swap(d.body);
}

// Every waiting request goes out incomplete; the connection is not followed
// any more.
bool Stop(uint64_t handle, Connection& c, const char* reason) {
  bool ok = true;
  if (reason) ok = Anomaly(handle, reason);
  for (Item& it : c.pending) ok = EmitTransaction(handle, it, nullptr, 0, c.now, true) && ok;
  while (!c.pending.empty()) Unqueue(c, c.pending.begin());
  Release(c, c.client);
  Release(c, c.server);
  c.dead = true;
  return ok;
}

// A whole message: header (16 bytes) and body_n bytes of its body.
bool OnWhole(uint64_t handle, Connection& c, bool from_client, const uint8_t* header,
             uint32_t length, const uint8_t* body, size_t body_n, int64_t start_ns) {
  const int32_t request_id = I32(header + 4);
  const int32_t response_to = I32(header + 8);
  const int32_t op = I32(header + 12);
  const bool cut = body_n < length - 16;
  if (op == kOpMsg && !cut && body_n >= 4 && (U32(body) & kChecksumPresent)) {
    // The checksum covers the header and the body up to the checksum.
    if (body_n < 9) return Anomaly(handle, "mongodb_invalid_message");
    uint32_t crc = Crc32c(Crc32c(0, header, 16), body, body_n - 4);
    if (crc != U32(body + body_n - 4)) return Anomaly(handle, "mongodb_checksum_mismatch");
  }
  if (op == kOpCompressed) {
    return OnCompressed(handle, c, from_client, request_id, response_to, body, body_n, cut, length,
                        start_ns);
  }
  return OnMessage(handle, c, from_client, op, request_id, response_to, body, body_n, cut, length,
                   start_ns);
}

bool Feed(uint64_t handle, Connection& c, bool from_client, const uint8_t* p, size_t n) {
  Direction& d = from_client ? c.client : c.server;
  bool ok = true;
  while (n > 0 && !c.dead) {
    if (!d.in_body && d.header_len == 0 && n >= 16 && d.body.empty()) {
      // The common case: a whole message in the input, read in place. It
      // counts against the budget while it is read, as a buffered one does.
      uint32_t length = U32(p);
      if (length >= 16 && length <= kMaxMessage && n >= length && length - 16 <= kKeep &&
          held + (length - 16) <= kBudget) {
        d.start_ns = c.now;
        size_t body_n = length - 16;
        held += body_n;
        c.charged += body_n;
        ok = OnWhole(handle, c, from_client, p, length, p + 16, body_n, d.start_ns) && ok;
        if (body_n > c.charged) body_n = c.charged;
        held -= body_n;
        c.charged -= body_n;
        p += length;
        n -= length;
        continue;
      }
    }
    if (!d.in_body) {
      if (d.header_len == 0) d.start_ns = c.now;
      size_t take = 16 - d.header_len < n ? 16 - d.header_len : n;
      memcpy(d.header + d.header_len, p, take);
      d.header_len += take;
      p += take;
      n -= take;
      if (d.header_len < 16) break;
      d.length = U32(d.header);
      if (d.length < 16 || d.length > kMaxMessage) {
        return Stop(handle, c, "mongodb_bad_message_length") && ok;
      }
      d.in_body = true;
      d.read = 0;
    }
    size_t want = d.length - 16 - d.read;
    size_t take = want < n ? want : n;
    size_t keep = d.body.size() < kKeep ? kKeep - d.body.size() : 0;
    if (keep > take) keep = take;
    if (keep && held + keep > kBudget) {
      ok = Anomaly(handle, "mongodb_memory_budget") && ok;
      keep = 0;
    }
    if (keep) {
      d.body.append(reinterpret_cast<const char*>(p), keep);
      held += keep;
      c.charged += keep;
    }
    d.read += static_cast<uint32_t>(take);
    p += take;
    n -= take;
    if (d.read < d.length - 16) break;
    // The whole message is in.
    ok = OnWhole(handle, c, from_client, d.header, d.length,
                 reinterpret_cast<const uint8_t*>(d.body.data()), d.body.size(), d.start_ns) &&
         ok;
    Release(c, d);
    d.in_body = false;
    d.header_len = 0;
  }
  return ok;
}

int OnData(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle, true);
  if (!c) return 1;
  if (c->dead) return 0;
  c->now = in.timestamp_ns;
  return Feed(in.handle, *c, in.originator, in.data, in.size) ? 0 : 1;
}

int OnEnd(const vtl_sdk::Input& in, bool gap) {
  Connection* c = Find(in.handle, false);
  if (!c) return 0;
  c->now = in.timestamp_ns;
  bool ok = c->dead ? true : Stop(in.handle, *c, nullptr);
  if (gap) return ok ? 0 : 1;  // the rest of the flow cannot be framed again
  held -= c->charged < held ? c->charged : held;
  Forget(in.handle);
  return ok ? 0 : 1;
}

int Handle(const vtl_sdk::Input& in) {
  call_records = call_bytes = 0;
  call_limit_reported = false;
  switch (in.kind) {
    case vtl_sdk::kOpen:
      return Find(in.handle, true) ? 0 : 1;
    case vtl_sdk::kData:
      return OnData(in);
    case vtl_sdk::kGap:
      return OnEnd(in, true);
    case vtl_sdk::kClose:
    case vtl_sdk::kTimeout:
      return OnEnd(in, false);
    default:
      return 1;  // MongoDB runs over TCP only
  }
}

}  // namespace

VTL_PLUGIN(Handle)
