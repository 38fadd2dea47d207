// The byte format of the queue log: an 8-byte file header, then frames of
// one transaction each. A frame is a 24-byte header (magic "VTF1", body
// length, CRC-32C of the body, CRC-32C of the first 16 header bytes, a zero
// reserved word; big-endian) followed by a body of operations.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vtl::queue::wal {

inline constexpr std::string_view kFileHeader = "VTLWAL1\n";
inline constexpr uint64_t kFileHeaderSize = 8;
inline constexpr std::string_view kFrameMagic = "VTF1";
inline constexpr uint64_t kFrameHeaderSize = 24;

inline constexpr uint32_t kMaxPayload = 1048575;
inline constexpr uint32_t kMaxSinkName = 128;
inline constexpr uint32_t kMaxSinks = 16;
inline constexpr uint32_t kMaxLoggedID = 1 << 20;  // event IDs read back from the log
inline constexpr uint32_t kMaxReceiptID = 128;

enum OpKind : uint8_t {
  kOpEvent = 1,
  kOpAck = 2,
  kOpCheckpoint = 3,
  kOpReceipt = 4,
};

inline void PutU32(std::string& s, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  s.append(b, 4);
}
inline uint32_t LoadU32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}
inline uint64_t LoadU64(const char* p) { return (uint64_t{LoadU32(p)} << 32) | LoadU32(p + 4); }

// Writes the 24-byte frame header for a body into out[0..24).
void EncodeFrameHeader(char* out, std::string_view body);

struct FrameHeader {
  uint64_t body_length = 0;
  uint32_t body_crc = 0;
  bool valid = false;  // magic, header checksum and reserved word all good
  bool checksum_ok = false;  // the header checksum alone
};
FrameHeader DecodeFrameHeader(const char* header);

// One operation of a transaction as the index applies it. Data offsets are
// relative to the start of the body.
struct Operation {
  OpKind kind = kOpEvent;
  std::string id;                  // event, receipt
  std::string sink;                // acknowledgement, receipt
  std::vector<std::string> sinks;  // event: the sinks that still have to deliver it
  std::vector<std::string> ids;    // acknowledgement
  uint64_t data_offset = 0;        // event payload or checkpoint bytes
  uint32_t data_length = 0;
};

// A transaction under construction: the frame bytes (header space first, so
// the whole frame goes out in one write) and the operations to apply to the
// index once the frame is durable.
class Batch {
 public:
  Batch() { Clear(); }

  void AddEvent(std::string_view id, std::span<const std::string> sinks, std::string_view payload);
  void AddAck(std::string_view sink, std::span<const std::string> ids);
  void AddCheckpoint(std::string_view data);
  void AddReceipt(std::string_view id, std::string_view sink);

  bool empty() const { return ops_.empty(); }
  uint64_t body_size() const { return frame_.size() - kFrameHeaderSize; }
  const std::vector<Operation>& ops() const { return ops_; }
  // For the committer, which moves the operations into the index once the
  // frame is durable (the batch is cleared before its next use).
  std::vector<Operation>& mutable_ops() { return ops_; }
  // Fills in the header and returns the whole frame.
  std::string_view Seal();
  void Clear();

 private:
  void PutBytes(std::string_view b);
  std::string frame_;
  std::vector<Operation> ops_;
};

// Decodes a body operation by operation, handing each to apply before the
// next is read. Errors are the bare transaction errors ("invalid WAL value
// length", "unknown WAL operation 9", ...) or whatever apply returns.
Status ParseBody(std::string_view body, uint64_t checkpoint_limit,
                 const std::function<Status(Operation&&)>& apply);

}  // namespace vtl::queue::wal
