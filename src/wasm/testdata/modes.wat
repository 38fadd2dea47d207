;; Code that moves between generated code and the interpreter: loops long
;; enough to run out of fuel, calls and memory growth inside loops, branch
;; tables, the rare cases of division, and wide immediates and offsets.
(module
  (memory 1 4)
  (data (i32.const 0) "\f0")
  (global $g (mut i32) (i32.const 0))
  (global $w (mut i64) (i64.const 0))
  (func $inc (param i32) (result i32)
    (global.set $g (i32.add (global.get $g) (i32.const 1)))
    (i32.add (local.get 0) (i32.const 1)))
  ;; sum of 1..n, with a call in every iteration
  (func (export "sum_calls") (param $n i32) (result i32) (local $i i32) (local $s i32)
    (global.set $g (i32.const 0))
    (block $done
      (loop $next
        (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
        (local.set $i (call $inc (local.get $i)))
        (local.set $s (i32.add (local.get $s) (local.get $i)))
        (br $next)))
    (i32.add (local.get $s) (global.get $g)))
  ;; grows the memory on the last iteration and then reads past the old end
  (func (export "grow_in_loop") (param $n i32) (result i32) (local $i i32)
    (loop $next
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $next (i32.lt_u (local.get $i) (local.get $n))))
    (drop (memory.grow (i32.const 1)))
    (i32.store (i32.const 70000) (local.get $i))
    (i32.load (i32.const 70000)))
  (func (export "table") (param i32) (result i32)
    (block $d (block $c (block $b (block $a
      (br_table $a $b $c $d (local.get 0)))
      (return (i32.const 10)))
      (return (i32.const 11)))
      (return (i32.const 12)))
    (i32.const 13))
  (func (export "div_s") (param i32 i32) (result i32) (i32.div_s (local.get 0) (local.get 1)))
  (func (export "rem_s") (param i32 i32) (result i32) (i32.rem_s (local.get 0) (local.get 1)))
  (func (export "div_u64") (param i64 i64) (result i64) (i64.div_u (local.get 0) (local.get 1)))
  (func (export "rem_s64") (param i64 i64) (result i64) (i64.rem_s (local.get 0) (local.get 1)))
  (func (export "wide") (param i64) (result i64)
    (global.set $w (i64.xor (local.get 0) (i64.const 0x123456789abcdef0)))
    (i64.add
      (i64.rotl (global.get $w) (i64.const 68))
      (i64.shr_s (local.get 0) (i64.const 63))))
  (func (export "lt_wide") (param i64) (result i32)
    (i64.lt_u (local.get 0) (i64.const 0x100000000)))
  (func (export "far_load") (param i32) (result i32)
    (i32.load offset=0x80000000 (local.get 0)))
  (func (export "far_store") (param i32)
    (i64.store offset=65530 (local.get 0) (i64.const -1)))
  (func (export "sign") (param i32) (result i64)
    (i64.add (i64.extend_i32_s (local.get 0))
      (i64.extend8_s (i64.load8_s (i32.const 0)))))
  ;; operands computed right to left
  (func (export "mirror") (param i32 i32) (result i32)
    (i32.add
      (i32.lt_s (local.get 0) (i32.add (local.get 1) (i32.const 1)))
      (i32.mul (i32.const 2) (i32.sub (local.get 0) (i32.const 3)))))
)
