// Modules, the module cache, linking, instantiation and calls.
#include <sys/mman.h>

#include <cstring>

#include "base/hash.h"
#include "wasm/engine.h"
#include "wasm/runtime.h"

namespace vtl::wasm {

using internal::ConstExpr;
using internal::FuncInst;
using internal::GlobalInst;
using internal::InstanceState;
using internal::MemoryInst;
using internal::ModuleData;
using internal::SegmentMode;
using internal::Store;
using internal::TableInst;

namespace internal {

// Unmaps the whole reservation made by Init. When Init mapped nothing (zero maximum) or mmap
// failed, reserved_ is zero and nothing is unmapped.
MemoryInst::~MemoryInst() {
  if (base && reserved_) munmap(base, reserved_);
}

// Reserves address space for the maximum number of pages up front with no access rights, then
// opens the first initial_pages through Grow. Because the mapping is never moved, base stays fixed
// for the memory's lifetime; growing only changes access rights and the size fields.
Status MemoryInst::Init(uint32_t initial_pages, uint32_t max) {
  max_pages = max;
  reserved_ = static_cast<size_t>(max) * kPageSize;
  // With a maximum of zero nothing is mapped and Grow is not called, so pages and bytes keep their
  // prior values.
  if (reserved_ == 0) return Ok();
  void* p = mmap(nullptr, reserved_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    // Cleared so the destructor does not try to unmap MAP_FAILED.
    reserved_ = 0;
    return Err("cannot reserve memory of " + std::to_string(max) + " pages");
  }
  base = static_cast<uint8_t*>(p);
  // On failure the reservation stays mapped and is released by the destructor.
  if (Grow(initial_pages) < 0) return Err("cannot allocate memory of " + std::to_string(initial_pages) + " pages");
  return Ok();
}

// Returns the previous page count, or -1 when the request exceeds max_pages or mprotect fails. The
// sum is done in 64 bits so a large delta cannot wrap. Example: pages 3, max_pages 16, delta 5
// opens the range from 3 to 8 pages and returns 3. Delta 14 gives 17 > 16 and returns -1 with
// nothing changed.
int64_t MemoryInst::Grow(uint32_t delta) {
  uint64_t old = pages;
  if (old + delta > max_pages) return -1;
  // Zero growth reports the size without touching the mapping, which also covers a memory whose
  // base was never mapped.
  if (delta == 0) return static_cast<int64_t>(old);
  uint64_t new_bytes = (old + delta) * kPageSize;
  // Only the newly added tail gains read/write access. Everything from the new size up to the
  // reservation stays without access.
  if (mprotect(base + bytes, new_bytes - bytes, PROT_READ | PROT_WRITE) != 0) return -1;
  bytes = new_bytes;
  pages = static_cast<uint32_t>(old + delta);
  return static_cast<int64_t>(old);
}

}  // namespace internal

// --- CallContext ---

std::span<uint8_t> CallContext::memory() const {
  // Host functions called without an instance, or from an instance that has no memory, get an
  // empty span.
  if (!inst_ || !inst_->memory) return {};
  return {inst_->memory->base, static_cast<size_t>(inst_->memory->bytes)};
}

Result<std::span<uint8_t>> CallContext::Memory(uint64_t offset, uint64_t len) const {
  std::span<uint8_t> m = memory();
  // Checks offset first and then compares len with the remaining size, so offset + len is never
  // computed and cannot overflow. Example: size 100, offset 95, len 10 fails because 10 > 5.
  if (offset > m.size() || len > m.size() - offset) return Err("out of bounds memory access");
  return m.subspan(offset, len);
}

void* CallContext::user_data() const { return inst_ ? inst_->user_data : nullptr; }

// Records the exit code on the instance and returns a kExit error for the host function to return.
// Invoke turns that error into a "guest exited with code N" message.
Error CallContext::Exit(int code) {
  if (inst_) inst_->exit_code = code;
  return Error(internal::kExitMessage, ErrorKind::kExit);
}

// --- Module ---

Module::Module(std::shared_ptr<ModuleData> data, std::string sha256)
    : data_(std::move(data)), sha256_(std::move(sha256)) {
  // Converts the internal import and export records into public descriptions, resolving each
  // function's signature through the module's type table.
  const ModuleData& m = *data_;
  for (const auto& i : m.imports) {
    Import d{i.module, i.name, i.kind, {}, i.table, i.memory, i.global};
    // Only function imports need a lookup here; table, memory and global types are copied from the
    // record as they are.
    if (i.kind == ExternKind::kFunc) d.func = m.types[i.func_type];
    imports_.push_back(std::move(d));
  }
  for (const auto& e : m.exports) {
    Export d{e.name, e.kind, {}, {}, {}, {}};
    switch (e.kind) {
      // Function exports are resolved through func_types, which maps the export's function index
      // to a type index.
      case ExternKind::kFunc: d.func = m.types[m.func_types[e.index]]; break;
      case ExternKind::kTable: d.table = m.tables[e.index]; break;
      case ExternKind::kMemory: d.memory = m.memories[e.index]; break;
      case ExternKind::kGlobal: d.global = m.globals[e.index]; break;
    }
    exports_.push_back(std::move(d));
  }
}

// Linear scan where the first export with the name wins. The pointer stays valid as long as this
// Module lives.
const Module::Export* Module::FindExport(std::string_view name) const {
  for (const auto& e : exports_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Builds a module without the engine cache or any cancellation, wraps validation errors with
// "invalid module: ", and records the SHA-256 of the input bytes.
Result<std::shared_ptr<const Module>> Module::Compile(std::span<const uint8_t> bytes,
                                                      const ModuleLimits& limits) {
  auto data = internal::BuildModule(bytes, limits);
  if (!data) return Err(data.error().Wrap("invalid module: "));
  return std::make_shared<const Module>(std::move(*data), Sha256Hex(bytes));
}

bool Module::DefinesMemory() const {
  // True when the module declares a memory of its own beyond the ones it imports.
  return data_->memories.size() > data_->num_imported_memories;
}

// --- Engine ---

Result<std::shared_ptr<const Module>> Engine::Compile(std::span<const uint8_t> bytes) {
  // Delegates to the cached path with a default-constructed Context.
  return Compile(bytes, Context());
}

namespace {

// Deadline and cancellation errors describe the caller that gave up, not the module. That is why
// they are never wrapped as invalid-module errors, and why waiters retry after seeing them.
bool GivenUp(const Error& e) { return e.Is(ErrorKind::kDeadline) || e.Is(ErrorKind::kCancelled); }

// Waits for another caller's translation while ctx lives.
Status WaitFor(const std::shared_future<Result<std::shared_ptr<const Module>>>& f,
               const Context& ctx) {
  // Without a possible stop request or a deadline there is nothing to poll, so this blocks until
  // the other translation finishes.
  if (!ctx.token().stop_possible() && !ctx.deadline()) {
    f.wait();
    return Ok();
  }
  for (;;) {
    if (auto st = ctx.Check(); !st) return st;
    // Otherwise it waits in slices of at most 2 ms, cut short at the deadline, and rechecks ctx
    // before each slice. A stop request is therefore noticed within about one slice.
    Deadline until = Clock::now() + std::chrono::milliseconds(2);
    if (ctx.deadline() && *ctx.deadline() < until) until = *ctx.deadline();
    if (f.wait_until(until) == std::future_status::ready) return Ok();
  }
}

}  // namespace

// The cache is keyed by the SHA-256 hex of the bytes. The first caller for a key inserts a shared
// future and translates outside the lock. Concurrent callers for the same key wait on that future
// instead of translating again. Successful modules stay cached until ClearCache; failed results
// are removed.
Result<std::shared_ptr<const Module>> Engine::Compile(std::span<const uint8_t> bytes,
                                                      const Context& ctx) {
  // Oversized input is rejected before any hashing or locking.
  if (bytes.size() > limits_.max_module_bytes) return Err("invalid module: module too large");
  if (auto st = ctx.Check(); !st) return Err(st.error());
  std::string key = Sha256Hex(bytes);
  for (;;) {
    std::promise<Result<std::shared_ptr<const Module>>> promise;
    Future existing;
    uint64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = cache_.find(key);
      if (it != cache_.end()) {
        existing = it->second.result;
      } else {
        // The id tells this caller's entry apart from a later entry under the same key, for
        // example one inserted after ClearCache.
        id = ++next_id_;
        cache_.emplace(key, Entry{id, promise.get_future().share()});
      }
    }
    if (existing.valid()) {
      if (auto st = WaitFor(existing, ctx); !st) return Err(st.error());
      Result<std::shared_ptr<const Module>> got = existing.get();
      // The other caller gave up at its own deadline: translate again.
      if (!got && GivenUp(got.error())) continue;
      std::lock_guard<std::mutex> lock(mu_);
      // Counts every result taken from another caller's entry, including invalid-module errors.
      ++hits_;
      return got;
    }
    Result<std::shared_ptr<const Module>> result;
    // Translation runs without holding mu_, so compiles of other keys and cache queries are not
    // blocked.
    auto data = internal::BuildModule(bytes, limits_, ctx);
    if (data) {
      result = std::make_shared<const Module>(std::move(*data), key);
    } else if (GivenUp(data.error())) {
      result = Err(data.error());
    } else {
      result = Err(data.error().Wrap("invalid module: "));
    }
    if (!result) {
      // Removed before waiters see the failure, so one that starts over does
      // not find it again.
      std::lock_guard<std::mutex> lock(mu_);
      auto it = cache_.find(key);
      // Erases only the entry this call inserted. An entry that replaced it after ClearCache is
      // left in place.
      if (it != cache_.end() && it->second.id == id) cache_.erase(it);
    }
    promise.set_value(result);
    return result;
  }
}

size_t Engine::cached_modules() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cache_.size();
}

uint64_t Engine::cache_hits() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hits_;
}

void Engine::ClearCache() {
  std::lock_guard<std::mutex> lock(mu_);
  cache_.clear();
}

// --- Linker ---

struct Linker::Definition {
  // kind selects which pointer is meaningful. A function definition is either a host function
  // (host_type and host) or an existing FuncInst taken from DefineInstance.
  ExternKind kind = ExternKind::kFunc;
  // A host function, or an object of the linker's store.
  FuncType host_type;
  // Shared, so every FuncInst created for this definition at instantiation calls the same host
  // function object.
  std::shared_ptr<const HostFunction> host;
  FuncInst* func = nullptr;
  TableInst* table = nullptr;
  MemoryInst* memory = nullptr;
  GlobalInst* global = nullptr;
};

Linker::Linker() = default;
Linker::~Linker() = default;

Store& Linker::store() {
  // The store is created on first use. DefineInstance may instead adopt an existing instance's
  // store.
  if (!store_) store_ = std::make_shared<Store>();
  return *store_;
}

// A later definition under the same module and name replaces the earlier one. This always
// succeeds.
Status Linker::DefineFunction(std::string module, std::string name, FuncType type, HostFunction fn) {
  auto d = std::make_shared<Definition>();
  d->kind = ExternKind::kFunc;
  d->host_type = std::move(type);
  d->host = std::make_shared<const HostFunction>(std::move(fn));
  defs_[{std::move(module), std::move(name)}] = std::move(d);
  return Ok();
}

Status Linker::DefineGlobal(std::string module, std::string name, GlobalType type, Value value) {
  auto d = std::make_shared<Definition>();
  d->kind = ExternKind::kGlobal;
  // The definition keeps a pointer to the store's new global, which relies on the store's
  // containers keeping element addresses as they grow.
  d->global = &store().globals.emplace_back();
  d->global->type = type;
  d->global->value = value.bits;
  defs_[{std::move(module), std::move(name)}] = std::move(d);
  return Ok();
}

Status Linker::DefineTable(std::string module, std::string name, TableType type) {
  auto d = std::make_shared<Definition>();
  d->kind = ExternKind::kTable;
  d->table = &store().tables.emplace_back();
  d->table->elem = type.elem;
  // A new table holds limits.min null entries. Without a declared maximum, its growth limit is
  // 0xFFFFFFFF.
  d->table->elems.assign(type.limits.min, 0);
  d->table->max = type.limits.has_max ? type.limits.max : 0xFFFFFFFFu;
  d->table->has_declared_max = type.limits.has_max;
  d->table->declared_max = type.limits.max;
  defs_[{std::move(module), std::move(name)}] = std::move(d);
  return Ok();
}

Status Linker::DefineMemory(std::string module, std::string name, Limits limits) {
  auto d = std::make_shared<Definition>();
  d->kind = ExternKind::kMemory;
  d->memory = &store().memories.emplace_back();
  d->memory->has_declared_max = limits.has_max;
  d->memory->declared_max = static_cast<uint32_t>(limits.max);
  // Without a declared maximum, the full 65536 pages are reserved. declared_max is kept apart from
  // max_pages because import matching uses the declared value.
  uint32_t max = limits.has_max ? static_cast<uint32_t>(limits.max) : 65536;
  // If reservation fails, the MemoryInst stays in the store but no definition is recorded for the
  // name.
  if (auto st = d->memory->Init(static_cast<uint32_t>(limits.min), max); !st) return st;
  defs_[{std::move(module), std::move(name)}] = std::move(d);
  return Ok();
}

Status Linker::DefineInstance(std::string module, const Instance& instance) {
  // Objects of different stores cannot be mixed, so a linker that already has a store accepts only
  // instances of that same store.
  if (store_ && store_ != instance.store_) {
    return Err("instance belongs to another linker's store");
  }
  store_ = instance.store_;
  InstanceState* s = instance.state_;
  // Each export of the instance becomes a definition under the given module name. A memory export
  // maps to the instance's single memory.
  for (const auto& e : s->m->exports) {
    auto d = std::make_shared<Definition>();
    d->kind = e.kind;
    switch (e.kind) {
      case ExternKind::kFunc: d->func = s->funcs[e.index]; break;
      case ExternKind::kTable: d->table = s->tables[e.index]; break;
      case ExternKind::kMemory: d->memory = s->memory; break;
      case ExternKind::kGlobal: d->global = s->globals[e.index]; break;
    }
    defs_[{module, e.name}] = std::move(d);
  }
  return Ok();
}

namespace {

// Import matching: the provided minimum must be at least the wanted one. If a maximum is wanted,
// the provided object must declare one no larger. Example: provided {2, max 10} satisfies {1, max
// 16} but not {1, max 8}, and a provided object without a maximum fails any wanted maximum.
bool LimitsMatch(uint64_t actual_min, bool actual_has_max, uint64_t actual_max, const Limits& want) {
  if (actual_min < want.min) return false;
  if (want.has_max) {
    if (!actual_has_max || actual_max > want.max) return false;
  }
  return true;
}

// A global reference reads a global already placed in s.globals, so imports and earlier globals
// must be set up first. Function references are encoded as the FuncInst pointer, and null as 0.
uint64_t EvalConst(const ConstExpr& e, const InstanceState& s) {
  switch (e.kind) {
    case ConstExpr::Kind::kValue: return e.bits;
    case ConstExpr::Kind::kGlobal: return s.globals[e.index]->value;
    case ConstExpr::Kind::kFunc: return reinterpret_cast<uint64_t>(s.funcs[e.index]);
    case ConstExpr::Kind::kNull: return 0;
  }
  return 0;
}

}  // namespace

Result<Instance> Linker::Instantiate(std::shared_ptr<const Module> module,
                                     const InstanceOptions& options) {
  // A linker that has made no definitions has no store, so each such instantiation gets a fresh
  // store of its own.
  std::shared_ptr<Store> store = store_ ? store_ : std::make_shared<Store>();
  const ModuleData& m = module->data();
  auto owned = std::make_unique<InstanceState>();
  InstanceState* s = owned.get();
  // The state is owned by the store from this point, so a failure further down leaves a partial
  // instance in the store rather than freeing it here.
  store->instances.push_back(std::move(owned));
  s->module = module;
  s->m = &m;
  s->store = store.get();
  s->limits = options.limits;
  s->user_data = options.user_data;

  // Imports.
  for (const auto& imp : m.imports) {
    auto it = defs_.find({imp.module, imp.name});
    std::string what = "\"" + imp.module + "\" \"" + imp.name + "\"";
    if (it == defs_.end()) return Err("unknown import " + what);
    const Definition& d = *it->second;
    if (d.kind != imp.kind) {
      return Err("incompatible import type for " + what + ": expected a " + ExternKindName(imp.kind) +
                 ", found a " + ExternKindName(d.kind));
    }
    switch (imp.kind) {
      case ExternKind::kFunc: {
        const FuncType& want = m.types[imp.func_type];
        if (d.host) {
          if (d.host_type != want) {
            return Err("incompatible import type for " + what + ": expected " + FuncTypeString(want) +
                       ", found " + FuncTypeString(d.host_type));
          }
          // Each instantiation that imports a host function gets its own FuncInst, bound to the
          // importing instance s.
          FuncInst& f = store->funcs.emplace_back();
          f.host_type = d.host_type;
          // type points at the FuncInst's own copy of the signature.
          f.type = &f.host_type;
          // The type id comes from the importing module's table, where imp.func_type indexes.
          f.type_id = m.type_ids[imp.func_type];
          f.inst = s;
          f.host = d.host;
          s->funcs.push_back(&f);
        } else {
          if (*d.func->type != want) {
            return Err("incompatible import type for " + what + ": expected " + FuncTypeString(want) +
                       ", found " + FuncTypeString(*d.func->type));
          }
          // A function from another instance is shared as it is and keeps its owning instance.
          s->funcs.push_back(d.func);
        }
        break;
      }
      case ExternKind::kTable: {
        const TableInst& t = *d.table;
        if (t.elem != imp.table.elem ||
            !LimitsMatch(t.elems.size(), t.has_declared_max, t.declared_max, imp.table.limits)) {
          return Err("incompatible import type for " + what + ": table type or limits differ");
        }
        s->tables.push_back(d.table);
        break;
      }
      case ExternKind::kMemory: {
        const MemoryInst& mi = *d.memory;
        // Uses the current page count, so a memory that has grown can satisfy a larger minimum
        // than it was defined with.
        if (!LimitsMatch(mi.pages, mi.has_declared_max, mi.declared_max, imp.memory)) {
          return Err("incompatible import type for " + what + ": memory limits differ");
        }
        s->memory = d.memory;
        break;
      }
      case ExternKind::kGlobal: {
        if (d.global->type.type != imp.global.type || d.global->type.is_mutable != imp.global.is_mutable) {
          return Err("incompatible import type for " + what + ": global type differs");
        }
        s->globals.push_back(d.global);
        break;
      }
    }
  }

  // Defined functions, tables, memory and globals.
  for (size_t i = 0; i < m.funcs.size(); ++i) {
    FuncInst& f = store->funcs.emplace_back();
    uint32_t t = m.funcs[i].type;
    f.type = &m.types[t];
    f.type_id = m.type_ids[t];
    f.inst = s;
    f.code = &m.funcs[i];
    s->funcs.push_back(&f);
  }
  for (size_t i = m.num_imported_tables; i < m.tables.size(); ++i) {
    const TableType& tt = m.tables[i];
    // An oversized minimum is rejected, while an oversized maximum is clamped. Example: with
    // max_table_elements 10000, a declared max of 20000 gives t.max 10000, and no declared max
    // gives min(0xFFFFFFFF, 10000).
    if (tt.limits.min > options.limits.max_table_elements) {
      return Err("table of " + std::to_string(tt.limits.min) + " elements exceeds the limit of " +
                 std::to_string(options.limits.max_table_elements));
    }
    TableInst& t = store->tables.emplace_back();
    t.elem = tt.elem;
    t.elems.assign(tt.limits.min, 0);
    t.has_declared_max = tt.limits.has_max;
    t.declared_max = tt.limits.max;
    t.max = std::min<uint64_t>(tt.limits.has_max ? tt.limits.max : 0xFFFFFFFFu,
                               options.limits.max_table_elements);
    s->tables.push_back(&t);
  }
  if (m.memories.size() > m.num_imported_memories) {
    // An instance holds a single memory in s->memory, and the last entry of m.memories is the one
    // defined here.
    const Limits& l = m.memories.back();
    if (l.min > options.limits.max_memory_pages) {
      return Err("memory of " + std::to_string(l.min) + " pages exceeds the limit of " +
                 std::to_string(options.limits.max_memory_pages) + " pages");
    }
    MemoryInst& mi = store->memories.emplace_back();
    mi.has_declared_max = l.has_max;
    mi.declared_max = static_cast<uint32_t>(l.max);
    // Example with max_memory_pages 16: no declared maximum reserves 16 pages, while a declared
    // maximum of 4 reserves 4.
    uint64_t max = std::min<uint64_t>(l.has_max ? l.max : 65536, options.limits.max_memory_pages);
    if (auto st = mi.Init(static_cast<uint32_t>(l.min), static_cast<uint32_t>(max)); !st) return Err(st.error());
    s->memory = &mi;
  }
  // Globals are initialised in order, so each initialiser can read imported globals and those
  // defined before it.
  for (size_t i = 0; i < m.global_inits.size(); ++i) {
    GlobalInst& g = store->globals.emplace_back();
    g.type = m.globals[m.num_imported_globals + i];
    g.value = EvalConst(m.global_inits[i], *s);
    s->globals.push_back(&g);
  }

  // Segments.
  s->elems.resize(m.elems.size());
  for (size_t i = 0; i < m.elems.size(); ++i) {
    auto& out = s->elems[i];
    out.reserve(m.elems[i].items.size());
    // Element items are evaluated after every function exists, so function references resolve to
    // final FuncInst pointers.
    for (const auto& e : m.elems[i].items) out.push_back(EvalConst(e, *s));
  }
  s->datas.resize(m.datas.size());
  for (size_t i = 0; i < m.datas.size(); ++i) s->datas[i] = m.datas[i].bytes;

  Instance instance(store, s, module);
  for (size_t i = 0; i < m.elems.size(); ++i) {
    const auto& seg = m.elems[i];
    if (seg.mode == SegmentMode::kActive) {
      // The offset is cut to 32 bits before widening, so offset plus the item count cannot
      // overflow 64 bits.
      uint64_t offset = static_cast<uint32_t>(EvalConst(seg.offset, *s));
      TableInst* t = s->tables[seg.table];
      const auto& items = s->elems[i];
      // Segments copied before a failing one stay written in the table.
      if (offset + items.size() > t->elems.size()) return Err("out of bounds table access");
      std::copy(items.begin(), items.end(), t->elems.begin() + static_cast<ptrdiff_t>(offset));
    }
    // Active and declarative segments are dropped once applied, while passive ones keep their
    // items.
    if (seg.mode != SegmentMode::kPassive) s->elems[i].clear();
  }
  for (size_t i = 0; i < m.datas.size(); ++i) {
    const auto& seg = m.datas[i];
    if (seg.mode != SegmentMode::kActive) continue;
    uint64_t offset = static_cast<uint32_t>(EvalConst(seg.offset, *s));
    // Without a memory the size is zero, so any non-empty active data segment fails. An empty
    // segment at offset 0 passes and the copy is skipped.
    uint64_t size = s->memory ? s->memory->bytes : 0;
    if (offset + seg.bytes.size() > size) return Err("out of bounds memory access");
    if (!seg.bytes.empty()) std::memcpy(s->memory->base + offset, seg.bytes.data(), seg.bytes.size());
    s->datas[i] = {};
  }

  // The start function and _initialize share one deadline measured from here.
  Deadline deadline = Clock::now() + options.init_timeout;
  if (m.start) {
    FuncInst* f = s->funcs[*m.start];
    if (auto st = internal::Execute(*store, f, nullptr, nullptr, deadline, s->limits); !st) {
      return Err(st.error().Wrap("start function: "));
    }
  }
  // _initialize runs only when it is exported as a function with no parameters and no results.
  // Otherwise it is silently skipped.
  if (options.run_initialize) {
    if (const Module::Export* e = module->FindExport("_initialize");
        e && e->kind == ExternKind::kFunc && e->func.params.empty() && e->func.results.empty()) {
      auto r = instance.Call("_initialize", {}, deadline);
      if (!r) return Err(r.error().Wrap("_initialize: "));
    }
  }
  return instance;
}

// --- Instance ---

Instance::Instance(std::shared_ptr<Store> store, InstanceState* state, std::shared_ptr<const Module> module)
    : store_(std::move(store)), state_(state), module_(std::move(module)) {}
Instance::Instance(Instance&&) noexcept = default;
Instance& Instance::operator=(Instance&&) noexcept = default;
Instance::~Instance() = default;

Result<Function> Instance::GetFunction(std::string_view name) const {
  for (const auto& e : state_->m->exports) {
    if (e.name == name) {
      if (e.kind != ExternKind::kFunc) return Err("export \"" + std::string(name) + "\" is not a function");
      // The export index is used directly in the instance's function index space, imports first.
      FuncInst* f = state_->funcs[e.index];
      return Function{f, f->type};
    }
  }
  return Err("unknown export \"" + std::string(name) + "\"");
}

Status Instance::Invoke(const Function& fn, std::span<const Value> args, std::span<Value> results,
                        Deadline deadline) {
  return Invoke(fn, args, results, deadline, std::stop_token());
}

Status Instance::Invoke(const Function& fn, std::span<const Value> args, std::span<Value> results,
                        Deadline deadline, const std::stop_token& stop) {
  const FuncType& t = *fn.type;
  // Arity and types are checked before anything runs, so a bad call leaves the instance untouched.
  if (args.size() != t.params.size()) {
    return Err("wrong number of arguments: expected " + std::to_string(t.params.size()) + ", got " +
               std::to_string(args.size()));
  }
  if (results.size() != t.results.size()) return Err("wrong number of results");
  // Up to 16 arguments and results live in stack slots, and more spill into vectors.
  uint64_t arg_slots[16], res_slots[16];
  std::vector<uint64_t> arg_big, res_big;
  uint64_t* a = arg_slots;
  uint64_t* r = res_slots;
  if (args.size() > 16) {
    arg_big.resize(args.size());
    a = arg_big.data();
  }
  if (results.size() > 16) {
    res_big.resize(results.size());
    r = res_big.data();
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].type != t.params[i]) {
      return Err("argument " + std::to_string(i) + " has type " + ValTypeName(args[i].type) + ", expected " +
                 ValTypeName(t.params[i]));
    }
    uint64_t bits = args[i].bits;
    // For 32-bit types only the low 32 bits are passed. Example: i32 bits 0xFFFFFFFF00000005
    // become 5.
    if (t.params[i] == ValType::kI32 || t.params[i] == ValType::kF32) bits = static_cast<uint32_t>(bits);
    a[i] = bits;
  }
  // Cleared so an exit recorded by an earlier call is not reported for this one.
  state_->exit_code.reset();
  if (auto st = internal::Execute(*store_, fn.func, a, r, deadline, state_->limits,
                                    stop.stop_possible() ? &stop : nullptr);
      !st) {
    // Only a kExit error with a recorded code is rewritten. Other errors pass through unchanged.
    if (st.error().Is(ErrorKind::kExit) && state_->exit_code) {
      return Err("guest exited with code " + std::to_string(*state_->exit_code));
    }
    return st;
  }
  // Each result is tagged with the type from the signature, not a type reported by the callee.
  for (size_t i = 0; i < results.size(); ++i) results[i] = Value{t.results[i], r[i]};
  return Ok();
}

Result<std::vector<Value>> Instance::Call(std::string_view name, std::span<const Value> args,
                                          Deadline deadline) {
  return Call(name, args, deadline, std::stop_token());
}

Result<std::vector<Value>> Instance::Call(std::string_view name, std::span<const Value> args,
                                          Deadline deadline, const std::stop_token& stop) {
  auto fn = GetFunction(name);
  if (!fn) return Err(fn.error());
  // The result vector is sized from the signature so Invoke's count check always passes.
  std::vector<Value> results(fn->type->results.size());
  if (auto st = Invoke(*fn, args, results, deadline, stop); !st) return Err(st.error());
  return results;
}

Result<Value> Instance::GetGlobal(std::string_view name) const {
  for (const auto& e : state_->m->exports) {
    if (e.name == name) {
      if (e.kind != ExternKind::kGlobal) return Err("export \"" + std::string(name) + "\" is not a global");
      const GlobalInst* g = state_->globals[e.index];
      // Returns the global's value at the time of the call, including changes made by the guest.
      return Value{g->type.type, g->value};
    }
  }
  return Err("unknown export \"" + std::string(name) + "\"");
}

std::span<uint8_t> Instance::memory() const {
  if (!state_->memory) return {};
  // The span covers the current size. A span taken before growth still starts at the same base but
  // covers only the old size.
  return {state_->memory->base, static_cast<size_t>(state_->memory->bytes)};
}

Status Instance::ReadMemory(uint64_t offset, std::span<uint8_t> out) const {
  auto m = memory();
  // Uses the same overflow-free bounds check as CallContext::Memory.
  if (offset > m.size() || out.size() > m.size() - offset) return Err("out of bounds memory access");
  if (!out.empty()) std::memcpy(out.data(), m.data() + offset, out.size());
  return Ok();
}

Status Instance::WriteMemory(uint64_t offset, std::span<const uint8_t> data) {
  auto m = memory();
  if (offset > m.size() || data.size() > m.size() - offset) return Err("out of bounds memory access");
  // A zero-length write at offset equal to the size passes and copies nothing.
  if (!data.empty()) std::memcpy(m.data() + offset, data.data(), data.size());
  return Ok();
}

// Set only by a host function calling CallContext::Exit during the most recent Invoke.
std::optional<int> Instance::exit_code() const { return state_->exit_code; }

}  // namespace vtl::wasm
