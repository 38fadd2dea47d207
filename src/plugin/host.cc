/*
 * Builds and drives one sandboxed plugin module. New compiles through the shared engine cache,
 * refuses forbidden imports, links the host functions (and WASI only when imported), instantiates
 * under the manifest's memory limit, then checks the four ABI exports and the version. Call and
 * Deliver run one input: they reset the per-call HostState that the host functions reach through
 * user_data, copy the input into a guest buffer from vtl_alloc, and invoke vtl_process. A failure
 * through Fail sets broken_, and Deliver refuses every later call. HostState.initializing stays
 * true until New succeeds, so an emission during _initialize or the ABI query is caught.
 */
#include "plugin/host.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "plugin/host_state.h"
#include "wasm/wasi.h"

namespace vtl::plugin {

namespace {

using wasm::ValType;
constexpr ValType I32 = ValType::kI32;
constexpr ValType I64 = ValType::kI64;

// Upper bound for compiling; DeadlineOf shortens it further to the context's own deadline.
constexpr auto kCompileTimeout = std::chrono::seconds(10);
// One budget for _initialize and the ABI query together, not one each.
constexpr auto kInitTimeout = std::chrono::seconds(1);

// The export signatures New requires; each is a function-local static built on first use and
// compared by value against the module's exports.
const wasm::FuncType& AbiVersionType() {
  static const wasm::FuncType t{{}, {I32}};
  return t;
}
const wasm::FuncType& AllocType() {
  static const wasm::FuncType t{{I32}, {I32}};
  return t;
}
const wasm::FuncType& FreeType() {
  static const wasm::FuncType t{{I32, I32}, {}};
  return t;
}
const wasm::FuncType& ProcessType() {
  // Parameters in the order Deliver fills stack_: kind, handle, originator, timestamp, input
  // pointer, input size.
  static const wasm::FuncType t{{I32, I64, I32, I64, I32, I32}, {I32}};
  return t;
}

// The earlier of the context's deadline and now + timeout.
wasm::Deadline DeadlineOf(const Context& ctx, std::chrono::nanoseconds timeout) {
  // Example: with a context deadline 200 ms away and a 1 s timeout, the result is the context's
  // deadline, 200 ms from now.
  wasm::Deadline d = wasm::Clock::now() + timeout;
  if (ctx.deadline() && *ctx.deadline() < d) d = *ctx.deadline();
  return d;
}

}  // namespace

Error ErrRetire() { return Error("plugin retired stream", ErrorKind::kRetire); }

// Any module other than "vtl" or the WASI module is refused outright, and within "vtl" only the
// four listed names pass.
bool ImportAllowed(std::string_view module, std::string_view name) {
  if (module == "vtl") {
    return name == "emit" || name == "websocket_accept" || name == "decompress" ||
           name == "qpack_hpack";
  }
  if (module == wasm::Wasi::kModule) {
    const auto& names = wasm::Wasi::FunctionNames();
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  return false;
}

// host_ exists before New sets anything, so options.user_data can point at it for the whole life
// of the module instance.
Instance::Instance() : host_(std::make_unique<HostState>()) {}
Instance::~Instance() { Close(); }

// The module instance goes before the compiled module it came from; reset on an empty pointer does
// nothing, so a second Close only sets broken_ again.
void Instance::Close() {
  module_.reset();
  compiled_.reset();
  broken_ = true;
}

// Used where the guest's state can no longer be trusted to match the host's; plain Err returns
// (input too large, retire) leave the instance usable.
Status Instance::Fail(Error e) {
  broken_ = true;
  return Err(std::move(e));
}

Result<std::unique_ptr<Instance>> New(const Context& ctx, wasm::Engine& cache,
                                      const Manifest& manifest) {
  // Plain new because the constructor is private and only this friend function can reach it.
  std::unique_ptr<Instance> inst(new Instance());
  inst->manifest_ = manifest;
  HostState& host = *inst->host_;
  const std::string& id = manifest.id;

  wasm::Linker linker;
  if (auto st = DefineHostFunctions(linker); !st) return Err(st.error());

  // A cancelled or expired context is reported before any compile work, as "compile <id>: context
  // canceled".
  if (auto st = ctx.Check(); !st) return Err(st.error().Wrap("compile " + id + ": "));
  auto compiled = cache.Compile(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(manifest.bytes.data()),
                               manifest.bytes.size()),
      ctx.WithDeadline(DeadlineOf(ctx, kCompileTimeout)));
  if (!compiled) return Err(compiled.error().Wrap("compile " + id + ": "));
  inst->compiled_ = *compiled;
  const wasm::Module& module = **compiled;

  bool wants_wasi = false;
  for (const auto& imp : module.imports()) {
    // Only function imports are checked against ImportAllowed; imports of other kinds, except
    // memory, pass this loop.
    if (imp.kind == wasm::ExternKind::kMemory) return Err("plugin imported memory is forbidden");
    if (imp.kind != wasm::ExternKind::kFunc) continue;
    if (!ImportAllowed(imp.module, imp.name)) {
      return Err("plugin import " + imp.module + "." + imp.name + " is forbidden");
    }
    if (imp.module == wasm::Wasi::kModule) wants_wasi = true;
  }
  if (wants_wasi) {
    if (auto st = wasm::Wasi::Define(linker); !st) return Err(st.error());
  }

  // _initialize and the ABI query share one deadline.
  wasm::Deadline init_deadline = DeadlineOf(ctx, kInitTimeout);
  wasm::InstanceOptions options;
  // 16 pages of 64 KiB make one MiB; for example memory_mib 4 allows 64 pages.
  options.limits.max_memory_pages = manifest.memory_mib * 16;
  options.user_data = &host;
  // The time left of the init budget in whole milliseconds, clamped to zero when the deadline has
  // already passed.
  options.init_timeout = std::max(
      std::chrono::milliseconds(0),
      std::chrono::duration_cast<std::chrono::milliseconds>(init_deadline - wasm::Clock::now()));
  // Host functions called during _initialize compare against this deadline.
  host.deadline = init_deadline;
  auto instance = linker.Instantiate(*compiled, options);
  if (!instance) {
    std::string msg = instance.error().message();
    // When the engine's error is not marked as a deadline but the clock has passed it, the message
    // is extended so the timeout is still visible.
    if (!instance.error().Is(ErrorKind::kDeadline) && wasm::Clock::now() >= init_deadline) {
      msg += "\ncontext deadline exceeded";
    }
    return Err("initialize " + id + ": " + msg);
  }
  inst->module_ = std::make_unique<wasm::Instance>(std::move(*instance));
  wasm::Instance& mod = *inst->module_;

  // The exports of the ABI and a memory of the module's own.
  auto abi = mod.GetFunction("vtl_abi_version");
  auto alloc = mod.GetFunction("vtl_alloc");
  auto free = mod.GetFunction("vtl_free");
  auto process = mod.GetFunction("vtl_process");
  // The memory must be defined by the module itself; it need not be exported.
  if (!abi || !alloc || !free || !process || !module.DefinesMemory()) {
    return Err("plugin ABI exports missing");
  }
  if (*abi->type != AbiVersionType() || *alloc->type != AllocType() || *free->type != FreeType() ||
      *process->type != ProcessType()) {
    return Err("invalid plugin ABI signature");
  }
  inst->alloc_ = *alloc;
  inst->free_ = *free;
  inst->process_ = *process;

  wasm::Value version;
  // The ABI query spends what is left of the same init deadline and observes the context's
  // cancellation token.
  if (auto st = mod.Invoke(*abi, {}, std::span<wasm::Value>(&version, 1), init_deadline, ctx.token());
      !st) {
    return Err(st.error().Wrap("initialize " + id + " ABI query: "));
  }
  if (version.u32() != kABIVersion) {
    return Err(std::string(kErrUnsupportedABI) + ": [" + std::to_string(version.u32()) + "]");
  }
  // Emit sets this flag for any emission while initializing, so it covers both _initialize and the
  // ABI query.
  if (host.emitted_during_init) return Err("plugin emitted during initialization");
  // From here on Emit accepts records whenever a call has set host.output.
  host.initializing = false;
  inst->broken_ = false;
  return inst;
}

Status Instance::Call(const Context& ctx, int32_t kind, uint64_t handle, bool originator,
                      int64_t timestamp_ns, std::span<const uint8_t> input,
                      std::vector<std::string>& records) {
  Status st = Deliver(ctx, kind, handle, originator, timestamp_ns, input, records);
  // Cleared on every path, so an emission can only land while Deliver's invoke is running.
  host_->output = nullptr;
  // Records survive only success and retire; every other error empties them.
  if (!st && !IsRetire(st.error())) records.clear();
  return st;
}

Status Instance::Deliver(const Context& ctx, int32_t kind, uint64_t handle, bool originator,
                         int64_t timestamp_ns, std::span<const uint8_t> input,
                         std::vector<std::string>& records) {
  records.clear();
  if (!module_ || broken_) return Err("plugin " + manifest_.id + " instance is closed or broken");
  HostState& host = *host_;
  host.output = &records;
  // The emission and decode budgets are per call: each Deliver starts them again from zero.
  host.bytes = 0;
  host.decode_work = 0;
  host.emit_err.reset();
  host.current = handle;
  host.deadline = DeadlineOf(ctx, std::chrono::milliseconds(manifest_.timeout_ms));

  // Checked after the reset but returned without Fail, so an oversized input leaves the instance
  // usable.
  if (input.size() > kMaxCallInput) return Err("plugin input exceeds 1 MiB");

  uint32_t ptr = 0, size = 0;
  // Empty input is passed as pointer 0, size 0, and the existing guest buffer is kept for later
  // calls.
  if (!input.empty()) {
    // The buffer is replaced only when the size changes: two inputs of 100 bytes share one
    // vtl_alloc, and a following 200-byte input first frees the 100-byte buffer.
    if (input_size_ != input.size()) {
      if (input_ptr_ != 0 || input_size_ != 0) {
        stack_[0] = wasm::Value::I32(static_cast<int32_t>(input_ptr_));
        stack_[1] = wasm::Value::I32(static_cast<int32_t>(input_size_));
        if (auto st =
                module_->Invoke(free_, std::span<const wasm::Value>(stack_, 2), {}, host.deadline);
            !st) {
          return Fail(st.error().Wrap("plugin input release failed: "));
        }
        input_ptr_ = input_size_ = 0;
      }
      stack_[0] = wasm::Value::I32(static_cast<int32_t>(input.size()));
      auto st = module_->Invoke(alloc_, std::span<const wasm::Value>(stack_, 1),
                                std::span<wasm::Value>(stack_ + 1, 1), host.deadline);
      if (!st) return Fail(st.error().Wrap("plugin allocation failed: "));
      // 0 is refused because input_ptr_ uses 0 to mean that no buffer is held.
      if (stack_[1].u32() == 0)
        return Fail(Error("plugin allocation failed: vtl_alloc returned 0"));
      input_ptr_ = stack_[1].u32();
      input_size_ = static_cast<uint32_t>(input.size());
    }
    // The input is copied on every call, including when the buffer is reused.
    if (!module_->WriteMemory(input_ptr_, input))
      return Fail(Error("plugin input outside linear memory"));
    ptr = input_ptr_;
    size = input_size_;
  }

  stack_[0] = wasm::Value::I32(kind);
  stack_[1] = wasm::Value::I64(static_cast<int64_t>(handle));
  stack_[2] = wasm::Value::I32(originator ? 1 : 0);
  stack_[3] = wasm::Value::I64(timestamp_ns);
  stack_[4] = wasm::Value::I32(static_cast<int32_t>(ptr));
  stack_[5] = wasm::Value::I32(static_cast<int32_t>(size));
  wasm::Value result;
  // A context cancelled before the call breaks the instance without running the guest, with the
  // context's own message.
  if (ctx.Cancelled()) {
    host.output = nullptr;
    records.clear();
    return Fail(Error("plugin " + manifest_.id +
                      " trapped or timed out: " + ctx.Check().error().message()));
  }
  auto st = module_->Invoke(process_, std::span<const wasm::Value>(stack_, 6),
                            std::span<wasm::Value>(&result, 1), host.deadline, ctx.token());
  // Cleared before any result check, so nothing the guest does afterwards can append.
  host.output = nullptr;
  if (!st) {
    records.clear();
    // Cancelled through the context: reported the way the context says it.
    Error e = st.error().Is(ErrorKind::kCancelled) ? Error("context canceled", ErrorKind::kCancelled)
                                                   : st.error();
    return Fail(e.Wrap("plugin " + manifest_.id + " trapped or timed out: "));
  }
  // The guest ignored a rejected emission: the call fails even if vtl_process returned 0.
  if (host.emit_err) {
    records.clear();
    return Fail(*host.emit_err);
  }
  // Any non-zero return is a retire: returned without Fail, records kept.
  if (result.u32() != 0) return Err(ErrRetire());
  return Ok();
}

}  // namespace vtl::plugin
