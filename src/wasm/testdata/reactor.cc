// Built the way plugins are: clang++ --target=wasm32-wasi -mexec-model=reactor
// with wasi-libc and libc++.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#define EXPORT(name) extern "C" __attribute__((export_name(name)))

namespace {
std::map<std::string, int>* counts;  // built by _initialize's constructors
struct Init {
  Init() { counts = new std::map<std::string, int>; }
} init;
}  // namespace

// Counts the words of a space-separated text and returns the number of
// distinct ones; prints to stdout and stderr, which the host discards.
EXPORT("count_words") int count_words(const char* text, int len) {
  std::string s(text, static_cast<size_t>(len));
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find(' ', pos);
    if (end == std::string::npos) end = s.size();
    if (end > pos) words.push_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  std::sort(words.begin(), words.end());
  for (const auto& w : words) (*counts)[w]++;
  printf("counted %zu words\n", words.size());
  fprintf(stderr, "to stderr\n");
  fflush(stdout);
  return static_cast<int>(counts->size());
}

EXPORT("alloc") void* alloc(int n) { return malloc(static_cast<size_t>(n)); }

EXPORT("now_positive") int now_positive() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  struct timespec rt;
  clock_gettime(CLOCK_REALTIME, &rt);
  return ts.tv_sec > 0 && rt.tv_sec > 1600000000;
}

EXPORT("random_differs") int random_differs() {
  unsigned char a[16], b[16];
  arc4random_buf(a, sizeof a);
  arc4random_buf(b, sizeof b);
  return std::lexicographical_compare(a, a + 16, b, b + 16) || std::lexicographical_compare(b, b + 16, a, a + 16);
}

EXPORT("nap") int nap(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  return nanosleep(&ts, nullptr);
}

EXPORT("quit") void quit(int code) { exit(code); }
