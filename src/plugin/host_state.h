// Per-instance state the host functions work on. Internal to the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "wasm/engine.h"

namespace vtl::plugin {

struct HostState {
  // The current call: its records, their total size, the decode work spent,
  // its connection handle and deadline, and the first emission error.
  std::vector<std::string>* output = nullptr;
  size_t bytes = 0;
  uint64_t decode_work = 0;
  uint64_t current = 0;
  wasm::Deadline deadline{};
  std::optional<Error> emit_err;
  // Set while the module is being built; any emission then fails New.
  bool initializing = true;
  bool emitted_during_init = false;
};

// Registers emit, decompress, qpack_hpack and websocket_accept under "vtl".
Status DefineHostFunctions(wasm::Linker& linker);

}  // namespace vtl::plugin
