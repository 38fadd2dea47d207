// Native code for the translated functions (x86-64 only).
//
// The generator works from the translated code, one translated instruction
// at a time, over the same frame of slots as the interpreter. It covers the
// integer, memory, local and branch instructions that parsers spend their
// time in; every other instruction (calls, returns, floating point, table and
// bulk memory operations) and every trap goes back to the interpreter, which
// runs a copy of that instruction and re-enters the generated code after it.
// So calls, call depth, host calls and traps stay the interpreter's, and the
// generated code only has to match it on the instructions it covers. Taken
// backward branches (the only way to repeat code without a call) spend fuel
// as in the interpreter; when it runs out, the interpreter reads the clock
// and re-enters at the target.
//
// Code is written into ordinary memory and copied into a mapping that is made
// read+execute only after it is complete: never writable and executable at
// once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vtl::wasm::internal {

struct ModuleData;
struct GlobalInst;

// Runs generated code from native address `entry` until it leaves to the
// interpreter; returns the interpreter code to go on with.
using JitEntryFn = const uint64_t* (*)(uint64_t* fp, uint8_t* mem, uint64_t mem_size,
                                       int64_t* fuel, uint64_t entry, GlobalInst* const* globals);

// The generated code and the interpreter stubs it leaves through.
struct JitCode {
  JitCode() = default;
  JitCode(const JitCode&) = delete;
  JitCode& operator=(const JitCode&) = delete;
  ~JitCode();
  void* text = nullptr;  // read+execute mapping
  size_t text_size = 0;
  std::unique_ptr<uint64_t[]> stubs;
};

// Generates code for every function it can and points their entry at it;
// the rest keep running in the interpreter. False when no code could be
// generated at all (not x86-64, or mapping failed): then nothing changed.
bool JitCompile(ModuleData& m);

}  // namespace vtl::wasm::internal
