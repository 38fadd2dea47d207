/*
 * Opens a Unix stream listener at a filesystem path. The parent directory is made private and an
 * existing entry is examined with lstat. A socket found there is probed by a non-blocking connect
 * through Answers and unlinked only when nothing accepts. The new socket is then bound, put to
 * listening and given mode 0600.
 */
#include "service/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"

namespace vtl::service {

namespace {

Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL, which memcpy copies with it.
  if (path.size() >= sizeof addr.sun_path) return Err("listen unix " + path + ": path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// True when something accepts a connection at path within timeout_ms.
bool Answers(const sockaddr_un& addr, int timeout_ms) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = false;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS || errno == EAGAIN) {
    // A pending connect is finished by polling for writability and reading SO_ERROR; a poll that
    // times out leaves ok false, so a socket that does not accept in time counts as stale.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeout_ms) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      ok = err == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

Result<int> ListenUnixStream(const std::string& path, int backlog) {
  if (auto st = MakePrivateDir(DirName(path)); !st) return Err(st.error());
  auto addr = Address(path);
  if (!addr) return Err(addr.error());
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Err("socket path is occupied by a non-socket");
    if (Answers(*addr, 100)) return Err("another service is listening");
    if (::unlink(path.c_str()) != 0) return Err(SysError("remove", path, errno));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(SysError("socket", path, errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(fd, backlog) != 0) {
    int e = errno;
    ::close(fd);
    return Err(SysError("listen unix", path, e));
  }
  // If the mode cannot be set, the socket file just bound is removed too, leaving nothing at the
  // path.
  if (::chmod(path.c_str(), 0600) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Err(SysError("chmod", path, e));
  }
  return fd;
}

}  // namespace vtl::service
