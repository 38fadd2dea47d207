// The plugin host: one sandboxed parser module per Instance, called through
// the ABI version 1 (exports vtl_abi_version, vtl_alloc, vtl_free,
// vtl_process; imports from "vtl": emit, decompress, qpack_hpack,
// websocket_accept; a subset of WASI preview 1).
//
//   wasm::Engine cache;                           // shared by all instances
//   auto inst = plugin::New(ctx, cache, manifest);
//   std::vector<std::string> records;
//   Status st = (*inst)->Call(ctx, plugin::kData, handle, true, ts, bytes, records);
//   if (!st && !plugin::IsRetire(st.error())) -> rebuild the instance
//
// An instance is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugin/manifest.h"
#include "vtl_abi.h"
#include "wasm/engine.h"

namespace vtl::plugin {

inline constexpr uint32_t kABIVersion = vtl_abi::kVersion;

// Input kinds, the first argument of vtl_process.
using InputKind = vtl_abi::Kind;
using enum vtl_abi::Kind;

// Per-call bounds of the host's own work.
inline constexpr size_t kMaxCallInput = 1 << 20;
inline constexpr size_t kMaxRecordBytes = 1 << 20;
inline constexpr size_t kMaxCallRecords = 512;
inline constexpr size_t kMaxCallRecordBytes = 4 << 20;
inline constexpr uint64_t kMaxDecodeWork = 8 << 20;

// "plugin retired stream": the module gave up on the connection; the records
// returned with it are valid and the instance stays usable.
Error ErrRetire();
inline bool IsRetire(const Error& e) { return e.Is(ErrorKind::kRetire); }
// "unsupported plugin ABI"
inline constexpr std::string_view kErrUnsupportedABI = "unsupported plugin ABI";

struct HostState;

class Instance {
 public:
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Delivers one input. Records emitted during the call are appended to
  // records (which is cleared first). On ErrRetire the records are valid; any
  // other error leaves records empty and the instance broken.
  Status Call(const Context& ctx, int32_t kind, uint64_t handle, bool originator,
              int64_t timestamp_ns, std::span<const uint8_t> input,
              std::vector<std::string>& records);
  Status Call(const Context& ctx, int32_t kind, uint64_t handle, bool originator,
              int64_t timestamp_ns, std::string_view input, std::vector<std::string>& records) {
    return Call(
        ctx, kind, handle, originator, timestamp_ns,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()), input.size()),
        records);
  }

  // Releases the module instance and the compiled module. Idempotent; a
  // closed instance refuses calls.
  void Close();

  // True after a failure that requires the caller to close the instance (and
  // build a new one from the same manifest), or after Close.
  bool broken() const { return broken_; }
  const Manifest& manifest() const { return manifest_; }
  // The guest buffer that holds host input (0, 0 when none).
  uint32_t input_ptr() const { return input_ptr_; }
  uint32_t input_size() const { return input_size_; }

  // Kept by the analyzer.
  int64_t Users = 0;
  uint64_t Calls = 0, Records = 0, Failures = 0, CallNS = 0;

 private:
  friend Result<std::unique_ptr<Instance>> New(const Context&, wasm::Engine&, const Manifest&);
  Instance();

  Status Deliver(const Context& ctx, int32_t kind, uint64_t handle, bool originator,
                 int64_t timestamp_ns, std::span<const uint8_t> input,
                 std::vector<std::string>& records);
  Status Fail(Error e);

  Manifest manifest_;
  std::shared_ptr<const wasm::Module> compiled_;
  std::unique_ptr<wasm::Instance> module_;
  std::unique_ptr<HostState> host_;
  wasm::Function alloc_, free_, process_;
  uint32_t input_ptr_ = 0, input_size_ = 0;
  wasm::Value stack_[6];
  bool broken_ = false;
};

// Builds an instance: compiles (through the shared cache, 10 s), checks the
// imports, instantiates with the manifest's memory limit, runs _initialize
// and the ABI query (1 s together), and checks the exports. A compile that
// passes its deadline or whose context is cancelled is given up.
Result<std::unique_ptr<Instance>> New(const Context& ctx, wasm::Engine& cache,
                                      const Manifest& manifest);

// The imports a plugin may have.
bool ImportAllowed(std::string_view module, std::string_view name);

}  // namespace vtl::plugin
