// Run-time objects: functions, tables, memories, globals, instances and the
// store that owns them, and the interpreter's entry point.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "wasm/engine.h"
#include "wasm/module_data.h"

namespace vtl::wasm::internal {

struct InstanceState;

struct FuncInst {
  uint32_t type_id = 0;  // canonical, see CanonicalTypeId
  const FuncType* type = nullptr;
  InstanceState* inst = nullptr;           // defining (or, for a host function, importing) instance
  const CompiledFunc* code = nullptr;      // null for host functions
  std::shared_ptr<const HostFunction> host;
  FuncType host_type;  // storage for host functions' type
};

struct TableInst {
  ValType elem = ValType::kFuncRef;
  std::vector<uint64_t> elems;
  uint64_t max = 0;  // effective maximum: declared max and the owner's limit
  bool has_declared_max = false;  // for import matching
  uint64_t declared_max = 0;
};

// Linear memory: the largest size it may reach is reserved up front as one
// inaccessible mapping, and pages are made accessible as it grows, so the
// base address never changes.
class MemoryInst {
 public:
  MemoryInst() = default;
  MemoryInst(const MemoryInst&) = delete;
  ~MemoryInst();
  Status Init(uint32_t initial_pages, uint32_t max_pages);
  // Returns the old size in pages, or -1 if the memory cannot grow so far.
  int64_t Grow(uint32_t delta);

  uint8_t* base = nullptr;
  uint64_t bytes = 0;
  uint32_t pages = 0;
  uint32_t max_pages = 0;
  uint32_t declared_max = 0;  // for import matching
  bool has_declared_max = false;

 private:
  size_t reserved_ = 0;
};

struct GlobalInst {
  GlobalType type;
  uint64_t value = 0;
};

struct InstanceState {
  std::shared_ptr<const Module> module;
  const ModuleData* m = nullptr;
  Store* store = nullptr;
  std::vector<FuncInst*> funcs;
  std::vector<TableInst*> tables;
  MemoryInst* memory = nullptr;
  std::vector<GlobalInst*> globals;
  std::vector<std::vector<uint64_t>> elems;       // resolved; emptied by elem.drop
  std::vector<std::span<const uint8_t>> datas;    // emptied by data.drop
  InstanceLimits limits;
  void* user_data = nullptr;
  std::optional<int> exit_code;
};

struct Frame {
  const uint64_t* ret_pc;
  uint64_t* fp;
  InstanceState* inst;
};

// Owns every run-time object of a group of linked instances.
struct Store {
  std::deque<FuncInst> funcs;
  std::deque<TableInst> tables;
  std::deque<MemoryInst> memories;
  std::deque<GlobalInst> globals;
  std::vector<std::unique_ptr<InstanceState>> instances;

  // The execution stacks, sized by the limits of the instance called. Left
  // uninitialised: only the pages a call reaches are ever touched.
  std::unique_ptr<uint64_t[]> values;
  size_t values_size = 0;
  std::unique_ptr<Frame[]> frames;
  size_t frames_size = 0;
  bool running = false;
};

// Runs a function with args (one slot each) and writes its results.
Status Execute(Store& store, FuncInst* f, const uint64_t* args, uint64_t* results,
               Deadline deadline, const InstanceLimits& limits,
               const std::stop_token* stop = nullptr);

// The error a CallContext::Exit produces; Instance::Call recognises it.
inline constexpr const char* kExitMessage = "guest exited";

}  // namespace vtl::wasm::internal
