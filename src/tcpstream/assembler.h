// The TCP reassembler: turns segments into ordered byte streams per
// connection and direction and hands them to each connection's Stream.
//
// In-order bytes are delivered straight from the caller's packet buffer;
// out-of-order bytes wait in pages of a per-assembler cache, bounded per
// direction and in total. Once the caches have grown to the working set,
// processing a segment allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tcpstream/flow.h"
#include "tcpstream/page_cache.h"
#include "tcpstream/stream.h"
#include "tcpstream/stream_pool.h"

namespace vtl::reassembly {

struct AssemblerOptions {
  // Pages queued by this assembler over all connections; 0 = unlimited.
  int max_buffered_pages_total = 0;
  // Pages queued in one direction of one connection; 0 = unlimited.
  int max_buffered_pages_per_connection = 0;
};

struct FlushResult {
  int flushed = 0;  // halves that delivered queued bytes
  int closed = 0;   // halves closed
};

// One assembler is used from one thread; several may share a pool. Queued
// pages live in the caches of the assemblers that handled the connection, so
// assemblers sharing a pool are destroyed together with it (or after FlushAll
// when they are the pool's only user).
class Assembler {
 public:
  Assembler(StreamPool* pool, AssemblerOptions options);
  ~Assembler();
  Assembler(const Assembler&) = delete;
  Assembler& operator=(const Assembler&) = delete;

  // Processes one segment. `tcp.payload` need only stay valid for the call.
  void AssembleWithContext(const NetworkFlow& net, const TcpSegment& tcp,
                           const AssemblerContext& ac);
  // Delivers, with their skips, queued bytes first seen before `t_ns`, and
  // closes halves with nothing queued whose connection was last seen before
  // `tc_ns`; drops connections closed and idle since before `tc_ns`.
  FlushResult FlushWithOptions(int64_t t_ns, int64_t tc_ns);
  // Delivers everything queued and closes every half. Returns the number of
  // connections visited.
  int FlushAll();

  const AssemblerOptions& options() const { return options_; }
  const PageCache& page_cache() const { return pc_; }

 private:
  // The segment being processed, not yet copied.
  struct LivePacket {
    const uint8_t* data = nullptr;
    size_t len = 0;
    Sequence seq = 0;
    bool start = false;
    bool end = false;
  };

  void QueueBytes(HalfConnection* half, int64_t now_ns);
  void DeliverBytes(HalfConnection* half);
  // The overlap walk over the out-of-order queue; in queue mode it also links
  // the remaining bytes in as pages.
  void CheckOverlap(HalfConnection* half, bool queue, int64_t now_ns);
  void EnforceLimits(Connection* conn, HalfConnection* half, const AssemblerContext& ac);
  void PopFirstToRet(HalfConnection* half);
  // Delivers ret_ (plus queued pages that follow on) and returns the sequence
  // number after the delivered bytes.
  Sequence SendToConnection(Connection* conn, HalfConnection* half, const AssemblerContext& ac);
  void SkipFlush(Connection* conn, HalfConnection* half);
  void CloseHalf(Connection* conn, HalfConnection* half);
  void ReleasePage(HalfConnection* half, Page* p);
  bool FlushClose(Connection* conn, HalfConnection* half, int64_t t_ns, int64_t tc_ns,
                  bool* closed);

  AssemblerOptions options_;
  StreamPool* pool_;
  PageCache pc_;
  std::vector<internal::Chunk> ret_;  // containers of the delivery being built
  LivePacket lp_;
  CaptureInfo lp_ci_;  // capture information of the segment being processed
  ScatterGather sg_;
  std::vector<uint8_t> fetch_buf_;
  std::vector<Connection*> snapshot_;
  bool start_ = false;
};

}  // namespace vtl::reassembly
