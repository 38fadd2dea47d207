// Protocol probing of network connections: port routes first, then the
// detection signatures over the first bytes of each side; and the routing of
// UDP datagrams to flows by port.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/packet.h"
#include "base/error.h"
#include "plugin/detection.h"
#include "plugin/manifest.h"

namespace vtl::analyzer {

// The port-route and signature lookups of the loaded plugin set. The engine
// implements it under its own lock; ManifestLookup serves fixed sets.
class ProtocolLookup {
 public:
  virtual ~ProtocolLookup() = default;
  virtual std::optional<plugin::PortMatch> PortProtocol(plugin::Transport transport, uint16_t src,
                                                        uint16_t dst) const = 0;
  // Fails with "protocol_detection_ambiguous" when signatures disagree.
  virtual Result<plugin::Detection> Detect(std::string_view prefix) const = 0;
};

class ManifestLookup final : public ProtocolLookup {
 public:
  explicit ManifestLookup(std::span<const plugin::Manifest> manifests);
  std::optional<plugin::PortMatch> PortProtocol(plugin::Transport transport, uint16_t src,
                                                uint16_t dst) const override;
  Result<plugin::Detection> Detect(std::string_view prefix) const override;

 private:
  plugin::PortRoutes routes_;
  std::vector<plugin::Signature> signatures_;  // every manifest's, in manifest order
};

inline constexpr size_t kMaxProbeBytes = 65536;    // per connection, then it is ignored
inline constexpr size_t kProbePrefixBytes = 4096;  // per side, for the signatures
inline constexpr std::string_view kProtocolDetectionAmbiguous = "protocol_detection_ambiguous";

// One buffered chunk of a connection whose protocol is not known yet.
struct PendingChunk {
  bool originator = false;
  std::vector<uint8_t> data;  // a private copy
  int64_t ts = 0;             // capture time, Unix nanoseconds
};

enum class ProbeStatus {
  kWaiting,    // no protocol yet; the chunks stay buffered
  kDetected,   // protocol and reverse are set
  kOverLimit,  // more than kMaxProbeBytes without a protocol: ignore the connection
  kAmbiguous,  // signatures disagree: the connection gaps, "protocol_detection_ambiguous"
};

struct ProbeResult {
  ProbeStatus status = ProbeStatus::kWaiting;
  std::string protocol;
  // The first packet came from the server: the connection's addresses and
  // ports and every chunk's originator flag are to be swapped.
  bool reverse = false;
};

// The probing state of one TCP connection.
class StreamProbe {
 public:
  // The ports of the connection's first packet.
  StreamProbe(uint16_t first_source_port, uint16_t first_destination_port)
      : source_port_(first_source_port), destination_port_(first_destination_port) {}

  // Buffers one reassembled chunk (originator as presumed so far: the sender
  // of the first packet) and looks for the protocol.
  ProbeResult Add(const ProtocolLookup& lookup, bool originator, Bytes data, int64_t ts_ns);

  // The buffered chunks in arrival order, their originator flags flipped when
  // reverse is set; empties the probe.
  std::vector<PendingChunk> Take(bool reverse);
  void Clear();

  size_t bytes() const { return bytes_; }
  size_t chunks() const { return chunks_.size(); }

 private:
  uint16_t source_port_;
  uint16_t destination_port_;
  std::vector<PendingChunk> chunks_;
  size_t bytes_ = 0;
  std::string prefix_[2];  // [0] responder, [1] originator: first kProbePrefixBytes each
};

// Whether a connection detected as protocol is analyzed from the network.
// With the application source "endpoint", plaintext comes from endpoint
// capture, so the network analyzes only TLS and DNS over TCP, unless the
// recorder records the network source (its recordings need the flows).
bool NetworkAnalyzes(std::string_view source, std::string_view protocol,
                     bool recorder_records_network);

// A UDP datagram on a routed port, seen from the flow's side: the routed
// (server) side is always the destination.
struct UdpRoute {
  std::string protocol;
  PacketMeta meta;          // client as source, server as destination
  bool originator = false;  // the datagram was sent to the routed port
  std::string key;          // UdpFlowKey
};

// Routes one UDP datagram by port; nullopt when no route serves either port.
std::optional<UdpRoute> RouteDatagram(const ProtocolLookup& lookup, const PacketMeta& meta,
                                      std::string_view vlan_path);

}  // namespace vtl::analyzer
