// What the user of the reassembler implements (StreamFactory, Stream,
// AssemblerContext) and what a stream is handed on each delivery
// (ScatterGather).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tcpstream/flow.h"
#include "tcpstream/seq.h"

namespace vtl::reassembly {

// Capture information of one packet. A plain value: pages keep a copy of it
// for bytes that wait in the out-of-order queue.
struct CaptureInfo {
  int64_t timestamp_ns = 0;
  int capture_length = 0;
  int length = 0;  // on the wire
  int interface_index = 0;
  bool operator==(const CaptureInfo&) const = default;
};

// The caller's context of one segment.
class AssemblerContext {
 public:
  virtual ~AssemblerContext() = default;
  virtual CaptureInfo GetCaptureInfo() const = 0;
};

// The half that sent a connection's first segment is kClientToServer, whether
// or not that side really is the client.
enum class FlowDirection : bool { kClientToServer = false, kServerToClient = true };

constexpr std::string_view DirectionName(FlowDirection d) {
  return d == FlowDirection::kClientToServer ? "client->server" : "server->client";
}
constexpr FlowDirection Reverse(FlowDirection d) {
  return d == FlowDirection::kClientToServer ? FlowDirection::kServerToClient
                                             : FlowDirection::kClientToServer;
}

// Per-direction counters since the previous delivery.
struct StreamStats {
  int64_t queued_bytes = 0;
  int64_t queued_segments = 0;
  int64_t overlap_bytes = 0;
  int64_t overlap_segments = 0;
};

struct Page;

namespace internal {
// One byte container of a delivery: a queued page, or the segment being
// processed (page == nullptr, bytes still in the caller's packet buffer).
struct Chunk {
  const uint8_t* data = nullptr;
  size_t len = 0;
  Sequence seq = 0;
  bool start = false;
  bool end = false;
  const CaptureInfo* ci = nullptr;  // nullptr: the container carries none
  Page* page = nullptr;
};
}  // namespace internal

// One delivery of in-order bytes of one direction. Valid only during
// Stream::ReassembledSG; the views it returns end with the call.
class ScatterGather {
 public:
  struct DeliveryInfo {
    FlowDirection direction = FlowDirection::kClientToServer;
    bool start = false;  // the first container carries the SYN
    bool end = false;    // the last container carries the FIN
    // 0: the bytes follow on from the previous delivery; > 0: that many bytes
    // were lost before them; -1: the direction never started with a SYN.
    int64_t skip = 0;
  };
  struct LengthInfo {
    size_t available = 0;
    size_t saved = 0;  // bytes from kept pages; nothing is ever kept here
  };

  DeliveryInfo Info() const;
  LengthInfo Lengths() const;
  // The first n bytes (at most Lengths().available): a view into the first
  // container when they fit in it, else a concatenation in a buffer that the
  // assembler reuses.
  std::span<const uint8_t> Fetch(size_t n);
  // Capture information of the container holding byte `offset`; none when the
  // offset is outside the delivery or the container carries none.
  std::optional<CaptureInfo> CaptureInfoAt(int64_t offset) const;
  const StreamStats& Stats() const { return stats_; }

 private:
  friend class Assembler;
  std::span<const internal::Chunk> chunks_;
  FlowDirection direction_ = FlowDirection::kClientToServer;
  int64_t skip_ = 0;
  StreamStats stats_;
  std::vector<uint8_t>* fetch_buf_ = nullptr;
};

// The user's object for one connection (both directions). Callbacks run with
// the connection's lock held and must not call back into the assembler.
// A stream must stay valid until its ReassemblyComplete returns true, or, when
// it returned false, until a flush drops the idle connection.
class Stream {
 public:
  virtual ~Stream() = default;
  // Called for every segment of the connection, before the closed check.
  // `next_seq` is the direction's next expected sequence number (-1 before it
  // starts). Setting *start makes a direction that has not started begin at
  // this segment without a SYN. Returning false ignores the segment.
  virtual bool Accept(const TcpSegment& tcp, const CaptureInfo& ci, FlowDirection dir,
                      Sequence next_seq, bool* start, const AssemblerContext& ac) = 0;
  // One delivery of in-order bytes. `ac` is the current segment's context, or,
  // for deliveries made by a flush, a context giving the capture information
  // of the first queued bytes.
  virtual void ReassembledSG(ScatterGather& sg, const AssemblerContext& ac) = 0;
  // Both directions are closed. Returning true removes the connection.
  virtual bool ReassemblyComplete() = 0;
};

class StreamFactory {
 public:
  virtual ~StreamFactory() = default;
  // The first segment of an unknown connection. Returning nullptr refuses the
  // connection: the segment is ignored and no state is kept.
  virtual Stream* New(const NetworkFlow& net, const TransportFlow& transport, const TcpSegment& tcp,
                      const AssemblerContext& ac) = 0;
};

}  // namespace vtl::reassembly
