/*
 * Fills buffers from getrandom and builds hexadecimal tokens from them, aborting the process if
 * the source fails.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "base/hash.h"

namespace vtl {

void RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "vantorel: secure random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    // getrandom may return fewer bytes than asked, so the loop continues from where it stopped
    // until all n are filled.
    got += static_cast<size_t>(r);
  }
}

std::string RandomHex(size_t n) {
  std::string raw(n, '\0');
  RandomBytes(raw.data(), n);
  return HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), n));
}

}  // namespace vtl
