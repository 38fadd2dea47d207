// The connection table shared by assemblers: connections keyed by their first
// segment's key and found from either direction, with recycled connection
// objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "tcpstream/connection_table.h"
#include "tcpstream/flow.h"
#include "tcpstream/page_cache.h"
#include "tcpstream/seq.h"
#include "tcpstream/stream.h"

namespace vtl::reassembly {

// One direction of a connection.
struct HalfConnection {
  FlowDirection dir = FlowDirection::kClientToServer;
  int pages = 0;          // pages in the out-of-order queue
  Page* first = nullptr;  // out-of-order queue, ordered by sequence number
  Page* last = nullptr;
  Sequence next_seq = kInvalidSequence;
  int64_t created_ns = 0;
  int64_t last_seen_ns = 0;
  Stream* stream = nullptr;
  bool closed = false;
  StreamStats stats;
};

struct Connection {
  ConnectionKey key;  // of the first segment
  uint64_t hash = 0;  // of key in the pool's table
  HalfConnection c2s;
  HalfConnection s2c;
  std::mutex mu;          // guards both halves; held for one segment or one flush
  bool in_table = false;  // guarded by the pool's lock
  Connection* next_free = nullptr;

  void Reset(const ConnectionKey& k, Stream* stream, int64_t now_ns);
  int64_t LastSeen() const {
    return c2s.last_seen_ns > s2c.last_seen_ns ? c2s.last_seen_ns : s2c.last_seen_ns;
  }
};

class StreamPool {
 public:
  static constexpr size_t kInitialConnections = 1024;

  explicit StreamPool(StreamFactory* factory);
  StreamPool(const StreamPool&) = delete;
  StreamPool& operator=(const StreamPool&) = delete;

  // The connection of a segment with key `k`, created through the factory
  // when unknown (nullptr when the factory refuses). *half is the segment's
  // direction, *other the opposite one.
  Connection* GetConnection(const ConnectionKey& k, const TcpSegment& tcp,
                            const AssemblerContext& ac, int64_t now_ns, HalfConnection** half,
                            HalfConnection** other);
  // Drops a connection from the table; a second call for the same object is a
  // no-op, so a flush may remove what a completion already removed.
  void Remove(Connection* c);
  // A snapshot of the connections in the table, written to *out.
  void Connections(std::vector<Connection*>* out) const;
  size_t size() const;
  // Connections created since the pool was made.
  uint64_t new_connections() const;

 private:
  friend class Assembler;
  Connection* TakeFree();  // under mu_ (write)

  StreamFactory* factory_;
  mutable std::shared_mutex mu_;  // guards conns_, the free list and users_
  ConnectionTable conns_;
  Connection* free_ = nullptr;
  std::vector<std::unique_ptr<Connection[]>> all_;
  size_t next_alloc_ = kInitialConnections;
  int users_ = 0;
  uint64_t new_connections_ = 0;
};

}  // namespace vtl::reassembly
