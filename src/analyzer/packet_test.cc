/*
 * Checks the packet decoder end to end on frames put together by the shared test builders. The
 * frames cover link headers, VLAN tags, IPv4 and IPv6 with extension and fragment headers, TCP
 * options, and the key strings used for flows and fragment reassembly. Each case builds a byte
 * buffer and runs Decode with a link type and an optional tag taken off by the kernel. It then
 * reads fields, views or the error from the DecodedPacket. Payloads are spans into the input
 * buffer, so each buffer must outlive the checks made on it.
 */
#include "analyzer/packet.h"

#include <gtest/gtest.h>

#include <string>

#include "analyzer/flow_key.h"
#include "analyzer/test_packets.h"

namespace vtl::analyzer {
namespace {

using namespace testing;

// Copies a byte view into a string so payloads can be compared with text and printed when an
// assertion fails.
std::string Str(Bytes b) { return std::string(b.begin(), b.end()); }

TEST(PacketTest, EthernetIpv4TcpWithOptions) {
  TcpSpec t;
  t.flags = kTcpSyn;
  // The 24 option bytes are MSS (4), NOP plus window scale (4), SACK permitted plus timestamps
  // (12) and four zero bytes of padding; added to the 20-byte fixed header they give the
  // header_len of 44 checked below.
  t.options = {2, 4, 0x05, 0xB4,                          // MSS 1460
               1, 3, 3,    7,                             // NOP, window scale 7
               4, 2, 8,    10,   0, 0, 0, 5, 0, 0, 0, 6,  // SACK permitted, timestamps 5/6
               0, 0, 0,    0};
  t.payload = Text("hello");
  Buf frame = Ethernet(0x0800, Ip4({}, Tcp(t)));
  // These six bytes follow the IP datagram, so a decoder that ran to the frame end instead of the
  // IPv4 total length would add them to the payload.
  frame.insert(frame.end(), 6, 0xEE);  // Ethernet padding past the IP length

  DecodedPacket p;
  ASSERT_EQ(Decode(frame, LinkType::kEthernet, std::nullopt, &p), DecodeError::kNone);
  EXPECT_EQ(p.ip_version, 4);
  EXPECT_EQ(p.src.ToString(), "10.0.0.1");
  EXPECT_EQ(p.dst.ToString(), "10.0.0.2");
  ASSERT_TRUE(p.tcp);
  EXPECT_EQ(p.tcp->source, 40000);
  EXPECT_EQ(p.tcp->destination, 80);
  EXPECT_EQ(p.tcp->seq, 1000u);
  EXPECT_TRUE(p.tcp->syn());
  EXPECT_FALSE(p.tcp->ack_flag());
  EXPECT_EQ(p.tcp->header_len, 44);
  EXPECT_EQ(Str(p.tcp->payload), "hello");  // padding cut by the IP length
  EXPECT_FALSE(p.truncated);
  // Views point into the frame: nothing was copied.
  EXPECT_GE(p.tcp->payload.data(), frame.data());
  EXPECT_LT(p.tcp->payload.data(), frame.data() + frame.size());

  // Options are parsed on demand from the raw option view that Decode keeps, not during decoding.
  TcpOptions o = ParseTcpOptions(p.tcp->options);
  EXPECT_EQ(o.mss, 1460);
  EXPECT_EQ(o.window_scale, 7);
  EXPECT_TRUE(o.sack_permitted);
  ASSERT_TRUE(o.timestamp);
  EXPECT_EQ(o.timestamp->first, 5u);
  EXPECT_EQ(o.timestamp->second, 6u);
  EXPECT_FALSE(o.malformed);

  PacketMeta m = p.Meta();
  EXPECT_EQ(m.protocol, kProtoTcp);
  EXPECT_EQ(m.source, 40000);
  EXPECT_EQ(m.destination, 80);
}

TEST(PacketTest, MalformedTcpOptionStopsOptionParsing) {
  // MSS parses first, then kind 8 claims 40 bytes with only 4 left; parsing stops there but keeps
  // the MSS already read.
  TcpOptions o = ParseTcpOptions(Buf{2, 4, 0x05, 0xB4, 8, 40, 0, 0});
  EXPECT_EQ(o.mss, 1460);
  EXPECT_TRUE(o.malformed);
  EXPECT_TRUE(ParseTcpOptions(Buf{3, 1, 0, 0}).malformed);  // length below 2
}

TEST(PacketTest, VlanPathIncludesRingTagFirst) {
  // Two tags are in the frame, outer 10 and inner 0x2014; only the low 12 bits of 0x2014, which
  // are 20, may reach the path.
  Buf frame = Ethernet(0x0800, Ip4({.protocol = 17}, Udp(5353, 53, Text("q"))), {10, 0x2014});
  DecodedPacket p;
  ASSERT_EQ(Decode(frame, LinkType::kEthernet, std::nullopt, &p), DecodeError::kNone);
  EXPECT_EQ(p.VlanPath(), "10/20/");  // priority bits are not part of the identifier
  ASSERT_TRUE(p.udp);
  EXPECT_EQ(Str(p.udp->payload), "q");

  // The kernel took the outer tag off the frame into the ring header.
  Buf inner = Ethernet(0x0800, Ip4({.protocol = 17}, Udp(5353, 53, Text("q"))), {20});
  // The ring tag 0xA00A also holds 10 in its low 12 bits, and it goes before the tag still in the
  // frame, so the path matches the two-tag frame above.
  ASSERT_EQ(Decode(inner, LinkType::kEthernet, uint16_t{0xA00A}, &p), DecodeError::kNone);
  EXPECT_EQ(p.VlanPath(), "10/20/");

  // p is reused, so an empty path here also shows that Decode drops the tags of the previous
  // frame.
  ASSERT_EQ(Decode(Ethernet(0x0800, Ip4({.protocol = 17}, Udp(1, 2, {}))), LinkType::kEthernet,
                   std::nullopt, &p),
            DecodeError::kNone);
  EXPECT_EQ(p.VlanPath(), "");
}

TEST(PacketTest, Ipv6ExtensionHeadersThenTcp) {
  TcpSpec t;
  t.payload = Text("GET / HTTP/1.1\r\n");
  // hop-by-hop -> destination options -> TCP
  Buf ext = Ip6Options(60, Ip6Options(6, Tcp(t)));
  Buf frame = Ethernet(0x86DD, Ip6(Addr6("2001:db8::1"), Addr6("2001:db8::2"), 0, ext));
  DecodedPacket p;
  ASSERT_EQ(Decode(frame, LinkType::kEthernet, std::nullopt, &p), DecodeError::kNone);
  EXPECT_EQ(p.ip_version, 6);
  EXPECT_EQ(p.src.ToString(), "2001:db8::1");
  EXPECT_EQ(p.protocol, kProtoTcp);
  ASSERT_TRUE(p.tcp);
  EXPECT_EQ(Str(p.tcp->payload), "GET / HTTP/1.1\r\n");
}

TEST(PacketTest, Ipv6FragmentHeader) {
  Buf data(16, 'x');
  Buf frame = Ethernet(0x86DD, Ip6(Addr6("fe80::1"), Addr6("fe80::2"), 0,
                                   Ip6Options(44, Ip6Fragment(17, 1448, true, 0xDEADBEEF, data))));
  DecodedPacket p;
  ASSERT_EQ(Decode(frame, LinkType::kEthernet, std::nullopt, &p), DecodeError::kNone);
  ASSERT_TRUE(p.fragment);
  EXPECT_EQ(p.fragment->identification, 0xDEADBEEFu);
  EXPECT_EQ(p.fragment->protocol, 17);
  EXPECT_EQ(p.fragment->offset, 1448);
  EXPECT_TRUE(p.fragment->more);
  EXPECT_FALSE(p.udp);
  EXPECT_EQ(Str(p.ip_payload), std::string(16, 'x'));
  // The key joins version, VLAN path, both addresses, the identification in decimal (0xDEADBEEF is
  // 3735928559) and the inner protocol with slashes.
  EXPECT_EQ(FragmentKey(p), "6//fe80::1/fe80::2/3735928559/17");

  // An atomic fragment (offset 0, no more fragments) is a whole datagram.
  Buf atomic =
      Ip6(Addr6("::1"), Addr6("::1"), 44, Ip6Fragment(17, 0, false, 7, Udp(1, 53, Text("a"))));
  // p still holds the fragment from above, so this also shows Decode clearing fragment state for a
  // complete datagram.
  ASSERT_EQ(Decode(atomic, LinkType::kRaw, std::nullopt, &p), DecodeError::kNone);
  EXPECT_FALSE(p.fragment);
  ASSERT_TRUE(p.udp);
  EXPECT_EQ(p.udp->destination, 53);
}

TEST(PacketTest, ReassembledIpv6ContinuesAfterFragmentHeader) {
  // The fragmentable part starts with a destination options header.
  Buf whole = Ip6Options(17, Udp(1000, 53, Text("question")));
  Buf frame = Ip6(Addr6("::1"), Addr6("::2"), 44,
                  Ip6Fragment(60, 0, true, 9, Buf(whole.begin(), whole.begin() + 8)));
  DecodedPacket p;
  ASSERT_EQ(Decode(frame, LinkType::kRaw, std::nullopt, &p), DecodeError::kNone);
  ASSERT_TRUE(p.fragment);
  // DecodeReassembled resumes from the next header saved from the fragment header (60), walking
  // destination options and then UDP over the reassembled bytes.
  ASSERT_EQ(DecodeReassembled(whole, &p), DecodeError::kNone);
  EXPECT_FALSE(p.fragment);
  ASSERT_TRUE(p.udp);
  EXPECT_EQ(Str(p.udp->payload), "question");
  // 8 bytes of destination options plus the 8-byte UDP header put the payload at offset 16, a view
  // into whole rather than into the frame.
  EXPECT_EQ(p.udp->payload.data(), whole.data() + 16);

  // A fragment header inside a reassembled datagram is refused.
  Buf nested = Ip6(Addr6("::1"), Addr6("::2"), 44, Ip6Fragment(44, 0, true, 9, Buf(8, 0)));
  ASSERT_EQ(Decode(nested, LinkType::kRaw, std::nullopt, &p), DecodeError::kNone);
  EXPECT_EQ(DecodeReassembled(Ip6Fragment(17, 8, false, 1, Udp(1, 2, {})), &p),
            DecodeError::kBadExtensionHeader);
}

TEST(PacketTest, SnapLengthCutKeepsHeaders) {
  TcpSpec t;
  t.payload = Buf(1000, 'z');
  Buf frame = Ethernet(0x0800, Ip4({}, Tcp(t)));
  // This keeps the 14-byte Ethernet header, the 20-byte IPv4 header, the 20-byte TCP header and
  // 100 of the 1000 payload bytes. The IPv4 total length still claims 1040, so truncated is set
  // and the payload ends at the frame.
  frame.resize(14 + 20 + 20 + 100);
  DecodedPacket p;
  ASSERT_EQ(Decode(frame, LinkType::kEthernet, std::nullopt, &p), DecodeError::kNone);
  EXPECT_TRUE(p.truncated);
  ASSERT_TRUE(p.tcp);
  EXPECT_EQ(p.tcp->payload.size(), 100u);

  Buf dgram = Ethernet(0x0800, Ip4({.protocol = 17}, Udp(1, 2, Buf(500, 'u'))));
  // The UDP length still claims 508 bytes here, yet the cut frame decodes without kBadUdpLength
  // and keeps the 10 bytes present.
  dgram.resize(14 + 20 + 8 + 10);
  ASSERT_EQ(Decode(dgram, LinkType::kEthernet, std::nullopt, &p), DecodeError::kNone);
  EXPECT_TRUE(p.truncated);
  ASSERT_TRUE(p.udp);
  EXPECT_EQ(p.udp->payload.size(), 10u);
}

TEST(PacketTest, OffloadedSegmentWithZeroLengthUsesTheFrame) {
  TcpSpec t;
  t.payload = Buf(3000, 'o');
  DecodedPacket p;
  // With a total length of zero the decoder takes the datagram length from the frame, so all 3000
  // bytes are payload and nothing counts as truncated.
  ASSERT_EQ(Decode(Ip4({.total_length = 0}, Tcp(t)), LinkType::kRaw, std::nullopt, &p),
            DecodeError::kNone);
  ASSERT_TRUE(p.tcp);
  EXPECT_EQ(p.tcp->payload.size(), 3000u);
  EXPECT_FALSE(p.truncated);
}

TEST(PacketTest, OtherLinkTypes) {
  Buf ip = Ip4({.protocol = 17}, Udp(1, 53, Text("x")));
  // The 16-byte Linux cooked header ends with protocol 0x0800; the 20-byte second version starts
  // with it.
  Buf sll{0, 0, 0, 1, 0, 6, 1, 2, 3, 4, 5, 6, 0, 0, 0x08, 0x00};
  Append(sll, ip);
  Buf sll2{0x08, 0x00, 0, 0, 0, 0, 0, 1, 0, 1, 0, 6, 1, 2, 3, 4, 5, 6, 0, 0};
  Append(sll2, ip);
  // Address family 2 is written in little-endian and then big-endian order; the decoder must
  // accept both.
  Buf null_le{2, 0, 0, 0};
  Append(null_le, ip);
  Buf null_be{0, 0, 0, 2};
  Append(null_be, ip);
  struct Case {
    const char* name;
    LinkType link;
    Buf data;
  } cases[] = {
      {"raw", LinkType::kRaw, ip},           {"ipv4", LinkType::kIPv4, ip},
      {"sll", LinkType::kLinuxSll, sll},     {"sll2", LinkType::kLinuxSll2, sll2},
      {"null le", LinkType::kNull, null_le}, {"null be", LinkType::kNull, null_be},
  };
  for (const auto& c : cases) {
    DecodedPacket p;
    EXPECT_EQ(Decode(c.data, c.link, std::nullopt, &p), DecodeError::kNone) << c.name;
    EXPECT_TRUE(p.udp) << c.name;
  }
  EXPECT_TRUE(SupportedLinkType(1));
  EXPECT_FALSE(SupportedLinkType(105));  // 802.11
}

// Packets the decoder cannot parse are reported by reason and ignored.
TEST(PacketTest, MalformedPacketsTable) {
  TcpSpec t;
  TcpSpec bad_offset;
  bad_offset.data_offset = 4;
  TcpSpec long_offset;
  long_offset.data_offset = 15;
  Buf ip4 = Ip4({}, Tcp(t));
  Buf bad_version = ip4;
  // 0x55 keeps a valid IHL of 5 but sets version 5.
  bad_version[0] = 0x55;
  Buf ihl_past_end = ip4;
  // IHL 15 asks for a 60-byte header in a 40-byte packet.
  ihl_past_end[0] = 0x4F;
  Buf ihl_small = ip4;
  // IHL 4 means 16 bytes, below the 20-byte minimum.
  ihl_small[0] = 0x44;
  Buf five_tags = Ethernet(0x0800, ip4, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  Buf bad_ext =
      Ip6(Addr6("::1"), Addr6("::2"), 0, Buf{6, 4, 0, 0, 0, 0, 0, 0});  // 40 bytes claimed
  Buf many_ext = Tcp(t);
  // The innermost header names TCP (6) and each outer one names another options header (60),
  // giving a chain longer than the decoder walks.
  for (int i = 0; i < 20; ++i) many_ext = Ip6Options(i == 0 ? 6 : 60, many_ext);
  struct Case {
    const char* name;
    LinkType link;
    Buf data;
    DecodeError want;
  } cases[] = {
      {"empty frame", LinkType::kEthernet, {}, DecodeError::kShortLinkHeader},
      {"short ethernet", LinkType::kEthernet, Buf(13, 0), DecodeError::kShortLinkHeader},
      {"arp", LinkType::kEthernet, Ethernet(0x0806, Buf(28, 0)), DecodeError::kNotIp},
      {"cut vlan tag", LinkType::kEthernet, Ethernet(0x8100, Buf{0, 10}),
       DecodeError::kShortLinkHeader},
      {"nine vlan tags", LinkType::kEthernet, five_tags, DecodeError::kTooManyVlanTags},
      {"short ipv4", LinkType::kEthernet, Ethernet(0x0800, Buf(19, 0x45)),
       DecodeError::kShortIpHeader},
      {"version 5", LinkType::kRaw, bad_version, DecodeError::kBadIpVersion},
      {"ipv4 in ipv6 ethertype", LinkType::kEthernet, Ethernet(0x86DD, ip4),
       DecodeError::kBadIpVersion},
      {"ihl past end", LinkType::kRaw, ihl_past_end, DecodeError::kBadIpHeaderLength},
      {"ihl below 5", LinkType::kRaw, ihl_small, DecodeError::kBadIpHeaderLength},
      {"total below header", LinkType::kRaw, Ip4({.total_length = 12}, Tcp(t)),
       DecodeError::kBadIpTotalLength},
      {"icmp", LinkType::kRaw, Ip4({.protocol = 1}, Buf(8, 0)), DecodeError::kNoTransport},
      {"short tcp", LinkType::kRaw, Ip4({}, Buf(19, 0)), DecodeError::kShortTcpHeader},
      {"tcp offset 4", LinkType::kRaw, Ip4({}, Tcp(bad_offset)), DecodeError::kBadTcpDataOffset},
      {"tcp offset past end", LinkType::kRaw, Ip4({}, Tcp(long_offset)),
       DecodeError::kBadTcpDataOffset},
      {"short udp", LinkType::kRaw, Ip4({.protocol = 17}, Buf(7, 0)), DecodeError::kShortUdpHeader},
      {"udp length 7", LinkType::kRaw, Ip4({.protocol = 17}, Udp(1, 2, {}, 7)),
       DecodeError::kBadUdpLength},
      {"udp length past ip", LinkType::kRaw, Ip4({.protocol = 17}, Udp(1, 2, Buf(4, 0), 100)),
       DecodeError::kBadUdpLength},
      {"ipv6 short", LinkType::kRaw, Buf(39, 0x60), DecodeError::kShortIpHeader},
      {"ipv6 ext past end", LinkType::kRaw, bad_ext, DecodeError::kBadExtensionHeader},
      {"ipv6 20 ext headers", LinkType::kRaw, Ip6(Addr6("::1"), Addr6("::2"), 60, many_ext),
       DecodeError::kTooManyExtensionHeaders},
      {"ipv6 no next header", LinkType::kRaw, Ip6(Addr6("::1"), Addr6("::2"), 59, {}),
       DecodeError::kNoTransport},
      {"sll short", LinkType::kLinuxSll, Buf(15, 0), DecodeError::kShortLinkHeader},
      {"null unknown family", LinkType::kNull, Buf{7, 0, 0, 0, 0x45}, DecodeError::kNotIp},
      {"unknown link", static_cast<LinkType>(105), ip4, DecodeError::kUnsupportedLink},
  };
  // A fresh DecodedPacket per row keeps state from carrying between cases.
  for (const auto& c : cases) {
    DecodedPacket p;
    DecodeError got = Decode(c.data, c.link, std::nullopt, &p);
    EXPECT_EQ(got, c.want) << c.name << ": got " << DecodeErrorName(got) << ", want "
                           << DecodeErrorName(c.want);
  }
}

TEST(PacketTest, AddressText) {
  EXPECT_EQ(IpAddress::From(Addr4("127.0.0.1")).ToString(), "127.0.0.1");
  // IPv4-mapped IPv6 addresses print in dotted IPv4 form, and runs of zero groups compress to
  // "::".
  EXPECT_EQ(IpAddress::From(Addr6("::ffff:10.1.2.3")).ToString(), "10.1.2.3");
  EXPECT_EQ(IpAddress::From(Addr6("2001:db8:0:0:0:0:0:1")).ToString(), "2001:db8::1");
  EXPECT_EQ(IpAddress().ToString(), "");
}

TEST(FlowKeyTest, Keys) {
  DecodedPacket p;
  // An IPv4 fragment with more set and VLAN 7 gives version 4 and path "7/" at the front of the
  // key.
  Buf frag = Ethernet(0x0800, Ip4({.protocol = 17, .id = 4242, .more = true}, Buf(16, 0)), {7});
  ASSERT_EQ(Decode(frag, LinkType::kEthernet, std::nullopt, &p), DecodeError::kNone);
  EXPECT_EQ(FragmentKey(p), "4/7//10.0.0.1/10.0.0.2/4242/17");

  EXPECT_EQ(
      UdpFlowKey("7/", IpAddress::From(Addr4("10.0.0.1")), 5000, IpAddress::From(Addr6("::1")), 53),
      "7//10.0.0.1:5000/::1:53");

  IpAddress a = IpAddress::From(Addr4("10.0.0.1"));
  // An empty path leaves the address as it is; a path gives a 16-byte address that differs between
  // paths and is the same for the same inputs.
  EXPECT_EQ(ReassemblyAddress("", a), a);
  IpAddress v10 = ReassemblyAddress("10/", a);
  IpAddress v20 = ReassemblyAddress("20/", a);
  EXPECT_EQ(v10.size, 16);
  EXPECT_FALSE(v10 == v20);
  EXPECT_EQ(v10, ReassemblyAddress("10/", a));
}

}  // namespace
}  // namespace vtl::analyzer
