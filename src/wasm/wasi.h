// The WASI preview 1 subset plugins may import, as host functions under
// "wasi_snapshot_preview1": no arguments, no environment, no preopened
// directories, no sockets. Writes to standard output and error are discarded;
// proc_exit ends the guest call (never the process); poll_oneoff sleeps only
// until the call's deadline.
#pragma once

#include "base/error.h"
#include "wasm/engine.h"

namespace vtl::wasm {

class Wasi {
 public:
  static constexpr const char* kModule = "wasi_snapshot_preview1";
  // The names Define registers; any other WASI import fails to link.
  static const std::vector<std::string>& FunctionNames();
  // Adds the subset to a linker.
  static Status Define(Linker& linker);
};

}  // namespace vtl::wasm
