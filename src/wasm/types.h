// Value types, function types and values of the WebAssembly engine.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace vtl::wasm {

enum class ValType : uint8_t {
  kI32 = 0x7F,
  kI64 = 0x7E,
  kF32 = 0x7D,
  kF64 = 0x7C,
  kV128 = 0x7B,  // decoded only to refuse it
  kFuncRef = 0x70,
  kExternRef = 0x6F,
};

inline bool IsRef(ValType t) {
  return t == ValType::kFuncRef || t == ValType::kExternRef;
}
const char* ValTypeName(ValType t);

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  bool operator==(const FuncType&) const = default;
};
// "(i32, i64) -> (f32)"
std::string FuncTypeString(const FuncType& t);

// A value passed between the host and a guest. References are opaque 64-bit
// handles: 0 is null; a funcref is engine-owned, an externref is the host's.
struct Value {
  ValType type = ValType::kI32;
  uint64_t bits = 0;

  static Value I32(int32_t v) { return {ValType::kI32, static_cast<uint32_t>(v)}; }
  static Value I64(int64_t v) { return {ValType::kI64, static_cast<uint64_t>(v)}; }
  static Value F32(float v) { return {ValType::kF32, std::bit_cast<uint32_t>(v)}; }
  static Value F64(double v) { return {ValType::kF64, std::bit_cast<uint64_t>(v)}; }
  static Value ExternRef(uint64_t handle) { return {ValType::kExternRef, handle}; }
  static Value NullRef(ValType t) { return {t, 0}; }

  int32_t i32() const { return static_cast<int32_t>(static_cast<uint32_t>(bits)); }
  uint32_t u32() const { return static_cast<uint32_t>(bits); }
  int64_t i64() const { return static_cast<int64_t>(bits); }
  float f32() const { return std::bit_cast<float>(static_cast<uint32_t>(bits)); }
  double f64() const { return std::bit_cast<double>(bits); }
  bool is_null() const { return bits == 0; }
};

struct Limits {
  uint64_t min = 0;
  bool has_max = false;
  uint64_t max = 0;
};

enum class ExternKind : uint8_t { kFunc = 0, kTable = 1, kMemory = 2, kGlobal = 3 };
const char* ExternKindName(ExternKind k);

struct TableType {
  ValType elem = ValType::kFuncRef;
  Limits limits;
};
struct GlobalType {
  ValType type = ValType::kI32;
  bool is_mutable = false;
};

inline constexpr uint64_t kPageSize = 65536;

}  // namespace vtl::wasm
