#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <iterator>
#include <unordered_map>
#include <vector>

#include "wasm/jit.h"
#include "wasm/module_data.h"
#include "wasm/ops.h"
#include "wasm/runtime.h"

#if defined(__x86_64__)
#include <xbyak/xbyak.h>
#include <xbyak/xbyak_util.h>
#endif

namespace vtl::wasm::internal {

JitCode::~JitCode() {
  if (text) munmap(text, text_size);
}

#if !defined(__x86_64__)

bool JitCompile(ModuleData&) { return false; }

#else

namespace {

// Code is assembled in plain heap memory; Xbyak must not change protections.
struct HeapAllocator : Xbyak::Allocator {
  uint8_t* alloc(size_t size) override { return static_cast<uint8_t*>(std::malloc(size)); }
  void free(uint8_t* p) override { std::free(p); }
  bool useProtect() const override { return false; }
};

const std::unordered_map<uint64_t, Op>& OpsByHandler() {
  static const auto* m = [] {
    auto* r = new std::unordered_map<uint64_t, Op>;
    const void* const* h = HandlerTable();
    for (int i = 0; i < static_cast<int>(Op::kCount); ++i) {
      (*r)[reinterpret_cast<uint64_t>(h[i])] = static_cast<Op>(i);
    }
    return r;
  }();
  return *m;
}

uint64_t Handler(Op op) { return reinterpret_cast<uint64_t>(HandlerTable()[static_cast<int>(op)]); }

enum class Cond { kEq, kNe, kLtS, kLtU, kGtS, kGtU, kLeS, kLeU, kGeS, kGeU };

Cond Negate(Cond c) {
  switch (c) {
    case Cond::kEq:
      return Cond::kNe;
    case Cond::kNe:
      return Cond::kEq;
    case Cond::kLtS:
      return Cond::kGeS;
    case Cond::kLtU:
      return Cond::kGeU;
    case Cond::kGtS:
      return Cond::kLeS;
    case Cond::kGtU:
      return Cond::kLeU;
    case Cond::kLeS:
      return Cond::kGtS;
    case Cond::kLeU:
      return Cond::kGtU;
    case Cond::kGeS:
      return Cond::kLtS;
    case Cond::kGeU:
      return Cond::kLtU;
  }
  return c;
}

enum class Alu { kAdd, kSub, kMul, kAnd, kOr, kXor, kShl, kShrS, kShrU, kRotl, kRotr };

// What a plain, immediate or branch form of a numeric operator does.
struct NumInfo {
  bool valid = false;
  bool wide = false;     // i64
  bool compare = false;  // else alu
  Cond cond = Cond::kEq;
  Alu alu = Alu::kAdd;
};

NumInfo Info(Op op) {
  NumInfo i;
  i.valid = true;
  auto cmp = [&](bool wide, Cond c) {
    i.wide = wide;
    i.compare = true;
    i.cond = c;
  };
  auto alu = [&](bool wide, Alu a) {
    i.wide = wide;
    i.alu = a;
  };
  switch (op) {
#define CASES(P, S)         \
  case Op::k##P##I32Eq##S:  \
    cmp(false, Cond::kEq);  \
    break;                  \
  case Op::k##P##I32Ne##S:  \
    cmp(false, Cond::kNe);  \
    break;                  \
  case Op::k##P##I32LtS##S: \
    cmp(false, Cond::kLtS); \
    break;                  \
  case Op::k##P##I32LtU##S: \
    cmp(false, Cond::kLtU); \
    break;                  \
  case Op::k##P##I32GtS##S: \
    cmp(false, Cond::kGtS); \
    break;                  \
  case Op::k##P##I32GtU##S: \
    cmp(false, Cond::kGtU); \
    break;                  \
  case Op::k##P##I32LeS##S: \
    cmp(false, Cond::kLeS); \
    break;                  \
  case Op::k##P##I32LeU##S: \
    cmp(false, Cond::kLeU); \
    break;                  \
  case Op::k##P##I32GeS##S: \
    cmp(false, Cond::kGeS); \
    break;                  \
  case Op::k##P##I32GeU##S: \
    cmp(false, Cond::kGeU); \
    break;
    CASES(, )
    CASES(, Imm)
    CASES(BrIf, )
    CASES(BrIf, Imm)
    CASES(BrUnless, )
    CASES(BrUnless, Imm)
#undef CASES
#define CASES(S)            \
  case Op::kI64Eq##S:       \
    cmp(true, Cond::kEq);   \
    break;                  \
  case Op::kI64Ne##S:       \
    cmp(true, Cond::kNe);   \
    break;                  \
  case Op::kI64LtS##S:      \
    cmp(true, Cond::kLtS);  \
    break;                  \
  case Op::kI64LtU##S:      \
    cmp(true, Cond::kLtU);  \
    break;                  \
  case Op::kI64GtS##S:      \
    cmp(true, Cond::kGtS);  \
    break;                  \
  case Op::kI64GtU##S:      \
    cmp(true, Cond::kGtU);  \
    break;                  \
  case Op::kI64LeS##S:      \
    cmp(true, Cond::kLeS);  \
    break;                  \
  case Op::kI64LeU##S:      \
    cmp(true, Cond::kLeU);  \
    break;                  \
  case Op::kI64GeS##S:      \
    cmp(true, Cond::kGeS);  \
    break;                  \
  case Op::kI64GeU##S:      \
    cmp(true, Cond::kGeU);  \
    break;                  \
  case Op::kI32Add##S:      \
    alu(false, Alu::kAdd);  \
    break;                  \
  case Op::kI32Sub##S:      \
    alu(false, Alu::kSub);  \
    break;                  \
  case Op::kI32Mul##S:      \
    alu(false, Alu::kMul);  \
    break;                  \
  case Op::kI32And##S:      \
    alu(false, Alu::kAnd);  \
    break;                  \
  case Op::kI32Or##S:       \
    alu(false, Alu::kOr);   \
    break;                  \
  case Op::kI32Xor##S:      \
    alu(false, Alu::kXor);  \
    break;                  \
  case Op::kI32Shl##S:      \
    alu(false, Alu::kShl);  \
    break;                  \
  case Op::kI32ShrS##S:     \
    alu(false, Alu::kShrS); \
    break;                  \
  case Op::kI32ShrU##S:     \
    alu(false, Alu::kShrU); \
    break;                  \
  case Op::kI32Rotl##S:     \
    alu(false, Alu::kRotl); \
    break;                  \
  case Op::kI32Rotr##S:     \
    alu(false, Alu::kRotr); \
    break;                  \
  case Op::kI64Add##S:      \
    alu(true, Alu::kAdd);   \
    break;                  \
  case Op::kI64Sub##S:      \
    alu(true, Alu::kSub);   \
    break;                  \
  case Op::kI64Mul##S:      \
    alu(true, Alu::kMul);   \
    break;                  \
  case Op::kI64And##S:      \
    alu(true, Alu::kAnd);   \
    break;                  \
  case Op::kI64Or##S:       \
    alu(true, Alu::kOr);    \
    break;                  \
  case Op::kI64Xor##S:      \
    alu(true, Alu::kXor);   \
    break;                  \
  case Op::kI64Shl##S:      \
    alu(true, Alu::kShl);   \
    break;                  \
  case Op::kI64ShrS##S:     \
    alu(true, Alu::kShrS);  \
    break;                  \
  case Op::kI64ShrU##S:     \
    alu(true, Alu::kShrU);  \
    break;                  \
  case Op::kI64Rotl##S:     \
    alu(true, Alu::kRotl);  \
    break;                  \
  case Op::kI64Rotr##S:     \
    alu(true, Alu::kRotr);  \
    break;
    CASES()
    CASES(Imm)
#undef CASES
    default:
      i.valid = false;
  }
  return i;
}

// Turns "a op b" into "b op a" where that is the same operation (with the
// comparison mirrored); false if it is not.
bool Swappable(NumInfo* ni) {
  if (!ni->compare) {
    switch (ni->alu) {
      case Alu::kAdd:
      case Alu::kMul:
      case Alu::kAnd:
      case Alu::kOr:
      case Alu::kXor:
        return true;
      default:
        return false;
    }
  }
  switch (ni->cond) {
    case Cond::kEq:
    case Cond::kNe:
      break;
    case Cond::kLtS:
      ni->cond = Cond::kGtS;
      break;
    case Cond::kLtU:
      ni->cond = Cond::kGtU;
      break;
    case Cond::kGtS:
      ni->cond = Cond::kLtS;
      break;
    case Cond::kGtU:
      ni->cond = Cond::kLtU;
      break;
    case Cond::kLeS:
      ni->cond = Cond::kGeS;
      break;
    case Cond::kLeU:
      ni->cond = Cond::kGeU;
      break;
    case Cond::kGeS:
      ni->cond = Cond::kLeS;
      break;
    case Cond::kGeU:
      ni->cond = Cond::kLeU;
      break;
  }
  return true;
}

enum class Form { kPlain, kImm, kBrIf, kBrIfImm, kBrUnless, kBrUnlessImm, kOther };

Form FormOf(Op op) {
  switch (op) {
#define X(name)          \
  case Op::k##name##Imm: \
    return Form::kImm;
    VTL_WASM_IMM_BINOPS(X)
#undef X
#define X(name)                  \
  case Op::kBrIf##name:          \
    return Form::kBrIf;          \
  case Op::kBrIf##name##Imm:     \
    return Form::kBrIfImm;       \
  case Op::kBrUnless##name:      \
    return Form::kBrUnless;      \
  case Op::kBrUnless##name##Imm: \
    return Form::kBrUnlessImm;
    VTL_WASM_BR_CMPS(X)
#undef X
    default:
      return Info(op).valid ? Form::kPlain : Form::kOther;
  }
}

enum class MemKind { kNone, kLoad, kLoadAdd, kLoadAddR, kStore, kStoreAdd };

struct MemInfo {
  MemKind kind = MemKind::kNone;
  int size = 0;
  int base = 0;  // index into the load/store kinds below
};

MemInfo MemOfSlow(Op op) {
  static const int kLoadSizes[] = {1, 1, 1, 2, 2, 2, 4, 4, 8};
  static const int kStoreSizes[] = {1, 2, 4, 8};
  static const Op kLoads[] = {
#define X(name) Op::k##name,
      VTL_WASM_LOAD_OPS(X)
#undef X
  };
  static const Op kLoadAdds[] = {
#define X(name) Op::k##name##Add,
      VTL_WASM_LOAD_OPS(X)
#undef X
  };
  static const Op kLoadAddRs[] = {
#define X(name) Op::k##name##AddR,
      VTL_WASM_LOAD_OPS(X)
#undef X
  };
  static const Op kStores[] = {
#define X(name) Op::k##name,
      VTL_WASM_STORE_OPS(X)
#undef X
  };
  static const Op kStoreAdds[] = {
#define X(name) Op::k##name##Add,
      VTL_WASM_STORE_OPS(X)
#undef X
  };
  for (int i = 0; i < 9; ++i) {
    if (op == kLoads[i]) return {MemKind::kLoad, kLoadSizes[i], i};
    if (op == kLoadAdds[i]) return {MemKind::kLoadAdd, kLoadSizes[i], i};
    if (op == kLoadAddRs[i]) return {MemKind::kLoadAddR, kLoadSizes[i], i};
  }
  for (int i = 0; i < 4; ++i) {
    if (op == kStores[i]) return {MemKind::kStore, kStoreSizes[i], i};
    if (op == kStoreAdds[i]) return {MemKind::kStoreAdd, kStoreSizes[i], i};
  }
  return {};
}

// MemOfSlow for every op, looked up once per instruction.
MemInfo MemOf(Op op) {
  static const auto* table = [] {
    auto* t = new std::vector<MemInfo>(static_cast<size_t>(Op::kCount) + 1);
    for (int i = 0; i < static_cast<int>(Op::kCount); ++i) (*t)[i] = MemOfSlow(static_cast<Op>(i));
    return t;
  }();
  return (*table)[static_cast<size_t>(op)];
}

// The native entry of the function call_indirect reaches, if the call can
// be native: an element in range, of the type, of this instance, with
// generated code, and a frame and stack for it. Null otherwise: the
// interpreter then makes the call, or traps.
const void* IndirectTarget(JitContext* cx, uint64_t table, uint64_t type_id, uint64_t i,
                           uint64_t* nfp) {
  const TableInst* t = cx->inst->tables[table];
  if (i >= t->elems.size()) return nullptr;
  const auto* callee = reinterpret_cast<const FuncInst*>(t->elems[i]);
  if (!callee || callee->type_id != type_id || callee->inst != cx->inst || !callee->code) {
    return nullptr;
  }
  const CompiledFunc* cf = callee->code;
  if (!cf->native_call || cx->ftop >= cx->frames_end || nfp + cf->max_height > cx->stack_end) {
    return nullptr;
  }
  return cf->native_call;
}

bool HasPopcnt() {
  static const bool has = Xbyak::util::Cpu().has(Xbyak::util::Cpu::tPOPCNT);
  return has;
}

// Largest number of slots a branch moves with inline copies.
constexpr uint64_t kMaxInlineMove = 64;

// Register use in generated code:
//   rdi frame, rsi memory base, r11 memory size, r10 fuel (stored back to
//   the JitContext in r8 on every exit), r9 the instance's globals; rax,
//   rcx, rdx scratch.
//
// Calls between functions with generated code are native calls: the caller
// writes its pinned locals back, pushes the interpreter's frame for the
// callee and moves rdi to the callee's frame; the callee zeroes its locals,
// loads its own pinned locals and, on return, pops the frame and returns.
// The callee tells a native return from one to the interpreter by the
// stack pointer: the outermost generated code runs at JitContext::native_sp.
// Every exit to the interpreter resets the stack pointer to that.
//
// Jumps are encoded here with 32-bit displacements and patched once their
// targets are placed: Xbyak's labels cost a hash table entry each, which
// dominated translation time.
class Gen : public Xbyak::CodeGenerator {
 public:
  explicit Gen(HeapAllocator* alloc) : Xbyak::CodeGenerator(1 << 16, Xbyak::AutoGrow, alloc) {}

  // A stub word to set to the address of generated code at this offset.
  struct Patch {
    uint64_t* slot;
    size_t offset;
  };

  // Emits one function; false if it uses something the generator does not
  // handle (the code emitted for it is then never entered). `native` says
  // which functions of the module (by index) will have generated code, so
  // calls to them can be native; *call_entry is where native calls enter.
  bool Function(const ModuleData& m, const CompiledFunc& f, size_t end, uint64_t* stubs,
                size_t* stub_used, std::vector<Patch>* patches, const uint64_t** entry,
                const std::vector<uint8_t>& native, size_t* call_entry);
  // Points every native call at its callee's entry (offsets by function).
  void LinkCalls(const std::vector<size_t>& call_entry) {
    for (const auto& [at, callee] : call_fixups_) SetJump(at, call_entry[callee]);
  }

 private:
  // Condition codes of jcc/setcc.
  static constexpr uint8_t kCcB = 0x2, kCcAE = 0x3, kCcE = 0x4, kCcNE = 0x5, kCcBE = 0x6,
                           kCcA = 0x7, kCcL = 0xC, kCcGE = 0xD, kCcLE = 0xE, kCcG = 0xF;
  static uint8_t CcOf(Cond c) {
    switch (c) {
      case Cond::kEq:
        return kCcE;
      case Cond::kNe:
        return kCcNE;
      case Cond::kLtS:
        return kCcL;
      case Cond::kLtU:
        return kCcB;
      case Cond::kGtS:
        return kCcG;
      case Cond::kGtU:
        return kCcA;
      case Cond::kLeS:
        return kCcLE;
      case Cond::kLeU:
        return kCcBE;
      case Cond::kGeS:
        return kCcGE;
      case Cond::kGeU:
        return kCcAE;
    }
    return kCcE;
  }

  // A slot as an operand: its register when it is pinned to one, else its
  // place in the frame.
  struct Opnd {
    Xbyak::Address mem;
    Xbyak::Reg reg;
    bool is_reg;
    operator const Xbyak::Operand&() const {
      return is_reg ? static_cast<const Xbyak::Operand&>(reg)
                    : static_cast<const Xbyak::Operand&>(mem);
    }
  };
  int Pinned(uint64_t s) {
    if (counting_ && s < use_.size()) use_[s] += weight_;
    return s < pin_.size() ? pin_[s] : -1;
  }
  Xbyak::Address Mem(uint64_t s, int bits) {
    Xbyak::RegExp e = rdi + static_cast<uint32_t>(s * 8);
    switch (bits) {
      case 8:
        return byte[e];
      case 16:
        return word[e];
      case 32:
        return dword[e];
      default:
        return qword[e];
    }
  }
  Opnd Slot(uint64_t s, int bits) {
    int r = Pinned(s);
    if (r < 0) return {Mem(s, bits), Xbyak::Reg(), false};
    const Xbyak::Reg64& q = *pins_[r];
    Xbyak::Reg reg = bits == 8    ? Xbyak::Reg(q.cvt8())
                     : bits == 16 ? Xbyak::Reg(q.cvt16())
                     : bits == 32 ? Xbyak::Reg(q.cvt32())
                                  : Xbyak::Reg(q);
    return {Mem(s, bits), reg, true};
  }
  Opnd Q(uint64_t s) { return Slot(s, 64); }
  Opnd D(uint64_t s) { return Slot(s, 32); }
  Opnd B(uint64_t s) { return Slot(s, 8); }
  Opnd W(uint64_t s) { return Slot(s, 16); }
  // Pinned slots go back to the frame before leaving to the interpreter,
  // and come from it on every entry from the interpreter.
  void WriteBack() {
    for (const auto& [slot, r] : pinned_) mov(Mem(slot, 64), *pins_[r]);
  }
  void Reload() {
    for (const auto& [slot, r] : pinned_) mov(*pins_[r], Mem(slot, 64));
  }
  const Xbyak::Reg64* const pins_[6] = {&rbx, &rbp, &r12, &r13, &r14, &r15};
  bool counting_ = false;
  uint64_t weight_ = 1;
  std::vector<uint64_t> use_;  // slot -> weighted uses, while counting
  std::vector<int8_t> pin_;    // slot -> register, or -1
  std::vector<std::pair<uint64_t, int> > pinned_;
  std::vector<uint32_t> depth_;  // instruction -> loops around it
  bool Emit(size_t n, size_t patches_before, size_t stubs_before);

  void SetCC(Cond c) {
    db(0x0F);
    db(0x90 | CcOf(c));
    db(0xC0);  // al
  }
  // Emits jcc rel32 (cc < 0: jmp) with a zero displacement; returns where
  // the displacement is.
  size_t JumpPlaceholder(int cc) {
    if (cc < 0) {
      db(0xE9);
    } else {
      db(0x0F);
      db(0x80 | cc);
    }
    size_t at = getSize();
    dd(0);
    return at;
  }
  void SetJump(size_t at, size_t target) {
    rewrite(at, static_cast<uint32_t>(static_cast<int64_t>(target) - static_cast<int64_t>(at + 4)),
            4);
  }
  // Jump to the start of instruction t of this function.
  void JumpTo(int cc, size_t t) { jumps_.push_back({JumpPlaceholder(cc), t}); }
  // Jump to out-of-line exit x.
  void JumpExit(int cc, size_t x) { exit_jumps_.push_back({JumpPlaceholder(cc), x}); }
  // A forward jump bound later with Bind.
  size_t Forward(int cc) { return JumpPlaceholder(cc); }
  void Bind(size_t at) { SetJump(at, getSize()); }

  // rax/eax = rax/eax OP (slot b, or the immediate k).
  void AluOp(const NumInfo& ni, bool imm, uint64_t b_or_k);
  // Flags from comparing rax/eax with slot b or immediate k.
  void CmpOp(bool wide, bool imm, uint64_t b_or_k);
  // Stores rax, the whole value, in slot d, and remembers that it is there.
  void Put(uint64_t d) {
    mov(Q(d), rax);
    next_rax_slot_ = static_cast<int64_t>(d);
  }
  // eax = the i32 in slot a, zero-extended into rax.
  void Addr(uint64_t a) {
    if (rax_slot_ == static_cast<int64_t>(a)) {
      mov(eax, eax);
    } else {
      mov(eax, D(a));
    }
  }
  // Flags from testing the i32 in slot c against zero.
  void TestI32(uint64_t c) {
    if (rax_slot_ == static_cast<int64_t>(c)) {
      test(eax, eax);
    } else {
      cmp(D(c), 0);
    }
  }
  void LoadA(bool wide, uint64_t a) {
    if (rax_slot_ == static_cast<int64_t>(a)) return;
    if (wide) {
      mov(rax, Q(a));
    } else {
      mov(eax, D(a));
    }
  }
  void Moves(uint64_t n, uint64_t src, uint64_t dst) {
    if (src == dst) return;
    for (uint64_t i = 0; i < n; ++i) {
      mov(rax, Q(src + i));
      mov(Q(dst + i), rax);
    }
  }
  // A taken branch to instruction t. Only backward branches can repeat
  // code within a function (calls spend fuel where they are made), so only
  // they spend fuel.
  void Taken(size_t t) {
    if (t > cur_) {
      JumpTo(-1, t);
      return;
    }
    sub(r10, 1);
    JumpExit(kCcLE, FuelExit(t));
    JumpTo(-1, t);
  }
  // A branch to instruction t taken when condition code cc holds.
  void TakenIf(uint8_t cc, size_t t) {
    if (t > cur_) {
      JumpTo(cc, t);
      return;
    }
    size_t skip = Forward(cc ^ 1);  // the opposite condition
    Taken(t);
    Bind(skip);
  }
  // The exit that lets the interpreter read the clock before entering
  // instruction t.
  size_t FuelExit(size_t t);
  // Leaves to the interpreter: it runs a copy of instruction i and then
  // enters the generated code at the next instruction (resume), or traps.
  uint64_t* CopyStub(size_t i, bool resume);
  void ExitTo(const uint64_t* stub) {
    WriteBack();
    mov(qword[r8 + offsetof(JitContext, fuel)], r10);
    mov(qword[r8 + offsetof(JitContext, fp)], rdi);
    // Drops the frames of native calls: the interpreter's frames stand for them.
    mov(rsp, qword[r8 + offsetof(JitContext, native_sp)]);
    mov(rax, reinterpret_cast<uint64_t>(stub));
    ret();
  }
  bool CallLocal(size_t i, const uint64_t* pc);
  bool CallIndirect(size_t i, const uint64_t* pc);
  // Around a call of a C function: saves the registers it may change that
  // the generated code keeps, and aligns the stack as the ABI wants.
  void SaveForC() {
    push(r11);
    push(r10);
    push(r9);
    push(r8);
    push(rsi);
    push(rdi);
    mov(r9, rsp);
    and_(rsp, -16);
    sub(rsp, 16);
    mov(qword[rsp], r9);
  }
  void RestoreAfterC() {
    mov(rsp, qword[rsp]);
    pop(rdi);
    pop(rsi);
    pop(r8);
    pop(r9);
    pop(r10);
    pop(r11);
  }
  // The part of a native call after the checks: fuel, the frame, the call.
  // rax: the callee's native entry, when `target` is null.
  void NativeCall(size_t i, uint64_t base, size_t target_fn);
  bool Return(size_t i, const uint64_t* pc);
  // memory.copy and memory.fill: bounds checked here, done by memmove and
  // memset.
  void Bulk(size_t i, bool copy, const uint64_t* pc);
  // Zeroes the locals after the parameters, loads the pinned locals and
  // jumps to the first instruction: where native calls enter.
  void CallEntry(const CompiledFunc& f);
  // Out-of-line exit to the copy of instruction i (traps, rare cases).
  size_t SlowExit(size_t i, bool resume);
  size_t NewExit(const uint64_t* stub) {
    exits_.push_back(stub);
    return exits_.size() - 1;
  }
  // [op, trampoline, native address of instruction t]
  uint64_t* EnterStub(Op op, size_t t) {
    uint64_t* s = NewStub(3);
    s[0] = Handler(op);
    s[1] = s[2] = 0;
    patches_->push_back({s + 1, 0});
    instr_patches_.push_back({s + 2, t});
    return s;
  }
  uint64_t* NewStub(size_t words) {
    uint64_t* s = stubs_ + *stub_used_;
    *stub_used_ += words;
    return s;
  }
  bool Instr(size_t i, Op op, const uint64_t* pc);
  bool Memory(size_t i, const MemInfo& mi, const uint64_t* pc);
  bool Target(uint64_t ptr, size_t* t) {
    const uint64_t* p = reinterpret_cast<const uint64_t*>(ptr);
    if (p < code_ + begin_ || p >= code_ + end_) return false;
    int32_t k = index_[p - code_ - begin_];
    if (k < 0) return false;
    *t = static_cast<size_t>(k);
    return true;
  }

  // Which slot rax holds on entry to the current instruction (-1: none),
  // and on entry to the next one. Instructions reached by a jump or from
  // the interpreter start with none.
  int64_t rax_slot_ = -1, next_rax_slot_ = -1;
  size_t cur_ = 0;                // the instruction being emitted
  std::vector<uint8_t> entered_;  // instruction -> reached other than by falling through
  void MarkEntries();
  const uint64_t* code_ = nullptr;
  size_t begin_ = 0, end_ = 0;
  const std::vector<uint32_t>* starts_ = nullptr;
  std::vector<int32_t> index_;      // code position - begin_ -> instruction, or -1
  std::vector<Op> op_;              // instruction -> op
  std::vector<size_t> offset_;      // instruction -> offset of its code
  std::vector<int32_t> fuel_exit_;  // instruction -> exit, or -1
  std::vector<const uint64_t*> exits_;
  std::vector<std::pair<size_t, size_t> > jumps_;             // displacement, instruction
  std::vector<std::pair<size_t, size_t> > exit_jumps_;        // displacement, exit
  std::vector<std::pair<uint64_t*, size_t> > instr_patches_;  // slot, instruction
  uint64_t* stubs_ = nullptr;
  size_t* stub_used_ = nullptr;
  std::vector<Patch>* patches_ = nullptr;
  const ModuleData* module_ = nullptr;
  const CompiledFunc* funcs_ = nullptr;  // the module's functions
  const std::vector<uint8_t>* native_ = nullptr;
  std::vector<std::pair<size_t, size_t> > call_fixups_;  // displacement, function
};

bool Gen::CallLocal(size_t i, const uint64_t* pc) {
  // CallLocal: CompiledFunc* base
  const auto* cf = reinterpret_cast<const CompiledFunc*>(pc[1]);
  const uint64_t base = pc[2];
  const size_t callee = static_cast<size_t>(cf - funcs_);
  if (callee >= native_->size() || !(*native_)[callee] || i + 1 >= starts_->size() ||
      base + cf->max_height >= (1u << 28)) {
    ExitTo(CopyStub(i, true));
    return true;
  }
  // Whatever the interpreter would check or trap on at the call, it does
  // itself: it then makes the call and comes back after it.
  size_t slow = SlowExit(i, true);
  mov(rax, qword[r8 + offsetof(JitContext, ftop)]);
  cmp(rax, qword[r8 + offsetof(JitContext, frames_end)]);
  JumpExit(kCcAE, slow);
  lea(rcx, ptr[rdi + static_cast<uint32_t>((base + cf->max_height) * 8)]);
  cmp(rcx, qword[r8 + offsetof(JitContext, stack_end)]);
  JumpExit(kCcA, slow);
  cmp(rsp, qword[r8 + offsetof(JitContext, sp_limit)]);
  JumpExit(kCcBE, slow);
  // A call spends fuel; the last unit is the interpreter's, which reads the clock.
  cmp(r10, 1);
  JumpExit(kCcLE, slow);
  NativeCall(i, base, callee);
  return true;
}

void Gen::NativeCall(size_t i, uint64_t base, size_t target_fn) {
  uint64_t* resume = EnterStub(Op::kJitEnter, i + 1);
  sub(r10, 1);
  WriteBack();
  mov(rdx, qword[r8 + offsetof(JitContext, ftop)]);
  mov(rcx, reinterpret_cast<uint64_t>(resume));
  mov(qword[rdx + offsetof(Frame, ret_pc)], rcx);
  mov(qword[rdx + offsetof(Frame, fp)], rdi);
  mov(rcx, qword[r8 + offsetof(JitContext, inst)]);
  mov(qword[rdx + offsetof(Frame, inst)], rcx);
  add(rdx, static_cast<uint32_t>(sizeof(Frame)));
  mov(qword[r8 + offsetof(JitContext, ftop)], rdx);
  if (base) add(rdi, static_cast<uint32_t>(base * 8));
  if (target_fn == SIZE_MAX) {
    call(rax);
  } else {
    db(0xE8);  // call rel32, linked once every function is placed
    call_fixups_.push_back({getSize(), target_fn});
    dd(0);
  }
  if (base) sub(rdi, static_cast<uint32_t>(base * 8));
  Reload();
}

bool Gen::CallIndirect(size_t i, const uint64_t* pc) {
  // CallIndirect: typeidx table c base
  const uint64_t type = pc[1], table = pc[2], c = pc[3], base = pc[4];
  if (i + 1 >= starts_->size() || type >= module_->type_ids.size() || base >= (1u << 28)) {
    ExitTo(CopyStub(i, true));
    return true;
  }
  size_t slow = SlowExit(i, true);
  cmp(rsp, qword[r8 + offsetof(JitContext, sp_limit)]);
  JumpExit(kCcBE, slow);
  cmp(r10, 1);
  JumpExit(kCcLE, slow);
  mov(eax, D(c));
  lea(rdx, ptr[rdi + static_cast<uint32_t>(base * 8)]);
  SaveForC();
  mov(rdi, r8);
  mov(r8, rdx);
  mov(rcx, rax);
  mov(esi, static_cast<uint32_t>(table));
  mov(edx, module_->type_ids[type]);
  mov(rax, reinterpret_cast<uint64_t>(&IndirectTarget));
  call(rax);
  RestoreAfterC();
  test(rax, rax);
  JumpExit(kCcE, slow);
  NativeCall(i, base, SIZE_MAX);
  return true;
}

bool Gen::Return(size_t i, const uint64_t* pc) {
  // Return: n src
  const uint64_t n = pc[1], src = pc[2];
  if (n > kMaxInlineMove) {
    ExitTo(CopyStub(i, false));
    return true;
  }
  // Entered by the interpreter: it returns.
  cmp(rsp, qword[r8 + offsetof(JitContext, native_sp)]);
  JumpExit(kCcE, SlowExit(i, false));
  // The results go to the frame's first slots, where the caller finds them
  // (a result already there may still be in its pinned register).
  for (uint64_t k = 0; k < n; ++k) {
    Opnd v = Q(src + k);
    if (v.is_reg) {
      mov(Mem(k, 64), v.reg);
    } else if (src != 0) {
      mov(rax, v.mem);
      mov(Mem(k, 64), rax);
    }
  }
  sub(qword[r8 + offsetof(JitContext, ftop)], static_cast<uint32_t>(sizeof(Frame)));
  ret();
  return true;
}

void Gen::Bulk(size_t i, bool copy, const uint64_t* pc) {
  // MemoryCopy / MemoryFill: a, with (dst, src or value, n) in 3 slots from a
  const uint64_t a = pc[1];
  // Out of bounds: the interpreter traps, having written nothing.
  size_t slow = SlowExit(i, true);
  mov(edx, D(a + 2));
  mov(eax, D(a));
  add(rax, rdx);
  cmp(rax, r11);
  JumpExit(kCcA, slow);
  if (copy) {
    mov(eax, D(a + 1));
    add(rax, rdx);
    cmp(rax, r11);
    JumpExit(kCcA, slow);
  }
  test(edx, edx);
  size_t done = Forward(kCcE);
  mov(eax, D(a));
  add(rax, rsi);
  if (copy) {
    mov(ecx, D(a + 1));
    add(rcx, rsi);
  } else {
    movzx(ecx, B(a + 1));
  }
  SaveForC();
  mov(rdi, rax);
  mov(rsi, rcx);
  if (copy) {
    mov(rax, reinterpret_cast<uint64_t>(static_cast<void* (*)(void*, const void*, size_t)>(&std::memmove)));
  } else {
    mov(rax, reinterpret_cast<uint64_t>(static_cast<void* (*)(void*, int, size_t)>(&std::memset)));
  }
  call(rax);
  RestoreAfterC();
  Bind(done);
}

void Gen::CallEntry(const CompiledFunc& f) {
  const uint64_t from = f.num_params, to = f.num_locals;
  if (to > from) {
    xor_(eax, eax);
    if (to - from <= 16) {
      for (uint64_t s = from; s < to; ++s) mov(Mem(s, 64), rax);
    } else {
      lea(rcx, ptr[rdi + static_cast<uint32_t>(from * 8)]);
      lea(rdx, ptr[rdi + static_cast<uint32_t>(to * 8)]);
      size_t loop = getSize();
      mov(qword[rcx], rax);
      add(rcx, 8);
      cmp(rcx, rdx);
      SetJump(JumpPlaceholder(kCcB), loop);
    }
  }
  Reload();
  SetJump(JumpPlaceholder(-1), offset_[0]);
}

size_t Gen::FuelExit(size_t t) {
  if (fuel_exit_[t] >= 0) return static_cast<size_t>(fuel_exit_[t]);
  size_t x = NewExit(EnterStub(Op::kJitFuel, t));
  fuel_exit_[t] = static_cast<int32_t>(x);
  return x;
}

uint64_t* Gen::CopyStub(size_t i, bool resume) {
  size_t pos = (*starts_)[i];
  size_t next = i + 1 < starts_->size() ? (*starts_)[i + 1] : end_;
  size_t len = next - pos;
  uint64_t* s = NewStub(len + 3);
  std::memcpy(s, code_ + pos, len * sizeof(uint64_t));
  s[len] = Handler(Op::kUnreachable);
  s[len + 1] = s[len + 2] = 0;
  // Falling off the end cannot happen: the last instruction returns.
  if (resume && i + 1 < starts_->size()) {
    s[len] = Handler(Op::kJitEnter);
    patches_->push_back({s + len + 1, 0});
    instr_patches_.push_back({s + len + 2, i + 1});
  }
  return s;
}

size_t Gen::SlowExit(size_t i, bool resume) { return NewExit(CopyStub(i, resume)); }

void Gen::AluOp(const NumInfo& ni, bool imm, uint64_t bk) {
  const bool w = ni.wide;
  const Xbyak::Reg& a =
      w ? static_cast<const Xbyak::Reg&>(rax) : static_cast<const Xbyak::Reg&>(eax);
  const Xbyak::Reg& c =
      w ? static_cast<const Xbyak::Reg&>(rcx) : static_cast<const Xbyak::Reg&>(ecx);
  switch (ni.alu) {
    case Alu::kShl:
    case Alu::kShrS:
    case Alu::kShrU:
    case Alu::kRotl:
    case Alu::kRotr: {
      if (imm) {
        int k = static_cast<int>(bk & (w ? 63 : 31));
        switch (ni.alu) {
          case Alu::kShl:
            shl(a, k);
            break;
          case Alu::kShrS:
            sar(a, k);
            break;
          case Alu::kShrU:
            shr(a, k);
            break;
          case Alu::kRotl:
            rol(a, k);
            break;
          default:
            ror(a, k);
            break;
        }
      } else {
        mov(ecx, D(bk));  // the count is masked by the instruction as in wasm
        switch (ni.alu) {
          case Alu::kShl:
            shl(a, cl);
            break;
          case Alu::kShrS:
            sar(a, cl);
            break;
          case Alu::kShrU:
            shr(a, cl);
            break;
          case Alu::kRotl:
            rol(a, cl);
            break;
          default:
            ror(a, cl);
            break;
        }
      }
      return;
    }
    default:
      break;
  }
  // Second operand: a slot, a sign-extended 32-bit immediate, or rcx.
  bool use_reg = false;
  uint32_t k32 = 0;
  if (imm) {
    if (!w) {
      k32 = static_cast<uint32_t>(bk);
    } else if (static_cast<int64_t>(bk) == static_cast<int32_t>(bk)) {
      k32 = static_cast<uint32_t>(bk);
    } else {
      mov(rcx, bk);
      use_reg = true;
    }
  }
  auto op2 = [&](auto&& fn_mem, auto&& fn_imm, auto&& fn_reg) {
    if (!imm) {
      fn_mem(w ? Q(bk) : D(bk));
    } else if (use_reg) {
      fn_reg();
    } else {
      fn_imm();
    }
  };
  switch (ni.alu) {
    case Alu::kAdd:
      op2([&](const Xbyak::Operand& m) { add(a, m); }, [&] { add(a, k32); }, [&] { add(a, c); });
      break;
    case Alu::kSub:
      op2([&](const Xbyak::Operand& m) { sub(a, m); }, [&] { sub(a, k32); }, [&] { sub(a, c); });
      break;
    case Alu::kAnd:
      op2([&](const Xbyak::Operand& m) { and_(a, m); }, [&] { and_(a, k32); }, [&] { and_(a, c); });
      break;
    case Alu::kOr:
      op2([&](const Xbyak::Operand& m) { or_(a, m); }, [&] { or_(a, k32); }, [&] { or_(a, c); });
      break;
    case Alu::kXor:
      op2([&](const Xbyak::Operand& m) { xor_(a, m); }, [&] { xor_(a, k32); }, [&] { xor_(a, c); });
      break;
    case Alu::kMul:
      op2([&](const Xbyak::Operand& m) { imul(a, m); }, [&] { imul(a, a, static_cast<int>(k32)); },
          [&] { imul(a, c); });
      break;
    default:
      break;
  }
}

void Gen::CmpOp(bool w, bool imm, uint64_t bk) {
  if (!imm) {
    if (w) {
      cmp(rax, Q(bk));
    } else {
      cmp(eax, D(bk));
    }
  } else if (!w) {
    cmp(eax, static_cast<uint32_t>(bk));
  } else if (static_cast<int64_t>(bk) == static_cast<int32_t>(bk)) {
    cmp(rax, static_cast<uint32_t>(bk));
  } else {
    mov(rcx, bk);
    cmp(rax, rcx);
  }
}

bool Gen::Memory(size_t i, const MemInfo& mi, const uint64_t* pc) {
  uint64_t offset;
  switch (mi.kind) {
    case MemKind::kLoad:
      Addr(pc[2]);
      offset = pc[3];
      break;
    case MemKind::kLoadAdd:
      Addr(pc[2]);
      add(eax, static_cast<uint32_t>(pc[3]));
      offset = pc[4];
      break;
    case MemKind::kLoadAddR:
      Addr(pc[2]);
      add(eax, D(pc[3]));
      offset = pc[4];
      break;
    case MemKind::kStore:
      Addr(pc[1]);
      offset = pc[3];
      break;
    case MemKind::kStoreAdd:
      Addr(pc[1]);
      add(eax, static_cast<uint32_t>(pc[2]));
      offset = pc[4];
      break;
    default:
      return false;
  }
  // rax: the 32-bit address. The access is in bounds when
  // address + offset + size <= memory size (all 64-bit, no overflow).
  int disp = 0;
  if (offset + mi.size <= 0x7FFFFFFF) {
    lea(rcx, ptr[rax + static_cast<int>(offset + mi.size)]);
    disp = static_cast<int>(offset);
  } else {
    mov(rcx, offset);
    add(rax, rcx);
    lea(rcx, ptr[rax + mi.size]);
  }
  cmp(rcx, r11);
  JumpExit(kCcA, SlowExit(i, false));
  Xbyak::RegExp at = rsi + rax + disp;
  if (mi.kind == MemKind::kStore || mi.kind == MemKind::kStoreAdd) {
    mov(rdx, Q(mi.kind == MemKind::kStore ? pc[2] : pc[3]));
    switch (mi.size) {
      case 1:
        mov(byte[at], dl);
        break;
      case 2:
        mov(word[at], dx);
        break;
      case 4:
        mov(dword[at], edx);
        break;
      default:
        mov(qword[at], rdx);
        break;
    }
    return true;
  }
  switch (mi.base) {
    case 0:
      movsx(eax, byte[at]);
      break;  // Load8S32
    case 1:
      movsx(rax, byte[at]);
      break;  // Load8S64
    case 2:
      movzx(eax, byte[at]);
      break;  // Load8U
    case 3:
      movsx(eax, word[at]);
      break;  // Load16S32
    case 4:
      movsx(rax, word[at]);
      break;  // Load16S64
    case 5:
      movzx(eax, word[at]);
      break;  // Load16U
    case 6:
      mov(eax, dword[at]);
      break;  // Load32
    case 7:
      movsxd(rax, dword[at]);
      break;  // Load32S64
    default:
      mov(rax, qword[at]);
      break;  // Load64
  }
  Put(pc[1]);
  return true;
}

bool Gen::Instr(size_t i, Op op, const uint64_t* pc) {
  size_t t = 0;
  MemInfo mi = MemOf(op);
  if (mi.kind != MemKind::kNone) return Memory(i, mi, pc);
  Form form = FormOf(op);
  if (form != Form::kOther) {
    NumInfo ni = Info(op);
    switch (form) {
      case Form::kPlain:
      case Form::kImm: {
        uint64_t a = pc[2], b = pc[3];
        if (form == Form::kPlain && rax_slot_ == static_cast<int64_t>(b) &&
            rax_slot_ != static_cast<int64_t>(a) && Swappable(&ni)) {
          // The right operand is already in rax: a op b as b op' a.
          std::swap(a, b);
        }
        LoadA(ni.wide, a);
        if (ni.compare) {
          CmpOp(ni.wide, form == Form::kImm, b);
          SetCC(ni.cond);
          movzx(eax, al);
        } else {
          AluOp(ni, form == Form::kImm, b);
        }
        Put(pc[1]);
        return true;
      }
      default: {
        // target a b|k
        if (!Target(pc[1], &t)) return false;
        bool imm = form == Form::kBrIfImm || form == Form::kBrUnlessImm;
        bool unless = form == Form::kBrUnless || form == Form::kBrUnlessImm;
        LoadA(ni.wide, pc[2]);
        CmpOp(ni.wide, imm, pc[3]);
        TakenIf(CcOf(unless ? Negate(ni.cond) : ni.cond), t);
        return true;
      }
    }
  }
  switch (op) {
    case Op::kCallLocal:
      return CallLocal(i, pc);
    case Op::kCallIndirect:
      return CallIndirect(i, pc);
    case Op::kMemoryCopy:
    case Op::kMemoryFill:
      Bulk(i, op == Op::kMemoryCopy, pc);
      return true;
    case Op::kI32Popcnt:
    case Op::kI64Popcnt:
      if (!HasPopcnt()) {
        ExitTo(CopyStub(i, true));
      } else if (op == Op::kI32Popcnt) {
        popcnt(eax, D(pc[2]));
        Put(pc[1]);
      } else {
        popcnt(rax, Q(pc[2]));
        Put(pc[1]);
      }
      return true;
    case Op::kReturn:
      return Return(i, pc);
    case Op::kLoopHead:
      if (i + 1 >= starts_->size()) return false;
      sub(r10, 1);
      JumpExit(kCcLE, FuelExit(i + 1));
      return true;
    case Op::kBr:
      if (!Target(pc[1], &t)) return false;
      Taken(t);
      return true;
    case Op::kBrIf:
    case Op::kBrUnless:
    case Op::kBrIfI32Eqz:
    case Op::kBrUnlessI32Eqz: {
      if (!Target(pc[1], &t)) return false;
      TestI32(pc[2]);
      // BrIf and BrUnlessI32Eqz jump on non-zero.
      TakenIf(op == Op::kBrIf || op == Op::kBrUnlessI32Eqz ? kCcNE : kCcE, t);
      return true;
    }
    case Op::kBrMove:
      if (!Target(pc[1], &t) || pc[2] > kMaxInlineMove) return false;
      Moves(pc[2], pc[3], pc[4]);
      Taken(t);
      return true;
    case Op::kBrIfMove: {
      if (!Target(pc[1], &t) || pc[3] > kMaxInlineMove) return false;
      TestI32(pc[2]);
      size_t skip = Forward(kCcE);
      Moves(pc[3], pc[4], pc[5]);
      Taken(t);
      Bind(skip);
      return true;
    }
    case Op::kBrTable: {
      // c n src count, then count+1 entries of (target dst)
      uint64_t n = pc[2], src = pc[3], count = pc[4];
      if (n > kMaxInlineMove || count >= (1u << 24)) return false;
      std::vector<size_t> targets(count + 1);
      for (uint64_t k = 0; k <= count; ++k) {
        if (!Target(pc[5 + 2 * k], &targets[k])) return false;
      }
      uint64_t* table = NewStub(count + 1);
      mov(eax, D(pc[1]));
      mov(ecx, static_cast<uint32_t>(count));
      cmp(eax, ecx);
      cmova(eax, ecx);
      mov(rcx, reinterpret_cast<uint64_t>(table));
      jmp(qword[rcx + rax * 8]);
      for (uint64_t k = 0; k <= count; ++k) {
        table[k] = 0;
        patches_->push_back({table + k, getSize()});
        Moves(n, src, pc[6 + 2 * k]);
        Taken(targets[k]);
      }
      return true;
    }
    case Op::kSelect:
      if (rax_slot_ == static_cast<int64_t>(pc[4])) {
        mov(ecx, eax);
      } else {
        mov(ecx, D(pc[4]));
      }
      mov(rax, Q(pc[2]));
      test(ecx, ecx);
      cmovz(rax, Q(pc[3]));
      Put(pc[1]);
      return true;
    case Op::kCopy:
      mov(rax, Q(pc[2]));
      Put(pc[1]);
      return true;
    case Op::kCopy2:
      mov(rax, Q(pc[2]));
      Put(pc[1]);
      mov(rax, Q(pc[4]));
      Put(pc[3]);
      return true;
    case Op::kConst:
      // Through rax: the next instruction most often uses the constant.
      if (pc[2] <= 0xFFFFFFFFu) {
        mov(eax, static_cast<uint32_t>(pc[2]));
      } else {
        mov(rax, pc[2]);
      }
      Put(pc[1]);
      return true;
    case Op::kGlobalGet:
      if (pc[2] >= (1u << 24)) return false;
      mov(rax, qword[r9 + static_cast<uint32_t>(pc[2] * 8)]);
      mov(rax, qword[rax + offsetof(GlobalInst, value)]);
      Put(pc[1]);
      return true;
    case Op::kGlobalSet:
      if (pc[1] >= (1u << 24)) return false;
      mov(rax, qword[r9 + static_cast<uint32_t>(pc[1] * 8)]);
      mov(rcx, Q(pc[2]));
      mov(qword[rax + offsetof(GlobalInst, value)], rcx);
      return true;
    case Op::kI32Add3:
      mov(eax, D(pc[2]));
      add(eax, D(pc[3]));
      add(eax, D(pc[4]));
      Put(pc[1]);
      return true;
    case Op::kI32Xor3:
      mov(eax, D(pc[2]));
      xor_(eax, D(pc[3]));
      xor_(eax, D(pc[4]));
      Put(pc[1]);
      return true;
    case Op::kI32XorRotlImm:
      mov(ecx, D(pc[3]));
      rol(ecx, static_cast<int>(pc[4] & 31));
      mov(eax, D(pc[2]));
      xor_(eax, ecx);
      Put(pc[1]);
      return true;
    case Op::kI32Eqz:
    case Op::kI64Eqz:
      if (op == Op::kI32Eqz) {
        TestI32(pc[2]);
      } else {
        cmp(Q(pc[2]), 0);
      }
      sete(al);
      movzx(eax, al);
      Put(pc[1]);
      return true;
    case Op::kI32WrapI64:
    case Op::kI64ExtendI32U:
      mov(eax, D(pc[2]));
      Put(pc[1]);
      return true;
    case Op::kI64ExtendI32S:
    case Op::kI64Extend32S:
      movsxd(rax, D(pc[2]));
      Put(pc[1]);
      return true;
    case Op::kI32Extend8S:
      movsx(eax, B(pc[2]));
      Put(pc[1]);
      return true;
    case Op::kI32Extend16S:
      movsx(eax, W(pc[2]));
      Put(pc[1]);
      return true;
    case Op::kI64Extend8S:
      movsx(rax, B(pc[2]));
      Put(pc[1]);
      return true;
    case Op::kI64Extend16S:
      movsx(rax, W(pc[2]));
      Put(pc[1]);
      return true;
    case Op::kI32ReinterpretF32:
    case Op::kI64ReinterpretF64:
    case Op::kF32ReinterpretI32:
    case Op::kF64ReinterpretI64:
      mov(rax, Q(pc[2]));
      Put(pc[1]);
      return true;
    case Op::kI32DivU:
    case Op::kI32RemU:
    case Op::kI32DivS:
    case Op::kI32RemS:
    case Op::kI64DivU:
    case Op::kI64RemU:
    case Op::kI64DivS:
    case Op::kI64RemS: {
      // Division by zero, and the signed forms' divisor -1 (overflow, or a
      // remainder of 0), go to the interpreter.
      bool w = op == Op::kI64DivU || op == Op::kI64RemU || op == Op::kI64DivS || op == Op::kI64RemS;
      bool sgn =
          op == Op::kI32DivS || op == Op::kI32RemS || op == Op::kI64DivS || op == Op::kI64RemS;
      bool rem =
          op == Op::kI32RemU || op == Op::kI32RemS || op == Op::kI64RemU || op == Op::kI64RemS;
      size_t slow = SlowExit(i, true);
      if (w) {
        mov(rax, Q(pc[2]));
        mov(rcx, Q(pc[3]));
        test(rcx, rcx);
        JumpExit(kCcE, slow);
        if (sgn) {
          cmp(rcx, -1);
          JumpExit(kCcE, slow);
          cqo();
          idiv(rcx);
        } else {
          xor_(edx, edx);
          div(rcx);
        }
      } else {
        mov(eax, D(pc[2]));
        mov(ecx, D(pc[3]));
        test(ecx, ecx);
        JumpExit(kCcE, slow);
        if (sgn) {
          cmp(ecx, -1);
          JumpExit(kCcE, slow);
          cdq();
          idiv(ecx);
        } else {
          xor_(edx, edx);
          div(ecx);
        }
      }
      mov(Q(pc[1]), rem ? rdx : rax);
      return true;
    }
    default:
      // Everything else runs in the interpreter.
      ExitTo(CopyStub(i, true));
      return true;
  }
}

// Marks the instructions that are entered other than by falling through
// from the one before: branch targets, and those after an instruction that
// may leave to the interpreter and come back.
void Gen::MarkEntries() {
  const size_t n = starts_->size();
  entered_.assign(n, 0);
  entered_[0] = 1;
  std::vector<int64_t> diff(n + 1, 0);
  auto branch = [&](size_t from, size_t to) {
    entered_[to] = 1;
    if (to <= from) {  // a loop around [to, from]
      ++diff[to];
      --diff[from + 1];
    }
  };
  size_t t = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t* pc = code_ + (*starts_)[i];
    Op op = op_[i];
    if (op == Op::kCount) continue;
    Form form = FormOf(op);
    bool simple = form == Form::kPlain || form == Form::kImm || MemOf(op).kind != MemKind::kNone;
    switch (op) {
      case Op::kCopy:
      case Op::kCopy2:
      case Op::kConst:
      case Op::kSelect:
      case Op::kGlobalGet:
      case Op::kGlobalSet:
      case Op::kI32Add3:
      case Op::kI32Xor3:
      case Op::kI32XorRotlImm:
      case Op::kI32Eqz:
      case Op::kI64Eqz:
      case Op::kI32WrapI64:
      case Op::kI64ExtendI32U:
      case Op::kI64ExtendI32S:
      case Op::kI64Extend32S:
      case Op::kI32Extend8S:
      case Op::kI32Extend16S:
      case Op::kI64Extend8S:
      case Op::kI64Extend16S:
      case Op::kI32ReinterpretF32:
      case Op::kI64ReinterpretF64:
      case Op::kF32ReinterpretI32:
      case Op::kF64ReinterpretI64:
        simple = true;
        break;
      case Op::kBrTable:
        for (uint64_t k = 0; k <= pc[4]; ++k) {
          if (Target(pc[5 + 2 * k], &t)) branch(i, t);
        }
        break;
      case Op::kBr:
      case Op::kBrIf:
      case Op::kBrUnless:
      case Op::kBrMove:
      case Op::kBrIfMove:
      case Op::kBrIfI32Eqz:
      case Op::kBrUnlessI32Eqz:
        if (Target(pc[1], &t)) branch(i, t);
        break;
      default:
        if (form != Form::kOther && Target(pc[1], &t)) branch(i, t);  // compare and branch
        break;
    }
    if (!simple && i + 1 < n) entered_[i + 1] = 1;
  }
  depth_.assign(n, 0);
  int64_t d = 0;
  for (size_t i = 0; i < n; ++i) {
    d += diff[i];
    depth_[i] = static_cast<uint32_t>(d);
  }
}

bool Gen::Function(const ModuleData& m, const CompiledFunc& f, size_t end, uint64_t* stubs,
                   size_t* stub_used, std::vector<Patch>* patches, const uint64_t** entry,
                   const std::vector<uint8_t>& native, size_t* call_entry) {
  code_ = m.code.data();
  module_ = &m;
  funcs_ = m.funcs.data();
  native_ = &native;
  begin_ = f.code_offset;
  end_ = end;
  starts_ = &f.instr_starts;
  stubs_ = stubs;
  stub_used_ = stub_used;
  patches_ = patches;
  const size_t n = starts_->size();
  if (n == 0) return false;
  index_.assign(end_ - begin_, -1);
  for (size_t i = 0; i < n; ++i) index_[(*starts_)[i] - begin_] = static_cast<int32_t>(i);
  offset_.assign(n, 0);
  fuel_exit_.assign(n, -1);
  exits_.clear();
  jumps_.clear();
  exit_jumps_.clear();
  instr_patches_.clear();
  const size_t patches_before = patches->size();
  const size_t stubs_before = *stub_used;
  const size_t calls_before = call_fixups_.size();
  const auto& ops = OpsByHandler();
  op_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    auto it = ops.find(code_[(*starts_)[i]]);
    op_[i] = it == ops.end() ? Op::kCount : it->second;  // kCount: unknown
  }
  MarkEntries();
  const size_t start = getSize();
  // First pass: weighted uses of each local, nothing pinned.
  pin_.clear();
  pinned_.clear();
  use_.assign(f.num_locals, 0);
  counting_ = true;
  bool ok = Emit(n, patches_before, stubs_before);
  counting_ = false;
  if (!ok) {
    call_fixups_.resize(calls_before);
    return false;
  }
  // Again, with the most used locals in registers (if any is used twice).
  std::vector<uint64_t> order;
  for (uint64_t sl = 0; sl < use_.size(); ++sl) {
    if (use_[sl] >= 2) order.push_back(sl);
  }
  if (!order.empty()) {
    setSize(start);
    patches->resize(patches_before);
    *stub_used = stubs_before;
    fuel_exit_.assign(n, -1);
    exits_.clear();
    jumps_.clear();
    exit_jumps_.clear();
    instr_patches_.clear();
    std::stable_sort(order.begin(), order.end(),
                     [&](uint64_t x, uint64_t y) { return use_[x] > use_[y]; });
    if (order.size() > std::size(pins_)) order.resize(std::size(pins_));
    pin_.assign(f.num_locals, -1);
    for (size_t k = 0; k < order.size(); ++k) {
      pin_[order[k]] = static_cast<int8_t>(k);
      pinned_.push_back({order[k], static_cast<int>(k)});
    }
    call_fixups_.resize(calls_before);
    if (!Emit(n, patches_before, stubs_before)) {
      call_fixups_.resize(calls_before);
      return false;
    }
  }
  for (const auto& [at, t] : jumps_) SetJump(at, offset_[t]);
  std::vector<size_t> exit_offset(exits_.size());
  for (size_t x = 0; x < exits_.size(); ++x) {
    exit_offset[x] = getSize();
    ExitTo(exits_[x]);
  }
  for (const auto& [at, x] : exit_jumps_) SetJump(at, exit_offset[x]);
  *call_entry = getSize();
  CallEntry(f);
  *entry = EnterStub(Op::kJitEnter, 0);
  // Entries from the interpreter load the pinned locals first.
  std::vector<int64_t> thunk(n, -1);
  for (const auto& [slot, t] : instr_patches_) {
    if (pinned_.empty()) {
      patches->push_back({slot, offset_[t]});
      continue;
    }
    if (thunk[t] < 0) {
      thunk[t] = static_cast<int64_t>(getSize());
      Reload();
      SetJump(JumpPlaceholder(-1), offset_[t]);
    }
    patches->push_back({slot, static_cast<size_t>(thunk[t])});
  }
  return true;
}

// Emits the instructions; false (with stubs and patches rewound) if one
// cannot be.
bool Gen::Emit(size_t n, size_t patches_before, size_t stubs_before) {
  rax_slot_ = -1;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t* pc = code_ + (*starts_)[i];
    offset_[i] = getSize();
    if (entered_[i]) rax_slot_ = -1;
    cur_ = i;
    weight_ = uint64_t{1} << std::min<uint32_t>(4 * depth_[i], 40);
    next_rax_slot_ = -1;
    bool ok = op_[i] != Op::kCount && Instr(i, op_[i], pc);
    rax_slot_ = next_rax_slot_;
    if (!ok) {
      // The code emitted so far is never entered.
      ud2();
      patches_->resize(patches_before);
      *stub_used_ = stubs_before;
      return false;
    }
  }
  return true;
}

// Generates the whole module once, assuming calls to every function in
// `native` can be native. Fills `entries` (null where a function has no
// generated code), `call_entry` (where native calls enter, as offsets) and
// the code and stubs of `jit`.
bool Generate(const ModuleData& m, const std::vector<uint8_t>& native, JitCode* jit,
              std::vector<const uint64_t*>* entries, std::vector<size_t>* call_entry,
              std::vector<std::pair<size_t, size_t>>* ranges) {
  HeapAllocator alloc;
  Gen gen(&alloc);
  std::vector<Gen::Patch> patches;
  size_t used = 0;
  // The trampoline, at offset 0: (fp, mem, mem_size, context, entry,
  // globals) into the registers the generated code uses.
  // The registers locals are pinned to are the caller's: saved here.
  gen.push(gen.rbx);
  gen.push(gen.rbp);
  gen.push(gen.r12);
  gen.push(gen.r13);
  gen.push(gen.r14);
  gen.push(gen.r15);
  gen.mov(gen.rax, gen.r8);
  gen.mov(gen.r8, gen.rcx);
  gen.mov(gen.r10, gen.qword[gen.r8 + offsetof(JitContext, fuel)]);
  gen.mov(gen.r11, gen.rdx);
  // The stack pointer the called code starts with, once the call has
  // pushed its return address.
  gen.lea(gen.rcx, gen.ptr[gen.rsp - 8]);
  gen.mov(gen.qword[gen.r8 + offsetof(JitContext, native_sp)], gen.rcx);
  gen.call(gen.rax);
  gen.pop(gen.r15);
  gen.pop(gen.r14);
  gen.pop(gen.r13);
  gen.pop(gen.r12);
  gen.pop(gen.rbp);
  gen.pop(gen.rbx);
  gen.ret();
  bool any = false;
  call_entry->assign(m.funcs.size(), 0);
  ranges->assign(m.funcs.size(), {0, 0});
  for (size_t fi = 0; fi < m.funcs.size(); ++fi) {
    const CompiledFunc& f = m.funcs[fi];
    size_t end = fi + 1 < m.funcs.size() ? m.funcs[fi + 1].code_offset : m.code.size();
    (*ranges)[fi].first = gen.getSize();
    if (gen.Function(m, f, end, jit->stubs.get(), &used, &patches, &(*entries)[fi], native,
                     &(*call_entry)[fi])) {
      any = true;
    } else {
      (*entries)[fi] = nullptr;
    }
    (*ranges)[fi].second = gen.getSize();
  }
  if (!any) return false;
  gen.LinkCalls(*call_entry);
  gen.ready();
  size_t size = gen.getSize();
  void* text = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (text == MAP_FAILED) return false;
  std::memcpy(text, gen.getCode(), size);
  if (mprotect(text, size, PROT_READ | PROT_EXEC) != 0) {
    munmap(text, size);
    return false;
  }
  jit->text = text;
  jit->text_size = size;
  for (const auto& p : patches) {
    *p.slot = reinterpret_cast<uint64_t>(static_cast<uint8_t*>(text) + p.offset);
  }
  return true;
}

}  // namespace

// With VTL_PERF_MAP set, the generated functions are listed in
// /tmp/perf-PID.map, the file `perf report` reads to name code it finds no
// symbols for: one line per function, "START SIZE NAME" in hex, named from
// the module's name section (or by index).
static void WritePerfMap(const ModuleData& m, const uint8_t* text,
                         const std::vector<std::pair<size_t, size_t>>& ranges) {
  static const bool enabled = std::getenv("VTL_PERF_MAP") != nullptr;
  if (!enabled) return;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::string path = "/tmp/perf-" + std::to_string(getpid()) + ".map";
  FILE* out = std::fopen(path.c_str(), "a");
  if (!out) return;
  for (size_t fi = 0; fi < ranges.size(); ++fi) {
    auto [begin, end] = ranges[fi];
    if (end <= begin) continue;
    size_t index = m.num_imported_funcs + fi;
    std::string name = index < m.func_names.size() && !m.func_names[index].empty()
                           ? m.func_names[index]
                           : "wasm-function[" + std::to_string(index) + "]";
    std::fprintf(out, "%lx %zx wasm:%s\n", reinterpret_cast<unsigned long>(text + begin),
                 end - begin, name.c_str());
  }
  std::fclose(out);
}

bool JitCompile(ModuleData& m) {
  if (m.funcs.empty()) return false;
  // Stubs per instruction: its copy with a re-entry (length + 3), a fuel
  // exit to it (3), a re-entry after a call (3) and a branch table (at most
  // its length); 3 per entry.
  size_t bound = 0;
  for (size_t fi = 0; fi < m.funcs.size(); ++fi) {
    const CompiledFunc& f = m.funcs[fi];
    size_t end = fi + 1 < m.funcs.size() ? m.funcs[fi + 1].code_offset : m.code.size();
    bound += 3 + 9 * f.instr_starts.size() + 2 * (end - f.code_offset);
  }
  std::vector<uint8_t> native(m.funcs.size(), 1);
  std::vector<const uint64_t*> entries(m.funcs.size(), nullptr);
  std::vector<size_t> call_entry;
  std::vector<std::pair<size_t, size_t>> ranges;  // native [begin, end) per function
  std::shared_ptr<JitCode> jit;
  try {
    // A function without generated code can only be called through the
    // interpreter: if any, generate again with the calls to it left to the
    // interpreter. Whether a function has code does not depend on the calls
    // it makes, so the second time is the last.
    for (int attempt = 0; attempt < 2; ++attempt) {
      jit = std::make_shared<JitCode>();
      jit->stubs.reset(new uint64_t[bound]);
      std::fill(entries.begin(), entries.end(), nullptr);
      if (!Generate(m, native, jit.get(), &entries, &call_entry, &ranges)) return false;
      bool again = false;
      for (size_t fi = 0; fi < m.funcs.size(); ++fi) {
        if (!entries[fi] && native[fi]) {
          native[fi] = 0;
          again = true;
        }
      }
      if (!again) break;
      if (attempt == 1) return false;
    }
    WritePerfMap(m, static_cast<const uint8_t*>(jit->text), ranges);
  } catch (const Xbyak::Error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (size_t fi = 0; fi < m.funcs.size(); ++fi) {
    if (!entries[fi]) continue;
    m.funcs[fi].entry = entries[fi];
    m.funcs[fi].native_call = static_cast<const uint8_t*>(jit->text) + call_entry[fi];
  }
  m.jit = std::move(jit);
  return true;
}
#endif

}  // namespace vtl::wasm::internal
