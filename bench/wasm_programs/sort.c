// Sorting: quicksort with insertion sort for small ranges over 100k integers.
#include "common.h"

#define N 100000u
static u32 input[N];
static u32 work[N];
static int ready;

static void insertion(u32* a, int lo, int hi) {
  for (int i = lo + 1; i <= hi; ++i) {
    u32 v = a[i];
    int j = i - 1;
    while (j >= lo && a[j] > v) {
      a[j + 1] = a[j];
      --j;
    }
    a[j + 1] = v;
  }
}

// Partitions around the middle element. It recurses into the smaller side and loops on the larger,
// so recursion depth stays logarithmic. Ranges of 17 elements or fewer (hi - lo <= 16) go to
// insertion sort.
static void quicksort(u32* a, int lo, int hi) {
  while (hi - lo > 16) {
    u32 pivot = a[lo + (hi - lo) / 2];
    int i = lo, j = hi;
    while (i <= j) {
      while (a[i] < pivot) ++i;
      while (a[j] > pivot) --j;
      if (i <= j) {
        u32 t = a[i];
        a[i] = a[j];
        a[j] = t;
        ++i;
        --j;
      }
    }
    if (j - lo < hi - i) {
      quicksort(a, lo, j);
      lo = i;
    } else {
      quicksort(a, i, hi);
      hi = j;
    }
  }
  insertion(a, lo, hi);
}

EXPORT(run) u32 run(u32 iterations) {
  if (!ready) {
    u32 s = 11;
    for (u32 i = 0; i < N; ++i) input[i] = lcg_next(&s);
    ready = 1;
  }
  u32 acc = 0;
  for (u32 it = 0; it < iterations; ++it) {
    // Copying the input into work before each sort makes every pass sort the same unsorted data.
    for (u32 i = 0; i < N; ++i) work[i] = input[i];
    quicksort(work, 0, (int)N - 1);
    // Samples every 97th element (indices 0, 97, ..., 99910), so the checksum depends on the
    // sorted order.
    for (u32 i = 0; i < N; i += 97) acc = acc * 31 + work[i];
  }
  return acc;
}
