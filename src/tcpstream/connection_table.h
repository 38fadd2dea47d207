// The connection table: an open-addressing hash table from a connection's key
// to its object. Lookups touch one slot array and the connection itself,
// which the caller needs next anyway; the hash is seeded per table so that
// chosen addresses cannot pile connections into one probe run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tcpstream/flow.h"

namespace vtl::reassembly {

struct Connection;

class ConnectionTable {
 public:
  // Room for `room` connections before the first growth.
  explicit ConnectionTable(size_t room, uint64_t seed);

  uint64_t Hash(const ConnectionKey& k) const;
  Connection* Find(const ConnectionKey& k, uint64_t hash) const;
  // Inserts c under c->key, which must not be present.
  void Insert(Connection* c, uint64_t hash);
  // Removes c (found by identity); false when it is not in the table.
  bool Erase(const Connection* c, uint64_t hash);
  size_t size() const { return size_; }

  template <typename F>
  void ForEach(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.conn != nullptr) f(s.conn);
    }
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    Connection* conn = nullptr;  // nullptr: empty
  };
  void Grow();

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
  uint64_t seed_;
};

}  // namespace vtl::reassembly
