/*
 * Creates, probes and connects Unix-domain stream and datagram sockets. UnixAddress turns a path
 * into the sockaddr_un that every other function uses. Both listeners follow the same sequence:
 * reject a long path, create the parent directory, clear a stale socket file, bind, then chmod.
 * The connecting functions use non-blocking sockets and poll for writability, with PollMillis
 * turning remaining time into a poll timeout.
 */
#include "base/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/file.h"

namespace vtl {

namespace {

int PollMillis(Clock::duration d) {
  // Rounding up keeps 0.4 ms from becoming 0, which would make poll return at once. Negative
  // durations become 0, and anything over 2^30 ms is capped so it fits an int.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  if (ms < 0) return 0;
  if (ms > 1 << 30) return 1 << 30;
  return static_cast<int>(ms);
}

// A path that cannot be a socket address is refused before anything is made.
Status CheckListenPath(const std::string& path, std::string_view op) {
  // The path needs room for its terminating NUL, so a length equal to sun_path's size is already
  // too long.
  if (path.size() >= sizeof(sockaddr_un::sun_path))
    return Err(std::string(op) + " " + path + ": path too long");
  return Ok();
}

// Refuses a path that holds a non-socket or a live stream server; removes a
// stale socket file.
Status ClearStalePath(const std::string& path, std::string_view in_use_message, bool probe) {
  struct stat st;
  // lstat examines the path itself, so a symlink is not followed and is refused below as a
  // non-socket.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Err(SysError("stat", path, errno));
  }
  if (!S_ISSOCK(st.st_mode)) return Err("socket path is occupied by a non-socket");
  // A socket that accepts within 100 ms belongs to a running server and is left in place. Datagram
  // callers pass probe as false.
  if (probe && UnixSocketAnswers(path, std::chrono::milliseconds(100)))
    return Err(std::string(in_use_message));
  if (::unlink(path.c_str()) != 0) return Err(SysError("remove", path, errno));
  return Ok();
}

}  // namespace

Result<sockaddr_un> UnixAddress(std::string_view path, std::string_view op) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zero-initialised address supplies the terminating NUL. An embedded NUL would cut the path
  // short, so it is refused like an empty path.
  if (path.empty() || path.find('\0') != std::string_view::npos ||
      path.size() >= sizeof addr.sun_path)
    return Err(SysError(op, path, EINVAL));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

bool UnixSocketAnswers(const std::string& path, Clock::duration timeout) {
  auto addr = UnixAddress(path, "connect");
  if (!addr) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0)
    return true;
  // A connect that cannot finish at once reports EINPROGRESS or EAGAIN; any other error counts as
  // no answer.
  if (errno != EINPROGRESS && errno != EAGAIN) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, PollMillis(timeout)) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

Result<UniqueFd> ListenUnixStream(const std::string& path, int backlog,
                                  std::string_view in_use_message) {
  if (auto st = CheckListenPath(path, "listen unix"); !st) return Err(st.error());
  if (auto st = MakePrivateDir(DirName(path)); !st) return Err(st.error());
  auto addr = UnixAddress(path, "listen unix");
  if (!addr) return Err(addr.error());
  if (auto st = ClearStalePath(path, in_use_message, true); !st) return Err(st.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Err(SysError("socket", path, errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    return Err(SysError("listen unix", path, errno));
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    // errno is saved first because unlink may overwrite it. Removing the file means a failed chmod
    // leaves no socket file behind.
    int e = errno;
    ::unlink(path.c_str());
    return Err(SysError("chmod", path, e));
  }
  return fd;
}

Result<UniqueFd> BindUnixDatagram(const std::string& path, mode_t mode) {
  if (auto st = CheckListenPath(path, "listen unixgram"); !st) return Err(st.error());
  if (auto st = MakePrivateDir(DirName(path)); !st) return Err(st.error());
  auto addr = UnixAddress(path, "listen unixgram");
  if (!addr) return Err(addr.error());
  if (auto st = ClearStalePath(path, "", false); !st) return Err(st.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Err(SysError("socket", path, errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return Err(SysError("listen unixgram", path, errno));
  if (::chmod(path.c_str(), mode) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return Err(SysError("chmod", path, e));
  }
  return fd;
}

Result<UniqueFd> DialUnix(const std::string& path, Clock::duration timeout) {
  auto addr = UnixAddress(path, "connect");
  if (!addr) return Err(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Err(SysError("socket", path, errno));
  // One deadline covers every retry, so the EAGAIN waits and the final poll share the same
  // timeout.
  const auto deadline = Clock::now() + timeout;
  auto timed_out = [&path] {
    return Err("connect " + path + ": i/o timeout", ErrorKind::kDeadline);
  };
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err == EINPROGRESS) {
      pollfd p = {fd.get(), POLLOUT, 0};
      auto left = deadline - Clock::now();
      // A poll that fails or runs out of time is reported as the same i/o timeout error.
      if (left <= Clock::duration::zero() || ::poll(&p, 1, PollMillis(left)) <= 0)
        return timed_out();
      int so_error = 0;
      socklen_t len = sizeof so_error;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len);
      if (so_error != 0) return Err(SysError("connect", path, so_error));
      break;
    }
    if (err == EAGAIN) {
      // The listener's backlog is full: Unix sockets do not queue the
      // attempt, so try again until the timeout.
      if (Clock::now() >= deadline) return timed_out();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    return Err(SysError("connect", path, err));
  }
  // The socket was non-blocking only for the timed connect, so callers receive a blocking
  // descriptor.
  if (auto st = SetNonBlocking(fd.get(), false, path); !st) return Err(st.error());
  return fd;
}

bool SendUnixDatagram(const std::string& path, std::string_view datagram, Clock::duration wait) {
  auto addr = UnixAddress(path, "connect");
  if (!addr) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  // A datagram socket connects at once or fails; a full receiver buffer is
  // waited for once, briefly.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // MSG_NOSIGNAL keeps a send to a closed receiver from raising SIGPIPE. Any result other than
    // the full size fails, apart from a first EAGAIN.
    ssize_t n = ::send(fd.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(datagram.size())) return true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && attempt == 0) {
      pollfd p{fd.get(), POLLOUT, 0};
      ::poll(&p, 1, PollMillis(wait));
      continue;
    }
    break;
  }
  return false;
}

}  // namespace vtl
