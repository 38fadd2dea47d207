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

struct ConnectionKeyHash {
  size_t operator()(const ConnectionKey& k) const noexcept {
    // FNV-1a over the bytes in use; the key is hashed once per segment.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const uint8_t* p, size_t n) {
      for (size_t i = 0; i < n; ++i) {
        h = (h ^ p[i]) * 1099511628211ull;
      }
    };
    uint8_t head[5] = {
        static_cast<uint8_t>(k.net.type), k.net.length, static_cast<uint8_t>(k.transport.src >> 8),
        static_cast<uint8_t>(k.transport.src), static_cast<uint8_t>(k.transport.dst >> 8)};
    mix(head, sizeof head);
    uint8_t last = static_cast<uint8_t>(k.transport.dst);
    mix(&last, 1);
    mix(k.net.src.data(), k.net.length);
    mix(k.net.dst.data(), k.net.length);
    return static_cast<size_t>(h ^ (h >> 32));
  }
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
