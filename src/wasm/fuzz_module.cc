// Fuzz target: decodes, validates, instantiates and runs arbitrary bytes under
// a small deadline and memory limit, in every execution mode, comparing each
// with the interpreter. Built as a libFuzzer program with
// -DVTL_FUZZ=ON, and as a corpus replay test in every test build.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wasm/engine.h"
#include "wasm/wasi.h"

namespace {

using vtl::wasm::CallContext;
using vtl::wasm::ExternKind;
using vtl::wasm::Value;

vtl::Status ZeroResults(CallContext&, std::span<const Value>, std::span<Value> results) {
  for (auto& r : results) r.bits = 0;
  return vtl::Ok();
}

// What one execution mode did with the module: the outcome of instantiation
// and of each exported function's call, in order.
struct Outcome {
  std::vector<std::string> events;
  bool timing = false;  // a deadline ended something: later events may differ
};

Outcome RunModule(const uint8_t* data, size_t size, vtl::wasm::ExecutionMode mode) {
  Outcome out;
  vtl::wasm::ModuleLimits limits;
  limits.max_module_bytes = 1 << 20;
  limits.max_functions = 1000;
  limits.max_locals = 1000;
  limits.max_table_size = 10000;
  limits.execution = mode;
  auto module = vtl::wasm::Module::Compile(std::span<const uint8_t>(data, size), limits);
  if (!module) {
    out.events.push_back("compile: " + module.error().message());
    return out;
  }

  vtl::wasm::Linker linker;
  (void)vtl::wasm::Wasi::Define(linker);
  for (const auto& imp : (*module)->imports()) {
    switch (imp.kind) {
      case ExternKind::kFunc:
        if (imp.module != vtl::wasm::Wasi::kModule) {
          (void)linker.DefineFunction(imp.module, imp.name, imp.func, ZeroResults);
        } else if (imp.name == "clock_time_get" || imp.name == "random_get" ||
                   imp.name == "poll_oneoff") {
          out.timing = true;  // results that differ between runs
        }
        break;
      case ExternKind::kGlobal:
        (void)linker.DefineGlobal(imp.module, imp.name, imp.global, Value{imp.global.type, 0});
        break;
      case ExternKind::kTable:
        if (imp.table.limits.min <= 1000) (void)linker.DefineTable(imp.module, imp.name, imp.table);
        break;
      case ExternKind::kMemory:
        if (imp.memory.min <= 16) {
          vtl::wasm::Limits l = imp.memory;
          if (!l.has_max || l.max > 16) l = {l.min, true, 16};
          (void)linker.DefineMemory(imp.module, imp.name, l);
        }
        break;
    }
  }
  vtl::wasm::InstanceOptions opts;
  opts.limits.max_memory_pages = 16;
  opts.limits.max_table_elements = 10000;
  opts.limits.max_call_depth = 500;
  opts.limits.max_stack_slots = 1 << 16;
  opts.init_timeout = std::chrono::milliseconds(10);
  auto inst = linker.Instantiate(*module, opts);
  if (!inst) {
    out.events.push_back("instantiate: " + inst.error().message());
    if (inst.error().kind() == vtl::ErrorKind::kDeadline) out.timing = true;
    return out;
  }
  for (const auto& e : (*module)->exports()) {
    if (e.kind != ExternKind::kFunc) continue;
    std::vector<Value> args;
    for (auto t : e.func.params) args.push_back(Value{t, 0});
    auto r = inst->Call(e.name, args, std::chrono::milliseconds(10));
    std::string ev = e.name + ": ";
    if (r) {
      for (const auto& v : *r) ev += std::to_string(v.bits) + " ";
    } else {
      ev += r.error().message();
      if (r.error().kind() == vtl::ErrorKind::kDeadline) out.timing = true;
    }
    out.events.push_back(std::move(ev));
    if (out.timing) break;
  }
  return out;
}

}  // namespace


// Runs the module in every execution mode; the interpreter is the reference
// for the others: same results, same traps, same errors.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Outcome ref = RunModule(data, size, vtl::wasm::ExecutionMode::kInterpreter);
  Outcome got = RunModule(data, size, vtl::wasm::ExecutionMode::kAuto);
  if (ref.timing || got.timing) return 0;
  if (ref.events != got.events) {
    std::fprintf(stderr, "execution modes differ\n");
    for (const auto& e : ref.events) std::fprintf(stderr, "  interpreter: %s\n", e.c_str());
    for (const auto& e : got.events) std::fprintf(stderr, "  default:     %s\n", e.c_str());
    std::abort();
  }
  return 0;
}
