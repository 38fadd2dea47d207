// Built with clang --target=wasm32 -nostdlib: no libc, no imports.
#define EXPORT(name) __attribute__((export_name(name)))

static unsigned char buffer[4096];

EXPORT("buffer") unsigned char* get_buffer(void) { return buffer; }

// FNV-1a over the first n bytes of the buffer.
EXPORT("fnv1a") unsigned fnv1a(unsigned n) {
  unsigned h = 2166136261u;
  for (unsigned i = 0; i < n && i < sizeof buffer; ++i) h = (h ^ buffer[i]) * 16777619u;
  return h;
}

EXPORT("fib") long long fib(int n) {
  long long a = 0, b = 1;
  for (int i = 0; i < n; ++i) {
    long long t = a + b;
    a = b;
    b = t;
  }
  return a;
}
