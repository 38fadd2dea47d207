// A plugin for the host's tests, built freestanding (clang --target=wasm32
// -nostdlib). Each Data input starts with a command byte that selects what
// the module does: emit, trap, loop, grow memory, call a host function, exit.
// Other kinds report their arguments.
#define EXPORT(name) __attribute__((export_name(name)))
// Binds a declaration to a host import by module name and field name.
#define IMPORT(mod, name) __attribute__((import_module(mod), import_name(name)))

typedef unsigned int u32;
typedef unsigned long long u64;
typedef long long i64;

// Host functions reached by the command bytes. The WASI pair backs the exit and standard-output
// commands.
IMPORT("vtl", "emit") u32 emit(u64 handle, const void* ptr, u32 size);
IMPORT("vtl", "decompress") int decompress(u32 codec, const void* ptr, u32 size, void* out, u32 capacity);
IMPORT("vtl", "qpack_hpack") int qpack_hpack(const void* ptr, u32 size, void* out, u32 capacity);
IMPORT("vtl", "websocket_accept") u32 websocket_accept(const void* key, u32 key_len, const void* accept, u32 accept_len);
IMPORT("wasi_snapshot_preview1", "proc_exit") void proc_exit(int code);
IMPORT("wasi_snapshot_preview1", "fd_write") int fd_write(int fd, const void* iovs, u32 n, u32* written);

// Linker-provided symbol. Its address, not its value, marks where free memory past static data
// begins.
extern unsigned char __heap_base;
// Next free byte of the bump heap. It is zero until the first take, and nothing is ever given back
// to it.
static unsigned long heap_top;
// Counters reported by the 's' command, kept by the exported allocator and free.
static u32 allocs, frees, last_free_ptr, last_free_size, last_alloc_size;
// Switches set by the F, B and Z commands. Once set, they stay set for the life of the instance.
static int trap_on_free, bad_alloc, zero_alloc;

// Size of memory 0 in bytes; each wasm page is 64 KiB.
static unsigned long memory_bytes(void) { return __builtin_wasm_memory_size(0) * 65536ul; }

// Bump allocation; grows the memory as needed; 0 when it cannot.
static void* take(unsigned long size) {
  // Lazily starts the heap at __heap_base. Each block is aligned up to 16, so heap_top 1001 gives
  // p 1008. Memory grows one page at a time until the block fits; if a grow is refused, take
  // returns 0 and leaves heap_top unchanged.
  if (!heap_top) heap_top = (unsigned long)&__heap_base;
  unsigned long p = (heap_top + 15) & ~15ul;
  unsigned long end = p + size;
  while (end > memory_bytes()) {
    if (__builtin_wasm_memory_grow(0, 1) == (unsigned long)-1) return 0;
  }
  heap_top = end;
  return (void*)p;
}

EXPORT("vtl_abi_version") int abi_version(void) { return 1; }

// The export the host calls for input space. Every call is counted first. Z then returns 0, and B
// returns an address 8 bytes below the end of memory. Otherwise a fresh block comes from take.
EXPORT("vtl_alloc") void* vtl_alloc(u32 size) {
  ++allocs;
  last_alloc_size = size;
  if (zero_alloc) return 0;
  if (bad_alloc) return (void*)(memory_bytes() - 8);
  return take(size);
}

// Nothing is released: the call is only recorded for 's'. After F it traps before counting.
EXPORT("vtl_free") void vtl_free(void* ptr, u32 size) {
  if (trap_on_free) __builtin_trap();
  ++frees;
  last_free_ptr = (u32)(unsigned long)ptr;
  last_free_size = size;
}

// Reads a little-endian 32-bit value from any byte address. p[3] is widened first, so the shift
// into the top bit stays unsigned.
static u32 get32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }

// A small text builder for the reports.
static char text[256];
// Length of the report in text. put and put_num drop anything past 256 bytes, and vtl_process
// resets the length on each call.
static u32 text_len;
static void put(const char* s) {
  while (*s && text_len < sizeof text) text[text_len++] = *s++;
}
// Digits are stored least-significant first, then copied out in reverse with the sign added last
// so it comes out first. For example, -42 fills buf with "24-" and appends "-42".
static void put_num(i64 v) {
  char buf[24];
  int n = 0;
  u64 u = v < 0 ? (u64)-v : (u64)v;
  do buf[n++] = (char)('0' + u % 10); while ((u /= 10) && n < 23);
  if (v < 0) buf[n++] = '-';
  while (n && text_len < sizeof text) text[text_len++] = buf[--n];
}
// Emits the report built so far on handle h.
static u32 emit_text(u64 h) { return emit(h, text, text_len); }

// A fixed JSON record used by the r, h and i commands.
static const char record[] = "{\"type\":\"probe.message\",\"fields\":{\"probe.n\":1}}";

// The result of a decoding host function: "=" and the output, or "-1".
static void emit_result(u64 h, int n, unsigned char* out) {
  // The callers take capacity + 1 bytes and pass out + 1, so out[-1] is a reserved byte for the
  // '='. An output of n bytes is emitted as n + 1 bytes.
  if (n < 0) {
    emit(h, "-1", 2);
    return;
  }
  out[-1] = '=';
  emit(h, out - 1, (u32)n + 1);
}

// Dispatches on the first byte of a Data input. The fields after it are little-endian 32-bit
// values read with get32. The result becomes vtl_process's result: 1 after 'r', 2 for an unknown
// command byte, 0 otherwise.
static int command(u64 h, const unsigned char* d, u32 n) {
  // volatile stops the compiler from removing the 'l' spin loop, so the call runs until the host's
  // deadline.
  volatile int forever = 1;
  switch (d[0]) {
    // Grows memory until size bytes fit, stopping if a grow is refused. It then emits count
    // records read straight from address 0 of linear memory.
    case 'e': {  // count, size: emit count records of size bytes from address 0
      u32 count = get32(d + 1), size = get32(d + 5);
      while (size > memory_bytes()) {
        if (__builtin_wasm_memory_grow(0, 1) == (unsigned long)-1) break;
      }
      for (u32 i = 0; i < count; ++i) emit(h, (const void*)0, size);
      return 0;
    }
    case 'r':  // two records, then give up on the connection
      emit(h, record, sizeof record - 1);
      emit(h, record, sizeof record - 1);
      return 1;
    // h + 1 is a handle this call was not given. The 'i' case shows the host rejects such an
    // emission and the module carries on.
    case 'h': emit(h + 1, record, sizeof record - 1); return 0;
    // Eight bytes starting 4 before the end of memory, so the range runs past linear memory.
    case 'o': emit(h, (const void*)(memory_bytes() - 4), 8); return 0;
    case 'i': {  // ignores a rejected emission and goes on
      emit(h, record, sizeof record - 1);
      emit(h + 1, record, sizeof record - 1);
      emit(h, record, sizeof record - 1);
      return 0;
    }
    // The trap does not return, so falling into the next case cannot happen; the same holds for
    // 'M' and 'x'.
    case 't': __builtin_trap();
    case 'l':
      while (forever) {
      }
      return 0;
    // Grows until the host refuses, then reports the final page count, which is the limit the host
    // enforces.
    case 'G': {  // grow until refused, report the pages
      while (__builtin_wasm_memory_grow(0, 1) != (unsigned long)-1) {
      }
      put_num((i64)__builtin_wasm_memory_size(0));
      emit_text(h);
      return 0;
    }
    case 'M':  // grow until refused, then fail like an allocator out of memory
      while (__builtin_wasm_memory_grow(0, 1) != (unsigned long)-1) {
      }
      __builtin_trap();
    case 'x': proc_exit(3); return 0;
    // Writes one iovec to fd 1 through WASI. iov holds the buffer address and then its length as
    // 32-bit values. The report gives the result code and the bytes written.
    case 'w': {
      static const char hello[] = "to standard output\n";
      u32 iov[2] = {(u32)(unsigned long)hello, sizeof hello - 1};
      u32 written = 0;
      put("fd_write=");
      put_num(fd_write(1, iov, 1, &written));
      put(" written=");
      put_num(written);
      emit_text(h);
      return 0;
    }
    case 's':
      put("allocs=");
      put_num(allocs);
      put(" frees=");
      put_num(frees);
      put(" last_free=");
      put_num(last_free_ptr);
      put("/");
      put_num(last_free_size);
      put(" last_alloc=");
      put_num(last_alloc_size);
      emit_text(h);
      return 0;
    case 'F': trap_on_free = 1; return 0;
    case 'B': bad_alloc = 1; return 0;
    case 'Z': zero_alloc = 1; return 0;
    // Codec at d + 1, capacity at d + 5, payload from d + 9 to the end of the input. If take
    // cannot provide the space, the module traps instead of reporting.
    case 'd': {  // codec, capacity, payload
      u32 codec = get32(d + 1), capacity = get32(d + 5);
      unsigned char* out = take(capacity + 1);
      if (!out) __builtin_trap();
      emit_result(h, decompress(codec, d + 9, n - 9, out + 1, capacity), out + 1);
      return 0;
    }
    // Runs decompress repeat times into the same buffer and counts the calls that returned a
    // non-negative result.
    case 'D': {  // repeat, codec, capacity, payload: count the successes
      u32 repeat = get32(d + 1), codec = get32(d + 5), capacity = get32(d + 9);
      unsigned char* out = take(capacity);
      if (!out) __builtin_trap();
      int ok = 0;
      for (u32 i = 0; i < repeat; ++i) ok += decompress(codec, d + 13, n - 13, out, capacity) >= 0;
      put("ok=");
      put_num(ok);
      emit_text(h);
      return 0;
    }
    // d[1] picks the function: q, k, or decompress with codec 0 for any other byte. The four
    // fields after it are raw linear-memory addresses and sizes, passed to the host exactly as
    // given.
    case 'P': {  // raw arguments: which, ptr, size, out, capacity
      u32 ptr = get32(d + 2), size = get32(d + 6), out = get32(d + 10), cap = get32(d + 14);
      int r = d[1] == 'q' ? qpack_hpack((void*)(unsigned long)ptr, size, (void*)(unsigned long)out, cap)
                          : d[1] == 'k' ? (int)websocket_accept((void*)(unsigned long)ptr, size,
                                                                (void*)(unsigned long)out, cap)
                                        : decompress(0, (void*)(unsigned long)ptr, size, (void*)(unsigned long)out, cap);
      put_num(r);
      emit_text(h);
      return 0;
    }
    // Capacity at d + 1, and the header block from d + 5 to the end of the input. The result is
    // emitted with emit_result.
    case 'q': {  // capacity, block
      u32 capacity = get32(d + 1);
      unsigned char* out = take(capacity + 1);
      if (!out) __builtin_trap();
      emit_result(h, qpack_hpack(d + 5, n - 5, out + 1, capacity), out + 1);
      return 0;
    }
    // A key of key_len bytes at d + 5; the rest of the input is the accept value it is checked
    // against. The host's u32 result is reported as a number.
    case 'k': {  // key length, key, accept
      u32 key_len = get32(d + 1);
      put_num(websocket_accept(d + 5, key_len, d + 5 + key_len, n - 5 - key_len));
      emit_text(h);
      return 0;
    }
    default: return 2;
  }
}

// The host calls this once per input. Kind 2 with at least one byte is a command. Any other call,
// including an empty kind-2 input, emits one line of its arguments and returns 0.
EXPORT("vtl_process") int vtl_process(int kind, u64 handle, int originator, i64 ts, const unsigned char* data, u32 size) {
  // Reset here, so every report and command starts with empty text.
  text_len = 0;
  if (kind == 2 && size > 0) return command(handle, data, size);
  put("kind=");
  put_num(kind);
  put(" handle=");
  put_num((i64)handle);
  put(" originator=");
  put_num(originator);
  put(" ts=");
  put_num(ts);
  put(" ptr=");
  put_num((i64)(unsigned long)data);
  put(" size=");
  put_num(size);
  emit_text(handle);
  return 0;
}
