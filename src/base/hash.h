// SHA-256, SHA-1, hexadecimal and CRC-32C helpers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vtl {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::span<const uint8_t> data);
Sha256Digest Sha256(std::string_view data);
std::array<uint8_t, 20> Sha1(std::span<const uint8_t> data);

// Incremental SHA-256 for streams and files.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::span<const uint8_t> data);
  void Update(std::string_view data);
  Sha256Digest Finish();

 private:
  void* ctx_;
};

// Lowercase hexadecimal.
std::string HexEncode(std::span<const uint8_t> data);
inline std::string HexEncode(std::string_view data) {
  return HexEncode(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}
std::string Sha256Hex(std::span<const uint8_t> data);
std::string Sha256Hex(std::string_view data);

// Decodes hexadecimal of either case; nullopt on odd length or a bad digit.
std::optional<std::string> HexDecode(std::string_view hex);

// CRC-32C (Castagnoli). Uses the SSE4.2 instruction where the CPU has it.
uint32_t Crc32c(std::span<const uint8_t> data, uint32_t crc = 0);
inline uint32_t Crc32c(std::string_view data, uint32_t crc = 0) {
  return Crc32c(std::span<const uint8_t>(
                    reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                crc);
}
// The portable table-driven implementation (also the baseline in benchmarks).
uint32_t Crc32cPortable(std::span<const uint8_t> data, uint32_t crc = 0);

std::string Base64Encode(std::span<const uint8_t> data);

}  // namespace vtl
