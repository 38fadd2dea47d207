// Bounds on what a module may declare and what an instance may use. Passing
// any of them is refused with a message naming the bound.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vtl::wasm {

// How defined functions run: kAuto generates x86-64 code where the machine
// is one (falling back to the interpreter per function and per instruction);
// kInterpreter only interprets, the reference the generated code must match.
enum class ExecutionMode : uint8_t { kAuto, kInterpreter };

struct ModuleLimits {
  size_t max_module_bytes = 64u << 20;
  uint32_t max_types = 100000;
  uint32_t max_functions = 100000;  // imported and defined
  uint32_t max_imports = 100000;
  uint32_t max_exports = 100000;
  uint32_t max_globals = 100000;
  uint32_t max_locals = 50000;          // per function, params included
  uint32_t max_function_stack = 65536;  // operand stack height per function
  uint32_t max_table_size = 10000000;   // elements, initial and maximum
  uint32_t max_segments = 100000;       // element or data segments
  uint32_t max_function_body_bytes = 8u << 20;
  ExecutionMode execution = ExecutionMode::kAuto;
};

struct InstanceLimits {
  uint32_t max_memory_pages = 256;   // 16 MiB
  uint32_t max_table_elements = 1u << 20;
  uint32_t max_call_depth = 10000;   // nested calls before "call stack exhausted"
  uint32_t max_stack_slots = 1u << 20;  // value stack, 8 bytes per slot
};

}  // namespace vtl::wasm
