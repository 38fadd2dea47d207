// Native code for the translated functions (x86-64 only).
//
// The generator works from the translated code, one translated instruction
// at a time, over the same frame of slots as the interpreter. It covers the
// integer, memory, local and branch instructions that parsers spend their
// time in, and calls and returns between functions of the module that have
// generated code. Every other instruction (host and cross-instance calls,
// floating point, table and bulk memory operations) and every trap goes back
// to the interpreter, which runs a copy of that instruction and re-enters the
// generated code after it.
//
// A call in generated code pushes the same frame the interpreter would (with
// a return into the caller's generated code after the call) and spends the
// same fuel, then calls the callee natively. When the callee leaves to the
// interpreter, the native stack is dropped: the interpreter carries on from
// the frames, and its return re-enters the caller's code. Whenever a call
// could not proceed natively (no frame or stack left, fuel to renew, the
// native stack budget used up) the interpreter makes it instead, so depth
// limits, traps and host calls stay the interpreter's. Taken backward
// branches spend fuel as in the interpreter; when it runs out, the
// interpreter reads the clock and re-enters at the target.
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
struct Frame;
struct InstanceState;

// What generated code shares with the interpreter while it runs. The
// generated code reads the fields by offset: keep the layout.
struct JitContext {
  int64_t fuel = 0;                // in and out
  uint64_t* fp = nullptr;          // out: the frame of the function that left
  Frame* ftop = nullptr;           // in and out: the next free frame
  Frame* frames_end = nullptr;
  uint64_t* stack_end = nullptr;
  InstanceState* inst = nullptr;
  uintptr_t native_sp = 0;  // set on entry: the stack pointer of the outermost generated code
  uintptr_t sp_limit = 0;   // native calls go through the interpreter below this
};

// Native stack the generated code may use for nested calls on top of the
// interpreter's own frame; deeper calls go through the interpreter, which
// starts again from the top.
inline constexpr uintptr_t kJitNativeStack = 48 * 1024;

// Runs generated code from native address `entry` until it leaves to the
// interpreter; returns the interpreter code to go on with.
using JitEntryFn = const uint64_t* (*)(uint64_t* fp, uint8_t* mem, uint64_t mem_size,
                                       JitContext* cx, uint64_t entry, GlobalInst* const* globals);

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
