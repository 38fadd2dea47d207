// The network input: link-layer packets from live capture or a PCAP file go
// through the capture filter, IP fragment reassembly and TCP reassembly; each
// TCP connection's protocol is probed from port routes, then signatures, and
// UDP datagrams form flows by port route. Everything reaches the engine as
// frames of the network owner with the network flag set.
//
//   auto net = Network::New(engine, "network", "tcp port 80");
//   (*net)->Feed(packet, ci, LinkType::kEthernet);   // every packet
//   (*net)->Flush(now_ns);                           // once a wall-clock second (live)
//   (*net)->Close();                                 // end of input
//
// Whenever packets may have been lost (truncation, fragment errors, the
// connection limit, kernel drops) all network state is ended and reported:
// opened connections and UDP flows get a GAP, the rest end as connection
// observations.
//
// One network input is driven by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analyzer/engine.h"
#include "analyzer/filter.h"
#include "analyzer/fragments.h"
#include "analyzer/packet.h"
#include "analyzer/probe.h"
#include "base/error.h"
#include "tcpstream/assembler.h"
#include "tcpstream/stream_pool.h"

namespace vtl::analyzer {

// Bounds of the network input.
inline constexpr size_t kMaxNetworkStreams = 4096;
inline constexpr size_t kMaxUdpFlows = 1024;
inline constexpr size_t kMaxDataFrameBytes = 65536;
inline constexpr int kAssemblerPagesTotal = 4096;
inline constexpr int kAssemblerPagesPerConnection = 128;
// Idle time of capture after which queued TCP bytes are given up on and
// connections and UDP flows end.
inline constexpr int64_t kNetworkIdleNs = 120'000'000'000;
// Capture time between two flushes driven by packets.
inline constexpr int64_t kNetworkFlushIntervalNs = 1'000'000'000;

// Problem reasons of the network input (the fragment reasons are in
// fragments.h).
inline constexpr std::string_view kPacketTruncated = "packet_truncated";
inline constexpr std::string_view kNetworkConnectionLimit = "network_connection_limit";
inline constexpr std::string_view kUdpFlowLimit = "udp_flow_limit";

class Network final : public reassembly::StreamFactory {
 public:
  // Compiles the capture filter (its error is returned). source is the
  // configured application source, "network" or "endpoint".
  static Result<std::unique_ptr<Network>> New(Engine* engine, std::string source,
                                              std::string_view filter);
  ~Network() override;
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Processes one packet. The bytes need only stay valid for the call.
  // vlan_tci is an 802.1Q tag the kernel took off the frame (live capture).
  void Feed(Bytes packet, CaptureInfo ci, LinkType link,
            std::optional<uint16_t> vlan_tci = std::nullopt);
  // Gives up on TCP bytes and ends connections and UDP flows idle for
  // kNetworkIdleNs before now_ns; expires fragment groups.
  void Flush(int64_t now_ns);
  // End of input: delivers everything queued and ends every connection and
  // flow. Idempotent; nothing may be fed afterwards.
  void Close();
  // Packets may have been lost: every connection gaps and ends, every UDP
  // flow gaps, fragment state is forgotten.
  void Loss();
  // Counts one capture loss and reports reason as an analysis.anomaly.
  void Problem(std::string_view reason);

  // Latest capture time seen, Unix nanoseconds.
  int64_t clock() const { return clock_; }
  size_t streams() const { return streams_.size(); }
  size_t udp_flows() const { return udp_.size(); }
  size_t fragment_groups() const { return frags_.groups(); }

  // StreamFactory: every new connection gets a stream, except one whose
  // first segment carries neither SYN nor bytes (what trails a close).
  reassembly::Stream* New(const reassembly::NetworkFlow& net,
                          const reassembly::TransportFlow& transport,
                          const reassembly::TcpSegment& tcp,
                          const reassembly::AssemblerContext& ac) override;

 private:
  class TcpStream;
  friend class TcpStream;
  struct UdpFlow {
    std::string id;
    int64_t last = 0;
  };
  // A raw packet to give the recorder with the connection it belongs to.
  struct RawView {
    Bytes data;
    PacketInfo info;
  };
  // The capture context of the packet being processed.
  class PacketContext;

  Network(Engine* engine, std::string source, CaptureFilter filter);

  void Process(Bytes packet, const CaptureInfo& ci, LinkType link,
               std::optional<uint16_t> vlan_tci);
  void Datagram(const DecodedPacket& p, int64_t ts_ns);
  void ProblemWithID(const std::string& id, std::string_view reason);
  void Send(wire::Frame& frame);
  bool Records() const;  // the recorder records the network source
  void GiveRaw(const std::string& id);
  // Destroys streams whose connection ended (never during a callback).
  void Reap();

  Engine* engine_;
  std::string source_;
  CaptureFilter filter_;
  class EngineLookup;
  std::unique_ptr<ProtocolLookup> lookup_;
  reassembly::StreamPool pool_;
  reassembly::Assembler assembler_;
  std::unordered_map<std::string, std::unique_ptr<TcpStream>> streams_;
  std::vector<std::unique_ptr<TcpStream>> ended_;
  std::unordered_map<std::string, UdpFlow> udp_;
  Fragments frags_;
  RawFragments raw_fragments_;
  int64_t clock_ = 0;
  int64_t last_flush_ = 0;
  bool closed_ = false;

  // The packet being processed.
  const PacketContext* current_ = nullptr;
  std::vector<RawView> raw_;
  std::vector<RawPacket> raw_held_;  // a completed fragment group's packets
};

}  // namespace vtl::analyzer
