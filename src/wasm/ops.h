// The internal instruction set the translator emits and the interpreter runs.
//
// The validator knows the operand stack height at every instruction, so every
// stack value has a fixed slot in its frame: slot i of the frame is local i
// for i < number of locals, then the operand stack. Instructions name their
// operand and result slots directly (a register machine over the frame);
// local.get copies are folded into their consumers and local.set into the
// producer of the value. Each instruction is one 64-bit slot holding the
// handler's address followed by its immediates, one slot each. "d" is the
// result slot, "a"/"b"/"c" operand slots, "k" an immediate constant.
#pragma once

#include <cstdint>

namespace vtl::wasm::internal {

// Binary operators that also have a form with an immediate right operand.
#define VTL_WASM_IMM_BINOPS(X)                                                       \
  X(I32Add) X(I32Sub) X(I32Mul) X(I32And) X(I32Or) X(I32Xor) X(I32Shl) X(I32ShrS)    \
  X(I32ShrU) X(I32Eq) X(I32Ne) X(I32LtS) X(I32LtU) X(I32GtS) X(I32GtU) X(I32LeS)     \
  X(I32LeU) X(I32GeS) X(I32GeU) X(I64Add) X(I64Sub) X(I64Mul) X(I64And) X(I64Or)     \
  X(I64Xor) X(I64Shl) X(I64ShrS) X(I64ShrU) X(I64Eq) X(I64Ne) X(I64LtS) X(I64LtU)    \
  X(I64GtS) X(I64GtU) X(I64LeS) X(I64LeU) X(I64GeS) X(I64GeU) X(I32Rotl) X(I32Rotr)  \
  X(I64Rotl) X(I64Rotr)

#define VTL_WASM_LOAD_OPS(X) \
  X(Load8S32) X(Load8S64) X(Load8U) X(Load16S32) X(Load16S64) X(Load16U) X(Load32) X(Load32S64) X(Load64)
#define VTL_WASM_STORE_OPS(X) X(Store8) X(Store16) X(Store32) X(Store64)

// Comparisons fused into conditional branches.
#define VTL_WASM_BR_CMPS(X)                                                          \
  X(I32Eq) X(I32Ne) X(I32LtS) X(I32LtU) X(I32GtS) X(I32GtU) X(I32LeS) X(I32LeU)      \
  X(I32GeS) X(I32GeU)

#define VTL_WASM_OPS(X)                                                              \
  X(Unreachable)                                                                     \
  X(LoopHead)                                                                        \
  X(Br)          /* target */                                                        \
  X(BrIf)        /* target c */                                                      \
  X(BrUnless)    /* target c */                                                      \
  X(BrMove)      /* target n src dst */                                              \
  X(BrIfMove)    /* target c n src dst */                                            \
  X(BrTable)     /* c n src count, then count+1 entries of (target dst) */           \
  X(Return)      /* n src */                                                         \
  X(Call)        /* funcidx base */                                                  \
  X(CallLocal)   /* CompiledFunc* base */                                            \
  X(CallIndirect) /* typeidx table c base */                                         \
  X(Select)      /* d a b c */                                                       \
  X(Copy)        /* d a */                                                           \
  X(GlobalGet)   /* d idx */                                                         \
  X(GlobalSet)   /* idx a */                                                         \
  X(Const)       /* d k */                                                           \
  X(TableGet)    /* d table a */                                                     \
  X(TableSet)    /* table a b */                                                     \
  X(TableSize)   /* d table */                                                       \
  X(TableGrow)   /* d table a b: d = grow(init a, n b) */                            \
  X(TableFill)   /* table a (3 slots from a) */                                      \
  X(TableCopy)   /* dst src a (3 slots from a) */                                    \
  X(TableInit)   /* seg table a (3 slots from a) */                                  \
  X(ElemDrop)    /* seg */                                                           \
  VTL_WASM_LOAD_OPS(X)        /* d a offset */                                      \
  VTL_WASM_STORE_OPS(X)       /* a b offset: mem[a+off] = b */                      \
  VTL_WASM_LOAD_OPS(VTL_WASM_ADD_NAME)   /* d a k offset: address a + k */          \
  VTL_WASM_STORE_OPS(VTL_WASM_ADD_NAME)  /* a k b offset */                         \
  VTL_WASM_LOAD_OPS(VTL_WASM_ADDR_NAME)  /* d a b offset: address a + b */          \
  X(Copy2)       /* d1 a1 d2 a2: two copies in order */                              \
  X(I32Add3)     /* d a b c: a + b + c */                                            \
  X(I32Xor3)     /* d a b c: a ^ b ^ c */                                            \
  X(I32XorRotlImm) /* d a b k: a ^ rotl(b, k) */                                     \
  X(MemorySize)  /* d */                                                             \
  X(MemoryGrow)  /* d a */                                                           \
  X(MemoryInit)  /* seg a (3 slots from a) */                                        \
  X(DataDrop)    /* seg */                                                           \
  X(MemoryCopy)  /* a (3 slots from a) */                                            \
  X(MemoryFill)  /* a (3 slots from a) */                                            \
  X(RefIsNull)   /* d a */                                                           \
  X(RefFunc)     /* d funcidx */                                                     \
  /* numeric: unary "d a", binary "d a b", in opcode order 0x45..0xC4 */             \
  X(I32Eqz) X(I32Eq) X(I32Ne) X(I32LtS) X(I32LtU) X(I32GtS)                          \
  X(I32GtU) X(I32LeS) X(I32LeU) X(I32GeS) X(I32GeU)                                  \
  X(I64Eqz) X(I64Eq) X(I64Ne) X(I64LtS) X(I64LtU) X(I64GtS)                          \
  X(I64GtU) X(I64LeS) X(I64LeU) X(I64GeS) X(I64GeU)                                  \
  X(F32Eq) X(F32Ne) X(F32Lt) X(F32Gt) X(F32Le) X(F32Ge)                              \
  X(F64Eq) X(F64Ne) X(F64Lt) X(F64Gt) X(F64Le) X(F64Ge)                              \
  X(I32Clz) X(I32Ctz) X(I32Popcnt) X(I32Add) X(I32Sub)                               \
  X(I32Mul) X(I32DivS) X(I32DivU) X(I32RemS) X(I32RemU)                              \
  X(I32And) X(I32Or) X(I32Xor) X(I32Shl) X(I32ShrS) X(I32ShrU)                       \
  X(I32Rotl) X(I32Rotr)                                                              \
  X(I64Clz) X(I64Ctz) X(I64Popcnt) X(I64Add) X(I64Sub)                               \
  X(I64Mul) X(I64DivS) X(I64DivU) X(I64RemS) X(I64RemU)                              \
  X(I64And) X(I64Or) X(I64Xor) X(I64Shl) X(I64ShrS) X(I64ShrU)                       \
  X(I64Rotl) X(I64Rotr)                                                              \
  X(F32Abs) X(F32Neg) X(F32Ceil) X(F32Floor) X(F32Trunc)                             \
  X(F32Nearest) X(F32Sqrt) X(F32Add) X(F32Sub) X(F32Mul)                             \
  X(F32Div) X(F32Min) X(F32Max) X(F32Copysign)                                       \
  X(F64Abs) X(F64Neg) X(F64Ceil) X(F64Floor) X(F64Trunc)                             \
  X(F64Nearest) X(F64Sqrt) X(F64Add) X(F64Sub) X(F64Mul)                             \
  X(F64Div) X(F64Min) X(F64Max) X(F64Copysign)                                       \
  X(I32WrapI64) X(I32TruncF32S) X(I32TruncF32U) X(I32TruncF64S)                      \
  X(I32TruncF64U) X(I64ExtendI32S) X(I64ExtendI32U) X(I64TruncF32S) X(I64TruncF32U)  \
  X(I64TruncF64S) X(I64TruncF64U) X(F32ConvertI32S)                                  \
  X(F32ConvertI32U) X(F32ConvertI64S) X(F32ConvertI64U)                              \
  X(F32DemoteF64) X(F64ConvertI32S) X(F64ConvertI32U)                                \
  X(F64ConvertI64S) X(F64ConvertI64U) X(F64PromoteF32)                               \
  X(I32ReinterpretF32) X(I64ReinterpretF64) X(F32ReinterpretI32)                     \
  X(F64ReinterpretI64)                                                               \
  X(I32Extend8S) X(I32Extend16S) X(I64Extend8S) X(I64Extend16S)                      \
  X(I64Extend32S)                                                                    \
  X(I32TruncSatF32S) X(I32TruncSatF32U) X(I32TruncSatF64S)                           \
  X(I32TruncSatF64U) X(I64TruncSatF32S) X(I64TruncSatF32U)                           \
  X(I64TruncSatF64S) X(I64TruncSatF64U)                                              \
  /* binary operators with an immediate: d a k */                                    \
  VTL_WASM_IMM_BINOPS(VTL_WASM_IMM_NAME)                                             \
  /* fused compare and branch: target a b, target a k, target a */                   \
  VTL_WASM_BR_CMPS(VTL_WASM_BR_NAMES)                                                \
  X(BrIfI32Eqz) X(BrUnlessI32Eqz)                                                    \
  X(Exit)  /* end of a host-to-guest call */                                         \
  X(JitEnter) /* fn native: runs generated code from native */                       \
  X(JitFuel)  /* fn native: reads the clock, then as JitEnter */

#define VTL_WASM_IMM_NAME(name) X(name##Imm)
#define VTL_WASM_ADD_NAME(name) X(name##Add)
#define VTL_WASM_ADDR_NAME(name) X(name##AddR)
#define VTL_WASM_BR_NAMES(name) X(BrIf##name) X(BrIf##name##Imm) X(BrUnless##name) X(BrUnless##name##Imm)

enum class Op : uint16_t {
#define X(name) k##name,
  VTL_WASM_OPS(X)
#undef X
      kCount
};

// The address of each op's handler in the interpreter, indexed by Op.
const void* const* HandlerTable();

}  // namespace vtl::wasm::internal
