;; Keeps its memory to itself: the host still writes input into it.
(module
  (memory 1)
  (func (export "vtl_abi_version") (result i32) i32.const 1)
  (func (export "vtl_alloc") (param i32) (result i32) i32.const 1024)
  (func (export "vtl_free") (param i32 i32))
  (func (export "vtl_process") (param i32 i64 i32 i64 i32 i32) (result i32)
    ;; Succeeds only when the first input byte arrived.
    (if (result i32) (i32.eq (i32.load8_u (local.get 4)) (i32.const 0x78))
      (then (i32.const 0))
      (else (unreachable)))))
