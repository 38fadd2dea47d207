// Calls: a request parser built the way the C++ plugins come out of -O2,
// calling small helpers (scan, compare, copy through memcpy, a handler
// table) for every few bytes of input, none of them inlined.
#include "common.h"

#define NOINLINE __attribute__((noinline))
#define RECORDS 4000u
#define WIDTH 24u

static u8 text[RECORDS * WIDTH];
static u8 keys[RECORDS * WIDTH];
static int ready;

NOINLINE static u32 span(const u8* p, u32 n, u8 stop) {
  u32 i = 0;
  while (i < n && p[i] != stop) ++i;
  return i;
}

NOINLINE static int same(const u8* a, const char* b, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    if (a[i] != (u8)b[i]) return 0;
  }
  return 1;
}

NOINLINE static u32 put(u8* dst, const u8* src, u32 n) {
  __builtin_memcpy(dst, src, n);
  return n;
}

NOINLINE static u32 on_get(u32 h, u32 n) { return h * 31u + n; }
NOINLINE static u32 on_set(u32 h, u32 n) { return (h ^ (n << 3)) + 7u; }
NOINLINE static u32 on_other(u32 h, u32 n) { return h + n * 3u; }

typedef u32 (*handler)(u32, u32);
// Written at set-up, so calls through it stay indirect.
static handler handlers[3];

EXPORT(run) u32 run(u32 iterations) {
  if (!ready) {
    u32 s = 5;
    for (u32 r = 0; r < RECORDS; ++r) {
      u8* rec = text + r * WIDTH;
      u32 v = lcg_next(&s);
      u32 pos = append(rec, 0, (v & 3) == 0 ? "set " : (v & 3) == 1 ? "del " : "get ");
      pos = append(rec, pos, "key:");
      pos = append_uint(rec, pos, v >> 20);
      rec[pos++] = '\n';
      while (pos < WIDTH) rec[pos++] = ' ';
    }
    handlers[0] = on_get;
    handlers[1] = on_set;
    handlers[2] = on_other;
    ready = 1;
  }
  u32 h = 0;
  for (u32 it = 0; it < iterations; ++it) {
    for (u32 r = 0; r < RECORDS; ++r) {
      const u8* rec = text + r * WIDTH;
      u32 verb = span(rec, WIDTH, ' ');
      u32 kind = same(rec, "get", 3) ? 0 : same(rec, "set", 3) ? 1 : 2;
      u32 klen = span(rec + verb + 1, WIDTH - verb - 1, '\n');
      put(keys + r * WIDTH, rec + verb + 1, klen);
      h = handlers[kind](h, klen + verb);
    }
  }
  return h + keys[(RECORDS - 1) * WIDTH + 4];
}
