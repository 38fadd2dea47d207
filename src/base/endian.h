// Byte-order coding of fixed-width integers at unaligned addresses.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace vtl {

namespace endian_internal {
template <typename T>
inline T Load(const void* p) {
  T v;
  // memcpy reads the bytes without regard to alignment or the pointed-to type.
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
inline T ToBig(T v) {
  // byteswap is its own inverse, so the same conversion serves both loading and storing. On a
  // little-endian host, the bytes 01 02 load as 0x0201 and swap to 0x0102.
  if constexpr (std::endian::native == std::endian::little) return std::byteswap(v);
  return v;
}
template <typename T>
inline T ToLittle(T v) {
  // Swaps only on big-endian hosts; on little-endian hosts the value is already in little-endian
  // order.
  if constexpr (std::endian::native == std::endian::big) return std::byteswap(v);
  return v;
}
}  // namespace endian_internal

// p must point to at least 2 readable bytes; the wider loads need 4 and 8.
inline uint16_t LoadBE16(const void* p) {
  return endian_internal::ToBig(endian_internal::Load<uint16_t>(p));
}
inline uint32_t LoadBE32(const void* p) {
  return endian_internal::ToBig(endian_internal::Load<uint32_t>(p));
}
inline uint64_t LoadBE64(const void* p) {
  return endian_internal::ToBig(endian_internal::Load<uint64_t>(p));
}
inline uint16_t LoadLE16(const void* p) {
  return endian_internal::ToLittle(endian_internal::Load<uint16_t>(p));
}
inline uint32_t LoadLE32(const void* p) {
  return endian_internal::ToLittle(endian_internal::Load<uint32_t>(p));
}
inline uint64_t LoadLE64(const void* p) {
  return endian_internal::ToLittle(endian_internal::Load<uint64_t>(p));
}

inline void StoreBE16(void* p, uint16_t v) {
  // The value is converted to the target byte order before the copy, so p needs sizeof v writable
  // bytes.
  v = endian_internal::ToBig(v);
  std::memcpy(p, &v, sizeof v);
}
inline void StoreBE32(void* p, uint32_t v) {
  v = endian_internal::ToBig(v);
  std::memcpy(p, &v, sizeof v);
}
inline void StoreBE64(void* p, uint64_t v) {
  v = endian_internal::ToBig(v);
  std::memcpy(p, &v, sizeof v);
}
inline void StoreLE16(void* p, uint16_t v) {
  v = endian_internal::ToLittle(v);
  std::memcpy(p, &v, sizeof v);
}
inline void StoreLE32(void* p, uint32_t v) {
  v = endian_internal::ToLittle(v);
  std::memcpy(p, &v, sizeof v);
}
inline void StoreLE64(void* p, uint64_t v) {
  v = endian_internal::ToLittle(v);
  std::memcpy(p, &v, sizeof v);
}

// Appends to a byte string.
inline void AppendBE32(std::string& s, uint32_t v) {
  char b[4];
  // AppendBE32(s, 1) appends the bytes 00 00 00 01, and AppendLE32(s, 1) appends 01 00 00 00.
  StoreBE32(b, v);
  s.append(b, 4);
}
inline void AppendLE32(std::string& s, uint32_t v) {
  char b[4];
  StoreLE32(b, v);
  s.append(b, 4);
}
inline void AppendLE64(std::string& s, uint64_t v) {
  char b[8];
  StoreLE64(b, v);
  s.append(b, 8);
}

}  // namespace vtl
