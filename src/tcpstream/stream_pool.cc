#include "tcpstream/stream_pool.h"

#include <cstdlib>

#include "base/log.h"

namespace vtl::reassembly {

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

StreamPool::StreamPool(StreamFactory* factory) : factory_(factory) {
  conns_.reserve(kInitialConnections);
}

Connection* StreamPool::TakeFree() {
  if (free_ == nullptr) {
    auto block = std::make_unique<Connection[]>(next_alloc_);
    for (size_t i = 0; i < next_alloc_; ++i) {
      block[i].next_free = free_;
      free_ = &block[i];
    }
    all_.push_back(std::move(block));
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
  {
    std::shared_lock lock(mu_);
    if (auto it = conns_.find(k); it != conns_.end()) {
      *half = &it->second->c2s;
      *other = &it->second->s2c;
      return it->second;
    }
    if (auto it = conns_.find(rk); it != conns_.end()) {
      *half = &it->second->s2c;
      *other = &it->second->c2s;
      return it->second;
    }
  }
  // The factory runs outside the lock: it may take its time.
  Stream* stream = factory_->New(k.net, k.transport, tcp, ac);
  if (stream == nullptr) {
    return nullptr;
  }
  std::unique_lock lock(mu_);
  if (auto it = conns_.find(k); it != conns_.end()) {
    // Another assembler added it meanwhile; its stream wins.
    *half = &it->second->c2s;
    *other = &it->second->s2c;
    return it->second;
  }
  if (conns_.contains(rk)) {
    // Only possible if the table lost track of a key: nothing sane to do.
    LogError("tcp reassembly: connection added under its reverse key");
    std::abort();
  }
  Connection* c = TakeFree();
  c->Reset(k, stream, now_ns);
  c->in_table = true;
  conns_.emplace(k, c);
  ++new_connections_;
  *half = &c->c2s;
  *other = &c->s2c;
  return c;
}

void StreamPool::Remove(Connection* c) {
  std::unique_lock lock(mu_);
  if (!c->in_table) {
    return;
  }
  conns_.erase(c->key);
  c->in_table = false;
  c->next_free = free_;
  free_ = c;
}

void StreamPool::Connections(std::vector<Connection*>* out) const {
  std::shared_lock lock(mu_);
  out->clear();
  out->reserve(conns_.size());
  for (const auto& [k, c] : conns_) {
    out->push_back(c);
  }
}

size_t StreamPool::size() const {
  std::shared_lock lock(mu_);
  return conns_.size();
}

}  // namespace vtl::reassembly
