// Decoding and validation of a binary module's sections. Function bodies are
// validated and translated by the compiler (compiler.cc).
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "wasm/compiler.h"
#include "wasm/jit.h"
#include "wasm/module_data.h"
#include "wasm/ops.h"
#include "wasm/reader.h"

namespace vtl::wasm {

// Names each value type for error messages and FuncTypeString; a value outside the enum, such as
// one produced by a cast, yields "unknown".
const char* ValTypeName(ValType t) {
  switch (t) {
    case ValType::kI32: return "i32";
    case ValType::kI64: return "i64";
    case ValType::kF32: return "f32";
    case ValType::kF64: return "f64";
    case ValType::kV128: return "v128";
    case ValType::kFuncRef: return "funcref";
    case ValType::kExternRef: return "externref";
  }
  return "unknown";
}

// Used to build "unknown <kind> <index>" export errors; values outside the enum give "unknown".
const char* ExternKindName(ExternKind k) {
  switch (k) {
    case ExternKind::kFunc: return "func";
    case ExternKind::kTable: return "table";
    case ExternKind::kMemory: return "memory";
    case ExternKind::kGlobal: return "global";
  }
  return "unknown";
}

// Joins entries with ", ": params i32, i64 and result f32 give "(i32, i64) -> (f32)", and a type
// with neither gives "() -> ()".
std::string FuncTypeString(const FuncType& t) {
  std::string s = "(";
  for (size_t i = 0; i < t.params.size(); ++i) {
    if (i) s += ", ";
    s += ValTypeName(t.params[i]);
  }
  s += ") -> (";
  for (size_t i = 0; i < t.results.size(); ++i) {
    if (i) s += ", ";
    s += ValTypeName(t.results[i]);
  }
  return s + ")";
}

namespace internal {

// Gives each key a process-wide id, so the same type declared in two modules maps to one id for
// call_indirect comparisons. The key is the raw byte of each param, a '|' byte, then each result
// byte. The first key seen gets 1 and the next new one 2. A key already present returns its stored
// id, because emplace does not overwrite.
uint32_t CanonicalTypeId(const FuncType& t) {
  static std::mutex mu;  // guards ids
  // Allocated once and never deleted, so no destructor runs for it at exit.
  static std::map<std::string, uint32_t>* ids = new std::map<std::string, uint32_t>;
  std::string key;
  for (ValType v : t.params) key.push_back(static_cast<char>(v));
  key.push_back('|');
  for (ValType v : t.results) key.push_back(static_cast<char>(v));
  // The key is built before locking, so only the map access is serialized.
  std::lock_guard<std::mutex> lock(mu);
  // The id argument is computed before emplace, from the size without this key, so a new entry
  // gets size plus one.
  auto [it, inserted] = ids->emplace(std::move(key), static_cast<uint32_t>(ids->size() + 1));
  return it->second;
}

namespace {

// Page bound applied to both the minimum and the maximum of every memory.
constexpr uint32_t kMaxPages = 65536;

// Holds the state of one decode: the module being filled, the function references seen so far and
// the branch slots to patch. It is built per BuildModule call and used once through Run.
class Loader {
 public:
  // The reader views the caller's bytes without copying them, and limits and ctx are held by
  // reference, so all three must outlive Run.
  Loader(std::span<const uint8_t> bytes, const ModuleLimits& limits, const Context& ctx)
      : r_(bytes.data(), bytes.data() + bytes.size()), limits_(limits), ctx_(ctx) {}

  Result<std::shared_ptr<ModuleData>> Run();

 private:
  // Records the message on the module-level reader; Run uses it for errors found outside a section
  // body.
  bool Fail(std::string msg) { return r_.Fail(std::move(msg)); }
  // False (and the reason kept) once the context is done.
  bool Live(Reader& r);
  bool Section(uint8_t id, Reader& r);
  void FunctionNames(Reader r);
  bool ReadValType(Reader& r, ValType* out);
  bool ReadRefType(Reader& r, ValType* out);
  bool ReadLimits(Reader& r, Limits* out, bool is_memory);
  bool ReadTableType(Reader& r, TableType* out);
  bool ReadGlobalType(Reader& r, GlobalType* out);
  bool ReadConstExpr(Reader& r, ValType expected, ConstExpr* out);
  bool CheckCount(Reader& r, uint32_t n, uint32_t max, const char* what);
  bool TypeSection(Reader& r);
  bool ImportSection(Reader& r);
  bool FunctionSection(Reader& r);
  bool TableSection(Reader& r);
  bool MemorySection(Reader& r);
  bool GlobalSection(Reader& r);
  bool ExportSection(Reader& r);
  bool StartSection(Reader& r);
  bool ElemSection(Reader& r);
  bool CodeSection(Reader& r);
  bool DataSection(Reader& r);

  // Walks the whole module; each section body gets its own Reader.
  Reader r_;
  const ModuleLimits& limits_;
  const Context& ctx_;
  // Set only by Live, so Run can return the context's own error instead of a decoding message.
  std::optional<Error> stopped_;
  std::shared_ptr<ModuleData> m_ = std::make_shared<ModuleData>();
  // Function indices named by ref.func in constant expressions, by exports or by element segments.
  // They are handed to the Compiler, so these sections must be read before the code section, which
  // the ordering check guarantees.
  std::unordered_set<uint32_t> declared_refs_;
  // Lets Run detect a function section that has no code section.
  bool saw_code_ = false;
  // Count from the function section; the code section must repeat it exactly.
  uint32_t declared_funcs_ = 0;
  // Filled by the Compiler with positions in m_->code that hold branch offsets. They are turned
  // into pointers at the end of Run.
  std::vector<size_t> target_slots_;
};

// Called between sections and between function bodies. When the context is done, it keeps the
// error in stopped_ and fails r, so every caller unwinds with false.
bool Loader::Live(Reader& r) {
  auto st = ctx_.Check();
  if (st) return true;
  stopped_ = st.error();
  return r.Fail(st.error().message());
}

bool Loader::CheckCount(Reader& r, uint32_t n, uint32_t max, const char* what) {
  // The bound is tested first, so the message names the limit rather than the size of the section.
  if (n > max) return r.Fail(std::string("too many ") + what);
  // Each entry takes at least one byte; refuse counts the section cannot hold
  // before reserving anything.
  if (n > r.remaining()) return r.Fail("unexpected end");
  return true;
}

// The accepted bytes are cast straight to ValType, so the enum's values must equal these
// encodings. v128 gets its own refusal; every other byte is malformed.
bool Loader::ReadValType(Reader& r, ValType* out) {
  uint8_t b = {};
  if (!r.Byte(&b)) return false;
  switch (b) {
    case 0x7F: case 0x7E: case 0x7D: case 0x7C: case 0x70: case 0x6F:
      *out = static_cast<ValType>(b);
      return true;
    case 0x7B:
      return r.Fail("SIMD (v128) is not supported");
    default:
      return r.Fail("malformed value type");
  }
}

bool Loader::ReadRefType(Reader& r, ValType* out) {
  uint8_t b = {};
  if (!r.Byte(&b)) return false;
  // Only the funcref and externref bytes pass; both are cast just like in ReadValType.
  if (b != 0x70 && b != 0x6F) return r.Fail("malformed reference type");
  *out = static_cast<ValType>(b);
  return true;
}

// Flag 0 means min only and flag 1 means min and max. Flags 2 and 3 are shared memory. Flags 4 to
// 7 are memory64 for a memory. Every other value is malformed, including 4 to 7 on a table.
bool Loader::ReadLimits(Reader& r, Limits* out, bool is_memory) {
  uint8_t flags = {};
  if (!r.Byte(&flags)) return false;
  if (flags == 2 || flags == 3) {
    return r.Fail(is_memory ? "shared memory (threads) is not supported"
                            : "malformed limits flags");
  }
  if (flags >= 4 && flags <= 7 && is_memory) return r.Fail("memory64 is not supported");
  if (flags > 1) return r.Fail("malformed limits flags");
  uint32_t v = {};
  if (!r.U32(&v)) return false;
  out->min = v;
  // With flag 0 the max field is left untouched and only has_max marks it unused.
  out->has_max = flags == 1;
  if (out->has_max) {
    if (!r.U32(&v)) return false;
    out->max = v;
  }
  return true;
}

bool Loader::ReadTableType(Reader& r, TableType* out) {
  if (!ReadRefType(r, &out->elem)) return false;
  if (!ReadLimits(r, &out->limits, false)) return false;
  if (out->limits.has_max && out->limits.min > out->limits.max) {
    return r.Fail("size minimum must not be greater than maximum");
  }
  // Only the minimum is held to max_table_size; a declared maximum above it passes here.
  if (out->limits.min > limits_.max_table_size) return r.Fail("table size exceeds the limit");
  return true;
}

// Needs no loader state and serves both imported and defined memories. For example, min 70000
// fails, and so do min 2 with max 1.
bool CheckMemoryLimits(Reader& r, const Limits& l) {
  if (l.min > kMaxPages) return r.Fail("memory size must be at most 65536 pages (4GiB)");
  if (l.has_max) {
    if (l.max > kMaxPages) return r.Fail("memory size must be at most 65536 pages (4GiB)");
    if (l.min > l.max) return r.Fail("size minimum must not be greater than maximum");
  }
  return true;
}

bool Loader::ReadGlobalType(Reader& r, GlobalType* out) {
  if (!ReadValType(r, &out->type)) return false;
  uint8_t mut = {};
  if (!r.Byte(&mut)) return false;
  if (mut > 1) return r.Fail("malformed mutability");
  out->is_mutable = mut == 1;
  return true;
}

// Tracks a small type stack until end. The expression is valid only if exactly one value of the
// expected type is left, so "i32.const 1, i32.const 2, end" fails with two entries. out keeps the
// last instruction read, which is the only one when the check passes.
bool Loader::ReadConstExpr(Reader& r, ValType expected, ConstExpr* out) {
  std::vector<ValType> stack;
  for (;;) {
    uint8_t op = {};
    if (!r.Byte(&op)) return false;
    switch (op) {
      case 0x0B: {  // end
        if (stack.size() != 1 || stack[0] != expected) return r.Fail("type mismatch");
        return true;
      }
      case 0x41: {
        int32_t v = {};
        if (!r.S32(&v)) return false;
        *out = {ConstExpr::Kind::kValue, ValType::kI32, static_cast<uint32_t>(v), 0};
        stack.push_back(ValType::kI32);
        break;
      }
      case 0x42: {
        int64_t v = {};
        if (!r.S64(&v)) return false;
        *out = {ConstExpr::Kind::kValue, ValType::kI64, static_cast<uint64_t>(v), 0};
        stack.push_back(ValType::kI64);
        break;
      }
      case 0x43: {
        uint32_t v = {};
        if (!r.Fixed32(&v)) return false;
        *out = {ConstExpr::Kind::kValue, ValType::kF32, v, 0};
        stack.push_back(ValType::kF32);
        break;
      }
      case 0x44: {
        uint64_t v = {};
        if (!r.Fixed64(&v)) return false;
        *out = {ConstExpr::Kind::kValue, ValType::kF64, v, 0};
        stack.push_back(ValType::kF64);
        break;
      }
      case 0xD0: {
        ValType t = {};
        if (!ReadRefType(r, &t)) return false;
        *out = {ConstExpr::Kind::kNull, t, 0, 0};
        stack.push_back(t);
        break;
      }
      case 0xD2: {
        uint32_t idx = {};
        if (!r.U32(&idx)) return false;
        // The index is checked against func_types as it stands, so only imported and already
        // declared functions can be named here.
        if (idx >= m_->func_types.size()) return r.Fail("unknown function " + std::to_string(idx));
        declared_refs_.insert(idx);
        *out = {ConstExpr::Kind::kFunc, ValType::kFuncRef, 0, idx};
        stack.push_back(ValType::kFuncRef);
        break;
      }
      case 0x23: {
        uint32_t idx = {};
        if (!r.U32(&idx)) return false;
        // Only imported globals are visible to constant expressions.
        if (idx >= m_->num_imported_globals) return r.Fail("unknown global " + std::to_string(idx));
        // Mutable imported globals are refused too; the index check above keeps idx within the
        // imports, which come first in globals.
        if (m_->globals[idx].is_mutable) return r.Fail("constant expression required");
        *out = {ConstExpr::Kind::kGlobal, m_->globals[idx].type, 0, idx};
        stack.push_back(m_->globals[idx].type);
        break;
      }
      default:
        return r.Fail("constant expression required");
    }
  }
}

// Each type's params and results are counted against max_locals. Every type also gets its
// canonical id at the same index in type_ids.
bool Loader::TypeSection(Reader& r) {
  uint32_t n = {};
  if (!r.U32(&n) || !CheckCount(r, n, limits_.max_types, "types")) return false;
  m_->types.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t form = {};
    if (!r.Byte(&form)) return false;
    if (form != 0x60) return r.Fail("malformed function type");
    // Params and results are read by the same loop, params first.
    for (auto* vec : {&m_->types[i].params, &m_->types[i].results}) {
      uint32_t k = {};
      if (!r.U32(&k) || !CheckCount(r, k, limits_.max_locals, "parameters or results")) return false;
      vec->resize(k);
      for (uint32_t j = 0; j < k; ++j) {
        if (!ReadValType(r, &(*vec)[j])) return false;
      }
    }
    m_->type_ids.push_back(CanonicalTypeId(m_->types[i]));
  }
  return true;
}

bool Loader::ImportSection(Reader& r) {
  uint32_t n = {};
  if (!r.U32(&n) || !CheckCount(r, n, limits_.max_imports, "imports")) return false;
  for (uint32_t i = 0; i < n; ++i) {
    ImportEntry e;
    if (!r.Name(&e.module) || !r.Name(&e.name)) return false;
    uint8_t kind = {};
    if (!r.Byte(&kind)) return false;
    switch (kind) {
      case 0:
        if (!r.U32(&e.func_type)) return false;
        if (e.func_type >= m_->types.size()) return r.Fail("unknown type " + std::to_string(e.func_type));
        e.kind = ExternKind::kFunc;
        m_->func_types.push_back(e.func_type);
        m_->num_imported_funcs++;
        // Checked after the push, so the import that crosses the bound is the one reported.
        if (m_->func_types.size() > limits_.max_functions) return r.Fail("too many functions");
        break;
      case 1:
        if (!ReadTableType(r, &e.table)) return false;
        e.kind = ExternKind::kTable;
        m_->tables.push_back(e.table);
        m_->num_imported_tables++;
        break;
      case 2:
        if (!ReadLimits(r, &e.memory, true) || !CheckMemoryLimits(r, e.memory)) return false;
        e.kind = ExternKind::kMemory;
        m_->memories.push_back(e.memory);
        m_->num_imported_memories++;
        // A single memory is allowed across imports and definitions together; MemorySection
        // repeats the test after adding its own.
        if (m_->memories.size() > 1) return r.Fail("multiple memories are not supported");
        break;
      case 3:
        if (!ReadGlobalType(r, &e.global)) return false;
        e.kind = ExternKind::kGlobal;
        m_->globals.push_back(e.global);
        m_->num_imported_globals++;
        if (m_->globals.size() > limits_.max_globals) return r.Fail("too many globals");
        break;
      case 4:
        return r.Fail("exception handling (tags) is not supported");
      default:
        return r.Fail("malformed import kind");
    }
    m_->imports.push_back(std::move(e));
  }
  return true;
}

// Defined functions are appended after the imports in func_types, so a defined function's index is
// the import count plus its position here.
bool Loader::FunctionSection(Reader& r) {
  uint32_t n = {};
  if (!r.U32(&n) || !CheckCount(r, n, limits_.max_functions, "functions")) return false;
  // The bound covers imported and defined functions together; CheckCount above only bounded this
  // section's own count.
  if (m_->func_types.size() + n > limits_.max_functions) return r.Fail("too many functions");
  declared_funcs_ = n;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t t = {};
    if (!r.U32(&t)) return false;
    if (t >= m_->types.size()) return r.Fail("unknown type " + std::to_string(t));
    m_->func_types.push_back(t);
  }
  return true;
}

bool Loader::TableSection(Reader& r) {
  uint32_t n = {};
  // Tables and memories use fixed caps instead of ModuleLimits fields. The cap of 100 memories
  // only bounds reading, since more than one memory in total is refused below.
  if (!r.U32(&n) || !CheckCount(r, n, 100000, "tables")) return false;
  for (uint32_t i = 0; i < n; ++i) {
    TableType t;
    if (!ReadTableType(r, &t)) return false;
    m_->tables.push_back(t);
  }
  return true;
}

bool Loader::MemorySection(Reader& r) {
  uint32_t n = {};
  if (!r.U32(&n) || !CheckCount(r, n, 100, "memories")) return false;
  for (uint32_t i = 0; i < n; ++i) {
    Limits l;
    if (!ReadLimits(r, &l, true) || !CheckMemoryLimits(r, l)) return false;
    m_->memories.push_back(l);
  }
  if (m_->memories.size() > 1) return r.Fail("multiple memories are not supported");
  return true;
}

bool Loader::GlobalSection(Reader& r) {
  uint32_t n = {};
  if (!r.U32(&n) || !CheckCount(r, n, limits_.max_globals, "globals")) return false;
  if (m_->globals.size() + n > limits_.max_globals) return r.Fail("too many globals");
  for (uint32_t i = 0; i < n; ++i) {
    GlobalType t;
    ConstExpr init;
    if (!ReadGlobalType(r, &t) || !ReadConstExpr(r, t.type, &init)) return false;
    m_->globals.push_back(t);
    m_->global_inits.push_back(init);
  }
  return true;
}

bool Loader::ExportSection(Reader& r) {
  uint32_t n = {};
  if (!r.U32(&n) || !CheckCount(r, n, limits_.max_exports, "exports")) return false;
  std::set<std::string> names;
  for (uint32_t i = 0; i < n; ++i) {
    ExportEntry e;
    uint8_t kind = {};
    if (!r.Name(&e.name) || !r.Byte(&kind) || !r.U32(&e.index)) return false;
    size_t count = 0;
    switch (kind) {
      // Each index space already includes its imports, so an export can name an imported entity.
      case 0: count = m_->func_types.size(); break;
      case 1: count = m_->tables.size(); break;
      case 2: count = m_->memories.size(); break;
      case 3: count = m_->globals.size(); break;
      default: return r.Fail("malformed export kind");
    }
    e.kind = static_cast<ExternKind>(kind);
    if (e.index >= count) {
      return r.Fail(std::string("unknown ") + ExternKindName(e.kind) + " " + std::to_string(e.index));
    }
    // Exported functions go into the same set as ref.func targets before the Compiler receives it.
    if (e.kind == ExternKind::kFunc) declared_refs_.insert(e.index);
    // Names are compared as exact strings; the second use of a name fails the module.
    if (!names.insert(e.name).second) return r.Fail("duplicate export name \"" + e.name + "\"");
    m_->exports.push_back(std::move(e));
  }
  return true;
}

bool Loader::StartSection(Reader& r) {
  uint32_t idx = {};
  if (!r.U32(&idx)) return false;
  if (idx >= m_->func_types.size()) return r.Fail("unknown function " + std::to_string(idx));
  // Looks up the start function's signature through its type index; imported functions are
  // allowed.
  const FuncType& t = m_->types[m_->func_types[idx]];
  if (!t.params.empty() || !t.results.empty()) return r.Fail("start function must have type [] -> []");
  m_->start = idx;
  return true;
}

// Flag bit 0 means passive or declarative, and bit 1 means an explicit table index, or declarative
// when bit 0 is also set. Bit 2 means the items are expressions rather than function indices.
// Flags 6 read a table index, an offset, a ref type and expression items. Flags 0 are active on
// table 0, with bare function indices and no type byte.
bool Loader::ElemSection(Reader& r) {
  uint32_t n = {};
  if (!r.U32(&n) || !CheckCount(r, n, limits_.max_segments, "element segments")) return false;
  for (uint32_t i = 0; i < n; ++i) {
    ElemSegment s;
    uint32_t flags = {};
    if (!r.U32(&flags)) return false;
    if (flags > 7) return r.Fail("malformed elements segment kind");
    bool passive_or_decl = flags & 1;
    bool explicit_table = flags & 2;
    bool exprs = flags & 4;
    if (passive_or_decl) {
      s.mode = explicit_table ? SegmentMode::kDeclarative : SegmentMode::kPassive;
    } else {
      s.mode = SegmentMode::kActive;
      if (explicit_table && !r.U32(&s.table)) return false;
      if (!ReadConstExpr(r, ValType::kI32, &s.offset)) return false;
    }
    // With flags 0 and 4 no type or kind byte is read, so the type stays the funcref default.
    if (passive_or_decl || explicit_table) {
      if (exprs) {
        if (!ReadRefType(r, &s.type)) return false;
      } else {
        uint8_t kind = {};
        if (!r.Byte(&kind)) return false;
        if (kind != 0) return r.Fail("malformed element kind");
        s.type = ValType::kFuncRef;
      }
    }
    uint32_t k = {};
    // Element counts are bounded by max_table_size, the same bound used for table sizes.
    if (!r.U32(&k) || !CheckCount(r, k, limits_.max_table_size, "elements")) return false;
    s.items.resize(k);
    for (uint32_t j = 0; j < k; ++j) {
      if (exprs) {
        if (!ReadConstExpr(r, s.type, &s.items[j])) return false;
      } else {
        uint32_t idx = {};
        if (!r.U32(&idx)) return false;
        if (idx >= m_->func_types.size()) return r.Fail("unknown function " + std::to_string(idx));
        declared_refs_.insert(idx);
        s.items[j] = {ConstExpr::Kind::kFunc, ValType::kFuncRef, 0, idx};
      }
    }
    // Checked once the items are read and the table index and type are final. Passive and
    // declarative segments name no table.
    if (s.mode == SegmentMode::kActive) {
      if (s.table >= m_->tables.size()) return r.Fail("unknown table " + std::to_string(s.table));
      if (m_->tables[s.table].elem != s.type) return r.Fail("type mismatch");
    }
    m_->elems.push_back(std::move(s));
  }
  return true;
}

bool Loader::CodeSection(Reader& r) {
  uint32_t n = {};
  if (!r.U32(&n)) return false;
  // n needs no CheckCount, since declared_funcs_ already passed one in the function section.
  if (n != declared_funcs_) return r.Fail("function and code section have inconsistent lengths");
  saw_code_ = true;
  m_->funcs.resize(n);
  // One compiler serves every body and appends to the shared m_->code and target_slots_.
  Compiler compiler(*m_, limits_, declared_refs_, &target_slots_);
  for (uint32_t i = 0; i < n; ++i) {
    // A cancel or deadline is noticed between bodies, not in the middle of one.
    if (!Live(r)) return false;
    uint32_t size = {};
    if (!r.U32(&size)) return false;
    if (size > limits_.max_function_body_bytes) return r.Fail("function body too large");
    const uint8_t* body = nullptr;
    size_t offset = r.offset();
    if (!r.Bytes(size, &body)) return false;
    // The body reader carries the body's starting offset within the module.
    Reader br(body, body + size, offset);
    uint32_t index = m_->num_imported_funcs + i;
    if (!compiler.Compile(index, br, &m_->funcs[i])) {
      // Copies the body's error to the section reader; Run then copies it to the module reader.
      return r.Fail(br.error());
    }
  }
  return true;
}

// Flag 0 is active on memory 0, flag 1 is passive, and flag 2 is active with an explicit memory
// index.
bool Loader::DataSection(Reader& r) {
  uint32_t n = {};
  if (!r.U32(&n) || !CheckCount(r, n, limits_.max_segments, "data segments")) return false;
  // Cross-check for when a data count section came first; Run catches a declared count with no
  // data section at all.
  if (m_->data_count && *m_->data_count != n) {
    return r.Fail("data count and data section have inconsistent lengths");
  }
  for (uint32_t i = 0; i < n; ++i) {
    DataSegment s;
    uint32_t flags = {};
    if (!r.U32(&flags)) return false;
    if (flags > 2) return r.Fail("malformed data segment kind");
    if (flags == 1) {
      s.mode = SegmentMode::kPassive;
    } else {
      s.mode = SegmentMode::kActive;
      if (flags == 2 && !r.U32(&s.memory)) return false;
      if (!ReadConstExpr(r, ValType::kI32, &s.offset)) return false;
      // Checked after the offset, so a bad offset expression is reported first.
      if (s.memory >= m_->memories.size()) return r.Fail("unknown memory " + std::to_string(s.memory));
    }
    uint32_t len = {};
    const uint8_t* p = nullptr;
    if (!r.U32(&len) || !r.Bytes(len, &p)) return false;
    s.bytes.assign(p, p + len);
    m_->datas.push_back(std::move(s));
  }
  return true;
}

bool Loader::Section(uint8_t id, Reader& r) {
  switch (id) {
    case 1: return TypeSection(r);
    case 2: return ImportSection(r);
    case 3: return FunctionSection(r);
    case 4: return TableSection(r);
    case 5: return MemorySection(r);
    case 6: return GlobalSection(r);
    case 7: return ExportSection(r);
    case 8: return StartSection(r);
    case 9: return ElemSection(r);
    case 10: return CodeSection(r);
    case 11: return DataSection(r);
    case 12: {
      uint32_t n = {};
      if (!r.U32(&n)) return false;
      // Stored as given, then compared with the data section's count in DataSection and in Run.
      if (n > limits_.max_segments) return r.Fail("too many data segments");
      m_->data_count = n;
      return true;
    }
  }
  return r.Fail("malformed section id");
}

// Position of each known section in the required order.
int SectionOrder(uint8_t id) {
  // From the table, code (10) is at position 11, data (11) at 12 and data count (12) at 10. Data
  // count must therefore come before code and data, while the other sections keep id order.
  static constexpr int kOrder[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 10};
  return id <= 12 ? kOrder[id] : -1;
}

// The function-name subsection (id 1) of the "name" section: a vector of
// (index, name) pairs. Only profilers read it, so a malformed section is
// dropped rather than failing the module.
void Loader::FunctionNames(Reader r) {
  // The cap keeps one entry from forcing a huge resize. names is sized to the largest index plus
  // one, with empty strings in the gaps. A malformed entry returns before func_names is set, so
  // partial names are dropped; only the first subsection with id 1 is used.
  constexpr uint32_t kMaxNamed = 1u << 20;
  while (!r.done()) {
    uint8_t id = {};
    uint32_t size = {};
    const uint8_t* body = nullptr;
    if (!r.Byte(&id) || !r.U32(&size) || !r.Bytes(size, &body)) return;
    if (id != 1) continue;
    Reader sub(body, body + size);
    uint32_t count = {};
    if (!sub.U32(&count)) return;
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t index = {};
      std::string name;
      if (!sub.U32(&index) || index >= kMaxNamed || !sub.Name(&name)) return;
      if (index >= names.size()) names.resize(index + 1);
      names[index] = std::move(name);
    }
    m_->func_names = std::move(names);
    return;
  }
}

Result<std::shared_ptr<ModuleData>> Loader::Run() {
  // Checked before anything is read.
  if (r_.remaining() > limits_.max_module_bytes) return Err("module too large");
  uint32_t magic = {}, version = {};
  if (!r_.Fixed32(&magic) || magic != 0x6D736100) return Err("magic header not detected");
  if (!r_.Fixed32(&version) || version != 1) return Err("unknown binary version");
  int last = 0;
  while (!r_.done()) {
    uint8_t id = {};
    uint32_t size = {};
    // A failed header read has already failed r_, so breaking reports that error.
    if (!r_.Byte(&id) || !r_.U32(&size)) break;
    if (id > 12) {
      Fail(id == 13 ? "exception handling (tags) is not supported" : "malformed section id");
      break;
    }
    size_t offset = r_.offset();
    const uint8_t* body = nullptr;
    if (!r_.Bytes(size, &body)) {
      Fail("section size mismatch: unexpected end");
      break;
    }
    Reader sr(body, body + size, offset);
    // Custom sections are exempt from ordering and may appear anywhere. Only the one called "name"
    // is parsed, but an unreadable section name still fails the module.
    if (id == 0) {
      std::string name;
      if (!sr.Name(&name)) {
        Fail(sr.error());
        break;
      }
      if (name == "name") FunctionNames(sr);
      continue;
    }
    int order = SectionOrder(id);
    // last starts at 0 and must rise strictly, so a repeated section fails as well as a misplaced
    // one.
    if (order <= last) {
      Fail("unexpected content after last section (section out of order or duplicated)");
      break;
    }
    last = order;
    if (!Live(r_)) break;
    if (!Section(id, sr)) {
      Fail(sr.error());
      break;
    }
    // A section must use up its body exactly; trailing bytes fail the module.
    if (!sr.done()) {
      Fail("section size mismatch");
      break;
    }
  }
  // Cancellation is checked first, so its error kind survives instead of the reader's copy of its
  // message.
  if (stopped_) return Err(*stopped_);
  if (r_.failed()) return Err(r_.error());
  // Also covers a function section followed by no code section at all.
  if (!saw_code_ && declared_funcs_ != 0) {
    return Err("function and code section have inconsistent lengths");
  }
  if (m_->data_count && *m_->data_count != m_->datas.size()) {
    return Err("data count and data section have inconsistent lengths");
  }
  // Branch targets were emitted as offsets; the code no longer moves.
  for (size_t s : target_slots_) {
    // This is done only now because m_->code grew while bodies were compiled, and a reallocation
    // would have left earlier pointers dangling. Each slot held an offset into code and becomes an
    // absolute address.
    m_->code[s] = reinterpret_cast<uint64_t>(m_->code.data() + m_->code[s]);
  }
  for (auto& f : m_->funcs) {
    // entry starts at the interpreted code; JitCompile may redirect it to a stub that enters
    // generated code.
    f.code = m_->code.data() + f.code_offset;
    f.entry = f.code;
  }
  // With kInterpreter no native code is generated, and every entry stays at its interpreted code.
  if (limits_.execution == ExecutionMode::kAuto) JitCompile(*m_);
  for (auto& f : m_->funcs) {
    // Instruction starts are needed only by code generation, so their memory is released here.
    f.instr_starts.clear();
    f.instr_starts.shrink_to_fit();
  }
  return m_;
}

}  // namespace

Result<std::shared_ptr<ModuleData>> BuildModule(std::span<const uint8_t> bytes,
                                                const ModuleLimits& limits,
                                                const Context& ctx) {
  // The Loader lives only for this call, so the references it holds to limits and ctx stay valid.
  Loader loader(bytes, limits, ctx);
  return loader.Run();
}

}  // namespace internal
}  // namespace vtl::wasm
