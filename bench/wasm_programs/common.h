// Shared by the benchmark programs, which are built both for wasm32
// (freestanding, no libc) and natively inside a namespace.
// No include guard: the native benchmark includes each program, and so this
// header, once per namespace.

#ifdef __wasm__
#define EXPORT(name) __attribute__((export_name(#name)))
#else
#define EXPORT(name)
#endif

typedef unsigned char u8;
typedef unsigned int u32;
typedef unsigned long long u64;

static inline u32 lcg_next(u32* s) {
  *s = *s * 1664525u + 1013904223u;
  return *s;
}

static inline void copy_bytes(u8* dst, const u8* src, u32 n) {
  for (u32 i = 0; i < n; ++i) dst[i] = src[i];
}

static inline u32 append(u8* buf, u32 pos, const char* s) {
  while (*s) buf[pos++] = (u8)*s++;
  return pos;
}

static inline u32 append_uint(u8* buf, u32 pos, u32 v) {
  char tmp[12];
  int n = 0;
  do {
    tmp[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) buf[pos++] = (u8)tmp[--n];
  return pos;
}

EXPORT(empty) void empty(void) {}
