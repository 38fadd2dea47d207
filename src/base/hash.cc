/*
 * Wraps OpenSSL digests and adds hex, Base64 and CRC-32C helpers. One-shot SHA-256 reuses a
 * per-thread context and falls back to the one-shot call if any step fails, while Sha256Hasher
 * keeps its own context across Update calls until Finish. Crc32c chooses once per process between
 * the SSE4.2 instruction and a slicing-by-8 table built on first use. Both CRC paths invert the
 * crc on the way in and out, so results chain across calls.
 */
#include "base/hash.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#endif

namespace vtl {

Sha256Digest Sha256(std::span<const uint8_t> data) {
  // The one-shot SHA256() fetches the algorithm, under a lock, on every
  // call; hot paths (rule group keys, distinct values) hash short texts per
  // observation, so the fetched method and a per-thread context are reused.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct Ctx {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Ctx tl;
  Sha256Digest out;
  unsigned int len = 0;
  // EVP_DigestInit_ex2 resets the reused context on each call. Any failed step, or a digest of
  // unexpected length, falls through to SHA256().
  if (md && tl.ctx && EVP_DigestInit_ex2(tl.ctx, md, nullptr) == 1 &&
      EVP_DigestUpdate(tl.ctx, data.data(), data.size()) == 1 &&
      EVP_DigestFinal_ex(tl.ctx, out.data(), &len) == 1 && len == out.size()) {
    return out;
  }
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Sha256Digest Sha256(std::string_view data) {
  return Sha256(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::array<uint8_t, 20> Sha1(std::span<const uint8_t> data) {
  std::array<uint8_t, 20> out;
  SHA1(data.data(), data.size(), out.data());
  return out;
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Hasher::Update(std::span<const uint8_t> data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

void Sha256Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest out;
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

std::string HexEncode(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    // High nibble first: byte 0xAB becomes "ab".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

std::string Sha256Hex(std::span<const uint8_t> data) {
  auto d = Sha256(data);
  return HexEncode(d);
}

std::string Sha256Hex(std::string_view data) {
  auto d = Sha256(data);
  return HexEncode(d);
}

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  // Odd length fails before allocating; "0g" fails on the bad digit.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(hex[2 * i]);
    int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

namespace {

struct Crc32cTable {
  uint32_t t[8][256];
  Crc32cTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // t[0] is the byte-at-a-time table, built bit by bit.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      // Each t[s] advances t[s-1] by one more byte, which lets the portable loop take eight bytes
      // per step.
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    }
  }
};

const Crc32cTable& Table() {
  static const Crc32cTable table;
  return table;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(const uint8_t* p, size_t n,
                                                          uint32_t crc) {
  // The CRC is inverted on entry and exit as in Crc32cPortable, so both give the same value for
  // the same crc and data.
  uint64_t c = ~crc;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
    p += 8;
    n -= 8;
  }
  // Only the low 32 bits of the 64-bit instruction's result carry the CRC, so the byte tail
  // continues from the truncated value.
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n > 0) {
    c32 = _mm_crc32_u8(c32, *p++);
    --n;
  }
  return ~c32;
}

bool HasSse42() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & bit_SSE4_2) != 0;
}
#endif

}  // namespace

uint32_t Crc32cPortable(std::span<const uint8_t> data, uint32_t crc) {
  const auto& t = Table().t;
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint32_t c = ~crc;
  while (n >= 8) {
    uint32_t lo = c ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                       uint32_t(p[3]) << 24);
    // The first four bytes are mixed with the running CRC and looked up in the tables for the
    // farthest positions; the last four depend only on the data bytes.
    c = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^
        t[4][lo >> 24] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    // The remaining 0 to 7 bytes go one at a time through t[0].
    c = (c >> 8) ^ t[0][(c ^ *p++) & 0xff];
    --n;
  }
  return ~c;
}

uint32_t Crc32c(std::span<const uint8_t> data, uint32_t crc) {
#if defined(__x86_64__)
  // The CPUID probe runs once; later calls only test the cached flag.
  static const bool hw = HasSse42();
  if (hw) return Crc32cHardware(data.data(), data.size(), crc);
#endif
  return Crc32cPortable(data, crc);
}

std::string Base64Encode(std::span<const uint8_t> data) {
  // Sized for padded Base64, four characters per started group of three bytes: 4 input bytes give
  // (4 + 2) / 3 = 2 groups, so 8 characters.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  // A negative return is treated as empty output.
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

}  // namespace vtl
