// WebSocket after a 101 upgrade: frames reassembled into messages, one
// websocket.message record each.
#pragma once

#include <cstdint>
#include <string>

#include "common.h"

namespace vtl_http {

struct WsSide {
  WsSide() = default;
  WsSide(const WsSide&) = delete;
  WsSide& operator=(const WsSide&) = delete;
  ~WsSide() { Unhold(window.size()); }

  uint8_t head[14] = {};  // the header of the frame being read
  size_t head_have = 0;   // its bytes so far
  size_t head_size = 0;   // its full size once known (0: not yet)
  uint64_t payload_left = 0;
  uint64_t payload_at = 0;  // payload bytes read of this frame (for the mask)
  bool closed = false;      // its close frame was seen

  // The data message being reassembled.
  bool in_message = false;
  uint8_t opcode = 0;
  bool compressed = false;
  HeldString payload;  // unmasked payload (all of it when compressed)
  uint64_t bytes = 0;  // payload bytes on the wire
  uint64_t wire = 0;   // frame bytes
  bool cut = false;    // payload bytes were not kept

  // The control frame being read (at most 125 bytes, never fragmented).
  std::string control;

  // permessage-deflate: the window this side's compressor keeps, unless it
  // resets its context after each message.
  bool no_context_takeover = false;
  std::string window;  // counted against the memory budget
  bool context_lost = false;
};

struct WsConn {
  bool deflate = false;  // permessage-deflate was agreed
  WsSide side[2];        // [1]: client, [0]: server
};

// The 101 answer to a WebSocket upgrade: checks the Sec-WebSocket-Accept
// value against the request's key and reads the agreed extensions. Null
// (with the anomaly's reason in *reason) when the handshake does not hold.
std::unique_ptr<WsConn> NewWebSocket(const Headers& request, const Headers& response,
                                     const char** reason);

// Feeds the frames of one direction; kRetire when the connection can no
// longer be followed.
Outcome WsFeed(WsConn& w, const vtl_sdk::Input& in, const uint8_t* p, size_t n);

// Emits the messages still being reassembled as incomplete.
bool WsFlush(WsConn& w, uint64_t handle);

}  // namespace vtl_http
