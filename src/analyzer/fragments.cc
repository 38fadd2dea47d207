/*
 * Reassembles IP fragments and buffers raw fragment packets. Each Fragments group keeps its parts
 * sorted by offset. A new part is checked for length, conflicting overlap, a consistent end and
 * the limits, and the datagram is returned once the parts cover 0 up to the end with no hole. Each
 * group counts its own bytes, and bytes_ holds their sum; every removal subtracts before erasing
 * so the two stay equal. RawFragments keeps copies of raw packets per key under separate bounds
 * until Take, Drop or Expire removes them.
 */
#include "analyzer/fragments.h"

#include <algorithm>
#include <cstring>

namespace vtl::analyzer {

void Fragments::Drop(GroupMap::iterator it) {
  bytes_ -= it->second.bytes;
  groups_.erase(it);
}

Result<std::optional<std::vector<uint8_t>>> Fragments::Add(std::string_view key, int64_t offset,
                                                           bool more, Bytes payload,
                                                           int64_t now_ns) {
  const auto len = static_cast<int64_t>(payload.size());
  // Writing the bound as offset > max_datagram - len avoids overflow. For example, 65528 + 8 is
  // 65536 and is refused. A part with more to follow must be a multiple of 8 bytes. These errors
  // leave any existing group untouched.
  if (offset < 0 || len == 0 || offset > limits_.max_datagram - len || (more && len % 8 != 0)) {
    return Err(std::string(kFragmentInvalidLength));
  }
  auto it = groups_.find(std::string(key));
  if (it == groups_.end()) {
    // The group limit only refuses new keys; existing groups keep accepting parts.
    if (groups_.size() >= limits_.max_groups) return Err(std::string(kFragmentGroupLimit));
    it = groups_.emplace(std::string(key), Group{}).first;
  }
  Group& g = it->second;
  g.seen = now_ns;

  // Overlaps are accepted only when they repeat the same bytes: anything else
  // is an evasion attempt or a corrupt capture, and either reading is a guess.
  const int64_t end = offset + len;
  // Parts are sorted by offset, so the loop stops at the first part starting at or past the new
  // end. Only the shared span is compared. For example, new [8,18) against held [0,16) gives lo 8
  // and hi 16, so 8 bytes are compared.
  for (const auto& [at, bytes] : g.parts) {
    if (at >= end) break;
    const int64_t part_end = at + static_cast<int64_t>(bytes.size());
    if (part_end <= offset) continue;
    const int64_t lo = std::max(offset, at);
    const int64_t hi = std::min(end, part_end);
    if (std::memcmp(payload.data() + (lo - offset), bytes.data() + (lo - at),
                    static_cast<size_t>(hi - lo)) != 0) {
      Drop(it);
      return Err(std::string(kFragmentConflictingOverlap));
    }
  }

  if (!more) {
    // A repeated final fragment must name the same end; repeating the same end is accepted.
    if (g.end >= 0 && g.end != end) {
      Drop(it);
      return Err(std::string(kFragmentConflictingEnd));
    }
    g.end = end;
  }

  auto same = g.parts.find(offset);
  const size_t held = same == g.parts.end() ? 0 : same->second.size();
  // A part at an offset already held is stored only if it is longer. A shorter or equal one has
  // already been proven equal to the held prefix.
  if (same == g.parts.end() || held < payload.size()) {
    // held is subtracted because a replacement frees the old copy. The part count is checked even
    // on a replacement, so a full group fails there too.
    if (g.parts.size() >= limits_.max_parts || bytes_ - held + payload.size() > limits_.max_bytes) {
      Drop(it);
      return Err(std::string(kFragmentMemoryLimit));
    }
    g.parts[offset].assign(payload.begin(), payload.end());
    g.bytes += payload.size() - held;
    bytes_ += payload.size() - held;
  }

  // Until the final fragment has arrived, the length is unknown and nothing can complete.
  if (g.end < 0) return std::nullopt;
  int64_t covered = 0;
  for (const auto& [at, bytes] : g.parts) {
    // covered is the furthest byte reached so far. For example, parts [0,8) and [16,17) leave
    // covered at 8, below 16, so there is a hole.
    if (at > covered) return std::nullopt;  // a hole: more to come
    covered = std::max(covered, at + static_cast<int64_t>(bytes.size()));
  }
  // Parts reach past the end that the final fragment declared.
  if (covered > g.end) {
    Drop(it);
    return Err(std::string(kFragmentPastEnd));
  }
  if (covered < g.end) return std::nullopt;
  std::vector<uint8_t> datagram(static_cast<size_t>(g.end));
  // Overlapping parts write the same bytes twice, which the overlap check made harmless.
  for (const auto& [at, bytes] : g.parts) {
    std::memcpy(datagram.data() + at, bytes.data(), bytes.size());
  }
  Drop(it);
  return datagram;
}

// A group is expired only when strictly more than the timeout has passed since its latest
// fragment.
size_t Fragments::Expire(int64_t now_ns) {
  size_t expired = 0;
  for (auto it = groups_.begin(); it != groups_.end();) {
    if (now_ns - it->second.seen > limits_.timeout_ns) {
      bytes_ -= it->second.bytes;
      it = groups_.erase(it);
      ++expired;
    } else {
      ++it;
    }
  }
  return expired;
}

void Fragments::Clear() {
  groups_.clear();
  bytes_ = 0;
}

bool RawFragments::Add(std::string_view key, const RawPacket& packet, int64_t now_ns) {
  auto it = groups_.find(std::string(key));
  if (it == groups_.end()) {
    if (groups_.size() >= limits_.max_groups) return false;
    it = groups_.emplace(std::string(key), Group{}).first;
    // The age starts at the group's first packet and is never refreshed.
    it->second.at = now_ns;
  }
  Group& g = it->second;
  // The bound is checked against the total over all groups. On failure the whole group for key is
  // erased, including one created just above.
  if (bytes_ + packet.data.size() > limits_.max_bytes) {
    bytes_ -= g.bytes;
    groups_.erase(it);
    return false;
  }
  g.packets.push_back(packet);
  g.bytes += packet.data.size();
  bytes_ += packet.data.size();
  return true;
}

std::vector<RawPacket> RawFragments::Take(std::string_view key) {
  auto it = groups_.find(std::string(key));
  if (it == groups_.end()) return {};
  // The packets are moved out before the erase. An unknown key gives an empty vector.
  std::vector<RawPacket> packets = std::move(it->second.packets);
  bytes_ -= it->second.bytes;
  groups_.erase(it);
  return packets;
}

void RawFragments::Drop(std::string_view key) {
  auto it = groups_.find(std::string(key));
  if (it == groups_.end()) return;
  bytes_ -= it->second.bytes;
  groups_.erase(it);
}

size_t RawFragments::Expire(int64_t now_ns) {
  size_t expired = 0;
  for (auto it = groups_.begin(); it != groups_.end();) {
    if (now_ns - it->second.at > limits_.max_age_ns) {
      bytes_ -= it->second.bytes;
      it = groups_.erase(it);
      ++expired;
    } else {
      ++it;
    }
  }
  return expired;
}

void RawFragments::Clear() {
  groups_.clear();
  bytes_ = 0;
}

}  // namespace vtl::analyzer
