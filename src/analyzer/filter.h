// The capture filter: a small subset of the usual packet filter language over
// addresses, protocol and ports, and the classic BPF program installed on the
// live capture socket.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "analyzer/packet.h"
#include "base/error.h"

namespace vtl::analyzer {

inline constexpr size_t kMaxFilterBytes = 1024;
inline constexpr int kMaxFilterNesting = 16;

// A compiled capture filter. The default filter accepts every packet.
//
//   expression  = conjunction { "or" conjunction }
//   conjunction = primary { ["and"] primary }   ("and" may be left out only
//                                                before "host" and "port")
//   primary     = "(" expression ")" | "not" primary | "ip" | "ip6" | "tcp"
//               | "udp" | "host" address | "port" number
class CaptureFilter {
 public:
  CaptureFilter() = default;

  bool Matches(const PacketMeta& m) const {
    return nodes_.empty() || Eval(static_cast<int>(nodes_.size()) - 1, m);
  }
  bool accepts_all() const { return nodes_.empty(); }

 private:
  friend class FilterParser;
  enum class Op : uint8_t { kOr, kAnd, kNot, kIp, kIp6, kTcp, kUdp, kHost, kPort };
  struct Node {
    Op op = Op::kIp;
    int left = -1;
    int right = -1;
    uint16_t port = 0;
    IpAddress host;
  };
  bool Eval(int node, const PacketMeta& m) const;

  std::vector<Node> nodes_;  // children before parents; the last node is the root
};

// Compiles filter text. Empty or blank text accepts everything.
Result<CaptureFilter> ParseFilter(std::string_view text);

// The socket filter of live capture: drops packets of type "outgoing" on the
// given loopback interfaces (loopback traffic is seen once, as incoming) and
// accepts everything else with snap_length bytes.
Result<std::vector<sock_filter>> LoopbackDedupProgram(std::span<const int> loopback_ifindexes,
                                                      uint32_t snap_length);

// The interface indexes of this network namespace's loopback interfaces.
Result<std::vector<int>> LoopbackInterfaces();

}  // namespace vtl::analyzer
