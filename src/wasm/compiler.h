// Validation and translation of function bodies in one pass: the validator's
// type stack gives every stack height statically, so branches are emitted with
// their targets and the number of slots to discard already resolved.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "wasm/limits.h"
#include "wasm/module_data.h"
#include "wasm/ops.h"
#include "wasm/reader.h"

namespace vtl::wasm::internal {

class Compiler {
 public:
  Compiler(ModuleData& m, const ModuleLimits& limits,
           const std::unordered_set<uint32_t>& declared_refs,
           std::vector<size_t>* target_slots);

  // Validates and translates the body of function `func_index` read from r.
  // On failure r holds the error.
  bool Compile(uint32_t func_index, Reader& r, CompiledFunc* out);

 private:
  struct Ctrl {
    uint8_t opcode = 0;  // 0 function, 0x02 block, 0x03 loop, 0x04 if, 0x05 else
    std::vector<ValType> params;
    std::vector<ValType> results;
    size_t height = 0;
    bool unreachable = false;
    bool dead = false;  // entered in unreachable code: nothing is emitted
    size_t loop_target = 0;
    std::vector<size_t> fixups;
    size_t else_fixup = SIZE_MAX;
  };

  bool Body(Reader& r);
  bool Instr(Reader& r, uint8_t opcode);
  bool PrefixedFC(Reader& r);
  bool BlockType(Reader& r, std::vector<ValType>* params, std::vector<ValType>* results);
  bool MemArg(Reader& r, uint32_t natural_align, uint32_t* offset);
  bool Fail(Reader& r, std::string msg) { return r.Fail(std::move(msg)); }

  void Push(ValType t);
  bool Pop(Reader& r, ValType expect, ValType* got = nullptr);
  bool PopVals(Reader& r, const std::vector<ValType>& types);
  void PushVals(const std::vector<ValType>& types);
  void PushCtrl(uint8_t opcode, std::vector<ValType> params, std::vector<ValType> results);
  void SetUnreachable();
  const std::vector<ValType>& LabelTypes(const Ctrl& c) const {
    return c.opcode == 0x03 ? c.params : c.results;
  }
  bool Live() const { return !ctrls_.back().unreachable && !ctrls_.back().dead; }

  void Emit(Op op);
  void Imm(uint64_t v) { code_.push_back(v); }
  void EmitTarget(Ctrl& target);
  void PlaceLabel() { barrier_ = code_.size(); }
  void PatchHere(size_t slot) { code_[slot] = code_.size(); }
  // Slot of the operand stack entry `k` values below the top.
  uint64_t TopSlot(size_t k = 0) const { return locals_.size() + vals_.size() - 1 - k; }
  uint64_t HeightSlot(size_t height) const { return locals_.size() + height; }
  // The last emitted instruction, if no label lies between it and here.
  bool LastIs(Op op) const {
    return !instrs_.empty() && instrs_.back().op == op && instrs_.back().pos >= barrier_;
  }
  uint64_t LastImm(int i) const { return code_[instrs_.back().pos + i]; }
  void DropLast() {
    code_.resize(instrs_.back().pos);
    instrs_.pop_back();
  }
  // Where the value in slot s can be read: a local whose copy into s was the
  // last instruction (the copy is then dropped), or s itself.
  uint64_t Operand(uint64_t s);
  // Takes a constant that the last instruction put in slot s.
  bool TakeConst(uint64_t s, uint64_t* k);
  // Emits fp[d] = fp[a], pairing it with a preceding copy.
  void EmitCopy(uint64_t d, uint64_t a);
  void SplitLastCopy2();
  void EmitUnary(Op op, uint64_t a, uint64_t d);
  void EmitBinary(Op op, uint64_t a, uint64_t b, uint64_t d);
  void EmitLocalSet(uint64_t local, uint64_t s, bool tee);
  void EmitCondBranch(bool unless, uint64_t c);  // target emitted by the caller next
  // Emits an unconditional branch (or return) to the label `depth` levels out.
  void EmitBranch(uint32_t depth);
  void EmitBranchIf(uint32_t depth, uint64_t c);
  void EmitReturn();

  void FlushPending();
  // Operands of a conditional branch, written after its target.
  uint64_t pending_a_ = 0, pending_b_ = 0;
  int pending_operands_ = 0;

  struct Emitted {
    size_t pos;
    Op op;
  };

  ModuleData& m_;
  const ModuleLimits& limits_;
  const std::unordered_set<uint32_t>& declared_refs_;
  std::vector<size_t>* target_slots_;
  const void* const* handlers_;
  std::vector<uint64_t>& code_;

  std::vector<ValType> locals_;
  std::vector<ValType> vals_;
  std::vector<Ctrl> ctrls_;
  const FuncType* type_ = nullptr;
  size_t max_height_ = 0;
  size_t barrier_ = 0;
  std::vector<Emitted> instrs_;
};

}  // namespace vtl::wasm::internal
