// The internal instruction set the translator emits and the interpreter runs.
// Each instruction is one 64-bit slot holding the handler's address followed
// by its immediates, one slot each.
#pragma once

#include <cstdint>

namespace vtl::wasm::internal {

// X(name, number of immediates)
#define VTL_WASM_OPS(X)                                                          \
  X(Unreachable, 0)                                                              \
  X(LoopHead, 0)                                                                 \
  X(Br, 1)                                                                       \
  X(BrIf, 1)                                                                     \
  X(BrUnless, 1)                                                                 \
  X(BrMove, 3)                                                                   \
  X(BrIfMove, 3)                                                                 \
  X(BrTable, 1) /* count, then count+1 entries of (target, arity, drop) */       \
  X(Return, 1)                                                                   \
  X(Call, 1)                                                                     \
  X(CallLocal, 1)                                                                \
  X(CallIndirect, 2)                                                             \
  X(Drop, 0)                                                                     \
  X(Select, 0)                                                                   \
  X(LocalGet, 1)                                                                 \
  X(LocalSet, 1)                                                                 \
  X(LocalTee, 1)                                                                 \
  X(GlobalGet, 1)                                                                \
  X(GlobalSet, 1)                                                                \
  X(Const, 1)                                                                    \
  X(TableGet, 1)                                                                 \
  X(TableSet, 1)                                                                 \
  X(TableSize, 1)                                                                \
  X(TableGrow, 1)                                                                \
  X(TableFill, 1)                                                                \
  X(TableCopy, 2)                                                                \
  X(TableInit, 2)                                                                \
  X(ElemDrop, 1)                                                                 \
  X(Load8S32, 1)                                                                 \
  X(Load8S64, 1)                                                                 \
  X(Load8U, 1)                                                                   \
  X(Load16S32, 1)                                                                \
  X(Load16S64, 1)                                                                \
  X(Load16U, 1)                                                                  \
  X(Load32, 1)                                                                   \
  X(Load32S64, 1)                                                                \
  X(Load64, 1)                                                                   \
  X(Store8, 1)                                                                   \
  X(Store16, 1)                                                                  \
  X(Store32, 1)                                                                  \
  X(Store64, 1)                                                                  \
  X(MemorySize, 0)                                                               \
  X(MemoryGrow, 0)                                                               \
  X(MemoryInit, 1)                                                               \
  X(DataDrop, 1)                                                                 \
  X(MemoryCopy, 0)                                                               \
  X(MemoryFill, 0)                                                               \
  X(RefIsNull, 0)                                                                \
  X(RefFunc, 1)                                                                  \
  X(I32Eqz, 0) X(I32Eq, 0) X(I32Ne, 0) X(I32LtS, 0) X(I32LtU, 0) X(I32GtS, 0)     \
  X(I32GtU, 0) X(I32LeS, 0) X(I32LeU, 0) X(I32GeS, 0) X(I32GeU, 0)               \
  X(I64Eqz, 0) X(I64Eq, 0) X(I64Ne, 0) X(I64LtS, 0) X(I64LtU, 0) X(I64GtS, 0)     \
  X(I64GtU, 0) X(I64LeS, 0) X(I64LeU, 0) X(I64GeS, 0) X(I64GeU, 0)               \
  X(F32Eq, 0) X(F32Ne, 0) X(F32Lt, 0) X(F32Gt, 0) X(F32Le, 0) X(F32Ge, 0)         \
  X(F64Eq, 0) X(F64Ne, 0) X(F64Lt, 0) X(F64Gt, 0) X(F64Le, 0) X(F64Ge, 0)         \
  X(I32Clz, 0) X(I32Ctz, 0) X(I32Popcnt, 0) X(I32Add, 0) X(I32Sub, 0)            \
  X(I32Mul, 0) X(I32DivS, 0) X(I32DivU, 0) X(I32RemS, 0) X(I32RemU, 0)           \
  X(I32And, 0) X(I32Or, 0) X(I32Xor, 0) X(I32Shl, 0) X(I32ShrS, 0) X(I32ShrU, 0)  \
  X(I32Rotl, 0) X(I32Rotr, 0)                                                    \
  X(I64Clz, 0) X(I64Ctz, 0) X(I64Popcnt, 0) X(I64Add, 0) X(I64Sub, 0)            \
  X(I64Mul, 0) X(I64DivS, 0) X(I64DivU, 0) X(I64RemS, 0) X(I64RemU, 0)           \
  X(I64And, 0) X(I64Or, 0) X(I64Xor, 0) X(I64Shl, 0) X(I64ShrS, 0) X(I64ShrU, 0)  \
  X(I64Rotl, 0) X(I64Rotr, 0)                                                    \
  X(F32Abs, 0) X(F32Neg, 0) X(F32Ceil, 0) X(F32Floor, 0) X(F32Trunc, 0)          \
  X(F32Nearest, 0) X(F32Sqrt, 0) X(F32Add, 0) X(F32Sub, 0) X(F32Mul, 0)          \
  X(F32Div, 0) X(F32Min, 0) X(F32Max, 0) X(F32Copysign, 0)                       \
  X(F64Abs, 0) X(F64Neg, 0) X(F64Ceil, 0) X(F64Floor, 0) X(F64Trunc, 0)          \
  X(F64Nearest, 0) X(F64Sqrt, 0) X(F64Add, 0) X(F64Sub, 0) X(F64Mul, 0)          \
  X(F64Div, 0) X(F64Min, 0) X(F64Max, 0) X(F64Copysign, 0)                       \
  X(I32WrapI64, 0) X(I32TruncF32S, 0) X(I32TruncF32U, 0) X(I32TruncF64S, 0)      \
  X(I32TruncF64U, 0) X(I64ExtendI32S, 0) X(I64ExtendI32U, 0) X(I64TruncF32S, 0) X(I64TruncF32U, 0)   \
  X(I64TruncF64S, 0) X(I64TruncF64U, 0) X(F32ConvertI32S, 0)                     \
  X(F32ConvertI32U, 0) X(F32ConvertI64S, 0) X(F32ConvertI64U, 0)                 \
  X(F32DemoteF64, 0) X(F64ConvertI32S, 0) X(F64ConvertI32U, 0)                   \
  X(F64ConvertI64S, 0) X(F64ConvertI64U, 0) X(F64PromoteF32, 0)                  \
  X(I32ReinterpretF32, 0) X(I64ReinterpretF64, 0) X(F32ReinterpretI32, 0)        \
  X(F64ReinterpretI64, 0)                                                        \
  X(I32Extend8S, 0) X(I32Extend16S, 0) X(I64Extend8S, 0) X(I64Extend16S, 0)      \
  X(I64Extend32S, 0)                                                             \
  X(I32TruncSatF32S, 0) X(I32TruncSatF32U, 0) X(I32TruncSatF64S, 0)              \
  X(I32TruncSatF64U, 0) X(I64TruncSatF32S, 0) X(I64TruncSatF32U, 0)              \
  X(I64TruncSatF64S, 0) X(I64TruncSatF64U, 0)                                    \
  /* fused sequences */                                                          \
  X(LocalGet2, 2)         /* local.get a; local.get b */                         \
  X(I32AddLocalConst, 2)  /* local.get a; i32.const c; i32.add */                \
  X(LocalSetGet, 2)       /* local.set a; local.get b */                         \
  X(I32LoadLocal, 2)      /* local.get a; i32.load off */                        \
  X(BrIfI32Eqz, 1)        /* i32.eqz; br_if */                                   \
  X(BrIfI32Ne, 1)         /* i32.ne; br_if */                                    \
  X(BrIfI32Eq, 1)         /* i32.eq; br_if */                                    \
  X(BrIfI32LtU, 1)        /* i32.lt_u; br_if */                                  \
  X(BrIfI32LtS, 1)        /* i32.lt_s; br_if */                                  \
  X(BrIfI32GeU, 1)        /* i32.ge_u; br_if */                                  \
  X(BrIfI32GeS, 1)        /* i32.ge_s; br_if */                                  \
  X(Exit, 0)              /* end of a host-to-guest call */

enum class Op : uint16_t {
#define VTL_WASM_OP_ENUM(name, n) k##name,
  VTL_WASM_OPS(VTL_WASM_OP_ENUM)
#undef VTL_WASM_OP_ENUM
      kCount
};

// The address of each op's handler in the interpreter, indexed by Op.
const void* const* HandlerTable();

}  // namespace vtl::wasm::internal
