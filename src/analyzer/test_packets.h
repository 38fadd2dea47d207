// Test helper: builds synthetic packets layer by layer and writes PCAP files.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vtl::analyzer::testing {

using Buf = std::vector<uint8_t>;

// Appends v in network byte order, high byte first: 0x1234 appends 0x12, then 0x34.
inline void Put16(Buf& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
// Appends the high half first, so the whole word comes out big-endian: 0x01020304 appends 01 02 03
// 04.
inline void Put32(Buf& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}
inline void Append(Buf& b, const Buf& more) { b.insert(b.end(), more.begin(), more.end()); }
inline Buf Text(std::string_view s) { return Buf(s.begin(), s.end()); }

inline Buf Addr4(const char* text) {
  Buf a(4);
  inet_pton(AF_INET, text, a.data());
  return a;
}
inline Buf Addr6(const char* text) {
  Buf a(16);
  inet_pton(AF_INET6, text, a.data());
  return a;
}

struct TcpSpec {
  uint16_t sport = 40000;
  uint16_t dport = 80;
  uint32_t seq = 1000;
  uint32_t ack = 0;
  uint8_t flags = 0x18;  // PSH ACK
  Buf options;           // padded to 4 bytes by the caller
  Buf payload;
  int data_offset = -1;  // -1: from the options
};

inline Buf Tcp(const TcpSpec& s) {
  Buf b;
  Put16(b, s.sport);
  Put16(b, s.dport);
  Put32(b, s.seq);
  Put32(b, s.ack);
  // Without an explicit data_offset, the header length in 32-bit words is 5 plus one per 4 option
  // bytes. For example, 8 option bytes give 7 words, a 28-byte header. Option lengths are divided
  // down, which is why callers must pad them to 4 bytes.
  int words = s.data_offset >= 0 ? s.data_offset : static_cast<int>(5 + s.options.size() / 4);
  // The data offset fills the high nibble of the byte, and the low reserved bits stay zero: 5
  // words gives 0x50.
  b.push_back(static_cast<uint8_t>(words << 4));
  b.push_back(s.flags);
  // A fixed window of 65535; after the checksum, the last zero field is the urgent pointer.
  Put16(b, 65535);
  Put16(b, 0);  // checksum: not checked by the decoder
  Put16(b, 0);
  Append(b, s.options);
  Append(b, s.payload);
  return b;
}

inline Buf Udp(uint16_t sport, uint16_t dport, const Buf& payload, int length = -1) {
  Buf b;
  Put16(b, sport);
  Put16(b, dport);
  // The UDP length defaults to the 8-byte header plus the payload, for example 8 + 12 = 20. An
  // explicit length lets a test declare a length that disagrees with the bytes.
  Put16(b, static_cast<uint16_t>(length >= 0 ? length : 8 + static_cast<int>(payload.size())));
  Put16(b, 0);
  Append(b, payload);
  return b;
}

struct Ip4Spec {
  Buf src = Addr4("10.0.0.1");
  Buf dst = Addr4("10.0.0.2");
  uint8_t protocol = 6;
  uint16_t id = 1;
  uint16_t frag_offset = 0;  // bytes, a multiple of 8
  bool more = false;
  int total_length = -1;  // -1: header + payload
  int ihl = 5;
};

inline Buf Ip4(const Ip4Spec& s, const Buf& payload) {
  Buf b;
  // Version 4 goes in the high nibble and ihl in the low one: an ihl of 5 gives 0x45.
  b.push_back(static_cast<uint8_t>(0x40 | s.ihl));
  b.push_back(0);
  Put16(b,
        static_cast<uint16_t>(s.total_length >= 0 ? s.total_length
                                                  : s.ihl * 4 + static_cast<int>(payload.size())));
  Put16(b, s.id);
  // More-fragments is bit 0x2000, and the offset is stored in 8-byte units: a byte offset of 1480
  // becomes 185.
  Put16(b, static_cast<uint16_t>((s.more ? 0x2000 : 0) | (s.frag_offset / 8)));
  // TTL 64, then the protocol; the header checksum stays zero.
  b.push_back(64);
  b.push_back(s.protocol);
  Put16(b, 0);
  Append(b, s.src);
  Append(b, s.dst);
  // Each header word beyond the fifth is four NOP option bytes, so an ihl of 6 adds four bytes
  // before the payload.
  for (int i = 5; i < s.ihl; ++i) Put32(b, 0x01010101);  // NOP options
  Append(b, payload);
  return b;
}

inline Buf Ip6(const Buf& src, const Buf& dst, uint8_t next, const Buf& payload, int length = -1) {
  Buf b;
  // Version 6 in the top four bits, with the traffic class and flow label zero.
  Put32(b, 0x60000000);
  // The IPv6 payload length excludes the 40-byte fixed header, unlike the IPv4 total length.
  Put16(b, static_cast<uint16_t>(length >= 0 ? length : static_cast<int>(payload.size())));
  b.push_back(next);
  b.push_back(64);
  Append(b, src);
  Append(b, dst);
  Append(b, payload);
  return b;
}

// An IPv6 fragment header followed by the fragment's bytes.
inline Buf Ip6Fragment(uint8_t next, uint16_t offset, bool more, uint32_t id, const Buf& data) {
  Buf b;
  b.push_back(next);
  b.push_back(0);
  // The fragment offset field holds 8-byte units in the top 13 bits. A byte offset that is a
  // multiple of 8 already has that layout, leaving bit 0 free for the M flag: 1232 with more set
  // becomes 1233.
  Put16(b, static_cast<uint16_t>(offset | (more ? 1 : 0)));
  Put32(b, id);
  Append(b, data);
  return b;
}

// A generic 8-byte extension header (hop-by-hop, destination options ...).
inline Buf Ip6Options(uint8_t next, const Buf& rest) {
  // A header extension length of 0 means the header is 8 bytes long in total.
  Buf b{next, 0, 1, 4, 0, 0, 0, 0};  // PadN over the remaining 6 bytes
  Append(b, rest);
  return b;
}

inline Buf Ethernet(uint16_t ethertype, const Buf& payload,
                    const std::vector<uint16_t>& vlans = {}) {
  // The destination MAC, then the source MAC, 6 bytes each.
  Buf b{0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1};
  for (uint16_t v : vlans) {
    // Each entry adds an 802.1Q tag ahead of the final ethertype, with the first entry outermost.
    Put16(b, 0x8100);
    Put16(b, v);
  }
  Put16(b, ethertype);
  Append(b, payload);
  return b;
}

// PCAP files in either byte order and timestamp resolution.
class PcapWriter {
 public:
  PcapWriter(bool nanosecond, bool big_endian, uint32_t link = 1, uint32_t snaplen = 262144)
      : ns_(nanosecond), be_(big_endian) {
    // The magic number tells readers both the timestamp resolution and, through the order of its
    // bytes, the file's byte order.
    U32(ns_ ? 0xA1B23C4D : 0xA1B2C3D4);
    // File format version 2.4, followed by a zero time zone and zero accuracy fields.
    U16(2);
    U16(4);
    U32(0);
    U32(0);
    U32(snaplen);
    U32(link);
  }
  // Writes one record; length is the length on the wire (default: the data's).
  void Add(int64_t ts_ns, const Buf& data, int64_t length = -1) {
    // Splits the timestamp into seconds and a remainder. For example, 1,500,000,000 ns gives 1
    // second and 500,000,000 ns, written as 500,000 in a microsecond file.
    U32(static_cast<uint32_t>(ts_ns / 1'000'000'000));
    int64_t sub = ts_ns % 1'000'000'000;
    U32(static_cast<uint32_t>(ns_ ? sub : sub / 1000));
    // The captured length comes first, then the length on the wire. A larger wire length makes the
    // record look truncated by the snap length.
    U32(static_cast<uint32_t>(data.size()));
    U32(static_cast<uint32_t>(length >= 0 ? length : static_cast<int64_t>(data.size())));
    out_.insert(out_.end(), data.begin(), data.end());
  }
  const Buf& bytes() const { return out_; }

 private:
  void U16(uint16_t v) {
    if (be_) {
      Put16(out_, v);
    } else {
      // Little-endian order writes the low byte first.
      out_.push_back(static_cast<uint8_t>(v));
      out_.push_back(static_cast<uint8_t>(v >> 8));
    }
  }
  void U32(uint32_t v) {
    if (be_) {
      Put32(out_, v);
    } else {
      for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
  }
  bool ns_;
  bool be_;
  Buf out_;
};

}  // namespace vtl::analyzer::testing
