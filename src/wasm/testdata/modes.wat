;; Code that moves between generated code and the interpreter: loops long
;; enough to run out of fuel, calls and memory growth inside loops, branch
;; tables, the rare cases of division, and wide immediates and offsets; calls
;; between generated functions whose callee leaves to the interpreter, traps
;; or recurses deeper than the native stack takes.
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
;; the parameter, kept in a register, is the result
  (func $twice (param $x i32) (result i32)
    (local.set $x (i32.add (local.get $x) (local.get $x)))
    (local.get $x))
  (func (export "call_pinned") (param i32) (result i32)
    (i32.add (call $twice (local.get 0)) (call $twice (i32.const 3))))
  ;; n nested calls
  (func $depth (export "depth") (param i32) (result i32)
    (if (result i32) (i32.eqz (local.get 0))
      (then (i32.const 0))
      (else (i32.add (i32.const 1) (call $depth (i32.sub (local.get 0) (i32.const 1)))))))
  ;; a callee that leaves to the interpreter (floating point, memory growth)
  ;; before it returns, called in a loop
  (func $half_up (param i32) (result i32) (local $unused i64)
    (drop (memory.size))
    (i32.trunc_f64_s (f64.add (f64.convert_i32_s (local.get 0)) (f64.const 0.5))))
  (func (export "mixed_calls") (param $n i32) (result i32) (local $i i32) (local $s i32)
    (loop $next
      (local.set $s (i32.add (local.get $s) (call $half_up (local.get $i))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $next (i32.lt_u (local.get $i) (local.get $n))))
    (local.get $s))
  ;; a trap two calls down
  (func $load_at (param i32) (result i32) (i32.load (local.get 0)))
  (func $load_via (param i32) (result i32) (call $load_at (local.get 0)))
  (func (export "nested_load") (param i32) (result i32)
    (i32.add (i32.const 1) (call $load_via (local.get 0))))
;; locals are zero on every call, whatever the last call left there (many
  ;; locals, and few)
  (func $fresh (param $k i32) (result i32)
    (local $a i32) (local $b i64) (local $c i32) (local $d i32) (local $e i32) (local $f i32)
    (local $g i32) (local $h i32) (local $j i32) (local $l i32) (local $m i32) (local $o i32)
    (local $p i32) (local $q i32) (local $r i32) (local $s i32) (local $t i32) (local $u i32)
    (local.set $s (i32.add (local.get $u) (local.get $a)))
    (local.set $a (local.get $k))
    (local.set $u (local.get $k))
    (drop (memory.size))
    (i32.add (i32.mul (local.get $s) (i32.const 100)) (local.get $u)))
  (func $fresh2 (param $k i32) (result i32) (local $a i32)
    (local.set $k (i32.add (local.get $k) (local.get $a)))
    (local.set $a (local.get $k))
    (drop (memory.size))
    (local.get $a))
  (func (export "fresh_locals") (result i32)
    (i32.add
      (i32.add (call $fresh (i32.const 5)) (call $fresh (i32.const 7)))
      (i32.mul (i32.const 1000)
        (i32.add (call $fresh2 (i32.const 1)) (call $fresh2 (i32.const 2))))))
  ;; bulk memory over bytes 01..08 at 100, read back as one i64
  (func $bytes
    (i64.store (i32.const 100) (i64.const 0x0807060504030201)))
  (func (export "bulk_copy") (param i32 i32 i32) (result i64)
    (call $bytes)
    (memory.copy (local.get 0) (local.get 1) (local.get 2))
    (i64.load (i32.const 100)))
  (func (export "bulk_fill") (param i32 i32 i32) (result i64)
    (call $bytes)
    (memory.fill (local.get 0) (local.get 1) (local.get 2))
    (i64.load (i32.const 100)))
  ;; n bytes at the end of the memory
  (func (export "bulk_end") (param $n i32) (result i32)
    (memory.fill (i32.mul (memory.size) (i32.const 65536)) (i32.const 1) (local.get $n))
    (memory.copy (i32.const 0) (i32.mul (memory.size) (i32.const 65536)) (local.get $n))
    (local.get $n))
  (func (export "popcnt") (param i64) (result i64)
    (i64.add (i64.popcnt (local.get 0))
      (i64.extend_i32_u (i32.popcnt (i32.wrap_i64 (local.get 0))))))
)
