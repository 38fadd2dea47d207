/*
 * Validates one WebAssembly function body in a single pass and translates it into threaded code.
 * Each instruction appended to the code vector is a handler address followed by immediate words,
 * and values live in numbered slots, with locals first and operand-stack entries above them. A
 * type stack (vals_) and a control stack (ctrls_) check operands, while the emit helpers look at
 * the last emitted instruction, recorded in instrs_, to fold copies, constants, comparisons and
 * address additions into fused instructions. Forward branch targets are written as zero words,
 * their positions are kept for patching when the label is reached, and every target word's
 * position is also appended to target_slots_.
 */
#include "wasm/compiler.h"

#include <string>

namespace vtl::wasm::internal {
namespace {

// A type of 0 is the wildcard. Pop accepts it against any type, and it is what comes back for
// operands popped from an unreachable frame's empty stack when no type was expected.
constexpr ValType kUnknown = static_cast<ValType>(0);
constexpr ValType I32 = ValType::kI32, I64 = ValType::kI64, F32 = ValType::kF32,
                  F64 = ValType::kF64;

// Relies on the Op enumerators being laid out in the same order as the opcodes they translate, so
// a base Op plus an opcode's distance from the first opcode gives the matching Op.
Op OpAt(Op base, int delta) { return static_cast<Op>(static_cast<int>(base) + delta); }

}  // namespace

// handlers_ maps each Op to the address written as the first word of its instructions.
Compiler::Compiler(ModuleData& m, const ModuleLimits& limits,
                   const std::unordered_set<uint32_t>& declared_refs,
                   std::vector<size_t>* target_slots)
    : m_(m),
      limits_(limits),
      declared_refs_(declared_refs),
      target_slots_(target_slots),
      handlers_(HandlerTable()),
      code_(m.code) {}

// The height includes the locals because slots number the locals first. max_height_ therefore
// becomes the number of slots the function needs; for example, 3 locals and 4 values give 7.
void Compiler::Push(ValType t) {
  vals_.push_back(t);
  size_t h = locals_.size() + vals_.size();
  if (h > max_height_) max_height_ = h;
}

// Popping at the current frame's base is an error unless the frame is unreachable. There the stack
// accepts any type and hands back the expected one. kUnknown on either side matches anything, and
// *got receives the concrete type whenever one is known.
bool Compiler::Pop(Reader& r, ValType expect, ValType* got) {
  Ctrl& c = ctrls_.back();
  if (vals_.size() == c.height) {
    if (c.unreachable) {
      if (got) *got = expect;
      return true;
    }
    return Fail(r, "type mismatch: operand stack is empty");
  }
  ValType actual = vals_.back();
  vals_.pop_back();
  if (expect != kUnknown && actual != kUnknown && actual != expect) {
    return Fail(r, std::string("type mismatch: expected ") + ValTypeName(expect) + ", found " +
                       ValTypeName(actual));
  }
  if (got) *got = actual == kUnknown ? expect : actual;
  return true;
}

// The signature is popped in reverse because its last type is on top of the stack.
bool Compiler::PopVals(Reader& r, const std::vector<ValType>& types) {
  for (size_t i = types.size(); i-- > 0;) {
    if (!Pop(r, types[i])) return false;
  }
  return true;
}

void Compiler::PushVals(const std::vector<ValType>& types) {
  for (ValType t : types) Push(t);
}

// A frame is dead when its parent is dead or already unreachable. Its operators are still
// validated, but nothing is emitted for it or for anything nested inside it. height is taken after
// the caller has popped the params, so it marks the frame's base below them.
void Compiler::PushCtrl(uint8_t opcode, std::vector<ValType> params, std::vector<ValType> results) {
  Ctrl c;
  c.opcode = opcode;
  c.height = vals_.size();
  c.dead = !ctrls_.empty() && (ctrls_.back().dead || ctrls_.back().unreachable);
  c.params = std::move(params);
  c.results = std::move(results);
  ctrls_.push_back(std::move(c));
  PushVals(ctrls_.back().params);
}

// Dropping everything the frame pushed makes later pops succeed against any type until the frame
// reaches else or end.
void Compiler::SetUnreachable() {
  Ctrl& c = ctrls_.back();
  vals_.resize(c.height);
  c.unreachable = true;
}

namespace {

// True when an op's first immediate word is a destination slot that EmitLocalSet may rewrite to a
// local. Branches, calls, stores, and the table and memory bulk ops keep other data there. kCopy2
// is excluded because its second destination lives at word three, which EmitLocalSet handles
// separately.
bool ProducesDst(Op op) {
  switch (op) {
    case Op::kUnreachable: case Op::kLoopHead: case Op::kBr: case Op::kBrIf: case Op::kBrUnless:
    case Op::kBrMove: case Op::kBrIfMove: case Op::kBrTable: case Op::kReturn: case Op::kCall:
    case Op::kCallLocal: case Op::kCallIndirect: case Op::kGlobalSet: case Op::kTableSet:
    case Op::kTableFill: case Op::kTableCopy: case Op::kTableInit: case Op::kElemDrop:
    case Op::kStore8: case Op::kStore16: case Op::kStore32: case Op::kStore64:
    case Op::kMemoryInit: case Op::kDataDrop: case Op::kMemoryCopy: case Op::kMemoryFill:
    case Op::kBrIfI32Eqz: case Op::kBrUnlessI32Eqz: case Op::kExit: case Op::kCount:
    case Op::kJitEnter: case Op::kJitFuel:
    case Op::kCopy2:
      return false;
#define X(name) case Op::k##name:
      VTL_WASM_BR_CMPS(VTL_WASM_BR_NAMES)
      VTL_WASM_STORE_OPS(VTL_WASM_ADD_NAME)
#undef X
      return false;
    default:
      return true;
  }
}

// Five lookup tables indexed by Op give the fused form of an op, or kCount when it has none. They
// are filled once during static initialisation from the X-macro lists, so each list decides which
// ops gain which fused form.
struct FusionTables {
  Op imm[static_cast<int>(Op::kCount)];
  Op br_if[static_cast<int>(Op::kCount)];
  Op br_unless[static_cast<int>(Op::kCount)];
  Op add_form[static_cast<int>(Op::kCount)];
  Op addr_form[static_cast<int>(Op::kCount)];
  FusionTables() {
    for (int i = 0; i < static_cast<int>(Op::kCount); ++i) {
      imm[i] = br_if[i] = br_unless[i] = add_form[i] = addr_form[i] = Op::kCount;
    }
#define X(name) addr_form[static_cast<int>(Op::k##name)] = Op::k##name##AddR;
    VTL_WASM_LOAD_OPS(X)
#undef X
#define X(name) add_form[static_cast<int>(Op::k##name)] = Op::k##name##Add;
    VTL_WASM_LOAD_OPS(X)
    VTL_WASM_STORE_OPS(X)
#undef X
#define X(name) imm[static_cast<int>(Op::k##name)] = Op::k##name##Imm;
    VTL_WASM_IMM_BINOPS(X)
#undef X
#define X(name)                                                          \
  br_if[static_cast<int>(Op::k##name)] = Op::kBrIf##name;                \
  br_if[static_cast<int>(Op::k##name##Imm)] = Op::kBrIf##name##Imm;      \
  br_unless[static_cast<int>(Op::k##name)] = Op::kBrUnless##name;        \
  br_unless[static_cast<int>(Op::k##name##Imm)] = Op::kBrUnless##name##Imm;
    VTL_WASM_BR_CMPS(X)
#undef X
    br_if[static_cast<int>(Op::kI32Eqz)] = Op::kBrIfI32Eqz;
    br_unless[static_cast<int>(Op::kI32Eqz)] = Op::kBrUnlessI32Eqz;
  }
};
const FusionTables kFusions;

}  // namespace

// Each instruction is recorded with its first word's position, so later peephole steps can
// inspect, rewrite or drop it, and Compile reports these positions as instr_starts.
void Compiler::Emit(Op op) {
  instrs_.push_back({code_.size(), op});
  code_.push_back(reinterpret_cast<uint64_t>(handlers_[static_cast<int>(op)]));
}

// When the last instruction only copied a value into slot s, the read takes the copy's source
// instead and the copy is deleted. For example, a copy of local 0 into slot 5 followed by a use of
// slot 5 becomes a direct use of slot 0. Callers with several operands fold the one emitted last
// first.
uint64_t Compiler::Operand(uint64_t s) {
  if (LastIs(Op::kCopy) && LastImm(1) == s) {
    uint64_t src = LastImm(2);
    DropLast();
    return src;
  }
  if (LastIs(Op::kCopy2) && LastImm(3) == s) {
    // Keep the first copy of the pair.
    uint64_t src = LastImm(4);
    SplitLastCopy2();
    return src;
  }
  return s;
}

// Truncates the five-word pair to its first three words (handler, destination, source) and
// relabels it as a single copy, dropping the second pair.
void Compiler::SplitLastCopy2() {
  size_t pos = instrs_.back().pos;
  code_.resize(pos + 3);
  code_[pos] = reinterpret_cast<uint64_t>(handlers_[static_cast<int>(Op::kCopy)]);
  instrs_.back().op = Op::kCopy;
}

// A copy emitted right after another copy merges with it into one Copy2. The first pair stays at
// words one and two, and the new pair goes to words three and four.
void Compiler::EmitCopy(uint64_t d, uint64_t a) {
  if (LastIs(Op::kCopy)) {
    size_t pos = instrs_.back().pos;
    code_[pos] = reinterpret_cast<uint64_t>(handlers_[static_cast<int>(Op::kCopy2)]);
    instrs_.back().op = Op::kCopy2;
    Imm(d);
    Imm(a);
    return;
  }
  Emit(Op::kCopy);
  Imm(d);
  Imm(a);
}

// Only a constant that is the very last instruction and writes exactly slot s is taken. It is
// removed so that its value can become an immediate.
bool Compiler::TakeConst(uint64_t s, uint64_t* k) {
  if (LastIs(Op::kConst) && LastImm(1) == s) {
    *k = LastImm(2);
    DropLast();
    return true;
  }
  return false;
}

// Layout: handler, destination, then the operand slot after copy folding.
void Compiler::EmitUnary(Op op, uint64_t a, uint64_t d) {
  uint64_t sa = Operand(a);
  Emit(op);
  Imm(d);
  Imm(sa);
}

// Only the right operand is tried as a constant, since it was pushed last. For example, x + 5
// becomes one I32AddImm whose last word is 5, instead of a Const followed by an Add.
void Compiler::EmitBinary(Op op, uint64_t a, uint64_t b, uint64_t d) {
  uint64_t k;
  Op imm = kFusions.imm[static_cast<int>(op)];
  if (imm != Op::kCount && TakeConst(b, &k)) {
    uint64_t sa = Operand(a);
    Emit(imm);
    Imm(d);
    Imm(sa);
    Imm(k);
    return;
  }
  if (op == Op::kI32Add || op == Op::kI32Xor) {
    // Chains of additions or exclusive ors (and xors of rotations, as in
    // hash functions) become one instruction when the inner result is a
    // temporary consumed here.
    auto fused = [&](Op inner) {
      if (inner == op) return op == Op::kI32Add ? Op::kI32Add3 : Op::kI32Xor3;
      if (op == Op::kI32Xor && inner == Op::kI32RotlImm) return Op::kI32XorRotlImm;
      return Op::kCount;
    };
    auto inner_of = [&](uint64_t s) {
      // An inner instruction qualifies only when it is the last one, starts at or after barrier_,
      // and writes exactly slot s.
      if (instrs_.empty() || instrs_.back().pos < barrier_ || LastImm(1) != s) return Op::kCount;
      return fused(instrs_.back().op);
    };
    // b is checked first because its producer would be the latest instruction; for example, a + (x
    // + y) becomes I32Add3 with words d, a, x, y.
    Op f = inner_of(b);
    if (f != Op::kCount) {
      uint64_t x = LastImm(2), y = LastImm(3);
      DropLast();
      uint64_t sa = Operand(a);
      Emit(f);
      Imm(d);
      Imm(sa);
      Imm(x);
      Imm(y);
      return;
    }
    // Once b's copy has been folded, a's producer may be the last instruction. Since addition and
    // xor commute, (x + y) + b is emitted with b in the first operand position.
    uint64_t sb = Operand(b);
    f = inner_of(a);
    if (f != Op::kCount) {
      uint64_t x = LastImm(2), y = LastImm(3);
      DropLast();
      Emit(f);
      Imm(d);
      Imm(sb);
      Imm(x);
      Imm(y);
      return;
    }
    uint64_t sa = Operand(a);
    Emit(op);
    Imm(d);
    Imm(sa);
    Imm(sb);
    return;
  }
  // b is folded before a because copies are emitted in push order, so the copy feeding b is the
  // later one and must go first.
  uint64_t sb = Operand(b);
  uint64_t sa = Operand(a);
  Emit(op);
  Imm(d);
  Imm(sa);
  Imm(sb);
}

// Rather than computing into a stack slot and copying, the last instruction is retargeted to write
// the local. For example, an add into slot 4 followed by local.set 1 becomes an add whose
// destination is 1. For tee the value must stay on the stack, so a copy from the local back into s
// follows.
void Compiler::EmitLocalSet(uint64_t local, uint64_t s, bool tee) {
  // For a Copy2 whose second destination is s, word three is overwritten with the local.
  if (LastIs(Op::kCopy2) && LastImm(3) == s) {
    code_[instrs_.back().pos + 3] = local;
    if (tee) EmitCopy(s, local);
    return;
  }
  if (!instrs_.empty() && instrs_.back().pos >= barrier_ && ProducesDst(instrs_.back().op) &&
      LastImm(1) == s) {
    // The producer of the value writes the local directly.
    code_[instrs_.back().pos + 1] = local;
    if (tee) EmitCopy(s, local);
    return;
  }
  EmitCopy(local, s);
}

// The fused comparison's operands, or the plain condition slot, are held in pending_ instead of
// being written now, because the target word must come first. EmitTarget, or an explicit
// FlushPending, appends them after it.
void Compiler::EmitCondBranch(bool unless, uint64_t c) {
  if (!instrs_.empty() && instrs_.back().pos >= barrier_) {
    Op last = instrs_.back().op;
    Op fused = unless ? kFusions.br_unless[static_cast<int>(last)] : kFusions.br_if[static_cast<int>(last)];
    if (fused != Op::kCount && LastImm(1) == c) {
      // The comparison's operands were already folded when it was emitted.
      bool unary = last == Op::kI32Eqz;
      pending_a_ = LastImm(2);
      pending_b_ = unary ? 0 : LastImm(3);
      pending_operands_ = unary ? 1 : 2;
      DropLast();
      Emit(fused);
      return;
    }
  }
  uint64_t sc = Operand(c);
  Emit(unless ? Op::kBrUnless : Op::kBrIf);
  pending_a_ = sc;
  pending_operands_ = 1;
}

// A loop's target lies behind the branch and is already known. Any other target is written as a
// zero word whose position joins the frame's fixups, to be patched at its else or end.
void Compiler::EmitTarget(Ctrl& target) {
  target_slots_->push_back(code_.size());
  if (target.opcode == 0x03) {
    code_.push_back(target.loop_target);
  } else {
    target.fixups.push_back(code_.size());
    code_.push_back(0);
  }
  FlushPending();
}

// Writes the held operands in order, then clears the count so that a later flush writes nothing.
void Compiler::FlushPending() {
  if (pending_operands_ >= 1) Imm(pending_a_);
  if (pending_operands_ >= 2) Imm(pending_b_);
  pending_operands_ = 0;
}

// The n results occupy the top n slots, and src is the lowest of them. Only a single result may be
// taken straight from a copy's source. Layout: handler, count, first slot.
void Compiler::EmitReturn() {
  size_t n = type_->results.size();
  uint64_t src = n ? TopSlot(n - 1) : 0;
  if (n == 1) src = Operand(src);
  Emit(Op::kReturn);
  Imm(n);
  Imm(src);
}

// A branch to the outermost frame is a return. Otherwise the label's n values on top of the stack
// move to the target's base, unless they already sit there. For example, with 2 locals, 5 values
// and n = 1, src is 6.
void Compiler::EmitBranch(uint32_t depth) {
  if (depth == ctrls_.size() - 1) {
    EmitReturn();
    return;
  }
  Ctrl& target = ctrls_[ctrls_.size() - 1 - depth];
  size_t n = LabelTypes(target).size();
  uint64_t src = locals_.size() + vals_.size() - n;
  uint64_t dst = HeightSlot(target.height);
  if (n == 0 || src == dst) {
    Emit(Op::kBr);
    EmitTarget(target);
  } else {
    Emit(Op::kBrMove);
    EmitTarget(target);
    Imm(n);
    Imm(src);
    Imm(dst);
  }
}

void Compiler::EmitBranchIf(uint32_t depth, uint64_t c) {
  if (depth == ctrls_.size() - 1) {
    // br_if to the function's label: skip a return when the condition is false.
    EmitCondBranch(true, c);
    size_t slot = code_.size();
    target_slots_->push_back(slot);
    Imm(0);
    FlushPending();
    EmitReturn();
    // The skip target recorded above is patched to point just past the return, so a false
    // condition falls through to the following code.
    PatchHere(slot);
    PlaceLabel();
    return;
  }
  Ctrl& target = ctrls_[ctrls_.size() - 1 - depth];
  size_t n = LabelTypes(target).size();
  uint64_t src = locals_.size() + vals_.size() - n;
  uint64_t dst = HeightSlot(target.height);
  // A branch that must move values takes the condition as a plain slot, so comparison fusion is
  // used only when no move is needed.
  if (n != 0 && src != dst) {
    uint64_t sc = Operand(c);
    Emit(Op::kBrIfMove);
    EmitTarget(target);
    Imm(sc);
    Imm(n);
    Imm(src);
    Imm(dst);
    return;
  }
  EmitCondBranch(false, c);
  EmitTarget(target);
}

// 0x40 is the empty type, and one value-type byte gives a single result with no params. Anything
// else is read as a signed 33-bit index into the module's types, which supplies both params and
// results; a negative index is malformed.
bool Compiler::BlockType(Reader& r, std::vector<ValType>* params, std::vector<ValType>* results) {
  uint8_t b = {};
  if (!r.Peek(&b)) return Fail(r, "unexpected end");
  if (b == 0x40) {
    r.Skip(1);
    return true;
  }
  if (b == 0x7F || b == 0x7E || b == 0x7D || b == 0x7C || b == 0x70 || b == 0x6F) {
    r.Skip(1);
    results->push_back(static_cast<ValType>(b));
    return true;
  }
  if (b == 0x7B) return Fail(r, "SIMD (v128) is not supported");
  int64_t idx = {};
  if (!r.S33(&idx)) return false;
  if (idx < 0) return Fail(r, "malformed block type");
  if (static_cast<uint64_t>(idx) >= m_.types.size()) {
    return Fail(r, "unknown type " + std::to_string(idx));
  }
  *params = m_.types[idx].params;
  *results = m_.types[idx].results;
  return true;
}

// align is the log2 of the access size, and natural_align comes from the memory table below. For
// example, a 4-byte load has natural_align 2, so an align of 3 fails. An align of 64 or more is
// rejected as multi-memory.
bool Compiler::MemArg(Reader& r, uint32_t natural_align, uint32_t* offset) {
  uint32_t align = {};
  if (!r.U32(&align) || !r.U32(offset)) return false;
  if (align >= 64) return Fail(r, "multiple memories are not supported");
  if (m_.memories.empty()) return Fail(r, "unknown memory 0");
  if (align > natural_align) return Fail(r, "alignment must not be larger than natural");
  return true;
}

// Per-function state is reset here, so one Compiler can compile the module's functions one after
// another. out->code_offset marks where this function's words begin in the code vector.
bool Compiler::Compile(uint32_t func_index, Reader& r, CompiledFunc* out) {
  out->type = m_.func_types[func_index];
  type_ = &m_.types[out->type];
  locals_ = type_->params;
  vals_.clear();
  ctrls_.clear();
  max_height_ = locals_.size();
  uint32_t groups = {};
  if (!r.U32(&groups)) return false;
  uint64_t total = locals_.size();
  for (uint32_t i = 0; i < groups; ++i) {
    uint32_t count = {};
    ValType t = {};
    if (!r.U32(&count)) return false;
    // The running total is checked before locals_ grows, so an oversized count fails without being
    // allocated.
    total += count;
    if (total > limits_.max_locals) return Fail(r, "too many locals");
    uint8_t b = {};
    if (!r.Byte(&b)) return false;
    switch (b) {
      case 0x7F: case 0x7E: case 0x7D: case 0x7C: case 0x70: case 0x6F:
        t = static_cast<ValType>(b);
        break;
      case 0x7B:
        return Fail(r, "SIMD (v128) is not supported");
      default:
        return Fail(r, "malformed value type");
    }
    locals_.insert(locals_.end(), count, t);
  }
  // Only now are the declared locals known, so the starting height is set again to include them.
  max_height_ = locals_.size();
  out->num_params = type_->params.size();
  out->num_locals = locals_.size();
  out->num_results = type_->results.size();
  out->code_offset = code_.size();
  instrs_.clear();
  pending_operands_ = 0;
  PlaceLabel();
  // The function's own frame has opcode 0 and the signature's results, and its end emits the final
  // return.
  PushCtrl(0, {}, type_->results);
  if (!Body(r)) return false;
  // max_height_ counts the locals as well, so they are added to the stack limit before comparing.
  if (max_height_ > limits_.max_function_stack + locals_.size()) {
    return Fail(r, "function stack too deep");
  }
  out->max_height = max_height_;
  out->instr_starts.clear();
  out->instr_starts.reserve(instrs_.size());
  for (const Emitted& e : instrs_) out->instr_starts.push_back(static_cast<uint32_t>(e.pos));
  return true;
}

// Reads one operator at a time until the function's final end pops the last frame; any bytes left
// after that are an error.
bool Compiler::Body(Reader& r) {
  while (!ctrls_.empty()) {
    uint8_t op = {};
    if (!r.Byte(&op)) return Fail(r, "unexpected end of section or function");
    if (!Instr(r, op)) return false;
  }
  if (!r.done()) return Fail(r, "section size mismatch: operators remaining after end of function");
  return true;
}

// live is read once, before the operator changes any frame, so each operator is emitted according
// to the state it starts in.
bool Compiler::Instr(Reader& r, uint8_t op) {
  const bool live = Live();
  switch (op) {
    case 0x00:  // unreachable
      if (live) Emit(Op::kUnreachable);
      SetUnreachable();
      return true;
    // nop needs neither validation nor code.
    case 0x01:
      return true;
    case 0x02:
    case 0x03:
    case 0x04: {  // block, loop, if
      std::vector<ValType> params, results;
      if (!BlockType(r, &params, &results)) return false;
      uint64_t cond = 0;
      if (op == 0x04) {
        // The condition's slot must be read before Pop removes it; with an empty stack, Pop
        // decides whether that is an error.
        cond = vals_.empty() ? 0 : TopSlot();
        if (!Pop(r, I32)) return false;
      }
      if (!PopVals(r, params)) return false;
      PushCtrl(op, std::move(params), std::move(results));
      Ctrl& c = ctrls_.back();
      if (c.dead) return true;
      if (op == 0x03) {
        PlaceLabel();
        c.loop_target = code_.size();  // back-edges spend fuel when taken
      } else if (op == 0x04) {
        // If the condition is false, if jumps to its else or end. The placeholder word is patched
        // by else, or by end when there is no else.
        EmitCondBranch(true, cond);
        target_slots_->push_back(code_.size());
        c.else_fixup = code_.size();
        Imm(0);
        FlushPending();
      }
      return true;
    }
    case 0x05: {  // else
      Ctrl& c = ctrls_.back();
      if (c.opcode != 0x04) return Fail(r, "else without matching if");
      if (!PopVals(r, c.results)) return false;
      if (vals_.size() != c.height) return Fail(r, "type mismatch: values remaining on stack at end of block");
      if (!c.dead) {
        if (!c.unreachable) {
          // If the then arm can fall through, it jumps over the else arm to the end.
          Emit(Op::kBr);
          EmitTarget(c);
        }
        PatchHere(c.else_fixup);
        c.else_fixup = SIZE_MAX;
        PlaceLabel();
      }
      // Relabelling the frame makes a second else fail and exempts it from end's if-without-else
      // check. The else arm starts reachable, with the block's params pushed again.
      c.opcode = 0x05;
      c.unreachable = false;
      PushVals(c.params);
      return true;
    }
    case 0x0B: {  // end
      Ctrl& c = ctrls_.back();
      if (!PopVals(r, c.results)) return false;
      if (vals_.size() != c.height) return Fail(r, "type mismatch: values remaining on stack at end of block");
      // An if without else passes its params through the missing arm, so they must equal its
      // results.
      if (c.opcode == 0x04 && c.params != c.results) {
        return Fail(r, "type mismatch: if without else must leave its parameters unchanged");
      }
      // At the function's frame, a reachable end returns its results, and popping the last frame
      // ends Body's loop.
      if (c.opcode == 0) {
        if (!c.unreachable) {
          PushVals(c.results);
          EmitReturn();
          vals_.clear();
        }
        ctrls_.pop_back();
        return true;
      }
      if (!c.dead) {
        // This is where the false branch of an if without else lands, along with every forward
        // branch to this frame.
        if (c.else_fixup != SIZE_MAX) PatchHere(c.else_fixup);
        for (size_t slot : c.fixups) PatchHere(slot);
        PlaceLabel();
      }
      std::vector<ValType> results = std::move(c.results);
      ctrls_.pop_back();
      PushVals(results);
      return true;
    }
    case 0x0C:
    case 0x0D: {  // br, br_if
      uint32_t depth = 0;
      if (!r.U32(&depth)) return false;
      if (depth >= ctrls_.size()) return Fail(r, "unknown label");
      uint64_t cond = 0;
      if (op == 0x0D) {
        if (live) cond = TopSlot();
        if (!Pop(r, I32)) return false;
      }
      // The label's values are type-checked and pushed back. br_if leaves them for the
      // fall-through path, while br then discards them with SetUnreachable.
      std::vector<ValType> copy = LabelTypes(ctrls_[ctrls_.size() - 1 - depth]);
      if (!PopVals(r, copy)) return false;
      PushVals(copy);
      if (live) {
        if (op == 0x0C) {
          EmitBranch(depth);
        } else {
          EmitBranchIf(depth, cond);
        }
      }
      if (op == 0x0C) SetUnreachable();
      return true;
    }
    case 0x0E: {  // br_table
      uint32_t count = 0;
      if (!r.U32(&count)) return false;
      // Every depth takes at least one byte, so a count larger than the bytes left is rejected
      // before the vector is sized.
      if (count > r.remaining()) return Fail(r, "unexpected end");
      std::vector<uint32_t> depths(count + 1);
      for (uint32_t i = 0; i <= count; ++i) {
        if (!r.U32(&depths[i])) return false;
        if (depths[i] >= ctrls_.size()) return Fail(r, "unknown label");
      }
      uint64_t cond = live ? TopSlot() : 0;
      if (!Pop(r, I32)) return false;
      // The default label, the last depth read, fixes the arity that every target must share.
      const size_t arity = LabelTypes(ctrls_[ctrls_.size() - 1 - depths[count]]).size();
      for (uint32_t d : depths) {
        const auto& types = LabelTypes(ctrls_[ctrls_.size() - 1 - d]);
        if (types.size() != arity) return Fail(r, "type mismatch: br_table targets differ in arity");
        // Check the operands against each label without consuming them.
        std::vector<ValType> saved = vals_;
        if (!PopVals(r, types)) return false;
        vals_ = std::move(saved);
      }
      if (live) {
        uint64_t sc = Operand(cond);
        uint64_t src = locals_.size() + vals_.size() - arity;
        // Layout: handler, condition, arity, source slot, count, then count + 1 entries of a
        // target word and a destination slot, with the default entry last.
        Emit(Op::kBrTable);
        Imm(sc);
        Imm(arity);
        Imm(src);
        Imm(count);
        std::vector<size_t> return_slots;
        for (uint32_t d : depths) {
          // Entries aimed at the function frame jump to one shared return placed after the table.
          // Their destination is src itself, so no values move before that return.
          if (d == ctrls_.size() - 1) {
            target_slots_->push_back(code_.size());
            return_slots.push_back(code_.size());
            Imm(0);
            Imm(src);
            continue;
          }
          Ctrl& target = ctrls_[ctrls_.size() - 1 - d];
          EmitTarget(target);
          Imm(HeightSlot(target.height));
        }
        if (!return_slots.empty()) {
          for (size_t slot : return_slots) PatchHere(slot);
          PlaceLabel();
          Emit(Op::kReturn);
          Imm(arity);
          Imm(src);
        }
      }
      SetUnreachable();
      return true;
    }
    case 0x0F:  // return
      if (!PopVals(r, type_->results)) return false;
      if (live) {
        PushVals(type_->results);
        EmitReturn();
      }
      SetUnreachable();
      return true;
    case 0x10: {  // call
      uint32_t idx = 0;
      if (!r.U32(&idx)) return false;
      if (idx >= m_.func_types.size()) return Fail(r, "unknown function " + std::to_string(idx));
      const FuncType& t = m_.types[m_.func_types[idx]];
      if (!PopVals(r, t.params)) return false;
      // base is the slot of the first argument, and the callee's results are written back starting
      // at that same slot.
      uint64_t base = HeightSlot(vals_.size());
      PushVals(t.results);
      if (live) {
        if (idx < m_.num_imported_funcs) {
          Emit(Op::kCall);
          Imm(idx);
        } else {
          Emit(Op::kCallLocal);
          // A local call carries the address of the callee's entry in m_.funcs, so that vector
          // must keep its storage for as long as this code runs.
          Imm(reinterpret_cast<uint64_t>(&m_.funcs[idx - m_.num_imported_funcs]));
        }
        Imm(base);
      }
      return true;
    }
    case 0x11: {  // call_indirect
      uint32_t type_idx = 0, table = 0;
      if (!r.U32(&type_idx) || !r.U32(&table)) return false;
      if (type_idx >= m_.types.size()) return Fail(r, "unknown type " + std::to_string(type_idx));
      if (table >= m_.tables.size()) return Fail(r, "unknown table " + std::to_string(table));
      // The table must hold function references.
      if (m_.tables[table].elem != ValType::kFuncRef) return Fail(r, "type mismatch: call_indirect on a table of externref");
      uint64_t index_slot = live ? TopSlot() : 0;
      if (!Pop(r, I32)) return false;
      const FuncType& t = m_.types[type_idx];
      if (!PopVals(r, t.params)) return false;
      uint64_t base = HeightSlot(vals_.size());
      PushVals(t.results);
      if (live) {
        uint64_t si = Operand(index_slot);
        Emit(Op::kCallIndirect);
        Imm(type_idx);
        Imm(table);
        Imm(si);
        Imm(base);
      }
      return true;
    }
    case 0x12: case 0x13:
      return Fail(r, "tail calls are not supported");
    case 0x06: case 0x07: case 0x08: case 0x09: case 0x18: case 0x19:
      return Fail(r, "exception handling is not supported");
    case 0x1A:  // drop: the slot is simply reused
      return Pop(r, kUnknown);
    case 0x1B:
    case 0x1C: {  // select
      ValType want = kUnknown;
      if (op == 0x1C) {
        uint32_t n = 0;
        if (!r.U32(&n)) return false;
        if (n != 1) return Fail(r, "invalid result arity");
        uint8_t b = 0;
        if (!r.Byte(&b)) return false;
        if (b == 0x7B) return Fail(r, "SIMD (v128) is not supported");
        if (b != 0x7F && b != 0x7E && b != 0x7D && b != 0x7C && b != 0x70 && b != 0x6F) {
          return Fail(r, "malformed value type");
        }
        want = static_cast<ValType>(b);
      }
      // c is read before any pop. After the push, d is the slot of the first operand and also
      // receives the result, while d + 1 holds the second. Copies are folded in the order c, b, a,
      // the reverse of how they were emitted.
      uint64_t c = live ? TopSlot() : 0;
      ValType a = kUnknown, b = kUnknown;
      if (!Pop(r, I32) || !Pop(r, want, &b) || !Pop(r, want, &a)) return false;
      if (op == 0x1B) {
        // Untyped select accepts only numeric operands of one type. A kUnknown side from an
        // unreachable stack takes the other side's type.
        if ((a != kUnknown && IsRef(a)) || (b != kUnknown && IsRef(b))) {
          return Fail(r, "type mismatch: select without a type needs numeric operands");
        }
        if (a != kUnknown && b != kUnknown && a != b) return Fail(r, "type mismatch in select");
        Push(a == kUnknown ? b : a);
      } else {
        Push(want);
      }
      if (live) {
        uint64_t d = TopSlot();
        uint64_t sc = Operand(c);
        uint64_t sb = Operand(d + 1);
        uint64_t sa = Operand(d);
        Emit(Op::kSelect);
        Imm(d);
        Imm(sa);
        Imm(sb);
        Imm(sc);
      }
      return true;
    }
    case 0x20:
    case 0x21:
    case 0x22: {  // local.get/set/tee
      uint32_t idx = 0;
      if (!r.U32(&idx)) return false;
      if (idx >= locals_.size()) return Fail(r, "unknown local " + std::to_string(idx));
      ValType t = locals_[idx];
      if (op == 0x20) {
        Push(t);
        // The local is copied into the new top slot; a consumer that follows usually folds this
        // copy away through Operand.
        if (live) EmitCopy(TopSlot(), idx);
        return true;
      }
      // The slot is read before Pop removes it, since the value sits there until the set is
      // emitted.
      uint64_t s = live ? TopSlot() : 0;
      if (!Pop(r, t)) return false;
      if (op == 0x22) Push(t);
      if (live) EmitLocalSet(idx, s, op == 0x22);
      return true;
    }
    case 0x23:
    case 0x24: {  // global.get/set
      uint32_t idx = 0;
      if (!r.U32(&idx)) return false;
      if (idx >= m_.globals.size()) return Fail(r, "unknown global " + std::to_string(idx));
      const GlobalType& g = m_.globals[idx];
      if (op == 0x23) {
        Push(g.type);
        if (live) {
          Emit(Op::kGlobalGet);
          Imm(TopSlot());
          Imm(idx);
        }
      } else {
        if (!g.is_mutable) return Fail(r, "global is immutable");
        uint64_t s = live ? TopSlot() : 0;
        if (!Pop(r, g.type)) return false;
        if (live) {
          uint64_t sa = Operand(s);
          Emit(Op::kGlobalSet);
          Imm(idx);
          Imm(sa);
        }
      }
      return true;
    }
    case 0x25:
    case 0x26: {  // table.get/set
      uint32_t idx = 0;
      if (!r.U32(&idx)) return false;
      if (idx >= m_.tables.size()) return Fail(r, "unknown table " + std::to_string(idx));
      ValType t = m_.tables[idx].elem;
      if (op == 0x25) {
        uint64_t a = live ? TopSlot() : 0;
        if (!Pop(r, I32)) return false;
        Push(t);
        if (live) {
          uint64_t sa = Operand(a);
          Emit(Op::kTableGet);
          // The element is written into the slot that held the index.
          Imm(a);
          Imm(idx);
          Imm(sa);
        }
      } else {
        uint64_t b = live ? TopSlot() : 0;
        if (!Pop(r, t) || !Pop(r, I32)) return false;
        if (live) {
          uint64_t sb = Operand(b);
          // The index sits in the slot just below the value.
          uint64_t sa = Operand(b - 1);
          Emit(Op::kTableSet);
          Imm(idx);
          Imm(sa);
          Imm(sb);
        }
      }
      return true;
    }
    case 0x41:
    case 0x42:
    case 0x43:
    case 0x44: {
      uint64_t bits = 0;
      ValType t = I32;
      if (op == 0x41) {
        int32_t v = 0;
        if (!r.S32(&v)) return false;
        // An i32 constant is stored zero-extended to 64 bits, so -1 becomes 0x00000000FFFFFFFF.
        // This matches the zero-extended i32 slots that the numeric code relies on.
        bits = static_cast<uint32_t>(v);
      } else if (op == 0x42) {
        int64_t v = 0;
        if (!r.S64(&v)) return false;
        bits = static_cast<uint64_t>(v);
        t = I64;
      } else if (op == 0x43) {
        uint32_t v = 0;
        if (!r.Fixed32(&v)) return false;
        bits = v;
        t = F32;
      } else {
        // Float constants keep their raw bit pattern.
        if (!r.Fixed64(&bits)) return false;
        t = F64;
      }
      Push(t);
      if (live) {
        Emit(Op::kConst);
        Imm(TopSlot());
        Imm(bits);
      }
      return true;
    }
    case 0x3F:
    case 0x40: {  // memory.size, memory.grow
      uint8_t zero = 0;
      if (!r.Byte(&zero)) return false;
      if (zero != 0) return Fail(r, "zero byte expected");
      if (m_.memories.empty()) return Fail(r, "unknown memory 0");
      if (op == 0x40) {
        uint64_t a = live ? TopSlot() : 0;
        if (!Pop(r, I32)) return false;
        Push(I32);
        // memory.grow reads its page count from a slot and writes its result back to that same
        // slot.
        if (live) EmitUnary(Op::kMemoryGrow, a, a);
      } else {
        Push(I32);
        if (live) {
          Emit(Op::kMemorySize);
          Imm(TopSlot());
        }
      }
      return true;
    }
    case 0xD0: {  // ref.null
      uint8_t b = 0;
      if (!r.Byte(&b)) return false;
      if (b != 0x70 && b != 0x6F) return Fail(r, "malformed reference type");
      Push(static_cast<ValType>(b));
      if (live) {
        Emit(Op::kConst);
        Imm(TopSlot());
        // A null reference is the word 0.
        Imm(0);
      }
      return true;
    }
    case 0xD1: {  // ref.is_null
      uint64_t a = live ? TopSlot() : 0;
      ValType t = kUnknown;
      if (!Pop(r, kUnknown, &t)) return false;
      if (t != kUnknown && !IsRef(t)) return Fail(r, "type mismatch: ref.is_null needs a reference");
      Push(I32);
      if (live) EmitUnary(Op::kRefIsNull, a, a);
      return true;
    }
    case 0xD2: {  // ref.func
      uint32_t idx = 0;
      if (!r.U32(&idx)) return false;
      if (idx >= m_.func_types.size()) return Fail(r, "unknown function " + std::to_string(idx));
      // Only functions listed in declared_refs_ may be referenced here.
      if (!declared_refs_.count(idx)) return Fail(r, "undeclared function reference");
      Push(ValType::kFuncRef);
      if (live) {
        Emit(Op::kRefFunc);
        Imm(TopSlot());
        Imm(idx);
      }
      return true;
    }
    case 0xFC:
      return PrefixedFC(r);
    case 0xFD:
      return Fail(r, "SIMD is not supported");
    case 0xFE:
      return Fail(r, "threads (atomics) are not supported");
    default:
      break;
  }
  if (op >= 0x28 && op <= 0x3E) {
    struct MemOp {
      Op op;
      uint32_t align;
      ValType type;
      bool store;
    };
    // There is one entry per opcode from 0x28 to 0x3E, in opcode order: the handler, the natural
    // alignment as a log2, the value type, and whether it stores. Float accesses share the integer
    // handlers of the same width, since slots hold raw bits.
    static constexpr MemOp kMem[] = {
        {Op::kLoad32, 2, I32, false},    {Op::kLoad64, 3, I64, false},
        {Op::kLoad32, 2, F32, false},    {Op::kLoad64, 3, F64, false},
        {Op::kLoad8S32, 0, I32, false},  {Op::kLoad8U, 0, I32, false},
        {Op::kLoad16S32, 1, I32, false}, {Op::kLoad16U, 1, I32, false},
        {Op::kLoad8S64, 0, I64, false},  {Op::kLoad8U, 0, I64, false},
        {Op::kLoad16S64, 1, I64, false}, {Op::kLoad16U, 1, I64, false},
        {Op::kLoad32S64, 2, I64, false}, {Op::kLoad32, 2, I64, false},
        {Op::kStore32, 2, I32, true},    {Op::kStore64, 3, I64, true},
        {Op::kStore32, 2, F32, true},    {Op::kStore64, 3, F64, true},
        {Op::kStore8, 0, I32, true},     {Op::kStore16, 1, I32, true},
        {Op::kStore8, 0, I64, true},     {Op::kStore16, 1, I64, true},
        {Op::kStore32, 2, I64, true},
    };
    const MemOp& mo = kMem[op - 0x28];
    uint32_t offset = 0;
    if (!MemArg(r, mo.align, &offset)) return false;
    uint64_t top = live ? TopSlot() : 0;
    const Op add_form = kFusions.add_form[static_cast<int>(mo.op)];
    if (mo.store) {
      if (!Pop(r, mo.type) || !Pop(r, I32)) return false;
      if (live) {
        // The value's copy is folded first because it was pushed last. If the address slot was
        // then filled by base + constant, the store's Add form does that addition, with the layout
        // base, constant, value, offset.
        uint64_t sb = Operand(top);
        if (LastIs(Op::kI32AddImm) && LastImm(1) == top - 1) {
          // The address is base + constant: let the store add it.
          uint64_t base = LastImm(2), k = LastImm(3);
          DropLast();
          Emit(add_form);
          Imm(base);
          Imm(k);
          Imm(sb);
          Imm(offset);
        } else {
          uint64_t sa = Operand(top - 1);
          Emit(mo.op);
          Imm(sa);
          Imm(sb);
          Imm(offset);
        }
      }
    } else {
      if (!Pop(r, I32)) return false;
      Push(mo.type);
      if (live) {
        // A load writes its result into the address slot. base + constant uses the Add form and
        // base + index uses the AddR form, so the addition and the load become one instruction.
        if (LastIs(Op::kI32AddImm) && LastImm(1) == top) {
          uint64_t base = LastImm(2), k = LastImm(3);
          DropLast();
          Emit(add_form);
          Imm(top);
          Imm(base);
          Imm(k);
          Imm(offset);
        } else if (LastIs(Op::kI32Add) && LastImm(1) == top) {
          uint64_t base = LastImm(2), index = LastImm(3);
          DropLast();
          Emit(kFusions.addr_form[static_cast<int>(mo.op)]);
          Imm(top);
          Imm(base);
          Imm(index);
          Imm(offset);
        } else {
          uint64_t sa = Operand(top);
          Emit(mo.op);
          Imm(top);
          Imm(sa);
          Imm(offset);
        }
      }
    }
    return true;
  }
  if (op >= 0x45 && op <= 0xC4) {
    // Operand and result types of the numeric instructions, by range.
    ValType a = kUnknown, b = kUnknown, res = kUnknown;
    // Each range of the numeric opcodes sets its operand and result types. For example, 0x6A falls
    // in the branch ending at 0x78, so it takes two i32 and gives an i32; b stays kUnknown for
    // unary ops.
    if (op == 0x45) { a = I32; res = I32; }
    else if (op <= 0x4F) { a = b = I32; res = I32; }
    else if (op == 0x50) { a = I64; res = I32; }
    else if (op <= 0x5A) { a = b = I64; res = I32; }
    else if (op <= 0x60) { a = b = F32; res = I32; }
    else if (op <= 0x66) { a = b = F64; res = I32; }
    else if (op <= 0x69) { a = I32; res = I32; }
    else if (op <= 0x78) { a = b = I32; res = I32; }
    else if (op <= 0x7B) { a = I64; res = I64; }
    else if (op <= 0x8A) { a = b = I64; res = I64; }
    else if (op <= 0x91) { a = F32; res = F32; }
    else if (op <= 0x98) { a = b = F32; res = F32; }
    else if (op <= 0x9F) { a = F64; res = F64; }
    else if (op <= 0xA6) { a = b = F64; res = F64; }
    else {
      // Each row is indexed by the opcode minus 0xA7 and gives the operand type, then the result
      // type.
      static constexpr ValType kConv[][2] = {
          {I64, I32}, {F32, I32}, {F32, I32}, {F64, I32}, {F64, I32},  // A7-AB
          {I32, I64}, {I32, I64},                                      // AC-AD
          {F32, I64}, {F32, I64}, {F64, I64}, {F64, I64},              // AE-B1
          {I32, F32}, {I32, F32}, {I64, F32}, {I64, F32}, {F64, F32},  // B2-B6
          {I32, F64}, {I32, F64}, {I64, F64}, {I64, F64}, {F32, F64},  // B7-BB
          {F32, I32}, {F64, I64}, {I32, F32}, {I64, F64},              // BC-BF
          {I32, I32}, {I32, I32}, {I64, I64}, {I64, I64}, {I64, I64},  // C0-C4
      };
      a = kConv[op - 0xA7][0];
      res = kConv[op - 0xA7][1];
    }
    // top is the right operand of a binary op, or the only operand of a unary op. Binary results
    // go to top - 1; for example, if top is 4, the operands are slots 3 and 4 and the result lands
    // in 3.
    uint64_t top = live ? TopSlot() : 0;
    if (b != kUnknown && !Pop(r, b)) return false;
    if (!Pop(r, a)) return false;
    Push(res);
    if (!live) return true;
    // Zero-extended i32 slots make these free.
    if (op == 0xAD || (op >= 0xBC && op <= 0xBF)) return true;
    // No instruction is emitted for the free conversions above, so the value keeps its slot and
    // bits.
    Op o = OpAt(Op::kI32Eqz, op - 0x45);
    if (b != kUnknown) {
      EmitBinary(o, top - 1, top, top - 1);
    } else {
      EmitUnary(o, top, top);
    }
    return true;
  }
  return Fail(r, "illegal opcode " + std::to_string(op));
}

bool Compiler::PrefixedFC(Reader& r) {
  const bool live = Live();
  uint32_t sub = 0;
  if (!r.U32(&sub)) return false;
  // top is read before any pop so each sub-op can address its operands from it. With three
  // operands, top - 2 is the first, and the handler finds the other two above it.
  uint64_t top = live ? TopSlot() : 0;
  if (sub <= 7) {
    static constexpr ValType kIn[] = {F32, F32, F64, F64, F32, F32, F64, F64};
    if (!Pop(r, kIn[sub])) return false;
    Push(sub < 4 ? I32 : I64);
    // Sub-ops 0 to 7 map by offset from kI32TruncSatF32S; the first four yield i32 and the rest
    // i64.
    if (live) EmitUnary(OpAt(Op::kI32TruncSatF32S, sub), top, top);
    return true;
  }
  switch (sub) {
    case 8: {  // memory.init
      uint32_t seg = 0;
      uint8_t zero = 0;
      if (!r.U32(&seg) || !r.Byte(&zero)) return false;
      if (zero != 0) return Fail(r, "zero byte expected");
      if (m_.memories.empty()) return Fail(r, "unknown memory 0");
      // Without a data count section no segment index can be checked, so memory.init requires one,
      // as data.drop does below.
      if (!m_.data_count) return Fail(r, "data count section required");
      if (seg >= *m_.data_count) return Fail(r, "unknown data segment " + std::to_string(seg));
      if (!Pop(r, I32) || !Pop(r, I32) || !Pop(r, I32)) return false;
      if (live) {
        Emit(Op::kMemoryInit);
        Imm(seg);
        Imm(top - 2);
      }
      return true;
    }
    case 9: {  // data.drop
      uint32_t seg = 0;
      if (!r.U32(&seg)) return false;
      if (!m_.data_count) return Fail(r, "data count section required");
      if (seg >= *m_.data_count) return Fail(r, "unknown data segment " + std::to_string(seg));
      if (live) {
        Emit(Op::kDataDrop);
        Imm(seg);
      }
      return true;
    }
    case 10:
    case 11: {  // memory.copy, memory.fill
      uint8_t zero = 0;
      if (!r.Byte(&zero)) return false;
      if (zero != 0) return Fail(r, "zero byte expected");
      if (sub == 10) {
        if (!r.Byte(&zero)) return false;
        if (zero != 0) return Fail(r, "zero byte expected");
      }
      if (m_.memories.empty()) return Fail(r, "unknown memory 0");
      if (!Pop(r, I32) || !Pop(r, I32) || !Pop(r, I32)) return false;
      if (live) {
        Emit(sub == 10 ? Op::kMemoryCopy : Op::kMemoryFill);
        Imm(top - 2);
      }
      return true;
    }
    case 12: {  // table.init
      uint32_t seg = 0, table = 0;
      if (!r.U32(&seg) || !r.U32(&table)) return false;
      if (table >= m_.tables.size()) return Fail(r, "unknown table " + std::to_string(table));
      if (seg >= m_.elems.size()) return Fail(r, "unknown elem segment " + std::to_string(seg));
      // The segment's element type must match the table's.
      if (m_.elems[seg].type != m_.tables[table].elem) return Fail(r, "type mismatch");
      if (!Pop(r, I32) || !Pop(r, I32) || !Pop(r, I32)) return false;
      if (live) {
        Emit(Op::kTableInit);
        Imm(seg);
        Imm(table);
        Imm(top - 2);
      }
      return true;
    }
    case 13: {  // elem.drop
      uint32_t seg = 0;
      if (!r.U32(&seg)) return false;
      if (seg >= m_.elems.size()) return Fail(r, "unknown elem segment " + std::to_string(seg));
      if (live) {
        Emit(Op::kElemDrop);
        Imm(seg);
      }
      return true;
    }
    case 14: {  // table.copy
      uint32_t dst = 0, src = 0;
      if (!r.U32(&dst) || !r.U32(&src)) return false;
      if (dst >= m_.tables.size()) return Fail(r, "unknown table " + std::to_string(dst));
      if (src >= m_.tables.size()) return Fail(r, "unknown table " + std::to_string(src));
      if (m_.tables[dst].elem != m_.tables[src].elem) return Fail(r, "type mismatch");
      if (!Pop(r, I32) || !Pop(r, I32) || !Pop(r, I32)) return false;
      if (live) {
        Emit(Op::kTableCopy);
        Imm(dst);
        Imm(src);
        Imm(top - 2);
      }
      return true;
    }
    case 15:
    case 16:
    case 17: {  // table.grow, table.size, table.fill
      uint32_t table = 0;
      if (!r.U32(&table)) return false;
      if (table >= m_.tables.size()) return Fail(r, "unknown table " + std::to_string(table));
      ValType t = m_.tables[table].elem;
      if (sub == 15) {
        if (!Pop(r, I32) || !Pop(r, t)) return false;
        Push(I32);
        if (live) {
          uint64_t sn = Operand(top);
          uint64_t si = Operand(top - 1);
          Emit(Op::kTableGrow);
          // The result goes to top - 1, the slot where the initial value was.
          Imm(top - 1);
          Imm(table);
          Imm(si);
          Imm(sn);
        }
      } else if (sub == 16) {
        Push(I32);
        if (live) {
          Emit(Op::kTableSize);
          Imm(TopSlot());
          Imm(table);
        }
      } else {
        // Three operands are popped from the top down: an i32, a value of the table's type, then
        // another i32. The handler reads all three starting at top - 2.
        if (!Pop(r, I32) || !Pop(r, t) || !Pop(r, I32)) return false;
        if (live) {
          Emit(Op::kTableFill);
          Imm(table);
          Imm(top - 2);
        }
      }
      return true;
    }
    default:
      return Fail(r, "illegal opcode 0xfc " + std::to_string(sub));
  }
}

}  // namespace vtl::wasm::internal
