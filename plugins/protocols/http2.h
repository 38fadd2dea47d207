// HTTP/2 over cleartext TCP (prior knowledge or an h2c upgrade), and gRPC
// over it: one http.transaction per stream.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common.h"
#include "hpack.h"

namespace vtl_http {

struct H2Stream {
  TxnPtr t;
};

// One direction: the frame being read, its HPACK table, and a header block
// waiting for its CONTINUATION frames.
struct H2Side {
  size_t preface_left = 0;  // bytes of the client connection preface still to come
  HeldString frame;         // an unfinished frame
  Hpack hpack;
  HeldString block;           // fragments of a header block
  uint32_t block_stream = 0;  // nonzero while CONTINUATION frames are due
  uint8_t block_type = 0;
  uint8_t block_flags = 0;
  uint32_t block_promised = 0;
  uint64_t block_wire = 0;  // frame bytes of the block so far
  int64_t block_ns = 0;     // when its first frame came
};

struct H2Conn {
  H2Side side[2];  // [1]: client, [0]: server
  std::map<uint32_t, H2Stream> streams;
  bool stream_limit_reported = false;
};

// A connection that starts with the client's preface.
std::unique_ptr<H2Conn> NewH2();
// A connection upgraded from HTTP/1.1: t, already complete, is stream 1.
std::unique_ptr<H2Conn> NewH2Upgraded(TxnPtr t);

// Feeds the bytes of one direction; kRetire when the connection can no
// longer be followed (what was open is then already emitted).
Outcome H2Feed(H2Conn& h, const vtl_sdk::Input& in, const uint8_t* p, size_t n);

// Emits every stream still open as incomplete.
bool H2Flush(H2Conn& h, uint64_t handle);

// The bytes start like an HTTP/2 SETTINGS frame on stream 0 (the server's
// first frame).
bool LooksLikeSettings(const uint8_t* p, size_t n);

}  // namespace vtl_http
