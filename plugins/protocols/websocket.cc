// WebSocket frames (RFC 6455) and permessage-deflate (RFC 7692). Payloads
// stream through: a message keeps at most 32 KiB of payload for its record,
// except a compressed one, which is kept whole (up to the host's limit) to
// be inflated by the host's decompress with the window of the earlier
// messages of its direction when the context is taken over.
#include "websocket.h"

#include <vector>

namespace vtl_http {

namespace {

constexpr size_t kMaxPayloadKept = 32 * 1024;   // hexadecimal: 64 KiB in the record
constexpr size_t kMaxCompressed = 1000 * 1024;  // with the window, under the host's 1 MiB
constexpr size_t kMaxInflated = 1u << 20;       // the host's output limit
constexpr size_t kWindow = 32 * 1024;           // the largest deflate window

enum Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// Builds one websocket.message record and emits it. When this call's record bytes would pass
// kCallRecordBudget, the record is dropped but true is still returned, so the caller keeps
// reading. False only when the host's Emit fails.
bool EmitMessage(uint64_t handle, bool client, uint8_t opcode, const uint8_t* payload, size_t kept,
                 uint64_t bytes, uint64_t wire, bool compressed, const char* status, bool truncated,
                 bool incomplete) {
  vtl_sdk::Record r("websocket.message");
  r.String("websocket.direction", client ? "client" : "server");
  r.Int("websocket.opcode", opcode);
  size_t n = std::min(kept, kMaxPayloadKept);
  std::string hex = guest_text::Hex(payload, n);
  r.String("websocket.payload", hex.data(), hex.size());
  r.Int("websocket.bytes", static_cast<int64_t>(bytes));
  r.Int("websocket.wire_bytes", static_cast<int64_t>(wire));
  r.Bool("websocket.compressed", compressed);
  // The close code is the first two payload bytes, big-endian: 0x03 0xE8 gives 1000. A close frame
  // with fewer than two bytes gets no code.
  if (opcode == kClose && kept >= 2) r.Int("websocket.close_code", (payload[0] << 8) | payload[1]);
  r.String("websocket.decode_status", status);
  r.Incomplete(incomplete).Truncated(truncated || n < bytes);
  size_t size = 0;
  r.Finish(&size);
  if (call_bytes + size > kCallRecordBudget) return true;  // this call's records are full
  call_bytes += size;
  return r.Emit(handle) == vtl_sdk::kOk;
}

// Inflates a whole compressed message of side s with its window; the
// decoded bytes in *out. False when the host cannot decode it.
bool Inflate(WsSide& s, std::vector<uint8_t>* out) {
  const std::string& msg = s.payload.str();
  std::string in;
  in.reserve(2 + s.window.size() + msg.size());
  // The host input is a two-byte little-endian window length, then the window, then the message. A
  // 300-byte window gives the bytes 0x2C, 0x01. The window never passes kWindow, so its length
  // fits in 16 bits.
  in.push_back(static_cast<char>(s.window.size() & 0xFF));
  in.push_back(static_cast<char>(s.window.size() >> 8));
  in += s.window;
  in += msg;
  // Static, so the 1 MiB output buffer is allocated once and reused by every call.
  static std::vector<uint8_t> buffer(kMaxInflated);
  int32_t n =
      vtl_host_decompress(vtl_sdk::kPermessageDeflate, in.data(), static_cast<uint32_t>(in.size()),
                          buffer.data(), static_cast<uint32_t>(buffer.size()));
  // A negative result from the host means it could not decode the input; *out is left untouched.
  if (n < 0) return false;
  out->assign(buffer.begin(), buffer.begin() + n);
  return true;
}

// The message of side s is complete: its record, and the side ready for
// the next.
bool FinishMessage(WsSide& s, uint64_t handle, bool client, bool incomplete) {
  bool ok;
  const auto* kept = reinterpret_cast<const uint8_t*>(s.payload.str().data());
  if (s.compressed && !incomplete) {
    std::vector<uint8_t> inflated;
    // A cut payload is missing bytes, and a lost context means the window is wrong. Neither can be
    // inflated, so the host is not asked.
    bool decoded = !s.cut && !s.context_lost && Inflate(s, &inflated);
    if (decoded) {
      size_t before = s.window.size();
      // With no context takeover the window is emptied after every message. Otherwise the inflated
      // bytes are appended and only the last 32 KiB kept. For example, 30000 + 5000 = 35000 bytes,
      // so the first 2232 are erased.
      if (s.no_context_takeover) {
        s.window.clear();
      } else {
        s.window.append(reinterpret_cast<const char*>(inflated.data()), inflated.size());
        if (s.window.size() > kWindow) s.window.erase(0, s.window.size() - kWindow);
      }
      // Memory accounting follows the change in window size. If the growth cannot be held, the
      // whole window is released and un-held, and every later message of this side is reported
      // undecoded.
      if (s.window.size() <= before) {
        Unhold(before - s.window.size());
      } else if (!Hold(s.window.size() - before)) {
        // No memory for the window: later messages cannot be read.
        Unhold(before);
        std::string().swap(s.window);
        s.context_lost = true;
      }
      ok = EmitMessage(handle, client, s.opcode, inflated.data(), inflated.size(), inflated.size(),
                       s.wire, true, "decompressed", false, false);
    } else {
      // Later messages that lean on this one's window cannot be read either.
      if (!s.no_context_takeover) s.context_lost = true;
      // kept is 0, so the record carries no payload and zero bytes, only the wire size and the
      // status.
      ok = EmitMessage(handle, client, s.opcode, kept, 0, 0, s.wire, true,
                       "invalid_compressed_content", false, false);
    }
  } else {
    // Uncompressed messages, and compressed ones flushed before their final frame, are reported
    // with their raw kept bytes. The compressed case gets the invalid_compressed_content status.
    ok =
        EmitMessage(handle, client, s.opcode, kept, s.payload.size(), s.bytes, s.wire, s.compressed,
                    s.compressed ? "invalid_compressed_content" : "identity", s.cut, incomplete);
  }
  // Only per-message state is reset. The window, context_lost and no_context_takeover persist
  // across messages.
  s.in_message = false;
  s.compressed = false;
  s.payload.Clear();
  s.bytes = s.wire = 0;
  s.cut = false;
  return ok;
}

// Any malformed frame ends the connection. Partial messages of both sides are reported incomplete
// first.
Outcome Malformed(WsConn& w, uint64_t handle) {
  EmitAnomaly(handle, "websocket_malformed_frame");
  WsFlush(w, handle);
  return Outcome::kRetire;
}

// One extension parameter of a permessage-deflate offer, case-insensitive.
bool HasParam(std::string_view ext, std::string_view name) {
  // Splits the items on ';' and compares each lowercased name before any '='. The extension name
  // itself is the first item. name must be given in lowercase, because only the item is lowered.
  while (!ext.empty()) {
    size_t semi = ext.find(';');
    std::string_view item = Trim(ext.substr(0, semi));
    size_t eq = item.find('=');
    if (LowerText(Trim(item.substr(0, eq))) == name) return true;
    if (semi == std::string_view::npos) break;
    ext.remove_prefix(semi + 1);
  }
  return false;
}

}  // namespace

std::unique_ptr<WsConn> NewWebSocket(const Headers& request, const Headers& response,
                                     const char** reason) {
  // Missing headers become empty strings, which fail the length check. 24 and 28 are the base64
  // lengths of a 16-byte key and a 20-byte SHA-1 digest. The host call must return exactly 1.
  const std::string* key = request.Find("sec-websocket-key");
  const std::string* accept = response.Find("sec-websocket-accept");
  std::string k = key ? std::string(Trim(*key)) : "";
  std::string a = accept ? std::string(Trim(*accept)) : "";
  if (k.size() != 24 || a.size() != 28 ||
      vtl_host_websocket_accept(k.data(), 24, a.data(), 28) != 1) {
    *reason = "websocket_accept_mismatch";
    return nullptr;
  }
  auto w = std::make_unique<WsConn>();
  // Only the first permessage-deflate entry of the list is read. The client flag goes to side[1]
  // and the server flag to side[0].
  if (const std::string* ext = response.Find("sec-websocket-extensions")) {
    std::string_view list(*ext);
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view one = Trim(list.substr(0, comma));
      std::string_view name = Trim(one.substr(0, one.find(';')));
      if (LowerText(name) == "permessage-deflate") {
        w->deflate = true;
        w->side[1].no_context_takeover = HasParam(one, "client_no_context_takeover");
        w->side[0].no_context_takeover = HasParam(one, "server_no_context_takeover");
        break;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return w;
}

Outcome WsFeed(WsConn& w, const vtl_sdk::Input& in, const uint8_t* p, size_t n) {
  if (n == 0) return Outcome::kOk;
  bool client = in.originator;
  WsSide& s = w.side[client ? 1 : 0];
  const uint8_t* end = p + n;
  while (p < end) {
    if (s.closed) return Outcome::kOk;  // nothing follows a close frame
    if (!s.head_size || s.head_have < s.head_size) {
      // Header: 2 bytes, the extended length, the mask key.
      while (p < end && (s.head_have < 2 || s.head_have < s.head_size)) {
        s.head[s.head_have++] = *p++;
        if (s.head_have == 2) {
          uint8_t len7 = s.head[1] & 0x7F;
          // The header size is known from the second byte. For example, 0xFE is masked with a 126
          // length, giving 2 + 2 + 4 = 8 bytes.
          s.head_size = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((s.head[1] & 0x80) ? 4 : 0);
        }
      }
      // The header is split across calls. What was read is kept in head and reading resumes on the
      // next call.
      if (s.head_have < 2 || s.head_have < s.head_size) return Outcome::kOk;
      uint8_t b0 = s.head[0];
      uint8_t opcode = b0 & 0x0F;
      bool fin = b0 & 0x80;
      bool rsv1 = b0 & 0x40;
      uint64_t len = s.head[1] & 0x7F;
      if (len == 126) {
        len = (uint64_t{s.head[2]} << 8) | s.head[3];
      } else if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | s.head[2 + i];
        // A 64-bit length with its top bit set is rejected.
        if (len >> 63) return Malformed(w, in.handle);
      }
      bool control = opcode & 0x08;
      // RSV2 and RSV3 (0x30) and the reserved opcodes 3–7 and 11–15 are rejected.
      if ((b0 & 0x30) || (opcode > kBinary && opcode < kClose) || opcode > kPong) {
        return Malformed(w, in.handle);
      }
      if (control) {
        if (!fin || len > 125 || rsv1) return Malformed(w, in.handle);
        s.control.clear();
      } else if (opcode == kContinuation) {
        // A continuation needs an open message, and RSV1 may appear only on a message's first
        // frame.
        if (!s.in_message || rsv1) return Malformed(w, in.handle);
      } else {
        if (s.in_message || (rsv1 && !w.deflate)) return Malformed(w, in.handle);
        s.in_message = true;
        s.opcode = opcode;
        s.compressed = rsv1;
      }
      s.payload_left = len;
      s.payload_at = 0;
      if (!control) s.wire += s.head_size;
    }
    uint8_t b0 = s.head[0];
    uint8_t opcode = b0 & 0x0F;
    bool control = opcode & 0x08;
    bool masked = s.head[1] & 0x80;
    // The mask key is the last four header bytes. It is read only when the frame is masked.
    const uint8_t* mask = s.head + s.head_size - 4;
    size_t k = static_cast<size_t>(std::min<uint64_t>(s.payload_left, end - p));
    // Unmask into a small buffer a piece at a time.
    uint8_t piece[512];
    for (size_t done = 0; done < k;) {
      size_t m = std::min(sizeof piece, k - done);
      for (size_t i = 0; i < m; ++i) {
        uint8_t c = p[done + i];
        // The mask index follows payload_at, so it stays aligned across 512-byte pieces and across
        // calls.
        piece[i] = masked ? static_cast<uint8_t>(c ^ mask[(s.payload_at + i) & 3]) : c;
      }
      if (control) {
        s.control.append(reinterpret_cast<const char*>(piece), m);
      } else {
        size_t limit = s.compressed ? kMaxCompressed : kMaxPayloadKept;
        // Bytes past the limit, or refused by Append, are dropped and mark the message cut. bytes
        // and wire still count all of them.
        size_t room = limit - std::min(limit, s.payload.size());
        size_t keep = std::min(room, m);
        if (keep < m) s.cut = true;
        if (keep && !s.payload.Append(reinterpret_cast<const char*>(piece), keep)) s.cut = true;
        s.bytes += m;
        s.wire += m;
      }
      s.payload_at += m;
      done += m;
    }
    p += k;
    s.payload_left -= k;
    // The frame is unfinished. Both header counters stay equal and nonzero, so the next call skips
    // the header and continues the payload.
    if (s.payload_left) return Outcome::kOk;
    // The frame is complete.
    bool fin = b0 & 0x80;
    s.head_have = s.head_size = 0;
    if (control) {
      const auto* c = reinterpret_cast<const uint8_t*>(s.control.data());
      // A control payload is at most 125 bytes, so its header is 2 bytes plus 4 for a mask key. A
      // masked 10-byte ping gives 16.
      uint64_t wire = s.control.size() + (masked ? 6 : 2);
      if (!EmitMessage(in.handle, client, opcode, c, s.control.size(), s.control.size(), wire,
                       false, "identity", false, false)) {
        return Outcome::kRetire;
      }
      if (opcode == kClose) s.closed = true;
    } else if (fin) {
      if (!FinishMessage(s, in.handle, client, false)) return Outcome::kRetire;
    }
  }
  return Outcome::kOk;
}

bool WsFlush(WsConn& w, uint64_t handle) {
  bool ok = true;
  for (int i = 1; i >= 0; --i) {
    WsSide& s = w.side[i];
    // FinishMessage runs before the && so both sides are flushed, client first, even after a
    // failure.
    if (s.in_message) ok = FinishMessage(s, handle, i == 1, true) && ok;
  }
  return ok;
}

}  // namespace vtl_http
