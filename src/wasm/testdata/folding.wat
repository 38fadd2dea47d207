;; Sequences the translator folds into fewer instructions; each must keep the
;; plain stack-machine meaning.
(module
  (memory 1)
  (data (i32.const 0) "\01\02\03\04")
  ;; A copy of x stays on the stack while x is overwritten.
  (func (export "stale_local") (param i32 i32) (result i32)
    local.get 0
    local.get 1
    local.set 0
    local.get 0
    i32.sub)
  (func (export "tee_chain") (param i32) (result i32)
    local.get 0
    i32.const 1
    i32.add
    local.tee 0
    local.get 0
    i32.mul)
  ;; Two copies paired, the second redirected to a local.
  (func (export "copy_pair") (param i32 i32) (result i32) (local i32)
    local.get 0
    local.get 1
    local.set 2
    local.get 2
    i32.sub)
  ;; The address sum wraps at 32 bits before the offset is added.
  (func (export "load_sum") (param i32 i32) (result i32)
    (i32.load8_u offset=1 (i32.add (local.get 0) (local.get 1))))
  (func (export "load_plus") (param i32) (result i32)
    (i32.load8_u offset=2 (i32.add (local.get 0) (i32.const -1))))
  (func (export "store_plus") (param i32 i32) (result i32)
    (i32.store8 offset=1 (i32.add (local.get 0) (i32.const 2)) (local.get 1))
    (i32.load8_u (i32.const 3)))
  (func (export "lt_branch") (param i32 i32) (result i32)
    (block (br_if 0 (i32.lt_u (local.get 0) (local.get 1))) (return (i32.const 0)))
    (i32.const 1))
  (func (export "if_eqz") (param i32) (result i32)
    (if (result i32) (i32.eqz (local.get 0)) (then (i32.const 10)) (else (i32.const 20))))
  (func (export "select_locals") (param i32 i32 i32) (result i32)
    (select (local.get 0) (local.get 1) (local.get 2)))
  ;; A block result carried by a branch past values left on the stack.
  (func (export "br_with_value") (param i32) (result i32)
    (block (result i32)
      (i32.const 5)
      (i32.const 7)
      (local.get 0)
      (br_if 0)
      (drop)
      (drop)
      (i32.const 99)))
  (func (export "rotl_const") (param i32) (result i32)
    (i32.rotl (local.get 0) (i32.const 8)))
)
