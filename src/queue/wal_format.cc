/*
 * Builds and reads the frames of the queue log. A Batch appends each operation's bytes to one
 * buffer whose first 24 bytes are reserved for the frame header, and keeps the operation's
 * index-facing fields alongside. Seal then writes the header over that reserved space, so the
 * frame goes out in one piece. On the read side, DecodeFrameHeader checks a header taken from
 * disk, and ParseBody walks a body through BodyReader, checking each length against its limit and
 * the bytes left before passing the operation to a callback. Data offsets from Batch and from
 * ParseBody are both measured from the body start, so they point at the same bytes.
 */
#include "queue/wal_format.h"

#include <cstring>

#include "base/hash.h"

namespace vtl::queue::wal {

namespace {

// Writes v big-endian in place, the same byte order PutU32 appends and LoadU32 reads back.
void StoreU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

Error ValueLength() { return Error("invalid WAL value length"); }
Error UnexpectedEnd() { return Error("unexpected EOF"); }

// Reads the operations of one body; every length is checked against both
// its limit and what is left.
class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : body_(body) {}
  bool done() const { return pos_ >= body_.size(); }
  size_t pos() const { return pos_; }
  size_t left() const { return body_.size() - pos_; }

  // Unchecked read: the caller must first make sure done() is false, as the ParseBody loop does.
  uint8_t Byte() { return static_cast<uint8_t>(body_[pos_++]); }
  Result<uint32_t> U32() {
    if (left() < 4) return Err(UnexpectedEnd());
    uint32_t v = LoadU32(body_.data() + pos_);
    pos_ += 4;
    return v;
  }
  // A length word and that many bytes, the length at most limit.
  Result<std::string_view> Bytes(uint64_t limit) {
    auto n = U32();
    if (!n) return Err(n.error());
    // Both bounds are checked before the slice is taken. For example, a length word of 50 with
    // only 3 bytes left fails here rather than reading past the body.
    if (*n > limit || *n > left()) return Err(ValueLength());
    std::string_view v = body_.substr(pos_, *n);
    pos_ += *n;
    return v;
  }

 private:
  std::string_view body_;
  size_t pos_ = 0;
};

}  // namespace

// out must hold 24 bytes. The 64-bit body length is split into a high and a low word so that
// LoadU64 on bytes 4..12 reassembles it.
void EncodeFrameHeader(char* out, std::string_view body) {
  std::memcpy(out, kFrameMagic.data(), 4);
  uint64_t n = body.size();
  StoreU32(out + 4, static_cast<uint32_t>(n >> 32));
  StoreU32(out + 8, static_cast<uint32_t>(n));
  StoreU32(out + 12, Crc32c(body));
  // The header checksum covers bytes 0..16 (magic, length, body CRC), so it has to be computed
  // after those three fields are stored.
  StoreU32(out + 16, Crc32c(std::string_view(out, 16)));
  StoreU32(out + 20, 0);
}

FrameHeader DecodeFrameHeader(const char* h) {
  FrameHeader f;
  f.body_length = LoadU64(h + 4);
  f.body_crc = LoadU32(h + 12);
  // checksum_ok is kept apart from valid so a caller can tell a header that fails its checksum
  // from one that is checksummed but has the wrong magic or a nonzero reserved word.
  f.checksum_ok = LoadU32(h + 16) == Crc32c(std::string_view(h, 16));
  f.valid = f.checksum_ok && std::memcmp(h, kFrameMagic.data(), 4) == 0 && LoadU32(h + 20) == 0;
  return f;
}

void Batch::Clear() {
  // Reserves zeroed header space that Seal overwrites, so body bytes always start at offset 24.
  frame_.assign(kFrameHeaderSize, '\0');
  ops_.clear();
}

void Batch::PutBytes(std::string_view b) {
  PutU32(frame_, static_cast<uint32_t>(b.size()));
  frame_.append(b);
}

// Body layout is the kind byte, the length-prefixed id, the sink count, each length-prefixed sink,
// then the payload's length word and bytes. For id "a", sink "file" and the first operation,
// data_offset is 1+5+4+8+4 = 22.
void Batch::AddEvent(std::string_view id, std::span<const std::string> sinks,
                     std::string_view payload) {
  Operation op;
  op.kind = kOpEvent;
  op.id = std::string(id);
  op.sinks.assign(sinks.begin(), sinks.end());
  frame_.push_back(static_cast<char>(kOpEvent));
  PutBytes(id);
  PutU32(frame_, static_cast<uint32_t>(sinks.size()));
  for (const auto& s : sinks) PutBytes(s);
  PutU32(frame_, static_cast<uint32_t>(payload.size()));
  // Taken after the length word has been appended, so the offset points at the first payload byte,
  // not at its length.
  op.data_offset = body_size();
  op.data_length = static_cast<uint32_t>(payload.size());
  frame_.append(payload);
  ops_.push_back(std::move(op));
}

// Acknowledgements carry no payload, so data_offset and data_length stay 0.
void Batch::AddAck(std::string_view sink, std::span<const std::string> ids) {
  Operation op;
  op.kind = kOpAck;
  op.sink = std::string(sink);
  op.ids.assign(ids.begin(), ids.end());
  frame_.push_back(static_cast<char>(kOpAck));
  PutBytes(sink);
  PutU32(frame_, static_cast<uint32_t>(ids.size()));
  for (const auto& id : ids) PutBytes(id);
  ops_.push_back(std::move(op));
}

void Batch::AddCheckpoint(std::string_view data) {
  Operation op;
  op.kind = kOpCheckpoint;
  frame_.push_back(static_cast<char>(kOpCheckpoint));
  PutU32(frame_, static_cast<uint32_t>(data.size()));
  op.data_offset = body_size();
  op.data_length = static_cast<uint32_t>(data.size());
  frame_.append(data);
  ops_.push_back(std::move(op));
}

// Has no count word: exactly one id and one sink, in that order.
void Batch::AddReceipt(std::string_view id, std::string_view sink) {
  Operation op;
  op.kind = kOpReceipt;
  op.id = std::string(id);
  op.sink = std::string(sink);
  frame_.push_back(static_cast<char>(kOpReceipt));
  PutBytes(id);
  PutBytes(sink);
  ops_.push_back(std::move(op));
}

// The returned view aliases frame_ and goes stale on the next Add call or on Clear.
std::string_view Batch::Seal() {
  EncodeFrameHeader(frame_.data(), std::string_view(frame_).substr(kFrameHeaderSize));
  return frame_;
}

// An operation is applied before the next one is decoded. On an error, the earlier operations of
// the body have already reached apply.
Status ParseBody(std::string_view body, uint64_t checkpoint_limit,
                 const std::function<Status(Operation&&)>& apply) {
  BodyReader r(body);
  while (!r.done()) {
    Operation op;
    uint8_t kind = r.Byte();
    switch (kind) {
      case kOpEvent: {
        op.kind = kOpEvent;
        auto id = r.Bytes(kMaxLoggedID);
        if (!id) return Err(id.error());
        op.id = std::string(*id);
        auto count = r.U32();
        if (!count) return Err(count.error());
        // An event must name between 1 and kMaxSinks sinks; a zero count is rejected even though
        // it would parse.
        if (*count < 1 || *count > kMaxSinks) return Err("invalid sink count");
        for (uint32_t i = 0; i < *count; ++i) {
          auto name = r.Bytes(kMaxSinkName);
          if (!name) return Err(name.error());
          if (name->empty()) return Err("invalid pending sink");
          // A linear scan for repeats is enough because the count is capped at kMaxSinks.
          for (const auto& s : op.sinks) {
            if (s == *name) return Err("invalid pending sink");
          }
          op.sinks.emplace_back(*name);
        }
        // pos() is still before the payload's length word, so adding 4 gives the same body offset
        // that Batch::AddEvent records.
        size_t at = r.pos() + 4;
        auto payload = r.Bytes(kMaxPayload);
        if (!payload) return Err(payload.error());
        op.data_offset = at;
        op.data_length = static_cast<uint32_t>(payload->size());
        break;
      }
      case kOpAck: {
        op.kind = kOpAck;
        auto sink = r.Bytes(kMaxSinkName);
        if (!sink) return Err(sink.error());
        op.sink = std::string(*sink);
        auto count = r.U32();
        if (!count) return Err(count.error());
        // Each id needs at least its 4-byte length word, so a count above left()/4 cannot fit.
        // Checking this before reserve stops a forged count from allocating. Example: count 3 with
        // 5 bytes left gives 5/4 = 1 < 3.
        if (*count > r.left() / 4) return Err("invalid ACK count");
        op.ids.reserve(*count);
        for (uint32_t i = 0; i < *count; ++i) {
          auto id = r.Bytes(kMaxLoggedID);
          if (!id) return Err(id.error());
          op.ids.emplace_back(*id);
        }
        break;
      }
      case kOpCheckpoint: {
        op.kind = kOpCheckpoint;
        size_t at = r.pos() + 4;
        auto data = r.Bytes(checkpoint_limit);
        if (!data) return Err(data.error());
        op.data_offset = at;
        op.data_length = static_cast<uint32_t>(data->size());
        break;
      }
      case kOpReceipt: {
        op.kind = kOpReceipt;
        // Receipt ids have a much smaller limit than logged event ids.
        auto id = r.Bytes(kMaxReceiptID);
        if (!id) return Err(id.error());
        auto sink = r.Bytes(kMaxSinkName);
        if (!sink) return Err(sink.error());
        op.id = std::string(*id);
        op.sink = std::string(*sink);
        break;
      }
      default:
        // The kind is printed in decimal, so byte 0x09 reads as "unknown WAL operation 9".
        return Err("unknown WAL operation " + std::to_string(kind));
    }
    if (auto s = apply(std::move(op)); !s) return s;
  }
  return Ok();
}

}  // namespace vtl::queue::wal
