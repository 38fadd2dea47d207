;; Implements a later ABI.
(module
  (memory (export "memory") 1)
  (func (export "vtl_abi_version") (result i32) i32.const 2)
  (func (export "vtl_alloc") (param i32) (result i32) i32.const 1024)
  (func (export "vtl_free") (param i32 i32))
  (func (export "vtl_process") (param i32 i64 i32 i64 i32 i32) (result i32) i32.const 0))
