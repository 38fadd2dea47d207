// The interpreter: threaded code over the translated instruction array, one
// contiguous value stack (locals followed by operands per frame) and an
// explicit frame stack, so guest calls never recurse natively.
#include <bit>
#include <cmath>
#include <cstring>
#ifdef VTL_WASM_PROFILE
#include <algorithm>
#include <cstdio>
#include <unordered_map>
#endif

#include "wasm/jit.h"
#include "wasm/ops.h"
#include "wasm/runtime.h"

namespace vtl::wasm::internal {
namespace {

// Back-edges and calls between two reads of the clock.
constexpr int64_t kFuel = 4096;

// Trap messages shared by every linear-memory and bulk-memory bounds check below, and by every
// table bounds check.
constexpr const char* kOutOfBounds = "out of bounds memory access";
constexpr const char* kTableOutOfBounds = "out of bounds table access";

// Every slot is 64 bits wide. U32 keeps the low half, which is how 32-bit values are read and how
// handlers zero-extend 32-bit results. S32 reads that same low half as signed.
inline uint32_t U32(uint64_t v) { return static_cast<uint32_t>(v); }
inline int32_t S32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
inline int64_t S64(uint64_t v) { return static_cast<int64_t>(v); }
// Floats live in slots as raw bits. An f32 occupies the low 32 bits and FromF32 leaves the upper
// half zero, so bit patterns, NaN payloads included, survive a round trip unchanged.
inline float F32(uint64_t v) { return std::bit_cast<float>(static_cast<uint32_t>(v)); }
inline double F64(uint64_t v) { return std::bit_cast<double>(v); }
inline uint64_t FromF32(float f) { return std::bit_cast<uint32_t>(f); }
inline uint64_t FromF64(double d) { return std::bit_cast<uint64_t>(d); }

// A NaN in either operand yields a NaN through a + b. Mixed zeros need their own case because a <
// b is false for them: with a = -0 and b = +0 the plain compare would pick b = +0, while this
// branch returns the negative one.
template <typename T>
T WasmMin(T a, T b) {
  if (std::isnan(a) || std::isnan(b)) return a + b;
  if (a == 0 && b == 0) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
// The mirror of WasmMin. For mixed zeros it returns the positive one: a = -0 and b = +0 gives b =
// +0.
template <typename T>
T WasmMax(T a, T b) {
  if (std::isnan(a) || std::isnan(b)) return a + b;
  if (a == 0 && b == 0) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}
// Works on raw bits: the magnitude comes from a and the sign bit from b, so a NaN in a keeps its
// payload and the result stays within 32 bits.
inline uint64_t CopySign32(uint64_t a, uint64_t b) {
  return (U32(a) & 0x7FFFFFFFu) | (U32(b) & 0x80000000u);
}
inline uint64_t CopySign64(uint64_t a, uint64_t b) {
  return (a & 0x7FFFFFFFFFFFFFFFull) | (b & 0x8000000000000000ull);
}

// Saturating float-to-integer conversion. NaN gives 0 and out-of-range values clamp to the type's
// limits. For unsigned I, lo is 0, so any x <= 0 (for example -0.7) returns 0.
template <typename I, typename F>
I TruncSat(F x) {
  if (std::isnan(x)) return 0;
  constexpr I lo = std::numeric_limits<I>::min();
  constexpr I hi = std::numeric_limits<I>::max();
  // lo is 0 or a negated power of two, so it converts to F exactly and the comparison is exact.
  if (x <= static_cast<F>(lo)) return lo;
  if (x >= static_cast<F>(hi)) return hi;  // hi rounds up to 2^N in F
  // Only values strictly inside the range reach this cast, so the conversion is always defined.
  return static_cast<I>(x);
}

// Copies n slots from fp[src] to fp[dst] (dst below src, or equal).
inline void MoveSlots(uint64_t* fp, uint64_t src, uint64_t dst, uint64_t n) {
  // The copy runs forward. That is correct for overlapping ranges only when dst is at or below
  // src: with dst above src, early writes would overwrite sources that have not been read yet.
  if (src == dst) return;
  for (uint64_t i = 0; i < n; ++i) fp[dst + i] = fp[src + i];
}

#ifdef VTL_WASM_PROFILE
// The map is created on first use and never destroyed. Keys are handler addresses, the same words
// that NEXT dispatches on.
std::unordered_map<uint64_t, uint64_t>& ProfileCounts() {
  static auto* m = new std::unordered_map<uint64_t, uint64_t>;
  return *m;
}
// Called once per dispatched instruction with the handler address found at pc.
void ProfileCount(uint64_t h) { ++ProfileCounts()[h]; }
#endif

// Interprets f until its outermost frame returns, a trap occurs, or a host function fails. When
// table_out is non-null it only publishes the label-address table and returns, touching no other
// argument; HandlerTable relies on this, passing null for everything else. Translated code stores
// these label addresses as its opcodes, and they are only meaningful inside this function.
Status Run(Store* store, FuncInst* f, const uint64_t* args, uint64_t* results, Deadline deadline,
           const std::stop_token* stop, const void* const** table_out) {
// Expands each op in VTL_WASM_OPS order into the address of its handler label, so index i of
// kLabels is the handler for Op number i; PrintProfile depends on that order.
#define X(name) &&L_##name,
  static const void* const kLabels[] = {VTL_WASM_OPS(X)};
#undef X
  // This must return before store or f is dereferenced, since the table-only call passes null for
  // both.
  if (table_out) {
    *table_out = kLabels;
    return Ok();
  }

  // A one-word instruction whose handler is L_Exit. It acts as the return address saved for the
  // outermost frame, so returning from the entry function dispatches to L_Exit.
  const uint64_t exit_stub[1] = {reinterpret_cast<uint64_t>(&&L_Exit)};
  uint64_t* const stack = store->values.get();
  uint64_t* const stack_end = stack + store->values_size;
  Frame* const frames_end = store->frames.get() + store->frames_size;
  // ftop points at the next free Frame. The frame stack grows upward toward frames_end.
  Frame* ftop = store->frames.get();

  InstanceState* inst = f->inst;
  uint8_t* mem = nullptr;
  uint64_t mem_size = 0;
  // Fuel counts branches and calls down to zero. The clock and the stop token are consulted only
  // when it runs out.
  int64_t fuel = kFuel;
  const char* trap = nullptr;
  ErrorKind trap_kind = ErrorKind::kGeneric;
  Error host_error;

  // The entry function's frame starts at stack[0]. Its arguments are placed there, and Return
  // later copies its results to that same base, which is where L_Exit reads them.
  const size_t nparams = f->type->params.size();
  for (size_t i = 0; i < nparams; ++i) stack[i] = args[i];
  uint64_t* fp = stack;
  uint64_t* nfp = stack;  // the callee's frame: its arguments are there
  // do_enter saves this pc as the outermost frame's return address.
  const uint64_t* pc = exit_stub;
  const CompiledFunc* cf = f->code;
  InstanceState* new_inst = inst;
  FuncInst* callee = f;
  JitContext jc;
  jc.frames_end = frames_end;
  jc.stack_end = stack_end;
  // Gives generated code a native-stack bound: the current frame address minus kJitNativeStack,
  // which assumes the native stack grows downward.
  jc.sp_limit = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - kJitNativeStack;

// Caches the memory base and size in locals. It must be rerun whenever inst changes or memory may
// have grown: on enter, on return, after memory.grow and after a host call. An instance without
// memory gets size 0, so every access traps.
#define RELOAD_MEM()                  \
  do {                                \
    if (inst->memory) {               \
      mem = inst->memory->base;       \
      mem_size = inst->memory->bytes; \
    } else {                          \
      mem = nullptr;                  \
      mem_size = 0;                   \
    }                                 \
  } while (0)
#ifdef VTL_WASM_PROFILE
// The profiling variant counts each handler before jumping to it.
#define NEXT()                                   \
  do {                                           \
    ProfileCount(*pc);                           \
    goto* reinterpret_cast<const void*>(*pc);    \
  } while (0)
#else
// Each instruction starts with its handler address, and its operands follow at pc[1], pc[2] and so
// on.
#define NEXT() goto* reinterpret_cast<const void*>(*pc)
#endif
// trap_kind stays kGeneric unless FUEL or the entry checks set it just before trapping.
#define TRAP(msg)  \
  do {             \
    trap = (msg);  \
    goto do_trap;  \
  } while (0)
// Runs the clock and cancellation checks once every kFuel (4096) decrements. The deadline is
// tested before cancellation, and the counter is reset only when both checks pass.
#define FUEL()                                  \
  do {                                          \
    if (__builtin_expect(--fuel <= 0, 0)) {     \
      if (Clock::now() >= deadline) {           \
        trap_kind = ErrorKind::kDeadline;       \
        TRAP("deadline exceeded");              \
      }                                         \
      if (stop && stop->stop_requested()) {     \
        trap_kind = ErrorKind::kCancelled;      \
        TRAP("call cancelled");                 \
      }                                         \
      fuel = kFuel;                             \
    }                                           \
  } while (0)
// Operand i of the current instruction names a slot relative to the frame base fp.
#define R(i) fp[pc[i]]
// Branch and call targets are stored as absolute pointers into translated code.
#define TARGET(i) reinterpret_cast<const uint64_t*>(pc[i])

  RELOAD_MEM();
  // Checked once up front, so an expired deadline or a pending stop fails the call even if the
  // guest would never spend fuel.
  if (Clock::now() >= deadline) {
    trap_kind = ErrorKind::kDeadline;
    TRAP("deadline exceeded");
  }
  if (stop && stop->stop_requested()) {
    trap_kind = ErrorKind::kCancelled;
    TRAP("call cancelled");
  }
  // A host entry function runs with nfp = stack, where the arguments were copied, and with pc =
  // exit_stub, so it finishes at L_Exit.
  if (f->host) goto do_host_call;
  goto do_enter;

// Shared by Call and CallIndirect, which only know a FuncInst; host functions branch off here.
do_call:
  // callee and nfp are set; pc points past the call instruction.
  if (callee->host) goto do_host_call;
  cf = callee->code;
  new_inst = callee->inst;
  goto do_enter;

// Pushes the caller's state and switches to the callee's frame.
do_enter: {
  // cf, new_inst and nfp are set.
  if (ftop == frames_end) TRAP("call stack exhausted");
  // max_height covers locals and every operand slot of the function. After this one check, no
  // instruction in the body needs its own value-stack check.
  if (nfp + cf->max_height > stack_end) TRAP("call stack exhausted");
  // The saved pc already points past the call instruction, so Return resumes at the next
  // instruction.
  ftop->ret_pc = pc;
  ftop->fp = fp;
  ftop->inst = inst;
  ++ftop;
  fp = nfp;
  // Parameters were written at nfp by the caller. Only the remaining locals are zeroed: with
  // num_params 2 and num_locals 5, slots 2, 3 and 4 are cleared.
  for (uint64_t* p = fp + cf->num_params, *e = fp + cf->num_locals; p < e; ++p) *p = 0;
  pc = cf->entry;
  // Memory is reloaded only on cross-instance calls; same-instance calls keep the cached base and
  // size.
  if (new_inst != inst) {
    inst = new_inst;
    RELOAD_MEM();
  }
  // Calls spend fuel as well as branches, so deep recursion without loops still reaches the clock
  // checks.
  FUEL();
  NEXT();
}

// Converts raw slots into typed Values for the host. Up to 8 arguments and 8 results stay on the
// native stack; larger counts use heap vectors.
do_host_call: {
  const FuncType& t = *callee->type;
  const size_t np = t.params.size(), nr = t.results.size();
  Value argv_small[8], resv_small[8];
  std::vector<Value> argv_big, resv_big;
  Value* argv = argv_small;
  Value* resv = resv_small;
  if (np > 8) {
    argv_big.resize(np);
    argv = argv_big.data();
  }
  if (nr > 8) {
    resv_big.resize(nr);
    resv = resv_big.data();
  }
  // Results are written over the argument slots at nfp, the same place where a guest callee's
  // Return leaves its results.
  uint64_t* base = nfp;
  // The arguments are already in place, so only room for the results has to be checked.
  if (base + nr > stack_end) TRAP("call stack exhausted");
  for (size_t i = 0; i < np; ++i) argv[i] = Value{t.params[i], base[i]};
  // Each result Value is given its declared type and zero bits before the host sees it.
  for (size_t i = 0; i < nr; ++i) resv[i] = Value{t.results[i], 0};
  // The host runs against the callee's instance, not the caller's.
  CallContext cx(callee->inst, deadline);
  Status st;
  // Exceptions are turned into errors here, so none of them unwind through the interpreter loop.
  try {
    st = (*callee->host)(cx, std::span<const Value>(argv, np), std::span<Value>(resv, nr));
  } catch (const std::exception& e) {
    st = Err(std::string("host function failed: ") + e.what());
  } catch (...) {
    st = Err("host function failed");
  }
  // The host's error is returned as is, keeping its own kind, rather than going through TRAP.
  if (!st) {
    host_error = std::move(st.error());
    goto do_host_trap;
  }
  for (size_t i = 0; i < nr; ++i) {
    uint64_t bits = resv[i].bits;
    // Masks 32-bit results to their low half, so they sit zero-extended in their slots just as the
    // handlers' own 32-bit results do.
    if (t.results[i] == ValType::kI32 || t.results[i] == ValType::kF32) bits = U32(bits);
    base[i] = bits;
  }
  // The host may have grown or replaced memory.
  RELOAD_MEM();
  // When the host function is the entry function, no frame was pushed and pc is still exit_stub.
  // Jumping straight to L_Exit returns its results without a fuel check that could turn a finished
  // call into a deadline trap.
  if (pc == exit_stub) goto L_Exit;
  FUEL();
  NEXT();
}

// Reached only through the outermost frame's return address, whose results start at stack[0].
L_Exit: {
  const size_t nr = f->type->results.size();
  for (size_t i = 0; i < nr; ++i) results[i] = stack[i];
  return Ok();
}

do_trap:
  return Err(trap, trap_kind);
do_host_trap:
  return Err(std::move(host_error));

// Setting fuel to 1 makes FUEL reach zero at once and run the clock and stop checks. Execution
// then falls through to L_JitEnter, which reads the entry function and its argument from pc[1] and
// pc[2] of this same instruction.
L_JitFuel:
  // Generated code ran out of fuel at a taken branch.
  fuel = 1;
  FUEL();
// Fuel and the frame stack are lent to generated code through jc, and the code returns the next
// interpreter pc.
L_JitEnter:
  // The generated code may call and return natively: it hands back the
  // frame it left in and the frame stack as it left it (same instance).
  jc.fuel = fuel;
  jc.ftop = ftop;
  jc.inst = inst;
  // Generated code receives the frame base, the cached memory, the context, a per-site argument
  // and the instance's global pointers.
  pc = reinterpret_cast<JitEntryFn>(pc[1])(fp, mem, mem_size, &jc, pc[2], inst->globals.data());
  // Only fuel, fp and ftop come back. inst is unchanged, so the memory cache stays valid without
  // RELOAD_MEM.
  fuel = jc.fuel;
  fp = jc.fp;
  ftop = jc.ftop;
  NEXT();
L_Unreachable:
  TRAP("unreachable");
// A one-word marker at a loop header that only spends fuel.
L_LoopHead:
  FUEL();
  ++pc;
  NEXT();
// Every taken branch spends fuel: loops need one to repeat.
#define TAKE(cond, skip) \
  do {                   \
    if (cond) {          \
      FUEL();            \
      pc = TARGET(1);    \
    } else {             \
      pc += (skip);      \
    }                    \
  } while (0)
// Layout "target". An unconditional branch always spends fuel.
L_Br:
  FUEL();
  pc = TARGET(1);
  NEXT();
// Layout "target cond", three words. Only i32 cond values are tested, through U32.
L_BrIf:
  TAKE(U32(R(2)), 3);
  NEXT();
L_BrUnless:
  TAKE(!U32(R(2)), 3);
  NEXT();
// Layout "target count src dst". Moves the count branch values from slot src down to slot dst,
// where the target block expects them, then jumps.
L_BrMove:
  FUEL();
  MoveSlots(fp, pc[3], pc[4], pc[2]);
  pc = TARGET(1);
  NEXT();
// Layout "target cond count src dst", six words. The values move only when the branch is taken.
L_BrIfMove:
  if (U32(R(2))) {
    FUEL();
    MoveSlots(fp, pc[4], pc[5], pc[3]);
    pc = TARGET(1);
  } else {
    pc += 6;
  }
  NEXT();
// Layout "index count src n", then n + 1 pairs of (target, dst) starting at pc[5]. Any index above
// n selects the last pair, the default: with n = 3 and index 7, i becomes 3 and the entry is at pc
// + 11.
L_BrTable: {
  FUEL();
  uint64_t count = pc[4];
  uint64_t i = U32(R(1));
  if (i > count) i = count;
  const uint64_t* e = pc + 5 + 2 * i;
  MoveSlots(fp, pc[3], e[1], pc[2]);
  pc = reinterpret_cast<const uint64_t*>(e[0]);
  NEXT();
}
// Layout "n src". Copies the n results from fp + src to fp[0], the slot where the caller placed
// this frame's nfp, so the caller finds them at its call site. The forward copy is correct because
// src is never below fp.
L_Return: {
  uint64_t n = pc[1];
  const uint64_t* src = fp + pc[2];
  for (uint64_t i = 0; i < n; ++i) fp[i] = src[i];
  --ftop;
  pc = ftop->ret_pc;
  fp = ftop->fp;
  if (ftop->inst != inst) {
    inst = ftop->inst;
    RELOAD_MEM();
  }
  NEXT();
}
// Layout "func frame". The caller has already written the arguments at fp + frame, which becomes
// the callee's base.
L_Call:
  callee = inst->funcs[pc[1]];
  nfp = fp + pc[2];
  pc += 3;
  goto do_call;
// Same layout, but pc[1] holds the compiled code of a same-instance function directly. This skips
// the funcs lookup, the host check and any instance switch.
L_CallLocal:
  cf = reinterpret_cast<const CompiledFunc*>(pc[1]);
  nfp = fp + pc[2];
  new_inst = inst;
  pc += 3;
  goto do_enter;
// Layout "type table index frame". Table elements hold FuncInst pointers, with 0 meaning empty.
// Signatures match when their type ids are equal.
L_CallIndirect: {
  TableInst* t = inst->tables[pc[2]];
  uint32_t i = U32(R(3));
  if (i >= t->elems.size()) TRAP("undefined element");
  callee = reinterpret_cast<FuncInst*>(t->elems[i]);
  if (!callee) TRAP("uninitialized element");
  if (callee->type_id != inst->m->type_ids[pc[1]]) TRAP("indirect call type mismatch");
  nfp = fp + pc[4];
  pc += 5;
  goto do_call;
}
// Layout "d a b cond". Only the low 32 bits of cond are tested.
L_Select: {
  uint64_t v = U32(R(4)) ? R(2) : R(3);
  R(1) = v;
  pc += 5;
  NEXT();
}
L_Copy:
  R(1) = R(2);
  pc += 3;
  NEXT();
// Fused forms of common sequences. Wider intermediate sums are truncated once at the end.
L_I32Add3:
  R(1) = U32(R(2) + R(3) + R(4));
  pc += 5;
  NEXT();
L_I32Xor3:
  R(1) = U32(R(2) ^ R(3) ^ R(4));
  pc += 5;
  NEXT();
// Layout "d a b k": d = a xor rotl(b, k mod 32).
L_I32XorRotlImm:
  R(1) = U32(R(2) ^ std::rotl(U32(R(3)), static_cast<int>(pc[4] & 31)));
  pc += 5;
  NEXT();
L_Copy2:
  R(1) = R(2);
  R(3) = R(4);
  pc += 5;
  NEXT();
// Globals are reached through pointers, so a global shared between instances is read and written
// in one place.
L_GlobalGet:
  R(1) = inst->globals[pc[2]]->value;
  pc += 3;
  NEXT();
L_GlobalSet:
  inst->globals[pc[1]]->value = R(2);
  pc += 3;
  NEXT();
L_Const:
  R(1) = pc[2];
  pc += 3;
  NEXT();

// Layout "d table index". Elements are raw 64-bit references.
L_TableGet: {
  TableInst* t = inst->tables[pc[2]];
  uint32_t i = U32(R(3));
  if (i >= t->elems.size()) TRAP(kTableOutOfBounds);
  R(1) = t->elems[i];
  pc += 4;
  NEXT();
}
L_TableSet: {
  TableInst* t = inst->tables[pc[1]];
  uint32_t i = U32(R(2));
  if (i >= t->elems.size()) TRAP(kTableOutOfBounds);
  t->elems[i] = R(3);
  pc += 4;
  NEXT();
}
// The element count is reported as a 32-bit value.
L_TableSize:
  R(1) = U32(inst->tables[pc[2]]->elems.size());
  pc += 3;
  NEXT();
// Layout "d table init n". The sum old + n is computed in 64 bits, so it cannot wrap. Exceeding
// max leaves the table unchanged and returns 0xFFFFFFFF: with old 10, n 5 and max 12, the result
// is 0xFFFFFFFF.
L_TableGrow: {
  TableInst* t = inst->tables[pc[2]];
  uint64_t init = R(3);
  uint64_t n = U32(R(4));
  uint64_t old = t->elems.size();
  if (old + n > t->max) {
    R(1) = 0xFFFFFFFFu;
  } else {
    t->elems.resize(old + n, init);
    R(1) = U32(old);
  }
  pc += 5;
  NEXT();
}
// The three operands sit in consecutive slots at fp + pc[2]: index, value, count. The check is
// done in 64 bits, so n = 0 at i equal to the size passes, while any larger i traps.
L_TableFill: {
  TableInst* t = inst->tables[pc[1]];
  const uint64_t* a = fp + pc[2];
  uint64_t i = U32(a[0]), val = a[1], n = U32(a[2]);
  if (i + n > t->elems.size()) TRAP(kTableOutOfBounds);
  for (uint64_t k = 0; k < n; ++k) t->elems[i + k] = val;
  pc += 3;
  NEXT();
}
// memmove is used because source and destination may be the same table with overlapping ranges.
L_TableCopy: {
  TableInst* dt = inst->tables[pc[1]];
  TableInst* st = inst->tables[pc[2]];
  const uint64_t* a = fp + pc[3];
  uint64_t d = U32(a[0]), s = U32(a[1]), n = U32(a[2]);
  if (s + n > st->elems.size() || d + n > dt->elems.size()) TRAP(kTableOutOfBounds);
  if (n) std::memmove(dt->elems.data() + d, st->elems.data() + s, n * sizeof(uint64_t));
  pc += 4;
  NEXT();
}
// Copies from passive segment pc[1]. Both ranges are checked before any element is written, so a
// trap leaves the table unchanged.
L_TableInit: {
  const std::vector<uint64_t>& seg = inst->elems[pc[1]];
  TableInst* t = inst->tables[pc[2]];
  const uint64_t* a = fp + pc[3];
  uint64_t d = U32(a[0]), s = U32(a[1]), n = U32(a[2]);
  if (s + n > seg.size() || d + n > t->elems.size()) TRAP(kTableOutOfBounds);
  for (uint64_t k = 0; k < n; ++k) t->elems[d + k] = seg[s + k];
  pc += 4;
  NEXT();
}
// A dropped segment is empty. Later table.init calls then trap for any n > 0 but still succeed for
// n = 0 at s = 0.
L_ElemDrop:
  inst->elems[pc[1]].clear();
  inst->elems[pc[1]].shrink_to_fit();
  pc += 2;
  NEXT();

// Loads: "d a offset"; the Add forms "d a k offset" take the address as
// the 32-bit sum a + k.
#define LOAD(name, T, expr)                                   \
  L_##name: {                                                 \
    uint64_t ea = uint64_t{U32(R(2))} + pc[3];                \
    if (ea + sizeof(T) > mem_size) TRAP(kOutOfBounds);        \
    T v;                                                      \
    std::memcpy(&v, mem + ea, sizeof(T));                     \
    R(1) = (expr);                                            \
    pc += 4;                                                  \
    NEXT();                                                   \
  }                                                           \
  L_##name##Add: {                                            \
    uint64_t ea = uint64_t{U32(R(2) + pc[3])} + pc[4];        \
    if (ea + sizeof(T) > mem_size) TRAP(kOutOfBounds);        \
    T v;                                                      \
    std::memcpy(&v, mem + ea, sizeof(T));                     \
    R(1) = (expr);                                            \
    pc += 5;                                                  \
    NEXT();                                                   \
  }                                                           \
  L_##name##AddR: {                                           \
    uint64_t ea = uint64_t{U32(R(2) + R(3))} + pc[4];         \
    if (ea + sizeof(T) > mem_size) TRAP(kOutOfBounds);        \
    T v;                                                      \
    std::memcpy(&v, mem + ea, sizeof(T));                     \
    R(1) = (expr);                                            \
    pc += 5;                                                  \
    NEXT();                                                   \
  }
  // The effective address is formed in 64 bits, so base plus offset cannot wrap, and it is then
  // checked against mem_size. For example, Load32 at ea 65533 with mem_size 65536 gives 65537 >
  // 65536 and traps. Signed loads sign-extend, and the 32-bit forms then truncate to the low half.
  LOAD(Load8S32, int8_t, U32(static_cast<int32_t>(v)))
  LOAD(Load8S64, int8_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
  LOAD(Load8U, uint8_t, v)
  LOAD(Load16S32, int16_t, U32(static_cast<int32_t>(v)))
  LOAD(Load16S64, int16_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
  LOAD(Load16U, uint16_t, v)
  LOAD(Load32, uint32_t, v)
  LOAD(Load32S64, int32_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
  LOAD(Load64, uint64_t, v)
#undef LOAD
// Stores: "a b offset"; the Add forms "a k b offset".
#define STORE(name, T)                                        \
  L_##name: {                                                 \
    uint64_t ea = uint64_t{U32(R(1))} + pc[3];                \
    if (ea + sizeof(T) > mem_size) TRAP(kOutOfBounds);        \
    T v = static_cast<T>(R(2));                               \
    std::memcpy(mem + ea, &v, sizeof(T));                     \
    pc += 4;                                                  \
    NEXT();                                                   \
  }                                                           \
  L_##name##Add: {                                            \
    uint64_t ea = uint64_t{U32(R(1) + pc[2])} + pc[4];        \
    if (ea + sizeof(T) > mem_size) TRAP(kOutOfBounds);        \
    T v = static_cast<T>(R(3));                               \
    std::memcpy(mem + ea, &v, sizeof(T));                     \
    pc += 5;                                                  \
    NEXT();                                                   \
  }
  STORE(Store8, uint8_t)
  STORE(Store16, uint16_t)
  STORE(Store32, uint32_t)
  STORE(Store64, uint64_t)
#undef STORE

L_MemorySize:
  // Reports the size in pages, not bytes.
  R(1) = inst->memory->pages;
  pc += 2;
  NEXT();
L_MemoryGrow: {
  // The int64 result is truncated to 32 bits, so -1 becomes 0xFFFFFFFF. The base may move and the
  // size changes, hence the reload.
  int64_t old = inst->memory->Grow(U32(R(2)));
  R(1) = U32(static_cast<uint64_t>(old));
  RELOAD_MEM();
  pc += 3;
  NEXT();
}
L_MemoryInit: {
  // Layout "segment args". Both ranges are checked in 64 bits before copying, and n = 0 skips
  // memcpy.
  std::span<const uint8_t> seg = inst->datas[pc[1]];
  const uint64_t* a = fp + pc[2];
  uint64_t d = U32(a[0]), s = U32(a[1]), n = U32(a[2]);
  if (s + n > seg.size() || d + n > mem_size) TRAP(kOutOfBounds);
  if (n) std::memcpy(mem + d, seg.data() + s, n);
  pc += 3;
  NEXT();
}
// A dropped segment becomes an empty span, so later memory.init calls with n > 0 trap.
L_DataDrop:
  inst->datas[pc[1]] = {};
  pc += 2;
  NEXT();
// The operands are in consecutive slots: dest, src, count. memmove handles overlapping ranges.
L_MemoryCopy: {
  const uint64_t* a = fp + pc[1];
  uint64_t d = U32(a[0]), s = U32(a[1]), n = U32(a[2]);
  if (s + n > mem_size || d + n > mem_size) TRAP(kOutOfBounds);
  if (n) std::memmove(mem + d, mem + s, n);
  pc += 2;
  NEXT();
}
L_MemoryFill: {
  const uint64_t* a = fp + pc[1];
  uint64_t d = U32(a[0]), n = U32(a[2]);
  // Only the low byte of the value operand is used.
  uint8_t v = static_cast<uint8_t>(a[1]);
  if (d + n > mem_size) TRAP(kOutOfBounds);
  if (n) std::memset(mem + d, v, n);
  pc += 2;
  NEXT();
}
// Null references are encoded as 0.
L_RefIsNull:
  R(1) = R(2) == 0 ? 1 : 0;
  pc += 3;
  NEXT();
// Function references are FuncInst pointers, the same encoding CallIndirect reads from tables.
L_RefFunc:
  R(1) = reinterpret_cast<uint64_t>(inst->funcs[pc[2]]);
  pc += 3;
  NEXT();

// Operator semantics on 64-bit slots, shared by the plain, immediate and
// branch forms.
#define E_I32Eqz(a) (U32(a) == 0)
// Comparisons yield 0 or 1. The i32 forms look only at the low 32 bits, so the upper halves never
// affect the result.
#define E_I32Eq(a, b) (U32(a) == U32(b))
#define E_I32Ne(a, b) (U32(a) != U32(b))
#define E_I32LtS(a, b) (S32(a) < S32(b))
#define E_I32LtU(a, b) (U32(a) < U32(b))
#define E_I32GtS(a, b) (S32(a) > S32(b))
#define E_I32GtU(a, b) (U32(a) > U32(b))
#define E_I32LeS(a, b) (S32(a) <= S32(b))
#define E_I32LeU(a, b) (U32(a) <= U32(b))
#define E_I32GeS(a, b) (S32(a) >= S32(b))
#define E_I32GeU(a, b) (U32(a) >= U32(b))
#define E_I64Eq(a, b) ((a) == (b))
#define E_I64Ne(a, b) ((a) != (b))
#define E_I64LtS(a, b) (S64(a) < S64(b))
#define E_I64LtU(a, b) ((a) < (b))
#define E_I64GtS(a, b) (S64(a) > S64(b))
#define E_I64GtU(a, b) ((a) > (b))
#define E_I64LeS(a, b) (S64(a) <= S64(b))
#define E_I64LeU(a, b) ((a) <= (b))
#define E_I64GeS(a, b) (S64(a) >= S64(b))
#define E_I64GeU(a, b) ((a) >= (b))
#define E_I32Add(a, b) U32((a) + (b))
#define E_I32Sub(a, b) U32((a) - (b))
// The operands are truncated before multiplying, so the product stays in unsigned 32-bit
// arithmetic.
#define E_I32Mul(a, b) U32(U32(a) * U32(b))
#define E_I32And(a, b) U32((a) & (b))
#define E_I32Or(a, b) U32((a) | (b))
#define E_I32Xor(a, b) U32((a) ^ (b))
// Shift counts are masked to 31 or 63, which keeps large counts defined in C++.
#define E_I32Shl(a, b) U32(U32(a) << ((b) & 31))
// S32 makes the right shift arithmetic, and the result is then truncated back to the low half.
#define E_I32ShrS(a, b) U32(S32(a) >> ((b) & 31))
#define E_I32ShrU(a, b) (U32(a) >> ((b) & 31))
#define E_I64Add(a, b) ((a) + (b))
#define E_I64Sub(a, b) ((a) - (b))
#define E_I64Mul(a, b) ((a) * (b))
#define E_I64And(a, b) ((a) & (b))
#define E_I64Or(a, b) ((a) | (b))
#define E_I64Xor(a, b) ((a) ^ (b))
#define E_I64Shl(a, b) ((a) << ((b) & 63))
#define E_I64ShrS(a, b) static_cast<uint64_t>(S64(a) >> ((b) & 63))
#define E_I64ShrU(a, b) ((a) >> ((b) & 63))
#define E_I32Rotl(a, b) std::rotl(U32(a), static_cast<int>((b) & 31))
#define E_I32Rotr(a, b) std::rotr(U32(a), static_cast<int>((b) & 31))
#define E_I64Rotl(a, b) std::rotl(static_cast<uint64_t>(a), static_cast<int>((b) & 63))
#define E_I64Rotr(a, b) std::rotr(static_cast<uint64_t>(a), static_cast<int>((b) & 63))

// Layout "d a", three words.
#define UN(name, expr)     \
  L_##name: {              \
    uint64_t a = R(2);     \
    R(1) = (expr);         \
    pc += 3;               \
    NEXT();                \
  }
// Layout "d a b", four words. Both operands are read before d is written, so d may equal a or b.
#define BIN(name, expr)    \
  L_##name: {              \
    uint64_t a = R(2);     \
    uint64_t b = R(3);     \
    R(1) = (expr);         \
    pc += 4;               \
    NEXT();                \
  }
// For ops whose semantics are shared with the Imm and branch forms.
#define EBIN(name) BIN(name, E_##name(a, b))
  UN(I32Eqz, E_I32Eqz(a))
  EBIN(I32Eq) EBIN(I32Ne) EBIN(I32LtS) EBIN(I32LtU) EBIN(I32GtS) EBIN(I32GtU)
  EBIN(I32LeS) EBIN(I32LeU) EBIN(I32GeS) EBIN(I32GeU)
  UN(I64Eqz, a == 0)
  EBIN(I64Eq) EBIN(I64Ne) EBIN(I64LtS) EBIN(I64LtU) EBIN(I64GtS) EBIN(I64GtU)
  EBIN(I64LeS) EBIN(I64LeU) EBIN(I64GeS) EBIN(I64GeU)
  BIN(F32Eq, F32(a) == F32(b))
  BIN(F32Ne, F32(a) != F32(b))
  BIN(F32Lt, F32(a) < F32(b))
  BIN(F32Gt, F32(a) > F32(b))
  BIN(F32Le, F32(a) <= F32(b))
  BIN(F32Ge, F32(a) >= F32(b))
  BIN(F64Eq, F64(a) == F64(b))
  BIN(F64Ne, F64(a) != F64(b))
  BIN(F64Lt, F64(a) < F64(b))
  BIN(F64Gt, F64(a) > F64(b))
  BIN(F64Le, F64(a) <= F64(b))
  BIN(F64Ge, F64(a) >= F64(b))

  UN(I32Clz, static_cast<uint64_t>(std::countl_zero(U32(a))))
  UN(I32Ctz, static_cast<uint64_t>(std::countr_zero(U32(a))))
  UN(I32Popcnt, static_cast<uint64_t>(std::popcount(U32(a))))
  EBIN(I32Add) EBIN(I32Sub) EBIN(I32Mul) EBIN(I32And) EBIN(I32Or) EBIN(I32Xor)
  EBIN(I32Shl) EBIN(I32ShrS) EBIN(I32ShrU)
  EBIN(I32Rotl) EBIN(I32Rotr)
L_I32DivS: {
  // INT32_MIN / -1 overflows the result range and is trapped, not computed.
  int32_t a = S32(R(2)), b = S32(R(3));
  if (b == 0) TRAP("integer divide by zero");
  if (a == INT32_MIN && b == -1) TRAP("integer overflow");
  R(1) = U32(a / b);
  pc += 4;
  NEXT();
}
L_I32DivU: {
  uint32_t a = U32(R(2)), b = U32(R(3));
  if (b == 0) TRAP("integer divide by zero");
  R(1) = a / b;
  pc += 4;
  NEXT();
}
L_I32RemS: {
  int32_t a = S32(R(2)), b = S32(R(3));
  if (b == 0) TRAP("integer divide by zero");
  // Any value mod -1 is 0, and returning it directly avoids computing INT32_MIN % -1 in C++.
  R(1) = b == -1 ? 0 : U32(a % b);
  pc += 4;
  NEXT();
}
L_I32RemU: {
  uint32_t a = U32(R(2)), b = U32(R(3));
  if (b == 0) TRAP("integer divide by zero");
  R(1) = a % b;
  pc += 4;
  NEXT();
}
  UN(I64Clz, static_cast<uint64_t>(std::countl_zero(a)))
  UN(I64Ctz, static_cast<uint64_t>(std::countr_zero(a)))
  UN(I64Popcnt, static_cast<uint64_t>(std::popcount(a)))
  EBIN(I64Add) EBIN(I64Sub) EBIN(I64Mul) EBIN(I64And) EBIN(I64Or) EBIN(I64Xor)
  EBIN(I64Shl) EBIN(I64ShrS) EBIN(I64ShrU)
  EBIN(I64Rotl) EBIN(I64Rotr)
L_I64DivS: {
  // INT64_MIN / -1 traps for the same reason as in the 32-bit form.
  int64_t a = S64(R(2)), b = S64(R(3));
  if (b == 0) TRAP("integer divide by zero");
  if (a == INT64_MIN && b == -1) TRAP("integer overflow");
  R(1) = static_cast<uint64_t>(a / b);
  pc += 4;
  NEXT();
}
L_I64DivU: {
  uint64_t a = R(2), b = R(3);
  if (b == 0) TRAP("integer divide by zero");
  R(1) = a / b;
  pc += 4;
  NEXT();
}
L_I64RemS: {
  int64_t a = S64(R(2)), b = S64(R(3));
  if (b == 0) TRAP("integer divide by zero");
  // Same reasoning as the 32-bit remainder: the result is 0 for b = -1.
  R(1) = b == -1 ? 0 : static_cast<uint64_t>(a % b);
  pc += 4;
  NEXT();
}
L_I64RemU: {
  uint64_t a = R(2), b = R(3);
  if (b == 0) TRAP("integer divide by zero");
  R(1) = a % b;
  pc += 4;
  NEXT();
}
  // Abs and Neg act on the sign bit alone. The rounding ops return a NaN input with its quiet bit
  // set. nearbyint rounds halves to even under the default rounding mode.
  UN(F32Abs, U32(a) & 0x7FFFFFFFu)
  UN(F32Neg, U32(a) ^ 0x80000000u)
  UN(F32Ceil, std::isnan(F32(a)) ? (U32(a) | 0x400000u) : FromF32(std::ceil(F32(a))))
  UN(F32Floor, std::isnan(F32(a)) ? (U32(a) | 0x400000u) : FromF32(std::floor(F32(a))))
  UN(F32Trunc, std::isnan(F32(a)) ? (U32(a) | 0x400000u) : FromF32(std::trunc(F32(a))))
  UN(F32Nearest, std::isnan(F32(a)) ? (U32(a) | 0x400000u) : FromF32(std::nearbyint(F32(a))))
  UN(F32Sqrt, FromF32(std::sqrt(F32(a))))
  BIN(F32Add, FromF32(F32(a) + F32(b)))
  BIN(F32Sub, FromF32(F32(a) - F32(b)))
  BIN(F32Mul, FromF32(F32(a) * F32(b)))
  BIN(F32Div, FromF32(F32(a) / F32(b)))
  BIN(F32Min, FromF32(WasmMin(F32(a), F32(b))))
  BIN(F32Max, FromF32(WasmMax(F32(a), F32(b))))
  BIN(F32Copysign, CopySign32(a, b))
  UN(F64Abs, a & 0x7FFFFFFFFFFFFFFFull)
  UN(F64Neg, a ^ 0x8000000000000000ull)
  UN(F64Ceil, std::isnan(F64(a)) ? (a | 0x8000000000000ull) : FromF64(std::ceil(F64(a))))
  UN(F64Floor, std::isnan(F64(a)) ? (a | 0x8000000000000ull) : FromF64(std::floor(F64(a))))
  UN(F64Trunc, std::isnan(F64(a)) ? (a | 0x8000000000000ull) : FromF64(std::trunc(F64(a))))
  UN(F64Nearest, std::isnan(F64(a)) ? (a | 0x8000000000000ull) : FromF64(std::nearbyint(F64(a))))
  UN(F64Sqrt, FromF64(std::sqrt(F64(a))))
  BIN(F64Add, FromF64(F64(a) + F64(b)))
  BIN(F64Sub, FromF64(F64(a) - F64(b)))
  BIN(F64Mul, FromF64(F64(a) * F64(b)))
  BIN(F64Div, FromF64(F64(a) / F64(b)))
  BIN(F64Min, FromF64(WasmMin(F64(a), F64(b))))
  BIN(F64Max, FromF64(WasmMax(F64(a), F64(b))))
  BIN(F64Copysign, CopySign64(a, b))

  UN(I32WrapI64, U32(a))
#define TRUNC(name, FT, GET, IT, lo_ok, hi_ok)                  \
  L_##name: {                                                   \
    FT x = GET(R(2));                                           \
    if (std::isnan(x)) TRAP("invalid conversion to integer");   \
    if (!((lo_ok) && (hi_ok))) TRAP("integer overflow");        \
    uint64_t r = static_cast<uint64_t>(static_cast<IT>(x));     \
    R(1) = sizeof(IT) == 4 ? U32(r) : r;                        \
    pc += 3;                                                    \
    NEXT();                                                     \
  }
  TRUNC(I32TruncF32S, float, F32, int32_t, x >= -2147483648.0f, x < 2147483648.0f)
  TRUNC(I32TruncF32U, float, F32, uint32_t, x > -1.0f, x < 4294967296.0f)
  TRUNC(I32TruncF64S, double, F64, int32_t, x > -2147483649.0, x < 2147483648.0)
  TRUNC(I32TruncF64U, double, F64, uint32_t, x > -1.0, x < 4294967296.0)
  TRUNC(I64TruncF32S, float, F32, int64_t, x >= -9223372036854775808.0f, x < 9223372036854775808.0f)
  TRUNC(I64TruncF32U, float, F32, uint64_t, x > -1.0f, x < 18446744073709551616.0f)
  TRUNC(I64TruncF64S, double, F64, int64_t, x >= -9223372036854775808.0, x < 9223372036854775808.0)
  TRUNC(I64TruncF64U, double, F64, uint64_t, x > -1.0, x < 18446744073709551616.0)
#undef TRUNC
  UN(I64ExtendI32S, static_cast<uint64_t>(static_cast<int64_t>(S32(a))))
  UN(I64ExtendI32U, U32(a))
  UN(F32ConvertI32S, FromF32(static_cast<float>(S32(a))))
  UN(F32ConvertI32U, FromF32(static_cast<float>(U32(a))))
  UN(F32ConvertI64S, FromF32(static_cast<float>(S64(a))))
  UN(F32ConvertI64U, FromF32(static_cast<float>(a)))
  UN(F32DemoteF64, FromF32(static_cast<float>(F64(a))))
  UN(F64ConvertI32S, FromF64(static_cast<double>(S32(a))))
  UN(F64ConvertI32U, FromF64(static_cast<double>(U32(a))))
  UN(F64ConvertI64S, FromF64(static_cast<double>(S64(a))))
  UN(F64ConvertI64U, FromF64(static_cast<double>(a)))
  UN(F64PromoteF32, FromF64(static_cast<double>(F32(a))))
  UN(I32ReinterpretF32, a)
  UN(I64ReinterpretF64, a)
  UN(F32ReinterpretI32, a)
  UN(F64ReinterpretI64, a)
  UN(I32Extend8S, U32(static_cast<int32_t>(static_cast<int8_t>(a))))
  UN(I32Extend16S, U32(static_cast<int32_t>(static_cast<int16_t>(a))))
  UN(I64Extend8S, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(a))))
  UN(I64Extend16S, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(a))))
  UN(I64Extend32S, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a))))
  UN(I32TruncSatF32S, U32(static_cast<uint32_t>(TruncSat<int32_t>(F32(a)))))
  UN(I32TruncSatF32U, TruncSat<uint32_t>(F32(a)))
  UN(I32TruncSatF64S, U32(static_cast<uint32_t>(TruncSat<int32_t>(F64(a)))))
  UN(I32TruncSatF64U, TruncSat<uint32_t>(F64(a)))
  UN(I64TruncSatF32S, static_cast<uint64_t>(TruncSat<int64_t>(F32(a))))
  UN(I64TruncSatF32U, TruncSat<uint64_t>(F32(a)))
  UN(I64TruncSatF64S, static_cast<uint64_t>(TruncSat<int64_t>(F64(a))))
  UN(I64TruncSatF64U, TruncSat<uint64_t>(F64(a)))
#undef UN
#undef BIN
#undef EBIN

#define IMM(name)              \
  L_##name##Imm: {             \
    uint64_t a = R(2);         \
    uint64_t b = pc[3];        \
    R(1) = E_##name(a, b);     \
    pc += 4;                   \
    NEXT();                    \
  }
  VTL_WASM_IMM_BINOPS(IMM)
#undef IMM

#define BRCMP(name)                                        \
  L_BrIf##name: {                                          \
    uint64_t a = R(2), b = R(3);                           \
    TAKE(E_##name(a, b), 4);                               \
    NEXT();                                                \
  }                                                        \
  L_BrIf##name##Imm: {                                     \
    uint64_t a = R(2), b = pc[3];                          \
    TAKE(E_##name(a, b), 4);                               \
    NEXT();                                                \
  }                                                        \
  L_BrUnless##name: {                                      \
    uint64_t a = R(2), b = R(3);                           \
    TAKE(!E_##name(a, b), 4);                              \
    NEXT();                                                \
  }                                                        \
  L_BrUnless##name##Imm: {                                 \
    uint64_t a = R(2), b = pc[3];                          \
    TAKE(!E_##name(a, b), 4);                              \
    NEXT();                                                \
  }
  VTL_WASM_BR_CMPS(BRCMP)
#undef BRCMP
L_BrIfI32Eqz:
  // Layout "target a". A compare against zero fused with the branch.
  TAKE(U32(R(2)) == 0, 3);
  NEXT();
L_BrUnlessI32Eqz:
  TAKE(U32(R(2)) != 0, 3);
  NEXT();
#undef TAKE
#undef NEXT
#undef TRAP
#undef FUEL
#undef RELOAD_MEM
#undef R
#undef TARGET
}

}  // namespace

#ifdef VTL_WASM_PROFILE
// Prints how often each instruction ran; a development aid.
void PrintProfile() {
  // Names in VTL_WASM_OPS order, so kNames[i] matches handler h[i].
  static const char* const kNames[] = {
#define X(name) #name,
      VTL_WASM_OPS(X)
#undef X
  };
  const void* const* h = HandlerTable();
  std::vector<std::pair<uint64_t, const char*>> rows;
  for (int i = 0; i < static_cast<int>(Op::kCount); ++i) {
    // Counts are keyed by handler address, so each op is looked up through its entry in the table.
    auto it = ProfileCounts().find(reinterpret_cast<uint64_t>(h[i]));
    if (it != ProfileCounts().end()) rows.push_back({it->second, kNames[i]});
  }
  // Reverse iterators sort the rows by count, highest first.
  std::sort(rows.rbegin(), rows.rend());
  for (const auto& [n, name] : rows) std::fprintf(stderr, "%12llu %s\n", static_cast<unsigned long long>(n), name);
  // Each call reports only what ran since the previous one.
  ProfileCounts().clear();
}
#endif

// The label addresses are obtained once by calling Run in table-only mode. The function-local
// static makes that first call happen exactly once.
const void* const* HandlerTable() {
  static const void* const* table = [] {
    const void* const* t = nullptr;
    (void)Run(nullptr, nullptr, nullptr, nullptr, Deadline{}, nullptr, &t);
    return t;
  }();
  return table;
}

Status Execute(Store& store, FuncInst* f, const uint64_t* args, uint64_t* results,
               Deadline deadline, const InstanceLimits& limits, const std::stop_token* stop) {
  // All calls on a store share its value and frame stacks, so a call into a store that is already
  // running is refused.
  if (store.running) return Err("re-entrant call into a running instance");
  // At least 64 slots and a depth of 1. Buffers are reallocated only when the limits differ from
  // the current sizes.
  size_t slots = std::max<size_t>(limits.max_stack_slots, 64);
  if (store.values_size != slots) {
    store.values.reset(new uint64_t[slots]);
    store.values_size = slots;
  }
  size_t depth = std::max<size_t>(limits.max_call_depth, 1);
  if (store.frames_size != depth) {
    store.frames.reset(new Frame[depth]);
    store.frames_size = depth;
  }
  // Run copies the arguments into the value stack without a bounds check, so they must fit here.
  if (f->type->params.size() > slots) return Err("call stack exhausted");
  store.running = true;
  Status st = Run(&store, f, args, results, deadline, stop, nullptr);
  store.running = false;
  return st;
}

}  // namespace vtl::wasm::internal
