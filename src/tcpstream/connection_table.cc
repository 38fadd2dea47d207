/*
 * Maps connection keys to Connection pointers in a power-of-two slot array with linear probing.
 * Each slot keeps the entry's hash, so a probe compares keys only when the hashes match. Callers
 * compute Hash once and pass it to Find, Insert and Erase. Insert keeps the table at most half
 * full by doubling it. Erase shifts entries back instead of leaving markers, so an empty slot ends
 * every probe run.
 */
#include "tcpstream/connection_table.h"

#include <bit>
#include <cstring>

#include "tcpstream/stream_pool.h"

namespace vtl::reassembly {

namespace {
constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
}  // namespace

ConnectionTable::ConnectionTable(size_t room, uint64_t seed) : seed_(seed) {
  // At most half full, so probe runs stay short.
  const size_t cap = std::bit_ceil(room < 8 ? size_t{16} : room * 2);
  // Room 3 gives 16 slots, and room 100 gives bit_ceil(200) = 256; mask_ 255 then takes the home
  // slot from the low hash bits.
  slots_.resize(cap);
  mask_ = cap - 1;
}

uint64_t ConnectionTable::Hash(const ConnectionKey& k) const {
  uint64_t w[4];
  std::memcpy(w, k.net.src.data(), 16);
  std::memcpy(w + 2, k.net.dst.data(), 16);
  uint64_t h = seed_ ^ (uint64_t{static_cast<uint8_t>(k.net.type)} << 40) ^
               (uint64_t{k.net.length} << 32) ^ (uint64_t{k.transport.src} << 16) ^ k.transport.dst;
  // Folds all 32 address bytes in eight at a time. The final multiply and shift spread the high
  // bits into the low bits that mask_ selects.
  for (uint64_t x : w) {
    h = (h ^ x) * kMul;
    h ^= h >> 32;
  }
  h *= kMul;
  return h ^ (h >> 29);
}

Connection* ConnectionTable::Find(const ConnectionKey& k, uint64_t hash) const {
  // The loop ends because Insert keeps at least half the slots empty.
  for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.conn == nullptr) {
      return nullptr;
    }
    if (s.hash == hash && s.conn->key == k) {
      return s.conn;
    }
  }
}

void ConnectionTable::Insert(Connection* c, uint64_t hash) {
  if ((size_ + 1) * 2 > slots_.size()) {
    Grow();
  }
  size_t i = hash & mask_;
  while (slots_[i].conn != nullptr) {
    i = (i + 1) & mask_;
  }
  slots_[i] = Slot{hash, c};
  ++size_;
}

bool ConnectionTable::Erase(const Connection* c, uint64_t hash) {
  size_t i = hash & mask_;
  while (slots_[i].conn != c) {
    if (slots_[i].conn == nullptr) {
      return false;
    }
    i = (i + 1) & mask_;
  }
  // Shift later members of the probe run back so no lookup stops early.
  for (size_t j = (i + 1) & mask_; slots_[j].conn != nullptr; j = (j + 1) & mask_) {
    const size_t home = slots_[j].hash & mask_;
    // Slot j may fill the hole at i only if its home is at or before i in the run. For i=5, j=7:
    // home 4 gives 3 >= 2, so it moves; home 6 gives 1 >= 2, so it stays.
    if (((j - home) & mask_) >= ((j - i) & mask_)) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = Slot{};
  --size_;
  return true;
}

void ConnectionTable::Grow() {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.resize(old.size() * 2);
  mask_ = slots_.size() - 1;
  size_ = 0;
  for (const Slot& s : old) {
    if (s.conn != nullptr) {
      Insert(s.conn, s.hash);
    }
  }
}

}  // namespace vtl::reassembly
