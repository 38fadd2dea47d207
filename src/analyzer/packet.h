// Zero-copy decoders for the link, network and transport layers the analyzer
// reads: Ethernet, 802.1Q tags, IPv4, IPv6 with its extension headers and the
// fragment header, TCP and UDP. Every view points into the caller's buffer and
// is valid as long as that buffer; every length is checked against the bytes
// actually captured.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vtl::analyzer {

using Bytes = std::span<const uint8_t>;

// Link types as numbered in PCAP files.
enum class LinkType : uint32_t {
  kNull = 0,  // BSD loopback: a 4-byte host-order address family
  kEthernet = 1,
  kRaw = 101,       // bare IPv4 or IPv6
  kLinuxSll = 113,  // Linux "cooked" capture, version 1
  kIPv4 = 228,
  kIPv6 = 229,
  kLinuxSll2 = 276,  // Linux "cooked" capture, version 2
};

// True for the link types Decode understands.
bool SupportedLinkType(uint32_t link_type);

// What the capture source says about one packet.
struct CaptureInfo {
  int64_t timestamp_ns = 0;  // Unix nanoseconds; 0 means "unknown, use now"
  uint32_t captured = 0;     // bytes present in the buffer
  uint32_t length = 0;       // bytes on the wire
  int32_t ifindex = 0;       // 0 when unknown (PCAP files)
};

// A private copy of one packet as captured, for the packet recorder.
struct RawPacket {
  std::vector<uint8_t> data;
  CaptureInfo ci;
  LinkType link = LinkType::kEthernet;
};

// An IP address as raw bytes: 4 for IPv4, 16 for IPv6. Small enough to copy.
struct IpAddress {
  std::array<uint8_t, 16> bytes{};
  uint8_t size = 0;

  static IpAddress From(Bytes b);  // b.size() must be 4 or 16
  Bytes view() const { return Bytes(bytes.data(), size); }
  // The IPv4 address of a 4-byte or an IPv4-mapped 16-byte address.
  std::optional<std::array<uint8_t, 4>> V4() const;
  // The usual text form: dotted quad for IPv4 and IPv4-mapped addresses,
  // RFC 5952 for the rest; "" for an empty address.
  std::string ToString() const;
  bool operator==(const IpAddress& o) const;
};

// Addresses and ports of one packet: what the capture filter sees and what a
// flow remembers of its first packet.
struct PacketMeta {
  IpAddress src;
  IpAddress dst;
  uint8_t protocol = 0;  // 6 TCP, 17 UDP
  uint16_t source = 0;
  uint16_t destination = 0;
};

inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;

// TCP header flags.
inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpPsh = 0x08;
inline constexpr uint8_t kTcpAck = 0x10;
inline constexpr uint8_t kTcpUrg = 0x20;

// The TCP options the analyzer may look at; the rest are skipped.
struct TcpOptions {
  std::optional<uint16_t> mss;
  std::optional<uint8_t> window_scale;
  bool sack_permitted = false;
  std::optional<std::pair<uint32_t, uint32_t>> timestamp;  // value, echo reply
  bool malformed = false;  // an option ran past the header; parsing stopped there
};

struct TcpHeader {
  uint16_t source = 0;
  uint16_t destination = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;  // kTcp* bits
  uint16_t window = 0;
  uint8_t header_len = 0;  // bytes, 20..60
  Bytes options;           // raw option bytes (header_len - 20)
  Bytes payload;

  bool fin() const { return flags & kTcpFin; }
  bool syn() const { return flags & kTcpSyn; }
  bool rst() const { return flags & kTcpRst; }
  bool ack_flag() const { return flags & kTcpAck; }
};

struct UdpHeader {
  uint16_t source = 0;
  uint16_t destination = 0;
  uint16_t length = 0;  // header + payload as the header says
  Bytes payload;
};

// The IP fragment a packet carries, when it carries one (more fragments set
// or a nonzero offset). Its payload is the fragment's share of the datagram.
struct IpFragment {
  uint32_t identification = 0;  // IPv4: 16 bits; IPv6: 32 bits
  uint8_t protocol = 0;         // IPv4 protocol, or the fragment header's next header
  int64_t offset = 0;           // bytes (fragment offset x 8)
  bool more = false;
};

// Why a packet did not decode. Such packets are ignored; the names are for
// debugging and tests.
enum class DecodeError {
  kNone,
  kUnsupportedLink,
  kShortLinkHeader,
  kTooManyVlanTags,
  kNotIp,  // an EtherType other than IPv4/IPv6 (ARP, LLDP, ...)
  kShortIpHeader,
  kBadIpVersion,
  kBadIpHeaderLength,
  kBadIpTotalLength,
  kBadExtensionHeader,
  kTooManyExtensionHeaders,
  kNoTransport,  // the IP payload is not TCP or UDP (ICMP, ESP, no next header ...)
  kShortTcpHeader,
  kBadTcpDataOffset,
  kShortUdpHeader,
  kBadUdpLength,
};
std::string_view DecodeErrorName(DecodeError e);

inline constexpr size_t kMaxVlanTags = 8;
inline constexpr size_t kMaxIpv6ExtensionHeaders = 16;

// One packet fully decoded. Views point into the packet buffer, or into the
// reassembled datagram for packets completed by fragment reassembly.
struct DecodedPacket {
  // 802.1Q identifiers (12 bits), outermost first, a tag the kernel took off
  // the frame included.
  std::array<uint16_t, kMaxVlanTags> vlans{};
  uint8_t vlan_count = 0;

  uint8_t ip_version = 0;  // 4 or 6
  IpAddress src;
  IpAddress dst;
  uint8_t protocol = 0;  // transport protocol after all extension headers
  // The IP payload (after the IPv4 header, or after the IPv6 extension headers
  // up to and including the fragment header), cut at the header's length.
  Bytes ip_payload;
  // The IP header claims more bytes than were captured (a snap length cut);
  // the views hold what is there.
  bool truncated = false;

  std::optional<IpFragment> fragment;  // set: no transport was decoded
  std::optional<TcpHeader> tcp;
  std::optional<UdpHeader> udp;

  // "10/20/" for tags 10 and 20, "" without tags.
  std::string VlanPath() const;
  // Addresses, protocol and ports; ports are 0 without a transport header.
  PacketMeta Meta() const;
};

// Decodes a whole packet of the given link type. vlan_tci is a tag the kernel
// moved out of the frame into the capture ring's header (its identifier is
// the low 12 bits); it is the outermost tag of the packet.
DecodeError Decode(Bytes packet, LinkType link, std::optional<uint16_t> vlan_tci,
                   DecodedPacket* out);

// Continues a fragmented packet with its reassembled payload: IPv6 extension
// headers that follow the fragment header, then TCP or UDP. Clears
// out->fragment; the views point into datagram.
DecodeError DecodeReassembled(Bytes datagram, DecodedPacket* out);

// TCP option parsing over TcpHeader::options.
TcpOptions ParseTcpOptions(Bytes options);

}  // namespace vtl::analyzer
