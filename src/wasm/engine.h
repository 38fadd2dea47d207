// The WebAssembly engine: compiled modules, a cache of them, host functions,
// instances with a memory limit, and calls under a deadline.
//
//   vtl::wasm::Engine engine;                       // thread-safe module cache
//   auto module = engine.Compile(bytes);            // decode+validate+translate
//   auto bounded = engine.Compile(bytes, ctx);      // ... until ctx is done
//   for (auto& imp : (*module)->imports()) ...      // inspect before instantiating
//   vtl::wasm::Linker linker;
//   linker.DefineFunction("env", "log", {{I32, I32}, {}},
//       [](CallContext& cx, std::span<const Value> args, std::span<Value>) {
//         auto bytes = cx.Memory(args[0].u32(), args[1].u32());
//         if (!bytes) return Status(std::unexpected(bytes.error()));
//         ...; return Ok(); });
//   vtl::wasm::Wasi::Define(linker);                // the allowed WASI subset
//   auto inst = linker.Instantiate(*module, {.limits = {.max_memory_pages = 64}});
//   auto out = inst->Call("parse", {Value::I32(0)}, std::chrono::milliseconds(50));
//
// Calls run on the engine's own stacks; a guest can never overflow the native
// stack. A call traps with the standard message ("unreachable", "integer divide
// by zero", "integer overflow", "invalid conversion to integer", "out of bounds
// memory access", "out of bounds table access", "undefined element",
// "uninitialized element", "indirect call type mismatch", "call stack
// exhausted"), ends with "deadline exceeded" (ErrorKind::kDeadline) or, when
// given a stop token that is stopped, "call cancelled" (ErrorKind::kCancelled),
// and the instance remains usable. Deadline and token are checked on function
// entry, on taken branches and calls, once every few thousand of them.
// A host function stops the call by returning an error, which the caller gets
// unchanged (kind included); an exception it throws becomes "host function
// failed: ...". A guest cannot call back into an instance that is running.
//
// Ownership: a Linker that only has host functions gives every instance its
// own store, freed with the instance. Host tables, memories, globals and
// DefineInstance put the linker's instances in one shared store (references
// between them stay valid), freed when the linker and all of them are gone.
//
// Threading: modules and the engine are shared freely. An instance, and every
// instance linked with it through a Linker, is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "wasm/limits.h"
#include "wasm/types.h"

namespace vtl::wasm {

namespace internal {
struct ModuleData;
struct Store;
struct InstanceState;
struct FuncInst;
class Executor;
}  // namespace internal

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

class Instance;

// What a host function sees of its caller.
class CallContext {
 public:
  // The calling instance's whole linear memory (empty when it has none).
  std::span<uint8_t> memory() const;
  // A bounds-checked window of the memory: "out of bounds memory access" if
  // [offset, offset+len) is not inside it.
  Result<std::span<uint8_t>> Memory(uint64_t offset, uint64_t len) const;
  Deadline deadline() const { return deadline_; }
  // The owner's pointer given in InstanceOptions.
  void* user_data() const;
  // Ends the whole guest call as a guest exit with this status code: return
  // the result from the host function. Instance::exit_code() then holds it.
  Error Exit(int code);

  CallContext(internal::InstanceState* inst, Deadline deadline) : inst_(inst), deadline_(deadline) {}

 private:
  internal::InstanceState* inst_;
  Deadline deadline_;
};

// A host function: reads args, writes exactly results.size() results of the
// declared types. Returning an error stops the guest call with that error.
using HostFunction =
    std::function<Status(CallContext&, std::span<const Value> args, std::span<Value> results)>;

// A compiled module: immutable and shareable.
class Module {
 public:
  struct Import {
    std::string module;
    std::string name;
    ExternKind kind;
    FuncType func;       // kFunc
    TableType table;     // kTable
    Limits memory;       // kMemory, in pages
    GlobalType global;   // kGlobal
  };
  struct Export {
    std::string name;
    ExternKind kind;
    FuncType func;
    TableType table;
    Limits memory;
    GlobalType global;
  };

  // Decodes, validates and translates a binary module.
  static Result<std::shared_ptr<const Module>> Compile(std::span<const uint8_t> bytes,
                                                       const ModuleLimits& limits = {});

  const std::vector<Import>& imports() const { return imports_; }
  const std::vector<Export>& exports() const { return exports_; }
  const Export* FindExport(std::string_view name) const;
  // True when the module has a memory of its own (defined, not imported),
  // exported or not.
  bool DefinesMemory() const;
  const std::string& sha256() const { return sha256_; }  // hex of the module bytes
  const internal::ModuleData& data() const { return *data_; }

  explicit Module(std::shared_ptr<internal::ModuleData> data, std::string sha256);

 private:
  std::shared_ptr<internal::ModuleData> data_;
  std::string sha256_;
  std::vector<Import> imports_;
  std::vector<Export> exports_;
};

// Compiles modules, keeping each translated module by the SHA-256 of its
// bytes so compiling the same bytes again costs a hash.
class Engine {
 public:
  explicit Engine(ModuleLimits limits = {}) : limits_(limits) {}
  Result<std::shared_ptr<const Module>> Compile(std::span<const uint8_t> bytes);
  // Gives up with the context's error ("context deadline exceeded",
  // "context canceled") once it is done, checked between sections and
  // function bodies and while waiting for another caller's translation. A
  // translation given up is not cached: callers waiting for it translate the
  // module themselves.
  Result<std::shared_ptr<const Module>> Compile(std::span<const uint8_t> bytes, const Context& ctx);
  size_t cached_modules() const;
  void ClearCache();
  // How many Compile calls were answered from the cache.
  uint64_t cache_hits() const;

 private:
  using Future = std::shared_future<Result<std::shared_ptr<const Module>>>;
  struct Entry {
    uint64_t id;  // tells a translation's own entry from a later one
    Future result;
  };
  ModuleLimits limits_;
  mutable std::mutex mu_;  // guards cache_ and hits_
  // Each module is translated once: later and concurrent callers wait for
  // the first one's result. Failures are not kept.
  std::unordered_map<std::string, Entry> cache_;
  uint64_t hits_ = 0;
  uint64_t next_id_ = 0;
};

struct InstanceOptions {
  InstanceLimits limits;
  void* user_data = nullptr;
  // Deadline for the start function and "_initialize" run at instantiation.
  std::chrono::milliseconds init_timeout{1000};
  // Run an exported "_initialize" (WASI reactor) after the start function.
  bool run_initialize = true;
};

// A function of an instance, resolved once for repeated calls.
struct Function {
  internal::FuncInst* func = nullptr;
  const FuncType* type = nullptr;
};

class Instance {
 public:
  Instance(Instance&&) noexcept;
  Instance& operator=(Instance&&) noexcept;
  ~Instance();

  // Calls an exported function; args must match its parameter types.
  Result<std::vector<Value>> Call(std::string_view name, std::span<const Value> args,
                                  Deadline deadline);
  // Also ends with "call cancelled" (ErrorKind::kCancelled) once stop is
  // requested, checked where the deadline is.
  Result<std::vector<Value>> Call(std::string_view name, std::span<const Value> args,
                                  Deadline deadline, const std::stop_token& stop);
  Result<std::vector<Value>> Call(std::string_view name, std::span<const Value> args,
                                  std::chrono::nanoseconds timeout) {
    return Call(name, args, Clock::now() + timeout);
  }
  Result<std::vector<Value>> Call(std::string_view name, std::initializer_list<Value> args,
                                  std::chrono::nanoseconds timeout) {
    return Call(name, std::span<const Value>(args.begin(), args.size()), Clock::now() + timeout);
  }
  Result<std::vector<Value>> Call(std::string_view name, std::initializer_list<Value> args,
                                  Deadline deadline) {
    return Call(name, std::span<const Value>(args.begin(), args.size()), deadline);
  }
  // The fast path: a resolved function and caller-owned result storage.
  Result<Function> GetFunction(std::string_view name) const;
  Status Invoke(const Function& fn, std::span<const Value> args, std::span<Value> results,
                Deadline deadline);
  Status Invoke(const Function& fn, std::span<const Value> args, std::span<Value> results,
                Deadline deadline, const std::stop_token& stop);

  Result<Value> GetGlobal(std::string_view name) const;
  // The default memory (empty if none); valid until the next call.
  std::span<uint8_t> memory() const;
  Status ReadMemory(uint64_t offset, std::span<uint8_t> out) const;
  Status WriteMemory(uint64_t offset, std::span<const uint8_t> data);
  const Module& module() const { return *module_; }
  // Set when a call ended through CallContext::Exit (WASI proc_exit).
  std::optional<int> exit_code() const;

 private:
  friend class Linker;
  Instance(std::shared_ptr<internal::Store> store, internal::InstanceState* state,
           std::shared_ptr<const Module> module);

  std::shared_ptr<internal::Store> store_;
  internal::InstanceState* state_ = nullptr;
  std::shared_ptr<const Module> module_;
};

// Resolves imports by (module, name). Host functions are plain definitions;
// host tables, memories, globals and the exports of instances live in the
// linker's store, which every instance made by that linker then joins.
class Linker {
 public:
  Linker();
  ~Linker();
  Linker(const Linker&) = delete;
  Linker& operator=(const Linker&) = delete;

  Status DefineFunction(std::string module, std::string name, FuncType type, HostFunction fn);
  Status DefineGlobal(std::string module, std::string name, GlobalType type, Value value);
  Status DefineTable(std::string module, std::string name, TableType type);
  Status DefineMemory(std::string module, std::string name, Limits limits);
  // Makes every export of the instance importable under `module`.
  Status DefineInstance(std::string module, const Instance& instance);

  Result<Instance> Instantiate(std::shared_ptr<const Module> module,
                               const InstanceOptions& options = {});

 private:
  struct Definition;
  internal::Store& store();

  std::map<std::pair<std::string, std::string>, std::shared_ptr<Definition>> defs_;
  std::shared_ptr<internal::Store> store_;
};

}  // namespace vtl::wasm
