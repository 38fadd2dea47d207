#include "wire/stream_replay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "wire/io.h"

namespace vtl::wire {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(1);
constexpr auto kWriteTimeout = std::chrono::seconds(1);

// Closes a descriptor on every exit path.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<int> DialUnix(const std::string& path, Clock::duration timeout) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Err(SysError("connect", path, EINVAL));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  FdCloser s;
  s.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd < 0) return Err(SysError("socket", path, errno));
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err == EINPROGRESS) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      struct pollfd p = {s.fd, POLLOUT, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
        return Err("connect " + path + ": i/o timeout", ErrorKind::kDeadline);
      }
      int so_error = 0;
      socklen_t len = sizeof so_error;
      ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
      if (so_error != 0) return Err(SysError("connect", path, so_error));
      break;
    }
    if (err == EAGAIN) {
      // The listener's backlog is full: Unix sockets do not queue the
      // attempt, so try again until the timeout.
      if (Clock::now() >= deadline) {
        return Err("connect " + path + ": i/o timeout", ErrorKind::kDeadline);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    return Err(SysError("connect", path, err));
  }
  int flags = ::fcntl(s.fd, F_GETFL);
  if (flags < 0 || ::fcntl(s.fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return Err(SysError("fcntl", path, errno));
  }
  int fd = s.fd;
  s.fd = -1;
  return fd;
}

Status StreamReplay(const Context& ctx, const std::string& input,
                    const std::string& stream_socket) {
  if (stream_socket.empty()) return Err("--stream is required");

  auto dialed = DialUnix(stream_socket, kConnectTimeout);
  if (!dialed) return std::unexpected(dialed.error());
  FdCloser sock{*dialed};

  FdCloser file;
  int in_fd = STDIN_FILENO;
  if (input != "-") {
    file.fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) return Err(SysError("open", input, errno));
    in_fd = file.fd;
  }

  FdReader raw(in_fd, &ctx);
  BufferedReader in(raw);
  FdWriter out(sock.fd);
  Frame frame;
  while (true) {
    if (auto st = ReadInto(in, frame); !st) {
      if (st.error().Is(ErrorKind::kEndOfStream)) return Ok();
      return st;
    }
    if (auto st = ctx.Check(); !st) return st;
    out.SetDeadline(Clock::now() + kWriteTimeout);
    if (auto st = Write(out, frame); !st) return st;
  }
}

}  // namespace vtl::wire
