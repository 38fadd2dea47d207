// The addresses and ports that key a TCP connection, and the parts of a TCP
// segment the reassembler reads.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vtl::reassembly {

enum class AddressType : uint8_t { kIPv4 = 4, kIPv6 = 6 };

// Source and destination network addresses (at most 16 bytes each).
struct NetworkFlow {
  AddressType type = AddressType::kIPv4;
  uint8_t length = 0;  // bytes used in src and dst
  std::array<uint8_t, 16> src{};
  std::array<uint8_t, 16> dst{};

  // Copies the address bytes; longer addresses are cut to 16 bytes.
  static NetworkFlow Make(AddressType type, std::span<const uint8_t> src,
                          std::span<const uint8_t> dst) {
    NetworkFlow f;
    f.type = type;
    f.length = static_cast<uint8_t>(std::min<size_t>({src.size(), dst.size(), 16}));
    std::memcpy(f.src.data(), src.data(), f.length);
    std::memcpy(f.dst.data(), dst.data(), f.length);
    return f;
  }
  NetworkFlow Reverse() const {
    NetworkFlow f = *this;
    f.src = dst;
    f.dst = src;
    return f;
  }
  bool operator==(const NetworkFlow&) const = default;
};

// Source and destination TCP ports.
struct TransportFlow {
  uint16_t src = 0;
  uint16_t dst = 0;
  TransportFlow Reverse() const { return {dst, src}; }
  bool operator==(const TransportFlow&) const = default;
};

// One direction of a connection.
struct ConnectionKey {
  NetworkFlow net;
  TransportFlow transport;
  ConnectionKey Reverse() const { return {net.Reverse(), transport.Reverse()}; }
  bool operator==(const ConnectionKey&) const = default;
};

// The TCP header fields the reassembler uses, and the payload (a view into the
// caller's packet buffer, valid for the duration of the call).
struct TcpSegment {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  bool syn = false;
  bool fin = false;
  bool rst = false;
  bool ack_flag = false;
  std::span<const uint8_t> payload;
};

}  // namespace vtl::reassembly
