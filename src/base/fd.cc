/*
 * Wraps raw POSIX descriptor calls. reset closes the held descriptor before taking a new one. The
 * read and write helpers loop over partial transfers and EINTR, and turn any other failure into a
 * SysError that names the file.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vtl {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status WriteAll(int fd, std::string_view data, std::string_view name) {
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Err(SysError("write", name, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

Result<std::string> ReadUpTo(int fd, size_t limit, std::string_view name) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // Each read asks for at most the bytes still allowed, so the result never exceeds limit: with
    // limit 100000 the first read asks for 65536 and the second for 34464.
    size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t r = ::read(fd, buf, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Err(SysError("read", name, errno));
    }
    // A zero-byte read means end of file, so fewer than limit bytes is a normal result.
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

Status SetNonBlocking(int fd, bool on, std::string_view name) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Err(SysError("fcntl", name, errno));
  int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // The second fcntl is skipped when O_NONBLOCK already has the wanted state.
  if (want != flags && ::fcntl(fd, F_SETFL, want) < 0) return Err(SysError("fcntl", name, errno));
  return Ok();
}

}  // namespace vtl
