// IP fragment reassembly for IPv4 and IPv6, and the bounded buffer that keeps
// the raw fragment packets of incomplete datagrams for the packet recorder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analyzer/packet.h"
#include "base/error.h"

namespace vtl::analyzer {

// Failure reasons of Fragments::Add; each is reported as a network problem.
inline constexpr std::string_view kFragmentInvalidLength = "ip_fragment_invalid_length";
inline constexpr std::string_view kFragmentGroupLimit = "ip_fragment_group_limit";
inline constexpr std::string_view kFragmentConflictingOverlap = "ip_fragment_conflicting_overlap";
inline constexpr std::string_view kFragmentConflictingEnd = "ip_fragment_conflicting_end";
inline constexpr std::string_view kFragmentMemoryLimit = "ip_fragment_memory_limit";
inline constexpr std::string_view kFragmentPastEnd = "ip_fragment_past_end";
// Reported by the owner: groups expired by Expire, groups left at the end.
inline constexpr std::string_view kFragmentTimeout = "ip_fragment_timeout";
inline constexpr std::string_view kFragmentIncomplete = "ip_fragment_incomplete";

struct FragmentLimits {
  size_t max_groups = 1024;
  size_t max_parts = 256;               // per group
  size_t max_bytes = 16 * 1024 * 1024;  // over all groups
  int64_t timeout_ns = 30'000'000'000;  // since the group's latest fragment
  int64_t max_datagram = 65535;         // offset + length of any fragment
};

// Reassembles fragments grouped by a key that names the datagram (see
// FragmentKey in flow_key.h). Parts may overlap only with identical bytes.
class Fragments {
 public:
  explicit Fragments(FragmentLimits limits = {}) : limits_(limits) {}

  // Adds one fragment: offset in bytes, more = more fragments follow.
  // Returns the datagram once every byte up to the end is present, nullopt
  // while waiting, or an error whose message is one of the reasons above (the
  // group is dropped on every error but the invalid length and group limit).
  Result<std::optional<std::vector<uint8_t>>> Add(std::string_view key, int64_t offset, bool more,
                                                  Bytes payload, int64_t now_ns);

  // Drops the groups not seen for more than the timeout; returns how many.
  size_t Expire(int64_t now_ns);
  void Clear();

  size_t groups() const { return groups_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  struct Group {
    std::map<int64_t, std::vector<uint8_t>> parts;  // offset -> bytes
    int64_t end = -1;                               // total length once the last part came
    int64_t seen = 0;
    size_t bytes = 0;
  };
  using GroupMap = std::unordered_map<std::string, Group>;
  void Drop(GroupMap::iterator it);

  FragmentLimits limits_;
  GroupMap groups_;
  size_t bytes_ = 0;
};

struct RawFragmentLimits {
  size_t max_groups = 1024;
  size_t max_bytes = 4 * 1024 * 1024;
  int64_t max_age_ns = 30'000'000'000;  // since the group's first packet
};

// Copies of the raw packets of incomplete fragment groups, so that the
// recorder gets every packet of a datagram once it is complete.
class RawFragments {
 public:
  explicit RawFragments(RawFragmentLimits limits = {}) : limits_(limits) {}

  // Keeps a copy of one raw packet under key. False when a bound was reached:
  // the packet and everything held for key are dropped, and the caller counts
  // "fragment_buffer_drops".
  bool Add(std::string_view key, const RawPacket& packet, int64_t now_ns);
  // Hands over and forgets the packets of a completed group.
  std::vector<RawPacket> Take(std::string_view key);
  // Forgets a failed group.
  void Drop(std::string_view key);
  // Drops the groups older than the maximum age; returns how many.
  size_t Expire(int64_t now_ns);
  void Clear();

  size_t groups() const { return groups_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  struct Group {
    std::vector<RawPacket> packets;
    size_t bytes = 0;
    int64_t at = 0;
  };
  RawFragmentLimits limits_;
  std::unordered_map<std::string, Group> groups_;
  size_t bytes_ = 0;
};

}  // namespace vtl::analyzer
