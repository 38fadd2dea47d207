// The decoded, validated and translated form of a module. Immutable once built;
// shared by every instance of the module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "wasm/limits.h"
#include "wasm/types.h"

namespace vtl::wasm::internal {

struct ImportEntry {
  std::string module;
  std::string name;
  ExternKind kind = ExternKind::kFunc;
  uint32_t func_type = 0;  // kFunc: index into types
  TableType table;         // kTable
  Limits memory;           // kMemory
  GlobalType global;       // kGlobal
};

struct ExportEntry {
  std::string name;
  ExternKind kind = ExternKind::kFunc;
  uint32_t index = 0;
};

// A constant expression: a value, an imported global's value, a function
// reference or a null reference.
struct ConstExpr {
  enum class Kind : uint8_t { kValue, kGlobal, kFunc, kNull };
  Kind kind = Kind::kValue;
  ValType type = ValType::kI32;
  uint64_t bits = 0;   // kValue
  uint32_t index = 0;  // kGlobal, kFunc
};

enum class SegmentMode : uint8_t { kActive, kPassive, kDeclarative };

struct ElemSegment {
  SegmentMode mode = SegmentMode::kPassive;
  ValType type = ValType::kFuncRef;
  uint32_t table = 0;
  ConstExpr offset;
  std::vector<ConstExpr> items;
};

struct DataSegment {
  SegmentMode mode = SegmentMode::kPassive;
  uint32_t memory = 0;
  ConstExpr offset;
  std::vector<uint8_t> bytes;
};

// A defined function after translation.
struct CompiledFunc {
  uint32_t type = 0;         // index into types
  uint32_t num_params = 0;   // slots
  uint32_t num_locals = 0;   // slots, params included
  uint32_t num_results = 0;  // slots
  uint32_t max_height = 0;   // locals plus the deepest operand stack, slots
  size_t code_offset = 0;          // into ModuleData::code
  const uint64_t* code = nullptr;  // into ModuleData::code
  // Where calls start: `code`, or a stub that enters generated code.
  const uint64_t* entry = nullptr;
  // Where native calls from generated code start, if it has generated code.
  const void* native_call = nullptr;
  // Start of each translated instruction (into ModuleData::code), kept
  // until native code has been generated.
  std::vector<uint32_t> instr_starts;
};

struct JitCode;

struct ModuleData {
  std::vector<FuncType> types;
  std::vector<uint32_t> type_ids;  // canonical id of each type, for call_indirect
  std::vector<ImportEntry> imports;
  std::vector<uint32_t> func_types;  // every function, imports first
  std::vector<TableType> tables;     // imports first
  std::vector<Limits> memories;      // imports first
  std::vector<GlobalType> globals;   // imports first
  std::vector<ConstExpr> global_inits;  // defined globals only
  uint32_t num_imported_funcs = 0;
  uint32_t num_imported_tables = 0;
  uint32_t num_imported_memories = 0;
  uint32_t num_imported_globals = 0;
  std::vector<ExportEntry> exports;
  std::optional<uint32_t> start;
  std::vector<ElemSegment> elems;
  std::vector<DataSegment> datas;
  std::optional<uint32_t> data_count;
  std::vector<CompiledFunc> funcs;  // defined functions only
  std::vector<uint64_t> code;       // translated code of every defined function
  std::shared_ptr<JitCode> jit;     // generated code, if any
  // Function names from the "name" custom section (index: every function,
  // imports first), for profiling only; empty when the module has none or
  // the section is malformed (its contents never fail a module).
  std::vector<std::string> func_names;
};

// Decodes, validates and translates a binary module.
// Gives up with the context's error (kind kDeadline or kCancelled) once it
// is done, checked between sections and function bodies.
Result<std::shared_ptr<ModuleData>> BuildModule(std::span<const uint8_t> bytes,
                                                const ModuleLimits& limits,
                                                const Context& ctx = {});

// The canonical id of a function type, equal for structurally equal types
// across modules.
uint32_t CanonicalTypeId(const FuncType& t);

}  // namespace vtl::wasm::internal
