/*
 * Owns Connection objects and maps their keys to them through a ConnectionTable guarded by a
 * shared mutex. GetConnection looks up a segment's key in both directions under a shared lock. It
 * then asks the factory for a stream outside the lock and checks again under an exclusive lock
 * before inserting, so concurrent callers settle on one connection. Connections are taken from
 * blocks that double in size, and Remove returns them to a free list.
 */
#include "tcpstream/stream_pool.h"

#include <cstdlib>
#include <random>

#include "base/log.h"

namespace vtl::reassembly {

// Clears both halves and gives them the same timestamps and stream. The half keyed by k is always
// c2s.
void Connection::Reset(const ConnectionKey& k, Stream* stream, int64_t now_ns) {
  key = k;
  c2s = HalfConnection{};
  s2c = HalfConnection{};
  c2s.dir = FlowDirection::kClientToServer;
  s2c.dir = FlowDirection::kServerToClient;
  for (HalfConnection* h : {&c2s, &s2c}) {
    h->created_ns = now_ns;
    h->last_seen_ns = now_ns;
    h->stream = stream;
  }
}

namespace {
uint64_t RandomSeed() {
  std::random_device rd;
  return (uint64_t{rd()} << 32) ^ rd();
}
}  // namespace

StreamPool::StreamPool(StreamFactory* factory)
    : factory_(factory), conns_(kInitialConnections, RandomSeed()) {}

Connection* StreamPool::TakeFree() {
  if (free_ == nullptr) {
    auto block = std::make_unique<Connection[]>(next_alloc_);
    for (size_t i = 0; i < next_alloc_; ++i) {
      block[i].next_free = free_;
      free_ = &block[i];
    }
    all_.push_back(std::move(block));
    // Each refill allocates twice as many connections as the one before.
    next_alloc_ *= 2;
  }
  Connection* c = free_;
  free_ = c->next_free;
  c->next_free = nullptr;
  return c;
}

Connection* StreamPool::GetConnection(const ConnectionKey& k, const TcpSegment& tcp,
                                      const AssemblerContext& ac, int64_t now_ns,
                                      HalfConnection** half, HalfConnection** other) {
  const ConnectionKey rk = k.Reverse();
  const uint64_t h = conns_.Hash(k);
  uint64_t rh = 0;
  {
    std::shared_lock lock(mu_);
    if (Connection* c = conns_.Find(k, h)) {
      *half = &c->c2s;
      *other = &c->s2c;
      return c;
    }
    // The reverse hash is computed only on a miss, and is reused for the recheck after the factory
    // call.
    rh = conns_.Hash(rk);
    if (Connection* c = conns_.Find(rk, rh)) {
      *half = &c->s2c;
      *other = &c->c2s;
      return c;
    }
  }
  // The factory runs outside the lock: it may take its time.
  Stream* stream = factory_->New(k.net, k.transport, tcp, ac);
  if (stream == nullptr) {
    return nullptr;
  }
  std::unique_lock lock(mu_);
  if (Connection* c = conns_.Find(k, h)) {
    // Another assembler added it meanwhile; its stream wins.
    *half = &c->c2s;
    *other = &c->s2c;
    return c;
  }
  if (conns_.Find(rk, rh) != nullptr) {
    // Only possible if the table lost track of a key: nothing sane to do.
    LogError("tcp reassembly: connection added under its reverse key");
    std::abort();
  }
  Connection* c = TakeFree();
  c->Reset(k, stream, now_ns);
  c->hash = h;
  c->in_table = true;
  conns_.Insert(c, h);
  ++new_connections_;
  *half = &c->c2s;
  *other = &c->s2c;
  return c;
}

void StreamPool::Remove(Connection* c) {
  std::unique_lock lock(mu_);
  // A second Remove of the same connection returns here, because the first call cleared in_table.
  if (!c->in_table) {
    return;
  }
  conns_.Erase(c, c->hash);
  c->in_table = false;
  c->next_free = free_;
  free_ = c;
}

void StreamPool::Connections(std::vector<Connection*>* out) const {
  std::shared_lock lock(mu_);
  out->clear();
  out->reserve(conns_.size());
  conns_.ForEach([out](Connection* c) { out->push_back(c); });
}

uint64_t StreamPool::new_connections() const {
  std::shared_lock lock(mu_);
  return new_connections_;
}

size_t StreamPool::size() const {
  std::shared_lock lock(mu_);
  return conns_.size();
}

}  // namespace vtl::reassembly
