// The guest SDK of Vantorel parser plugins (ABI version 1), for C++ compiled
// to wasm32: as a WASI reactor with wasi-libc and libc++
// (clang --target=wasm32-wasi -mexec-model=reactor), freestanding
// (clang --target=wasm32 -nostdlib, no library at all), or natively for
// benchmarks and unit tests, where the host functions are plain C symbols
// the harness defines.
//
// A plugin is one source file:
//
//   #include "vtl_plugin.h"
//   static int Handle(const vtl_sdk::Input& in) {
//     if (in.kind != vtl_sdk::kData) return 0;
//     vtl_sdk::Record r("demo.message");
//     r.String("demo.value", in.data, in.size).Bool("demo.request", in.originator);
//     return r.Emit(in.handle) == vtl_sdk::kOk ? 0 : 1;
//   }
//   VTL_PLUGIN(Handle)
//
// The handler returns 0 to go on with the connection and nonzero to give it
// up. Records are JSON objects {"type", "fields", "incomplete", "truncated"};
// the host adds everything about the connection.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include "vtl_abi.h"

#if defined(__wasm__) && !defined(__wasi__)
#define VTL_SDK_FREESTANDING 1
#else
#include <stdlib.h>
#include <string.h>
#endif

// Record building is inlined into the plugin: calls between guest functions
// cost far more than the few instructions of a field.
#define VTL_SDK_INLINE inline __attribute__((always_inline))

#if defined(__wasm__)
#define VTL_SDK_IMPORT(name) __attribute__((import_module("vtl"), import_name(name)))
#define VTL_SDK_EXPORT(name) __attribute__((export_name(name)))
#else
#define VTL_SDK_IMPORT(name)
#define VTL_SDK_EXPORT(name)
#endif

// The host functions. Only those a plugin uses become imports.
extern "C" {
VTL_SDK_IMPORT("emit") uint32_t vtl_host_emit(uint64_t handle, const void* ptr, uint32_t size);
VTL_SDK_IMPORT("decompress")
int32_t vtl_host_decompress(uint32_t codec, const void* ptr, uint32_t size, void* out,
                            uint32_t capacity);
VTL_SDK_IMPORT("qpack_hpack")
int32_t vtl_host_qpack_hpack(const void* ptr, uint32_t size, void* out, uint32_t capacity);
VTL_SDK_IMPORT("websocket_accept")
uint32_t vtl_host_websocket_accept(const void* key, uint32_t key_len, const void* accept,
                                   uint32_t accept_len);
}

namespace vtl_sdk {

inline constexpr int32_t kABIVersion = vtl_abi::kVersion;
using Kind = vtl_abi::Kind;
using enum vtl_abi::Kind;
using Codec = vtl_abi::Codec;
using enum vtl_abi::Codec;

// One call of the host. data is valid only during the handler.
struct Input {
  int32_t kind;
  uint64_t handle;
  bool originator;  // sent by the side that opened the connection
  int64_t timestamp_ns;
  const uint8_t* data;
  uint32_t size;
};

using EmitStatus = vtl_abi::EmitStatus;
using enum vtl_abi::EmitStatus;

inline const char* EmitStatusText(EmitStatus s) {
  switch (s) {
    case kOk:
      return "ok";
    case kRejected:
      return "host rejected record";
    case kEmpty:
      return "empty record";
    case kNoMemory:
      return "record buffer exhausted";
  }
  return "unknown";
}

// --- Memory ---

namespace internal {

// With bulk memory these become memory.copy and memory.fill; no libc needed.
inline void Copy(void* dst, const void* src, size_t n) { __builtin_memcpy(dst, src, n); }
inline void Zero(void* dst, size_t n) { __builtin_memset(dst, 0, n); }
// Folds to a constant for a literal once inlined (no strlen call otherwise).
VTL_SDK_INLINE size_t Length(const char* s) {
  if (__builtin_constant_p(__builtin_strlen(s))) return __builtin_strlen(s);
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

#if VTL_SDK_FREESTANDING
// A first-fit free list over memory taken from the end of the heap. Blocks
// carry their size in an 8-byte header; freed blocks are reused, never split.
extern "C" unsigned char __heap_base;
struct FreeBlock {
  size_t size;
  FreeBlock* next;
};
inline uintptr_t heap_top = 0;
inline FreeBlock* free_list = nullptr;

inline void* Allocate(size_t size) {
  if (size > SIZE_MAX - 64) return nullptr;
  if (size < sizeof(FreeBlock*)) size = sizeof(FreeBlock*);  // room for the free-list link
  size = (size + 7) & ~size_t{7};
  for (FreeBlock **p = &free_list, *b = *p; b; p = &b->next, b = *p) {
    if (b->size >= size) {
      *p = b->next;
      return reinterpret_cast<size_t*>(b) + 1;
    }
  }
  if (!heap_top) heap_top = (reinterpret_cast<uintptr_t>(&__heap_base) + 7) & ~uintptr_t{7};
  uintptr_t block = heap_top;
  uintptr_t end = block + sizeof(size_t) + size;
  if (end < block) return nullptr;
  uint64_t have = uint64_t{__builtin_wasm_memory_size(0)} * 65536u;
  if (end > have) {
    size_t pages = static_cast<size_t>((end - have + 65535) / 65536);
    if (__builtin_wasm_memory_grow(0, pages) == static_cast<size_t>(-1)) return nullptr;
  }
  heap_top = end;
  *reinterpret_cast<size_t*>(block) = size;
  return reinterpret_cast<size_t*>(block) + 1;
}
inline void Release(void* p) {
  if (!p) return;
  FreeBlock* b = reinterpret_cast<FreeBlock*>(static_cast<size_t*>(p) - 1);
  b->next = free_list;
  free_list = b;
}
inline size_t BlockSize(void* p) { return static_cast<size_t*>(p)[-1]; }
inline void* Grow(void* p, size_t old_size, size_t new_size) {
  if (p && BlockSize(p) >= new_size) return p;
  void* q = Allocate(new_size);
  if (!q) return nullptr;
  if (p) {
    Copy(q, p, old_size);
    Release(p);
  }
  return q;
}
#else
inline void* Allocate(size_t size) { return malloc(size ? size : 1); }
inline void Release(void* p) { free(p); }
inline void* Grow(void* p, size_t, size_t new_size) { return realloc(p, new_size); }
#endif

// Short copies as plain loads and stores (overlapping at the ends): a bulk
// memory.copy costs more than that for the few bytes of a name or a number.
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return v;
}
VTL_SDK_INLINE void Store64(void* p, uint64_t v) { __builtin_memcpy(p, &v, 8); }
VTL_SDK_INLINE void CopyShort(void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  auto* s = static_cast<const uint8_t*>(src);
  if (n >= 8) {
    if (n > 32) {
      Copy(d, s, n);
      return;
    }
    for (size_t i = 0; i + 8 < n; i += 8) Store64(d + i, Load64(s + i));
    Store64(d + n - 8, Load64(s + n - 8));
  } else if (n >= 4) {
    uint32_t a, b;
    __builtin_memcpy(&a, s, 4);
    __builtin_memcpy(&b, s + n - 4, 4);
    __builtin_memcpy(d, &a, 4);
    __builtin_memcpy(d + n - 4, &b, 4);
  } else if (n > 0) {
    uint8_t a = s[0], b = s[n / 2], c = s[n - 1];
    d[0] = a;
    d[n / 2] = b;
    d[n - 1] = c;
  }
}

// The one buffer records are built in: records go to the host one at a time
// and the host copies them at once.
struct Buffer {
  char* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;
  bool failed = false;

  VTL_SDK_INLINE bool Reserve(size_t more) {
    if (!failed && more <= capacity - size) return true;
    return Expand(more);
  }
  __attribute__((noinline)) bool Expand(size_t more) {
    if (failed) return false;
    if (size + more <= capacity) return true;
    size_t want = capacity ? capacity * 2 : 1024;
    while (want < size + more) want *= 2;
    char* p = static_cast<char*>(Grow(data, size, want));
    if (!p) {
      failed = true;
      return false;
    }
    data = p;
    capacity = want;
    return true;
  }
  VTL_SDK_INLINE void Append(const void* p, size_t n) {
    if (n && Reserve(n)) {
      CopyShort(data + size, p, n);
      size += n;
    }
  }
  VTL_SDK_INLINE void Append(const char* s) { Append(s, Length(s)); }
  VTL_SDK_INLINE void Push(char c) {
    if (Reserve(1)) data[size++] = c;
  }
  // Room for n more bytes written directly at End(), then Commit(n).
  VTL_SDK_INLINE char* End() { return data + size; }
  VTL_SDK_INLINE void Commit(size_t n) { size += n; }
};
inline Buffer record_buffer;

// Word-at-a-time scanning: eight bytes per step, which matters most inside
// an interpreter where every operation counts.
inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighs = 0x8080808080808080ull;
// Nonzero when some byte of x is zero.
inline uint64_t HasZero(uint64_t x) { return (x - kOnes) & ~x & kHighs; }
inline uint64_t HasByte(uint64_t x, uint8_t c) { return HasZero(x ^ (kOnes * c)); }
// Nonzero when some byte of x needs more than copying into a JSON string:
// a control character, '"', '\\', '<', '>', '&', or any byte of a multi-byte
// UTF-8 sequence. '<' and '>' differ only in bit 1, '"' and '&' only in bit 2,
// so three equality tests cover the five characters.
inline uint64_t ZeroBytes(uint64_t y) { return (y - kOnes) & ~y; }
inline uint64_t NeedsEscape(uint64_t x) {
  return kHighs & (x | (x - kOnes * 0x20) | ZeroBytes(x ^ (kOnes * '\\')) |
                   ZeroBytes((x | (kOnes * 0x02)) ^ (kOnes * '>')) |
                   ZeroBytes((x | (kOnes * 0x04)) ^ (kOnes * '&')));
}

// The rune at s[i] in UTF-8 and its length, or -1 for an invalid sequence
// (overlong forms, surrogates and code points past U+10FFFF included).
inline int32_t DecodeRune(const uint8_t* s, size_t n, size_t i, size_t* len) {
  uint8_t c = s[i];
  int32_t r;
  size_t need;
  int32_t min;
  if (c < 0x80) {
    *len = 1;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    r = c & 0x1F, need = 1, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    r = c & 0x0F, need = 2, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    r = c & 0x07, need = 3, min = 0x10000;
  } else {
    return -1;
  }
  if (n - i <= need) return -1;
  for (size_t k = 1; k <= need; ++k) {
    uint8_t b = s[i + k];
    if ((b & 0xC0) != 0x80) return -1;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  *len = need + 1;
  return r;
}

// Bytes a JSON string holds as they are: printable ASCII other than the
// characters escaped below. The table is the byte-at-a-time NeedsEscape.
struct EscapeTable {
  uint8_t escape[256];
  constexpr EscapeTable() : escape() {
    for (int c = 0; c < 256; ++c) {
      escape[c] =
          c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
    }
  }
};
inline constexpr EscapeTable kEscape{};

// The length of the longest prefix of s[0, n) that needs no escaping.
VTL_SDK_INLINE size_t PlainPrefix(const uint8_t* s, size_t n) {
  size_t i = 0;
  if (n >= 8) {
    while (n - i >= 16 && !(NeedsEscape(Load64(s + i)) | NeedsEscape(Load64(s + i + 8)))) i += 16;
    if (n - i >= 8 && !NeedsEscape(Load64(s + i))) i += 8;
    // The last bytes as one word, overlapping what was checked.
    if (n - i < 8 && !NeedsEscape(Load64(s + n - 8))) return n;
  }
  while (i < n && !kEscape.escape[s[i]]) ++i;
  return i;
}

// The escaping part of AppendJSONString: s[0, i) is plain and already
// written after the opening quote.
__attribute__((noinline)) inline void AppendEscaped(Buffer& out, const uint8_t* s, size_t n,
                                                    size_t i) {
  static const char kHex[] = "0123456789abcdef";
  size_t start = i;
  auto flush = [&](size_t end) {
    if (end > start) out.Append(s + start, end - start);
  };
  while (i < n) {
    // Plain runs go a word at a time; a word with something to escape goes a
    // byte at a time to its end (or past it, for a multi-byte character).
    while (n - i >= 16 && !(NeedsEscape(Load64(s + i)) | NeedsEscape(Load64(s + i + 8)))) {
      i += 16;
    }
    if (n - i >= 8 && !NeedsEscape(Load64(s + i))) {
      i += 8;
      continue;
    }
    size_t stop = n - i > 8 ? i + 8 : n;
    while (i < stop) {
      uint8_t c = s[i];
      if (!kEscape.escape[c]) {
        ++i;
        continue;
      }
      if (c < 0x80) {
        flush(i);
        switch (c) {
          case '"':
            out.Append("\\\"", 2);
            break;
          case '\\':
            out.Append("\\\\", 2);
            break;
          case '\n':
            out.Append("\\n", 2);
            break;
          case '\r':
            out.Append("\\r", 2);
            break;
          case '\t':
            out.Append("\\t", 2);
            break;
          default: {
            char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out.Append(esc, 6);
          }
        }
        start = ++i;
        continue;
      }
      size_t len = 0;
      int32_t r = DecodeRune(s, n, i, &len);
      if (r < 0) {
        flush(i);
        out.Append("\xEF\xBF\xBD", 3);
        start = ++i;
        continue;
      }
      if (r == 0x2028 || r == 0x2029) {
        flush(i);
        out.Append(r == 0x2028 ? "\\u2028" : "\\u2029", 6);
        i += len;
        start = i;
        continue;
      }
      i += len;
    }
  }
  flush(i);
  out.Push('"');
}

// AppendJSONString inlined: one scan and one copy for a plain string.
VTL_SDK_INLINE void Quote(Buffer& out, const void* data, size_t n) {
  const uint8_t* s = static_cast<const uint8_t*>(data);
  size_t plain = PlainPrefix(s, n);
  if (!out.Reserve(plain + 2)) return;
  char* d = out.End();
  d[0] = '"';
  CopyShort(d + 1, s, plain);
  if (plain == n) {
    d[n + 1] = '"';
    out.Commit(n + 2);
    return;
  }
  out.Commit(plain + 1);
  AppendEscaped(out, s, n, plain);
}

// The decimal digits of u, written backwards ending at end; their start.
VTL_SDK_INLINE char* Digits(char* end, uint64_t u) {
  // 32-bit division by 10 is a multiplication; 64-bit division is not.
  while (u > 0xFFFFFFFFu) {
    *--end = static_cast<char>('0' + u % 10);
    u /= 10;
  }
  auto w = static_cast<uint32_t>(u);
  do {
    *--end = static_cast<char>('0' + w % 10);
    w /= 10;
  } while (w);
  return end;
}

}  // namespace internal

// Appends s as a JSON string: quotes, backslashes and control characters
// escaped (\n, \r, \t, others as \u00XX), the HTML-sensitive < > & and
// U+2028/U+2029 as \u escapes, each byte of invalid UTF-8 as U+FFFD.
inline void AppendJSONString(internal::Buffer& out, const void* data, size_t n) {
  internal::Quote(out, data, n);
}

// One record, built in place and sent with Emit. One Record at a time.
class Record {
 public:
  VTL_SDK_INLINE explicit Record(const char* type) : out_(internal::record_buffer) {
    out_.size = 0;
    out_.failed = false;
    Name("{\"type\":", 8, type, ",\"fields\":{", 11);
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  VTL_SDK_INLINE Record& String(const char* name, const void* data, size_t n) {
    Key(name);
    internal::Quote(out_, data, n);
    return *this;
  }
  VTL_SDK_INLINE Record& String(const char* name, const char* text) {
    return String(name, text, internal::Length(text));
  }
  VTL_SDK_INLINE Record& Bool(const char* name, bool v) {
    Key(name);
    if (v) {
      out_.Append("true", 4);
    } else {
      out_.Append("false", 5);
    }
    return *this;
  }
  // Integers print exactly up to 2^53, as JSON numbers read back.
  VTL_SDK_INLINE Record& Int(const char* name, int64_t v) {
    Key(name);
    char buf[24];
    char* end = buf + sizeof buf;
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    char* p = internal::Digits(end, u);
    if (v < 0) *--p = '-';
    out_.Append(p, static_cast<size_t>(end - p));
    return *this;
  }
  // A decimal number value / 10^decimals, exact (no floating point), with
  // trailing zeros of the fraction dropped: Fixed("ms", 1500000, 6) is 1.5.
  VTL_SDK_INLINE Record& Fixed(const char* name, int64_t value, int decimals) {
    Key(name);
    uint64_t u = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    if (decimals < 0) decimals = 0;
    if (decimals > 18) decimals = 18;
    char buf[48];
    char* end = buf + sizeof buf;
    char* p = end;
    bool nonzero_fraction = false;
    // Fraction digits, least significant first; zeros at its end are left out.
    for (int digits = 0; digits < decimals; ++digits) {
      char c = static_cast<char>('0' + u % 10);
      u /= 10;
      if (c != '0' || nonzero_fraction) {
        *--p = c;
        nonzero_fraction = true;
      }
    }
    if (nonzero_fraction) *--p = '.';
    p = internal::Digits(p, u);
    if (value < 0) *--p = '-';
    out_.Append(p, static_cast<size_t>(end - p));
    return *this;
  }
  Record& Incomplete(bool v = true) {
    incomplete_ = v;
    return *this;
  }
  Record& Truncated(bool v = true) {
    truncated_ = v;
    return *this;
  }

  // Finishes the object; the bytes stay valid until the next Record.
  const char* Finish(size_t* size) {
    if (!finished_) {
      out_.Push('}');
      if (incomplete_) out_.Append(",\"incomplete\":true", 18);
      if (truncated_) out_.Append(",\"truncated\":true", 17);
      out_.Push('}');
      finished_ = true;
    }
    *size = out_.size;
    return out_.data;
  }

  EmitStatus Emit(uint64_t handle) {
    size_t size = 0;
    const char* data = Finish(&size);
    if (out_.failed) return kNoMemory;
    if (size == 0) return kEmpty;
    return vtl_host_emit(handle, data, static_cast<uint32_t>(size)) == 0 ? kOk : kRejected;
  }

 private:
  VTL_SDK_INLINE void Key(const char* name) {
    if (first_) {
      first_ = false;
      Name("", 0, name, ":", 1);
    } else {
      Name(",", 1, name, ":", 1);
    }
  }

  // before, name as a JSON string, after. Names are short literals that need
  // no escaping: one pass finds the length and checks every byte, or none at
  // all for a literal.
  VTL_SDK_INLINE void Name(const char* before, size_t nb, const char* name, const char* after,
                           size_t na) {
    size_t n = 0;
    uint8_t escape = 0;
    if (__builtin_constant_p(__builtin_strlen(name))) {
      // A literal: the compiler does all of this.
      n = __builtin_strlen(name);
      for (size_t i = 0; i < n; ++i) {
        escape |= internal::kEscape.escape[static_cast<uint8_t>(name[i])];
      }
    } else {
      for (uint8_t c; (c = static_cast<uint8_t>(name[n])) != 0; ++n) {
        escape |= internal::kEscape.escape[c];
      }
    }
    if (escape) {
      NameEscaped(before, nb, name, n, after, na);
      return;
    }
    if (!out_.Reserve(nb + n + na + 2)) return;
    char* d = out_.End();
    internal::CopyShort(d, before, nb);
    d += nb;
    *d++ = '"';
    internal::CopyShort(d, name, n);
    d += n;
    *d++ = '"';
    internal::CopyShort(d, after, na);
    out_.Commit(nb + n + na + 2);
  }
  __attribute__((noinline)) void NameEscaped(const char* before, size_t nb, const char* name,
                                             size_t n, const char* after, size_t na) {
    out_.Append(before, nb);
    AppendJSONString(out_, name, n);
    out_.Append(after, na);
  }

  internal::Buffer& out_;
  bool first_ = true;
  bool incomplete_ = false;
  bool truncated_ = false;
  bool finished_ = false;
};

// The first byte c in data[0, n), or nullptr.
inline const uint8_t* FindByte(const uint8_t* data, size_t n, uint8_t c) {
  size_t i = 0;
  for (; n - i >= 8; i += 8) {
    if (internal::HasByte(internal::Load64(data + i), c)) break;
  }
  for (; i < n; ++i) {
    if (data[i] == c) return data + i;
  }
  return nullptr;
}

// Sends bytes the plugin encoded itself as one record.
inline EmitStatus EmitRaw(uint64_t handle, const void* data, size_t size) {
  if (size == 0) return kEmpty;
  return vtl_host_emit(handle, data, static_cast<uint32_t>(size)) == 0 ? kOk : kRejected;
}

// Decodes with the host's decompressors; the decoded length, or -1.
inline int32_t Decompress(Codec codec, const void* in, uint32_t size, void* out,
                          uint32_t capacity) {
  return vtl_host_decompress(codec, in, size, out, capacity);
}
// Converts a static-table QPACK field section to an HPACK block; its length, or -1.
inline int32_t QpackToHpack(const void* in, uint32_t size, void* out, uint32_t capacity) {
  return vtl_host_qpack_hpack(in, size, out, capacity);
}
// True when accept (28 bytes) answers the WebSocket key (24 bytes).
inline bool WebSocketAccept(const void* key, uint32_t key_len, const void* accept,
                            uint32_t accept_len) {
  return vtl_host_websocket_accept(key, key_len, accept, accept_len) == 1;
}

}  // namespace vtl_sdk

// Defines the exports of the ABI around a handler int(const vtl_sdk::Input&).
// vtl_alloc returns fresh zeroed memory; kinds outside 1..7 and originator
// values above 1 are refused with 1 before the handler sees them.
#define VTL_PLUGIN(handler)                                                                        \
  extern "C" VTL_SDK_EXPORT("vtl_abi_version") int32_t vtl_abi_version(void) {                     \
    return vtl_sdk::kABIVersion;                                                                   \
  }                                                                                                \
  extern "C" VTL_SDK_EXPORT("vtl_alloc") void* vtl_alloc(uint32_t size) {                          \
    if (size == 0) return nullptr;                                                                 \
    void* p = vtl_sdk::internal::Allocate(size);                                                   \
    if (p) vtl_sdk::internal::Zero(p, size);                                                       \
    return p;                                                                                      \
  }                                                                                                \
  extern "C" VTL_SDK_EXPORT("vtl_free") void vtl_free(void* ptr, uint32_t) {                       \
    vtl_sdk::internal::Release(ptr);                                                               \
  }                                                                                                \
  extern "C" VTL_SDK_EXPORT("vtl_process") int32_t vtl_process(                                    \
      int32_t kind, uint64_t handle, int32_t originator, int64_t timestamp_ns, const uint8_t* ptr, \
      uint32_t size) {                                                                             \
    if (kind < vtl_sdk::kOpen || kind > vtl_sdk::kQUICStream || originator < 0 || originator > 1)  \
      return 1;                                                                                    \
    vtl_sdk::Input in{kind, handle, originator == 1, timestamp_ns, ptr, size};                     \
    return handler(in);                                                                            \
  }
