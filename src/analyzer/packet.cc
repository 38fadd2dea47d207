/*
 * Decodes one captured packet layer by layer into a DecodedPacket whose spans point into the
 * caller's bytes. Decode strips the link header, and DecodeEtherType follows VLAN tags.
 * DecodeIPv4, or DecodeIPv6 through WalkIpv6, bounds the IP payload, and DecodeTransport fills the
 * TCP or UDP header. Decode resets *out first, so nothing from a previous packet survives. A real
 * fragment stops at the IP layer with out->fragment set; after reassembly, DecodeReassembled
 * resumes from the fragment's protocol using the same out.
 */
#include "analyzer/packet.h"

#include <arpa/inet.h>

#include <cstring>

namespace vtl::analyzer {
namespace {

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86DD;
constexpr uint16_t kEther8021Q = 0x8100;
constexpr uint16_t kEther8021AD = 0x88A8;
constexpr uint16_t kEtherQinQ = 0x9100;  // the pre-standard outer tag

// The first twelve bytes of an IPv4-mapped IPv6 address; V4 compares an address against them.
constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Neither reader checks bounds; every caller checks the span length before reading.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool IsVlanEtherType(uint16_t t) {
  return t == kEther8021Q || t == kEther8021AD || t == kEtherQinQ;
}

// Keeps only the 12-bit identifier and drops the priority and DEI bits: TCI 0x2064 is stored as
// 100. Once kMaxVlanTags tags are stored, any further tag fails the packet.
DecodeError AddVlan(uint16_t tci, DecodedPacket* out) {
  if (out->vlan_count >= kMaxVlanTags) return DecodeError::kTooManyVlanTags;
  out->vlans[out->vlan_count++] = tci & 0x0FFF;
  return DecodeError::kNone;
}

// Picks TCP or UDP from out->protocol, which the IP layer set. truncated lets a UDP length that
// runs past the captured bytes be cut short instead of rejected.
DecodeError DecodeTransport(Bytes data, bool truncated, DecodedPacket* out) {
  if (out->protocol == kProtoTcp) {
    if (data.size() < 20) return DecodeError::kShortTcpHeader;
    const uint8_t* p = data.data();
    // The data offset is the high nibble of byte 12, in 32-bit words: 0x50 gives 20 bytes and 0xF0
    // gives 60.
    size_t header = static_cast<size_t>(p[12] >> 4) * 4;
    if (header < 20 || header > data.size()) return DecodeError::kBadTcpDataOffset;
    TcpHeader& t = out->tcp.emplace();
    t.source = Be16(p);
    t.destination = Be16(p + 2);
    t.seq = Be32(p + 4);
    t.ack = Be32(p + 8);
    t.flags = p[13];
    t.window = Be16(p + 14);
    t.header_len = static_cast<uint8_t>(header);
    t.options = data.subspan(20, header - 20);
    t.payload = data.subspan(header);
    return DecodeError::kNone;
  }
  if (out->protocol == kProtoUdp) {
    if (data.size() < 8) return DecodeError::kShortUdpHeader;
    const uint8_t* p = data.data();
    size_t length = Be16(p + 4);
    // A zero length is an IPv6 jumbogram's: the IP layer bounds it.
    if (length == 0 && out->ip_version == 6) length = data.size();
    // A length under 8 cannot even hold the UDP header.
    if (length < 8) return DecodeError::kBadUdpLength;
    // A length past the data is accepted only when the IP layer saw a snap-length cut; the payload
    // then holds what was captured.
    if (length > data.size()) {
      if (!truncated) return DecodeError::kBadUdpLength;
      length = data.size();
    }
    UdpHeader& u = out->udp.emplace();
    u.source = Be16(p);
    u.destination = Be16(p + 2);
    // The header's own length is kept rather than the clamped one, so callers see what the sender
    // claimed.
    u.length = Be16(p + 4);
    // Bytes beyond the UDP length are left out of the payload.
    u.payload = data.subspan(8, length - 8);
    return DecodeError::kNone;
  }
  return DecodeError::kNoTransport;
}

// Walks IPv6 extension headers from next over data[pos..]. Stops at the first
// header that is not an extension header, or at a fragment header of a real
// fragment (which leaves out->fragment set and decodes no transport).
DecodeError WalkIpv6(Bytes data, size_t pos, uint8_t next, bool allow_fragment,
                     DecodedPacket* out) {
  // count numbers the extension headers walked so far; the transport header returns through
  // default before the limit check. The 17th extension header therefore fails.
  for (size_t count = 0;; ++count) {
    size_t len = 0;
    switch (next) {
      case 0:    // hop-by-hop options
      case 43:   // routing
      case 60:   // destination options
      case 135:  // mobility
      case 139:  // host identity protocol
      case 140:  // shim6
        // pos only advances by lengths checked against the remaining data, so this subtraction
        // cannot underflow.
        if (data.size() - pos < 2) return DecodeError::kBadExtensionHeader;
        // The length byte counts 8-byte units beyond the first 8: 0 means 8 bytes and 1 means 16.
        len = (static_cast<size_t>(data[pos + 1]) + 1) * 8;
        break;
      case 51:  // authentication header counts in 4-byte units, minus 2
        if (data.size() - pos < 2) return DecodeError::kBadExtensionHeader;
        // A length byte of 4 gives (4 + 2) * 4 = 24 bytes.
        len = (static_cast<size_t>(data[pos + 1]) + 2) * 4;
        break;
      case 44:  // fragment
        len = 8;
        break;
      default:
        // Any other next header ends the walk. Its bytes from pos on become ip_payload, and
        // DecodeTransport returns kNoTransport unless the header is TCP or UDP.
        out->protocol = next;
        out->ip_payload = data.subspan(pos);
        return DecodeTransport(out->ip_payload, out->truncated, out);
    }
    if (count >= kMaxIpv6ExtensionHeaders) return DecodeError::kTooManyExtensionHeaders;
    // This check covers the fixed 8-byte fragment header as well as the variable lengths.
    if (len > data.size() - pos) return DecodeError::kBadExtensionHeader;
    const uint8_t* h = data.data() + pos;
    uint8_t following = h[0];
    pos += len;
    if (next == 44) {
      uint16_t field = Be16(h + 2);
      // The offset occupies the upper 13 bits in 8-byte units, so masking with 0xFFF8 yields the
      // byte offset directly. A field of 0x0009 means offset 8 with more fragments.
      int64_t offset = field & 0xFFF8;
      bool more = field & 1;
      if (more || offset != 0) {
        // A fragment inside a reassembled datagram is not a datagram at all.
        if (!allow_fragment) return DecodeError::kBadExtensionHeader;
        out->protocol = following;
        out->ip_payload = data.subspan(pos);
        out->fragment = IpFragment{Be32(h + 4), following, offset, more};
        return DecodeError::kNone;
      }
      // An atomic fragment (offset 0, no more) is a whole datagram.
    }
    // An atomic fragment falls through to here, and the walk continues with its next header.
    next = following;
  }
}

DecodeError DecodeIPv4(Bytes data, DecodedPacket* out) {
  if (data.size() < 20) return DecodeError::kShortIpHeader;
  const uint8_t* p = data.data();
  if (p[0] >> 4 != 4) return DecodeError::kBadIpVersion;
  // IHL counts 32-bit words: 5 gives 20 bytes and 15 gives 60.
  size_t header = static_cast<size_t>(p[0] & 0x0F) * 4;
  if (header < 20 || header > data.size()) return DecodeError::kBadIpHeaderLength;
  size_t total = Be16(p + 2);
  // Segmentation offload hands the capture packets whose total length is
  // still 0; the frame is the packet then.
  if (total == 0) total = data.size();
  if (total < header) return DecodeError::kBadIpTotalLength;
  // A total longer than the capture marks the packet truncated and bounds the views by what is
  // there.
  if (total > data.size()) {
    out->truncated = true;
    total = data.size();
  }
  out->ip_version = 4;
  out->src = IpAddress::From(data.subspan(12, 4));
  out->dst = IpAddress::From(data.subspan(16, 4));
  out->protocol = p[9];
  out->ip_payload = data.subspan(header, total - header);
  // 0x2000 is the more-fragments flag, and the low 13 bits are the offset in 8-byte units: 0x2001
  // means more fragments at byte 8. Other flag bits are ignored.
  uint16_t frag = Be16(p + 6);
  bool more = frag & 0x2000;
  int64_t offset = static_cast<int64_t>(frag & 0x1FFF) * 8;
  if (more || offset != 0) {
    // A fragment keeps its 16-bit identification and protocol for reassembly; no transport is
    // decoded.
    out->fragment = IpFragment{Be16(p + 4), p[9], offset, more};
    return DecodeError::kNone;
  }
  return DecodeTransport(out->ip_payload, out->truncated, out);
}

DecodeError DecodeIPv6(Bytes data, DecodedPacket* out) {
  if (data.size() < 40) return DecodeError::kShortIpHeader;
  const uint8_t* p = data.data();
  if (p[0] >> 4 != 6) return DecodeError::kBadIpVersion;
  // The payload length excludes the fixed 40-byte header.
  size_t total = 40 + static_cast<size_t>(Be16(p + 4));
  // A zero payload length (jumbogram, or a large offloaded segment) leaves
  // the frame to bound the packet.
  if (total == 40) total = data.size();
  if (total > data.size()) {
    out->truncated = true;
    total = data.size();
  }
  out->ip_version = 6;
  out->src = IpAddress::From(data.subspan(8, 16));
  out->dst = IpAddress::From(data.subspan(24, 16));
  // The data is cut at total so the walk cannot read past the packet. p[6] is the first next
  // header, and a fragment header is allowed here.
  return WalkIpv6(data.first(total), 40, p[6], true, out);
}

// Used for raw captures, where only the version nibble tells IPv4 from IPv6.
DecodeError DecodeIP(Bytes data, DecodedPacket* out) {
  if (data.empty()) return DecodeError::kShortIpHeader;
  switch (data[0] >> 4) {
    case 4:
      return DecodeIPv4(data, out);
    case 6:
      return DecodeIPv6(data, out);
    default:
      return DecodeError::kBadIpVersion;
  }
}

// Follows EtherTypes through any 802.1Q tags to the IP layer.
DecodeError DecodeEtherType(uint16_t type, Bytes data, DecodedPacket* out) {
  // Each tag is 4 bytes, the TCI followed by the next EtherType. For example, 0x8100, TCI, 0x0800
  // leads to IPv4.
  while (IsVlanEtherType(type)) {
    if (data.size() < 4) return DecodeError::kShortLinkHeader;
    if (auto e = AddVlan(Be16(data.data()), out); e != DecodeError::kNone) return e;
    type = Be16(data.data() + 2);
    data = data.subspan(4);
  }
  switch (type) {
    case kEtherIPv4:
      return DecodeIPv4(data, out);
    case kEtherIPv6:
      return DecodeIPv6(data, out);
    default:
      return DecodeError::kNotIp;
  }
}

}  // namespace

// The switch returns true only for declared enumerators; any other number reaches false.
bool SupportedLinkType(uint32_t link_type) {
  switch (static_cast<LinkType>(link_type)) {
    case LinkType::kNull:
    case LinkType::kEthernet:
    case LinkType::kRaw:
    case LinkType::kLinuxSll:
    case LinkType::kIPv4:
    case LinkType::kIPv6:
    case LinkType::kLinuxSll2:
      return true;
  }
  return false;
}

IpAddress IpAddress::From(Bytes b) {
  IpAddress a;
  a.size = static_cast<uint8_t>(b.size() == 4 ? 4 : 16);
  std::memcpy(a.bytes.data(), b.data(), a.size);
  return a;
}

std::optional<std::array<uint8_t, 4>> IpAddress::V4() const {
  if (size == 4) return std::array<uint8_t, 4>{bytes[0], bytes[1], bytes[2], bytes[3]};
  // An IPv4-mapped address yields its last four bytes.
  if (size == 16 && std::memcmp(bytes.data(), kV4MappedPrefix, 12) == 0) {
    return std::array<uint8_t, 4>{bytes[12], bytes[13], bytes[14], bytes[15]};
  }
  return std::nullopt;
}

std::string IpAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  // V4 is tried first, so IPv4-mapped addresses print as dotted quads.
  if (auto v4 = V4()) {
    inet_ntop(AF_INET, v4->data(), buf, sizeof buf);
  } else if (size == 16) {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

// Sizes must match, so a 4-byte address never equals its IPv4-mapped 16-byte form.
bool IpAddress::operator==(const IpAddress& o) const {
  return size == o.size && std::memcmp(bytes.data(), o.bytes.data(), size) == 0;
}

std::string_view DecodeErrorName(DecodeError e) {
  switch (e) {
    case DecodeError::kNone:
      return "none";
    case DecodeError::kUnsupportedLink:
      return "unsupported_link";
    case DecodeError::kShortLinkHeader:
      return "short_link_header";
    case DecodeError::kTooManyVlanTags:
      return "too_many_vlan_tags";
    case DecodeError::kNotIp:
      return "not_ip";
    case DecodeError::kShortIpHeader:
      return "short_ip_header";
    case DecodeError::kBadIpVersion:
      return "bad_ip_version";
    case DecodeError::kBadIpHeaderLength:
      return "bad_ip_header_length";
    case DecodeError::kBadIpTotalLength:
      return "bad_ip_total_length";
    case DecodeError::kBadExtensionHeader:
      return "bad_extension_header";
    case DecodeError::kTooManyExtensionHeaders:
      return "too_many_extension_headers";
    case DecodeError::kNoTransport:
      return "no_transport";
    case DecodeError::kShortTcpHeader:
      return "short_tcp_header";
    case DecodeError::kBadTcpDataOffset:
      return "bad_tcp_data_offset";
    case DecodeError::kShortUdpHeader:
      return "short_udp_header";
    case DecodeError::kBadUdpLength:
      return "bad_udp_length";
  }
  return "unknown";
}

// Every tag is followed by '/', so paths with a different number of tags never collide.
std::string DecodedPacket::VlanPath() const {
  std::string path;
  for (size_t i = 0; i < vlan_count; ++i) {
    path += std::to_string(vlans[i]);
    path += '/';
  }
  return path;
}

// For a fragment, or for a protocol other than TCP or UDP, both ports stay 0.
PacketMeta DecodedPacket::Meta() const {
  PacketMeta m;
  m.src = src;
  m.dst = dst;
  m.protocol = protocol;
  if (tcp) {
    m.source = tcp->source;
    m.destination = tcp->destination;
  } else if (udp) {
    m.source = udp->source;
    m.destination = udp->destination;
  }
  return m;
}

DecodeError Decode(Bytes packet, LinkType link, std::optional<uint16_t> vlan_tci,
                   DecodedPacket* out) {
  *out = DecodedPacket{};
  // The kernel's tag goes first, so it is the outermost. Its result is ignored because the tag
  // array is empty at this point.
  if (vlan_tci) AddVlan(*vlan_tci, out);
  const uint8_t* p = packet.data();
  switch (link) {
    case LinkType::kEthernet:
      // Ethernet has 14 bytes, with the EtherType at offset 12.
      if (packet.size() < 14) return DecodeError::kShortLinkHeader;
      return DecodeEtherType(Be16(p + 12), packet.subspan(14), out);
    case LinkType::kLinuxSll:
      // The version 1 cooked header has 16 bytes, with the protocol at offset 14.
      if (packet.size() < 16) return DecodeError::kShortLinkHeader;
      return DecodeEtherType(Be16(p + 14), packet.subspan(16), out);
    case LinkType::kLinuxSll2:
      // The version 2 cooked header has 20 bytes, with the protocol in its first two bytes.
      if (packet.size() < 20) return DecodeError::kShortLinkHeader;
      return DecodeEtherType(Be16(p), packet.subspan(20), out);
    case LinkType::kNull: {
      if (packet.size() < 4) return DecodeError::kShortLinkHeader;
      // The family is in the writer's byte order, so either order is read.
      uint32_t le = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                    static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
      // A nonzero low half in the little-endian reading means a little-endian writer; otherwise
      // the big-endian reading is used. Family 2 written big-endian reads as 0x02000000
      // little-endian, whose low half is zero, so Be32 gives 2.
      uint32_t family = (le & 0xFFFF) != 0 ? le : Be32(p);
      Bytes rest = packet.subspan(4);
      if (family == 2) return DecodeIPv4(rest, out);
      // Several family numbers are treated as IPv6, and all of them go to DecodeIPv6.
      if (family == 10 || family == 24 || family == 28 || family == 30)
        return DecodeIPv6(rest, out);
      return DecodeError::kNotIp;
    }
    case LinkType::kRaw:
      return DecodeIP(packet, out);
    case LinkType::kIPv4:
      return DecodeIPv4(packet, out);
    case LinkType::kIPv6:
      return DecodeIPv6(packet, out);
  }
  // Reached only for a LinkType value outside the declared enumerators.
  return DecodeError::kUnsupportedLink;
}

DecodeError DecodeReassembled(Bytes datagram, DecodedPacket* out) {
  // Without a pending fragment there is nothing to resume.
  if (!out->fragment) return DecodeError::kNoTransport;
  uint8_t protocol = out->fragment->protocol;
  // The fragment and any stale transport headers are cleared before decoding, so a failure leaves
  // none of them set.
  out->fragment.reset();
  // A reassembled datagram is complete, so truncated no longer applies.
  out->truncated = false;
  out->tcp.reset();
  out->udp.reset();
  // IPv6 resumes the extension-header walk at the datagram's start. allow_fragment is false, so a
  // real fragment inside the datagram is an error.
  if (out->ip_version == 6) return WalkIpv6(datagram, 0, protocol, false, out);
  out->protocol = protocol;
  out->ip_payload = datagram;
  return DecodeTransport(datagram, false, out);
}

TcpOptions ParseTcpOptions(Bytes options) {
  TcpOptions o;
  size_t i = 0;
  while (i < options.size()) {
    uint8_t kind = options[i];
    if (kind == 0) break;  // end of option list
    if (kind == 1) {       // no-operation
      ++i;
      continue;
    }
    // Every other option needs a length byte of at least 2 that stays within the buffer. Otherwise
    // malformed is set and parsing stops, keeping the options found so far.
    if (options.size() - i < 2 || options[i + 1] < 2 || options[i + 1] > options.size() - i) {
      o.malformed = true;
      break;
    }
    size_t len = options[i + 1];
    const uint8_t* v = options.data() + i + 2;
    switch (kind) {
      case 2:
        // An option whose length is wrong for its kind is skipped, leaving its field unset.
        if (len == 4) o.mss = Be16(v);
        break;
      case 3:
        if (len == 3) o.window_scale = v[0];
        break;
      case 4:
        if (len == 2) o.sack_permitted = true;
        break;
      case 8:
        if (len == 10) o.timestamp = std::make_pair(Be32(v), Be32(v + 4));
        break;
      default:
        break;
    }
    // len is at least 2 here, so the loop always advances.
    i += len;
  }
  return o;
}

}  // namespace vtl::analyzer
