;; Brings its memory from outside.
(module
  (import "vtl" "memory" (memory 1))
  (func (export "vtl_abi_version") (result i32) i32.const 1)
  (func (export "vtl_alloc") (param i32) (result i32) i32.const 1024)
  (func (export "vtl_free") (param i32 i32))
  (func (export "vtl_process") (param i32 i64 i32 i64 i32 i32) (result i32) i32.const 0))
