/*
 * Replays frames from a file or standard input onto a stream socket. The socket is dialled first;
 * then each frame read from the buffered input is written with a fresh one-second deadline. A
 * clean end of input returns success; any other read error, a cancellation or a failed write ends
 * the replay with that error.
 */
#include "wire/stream_replay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/socket.h"
#include "wire/io.h"

namespace vtl::wire {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(1);
constexpr auto kWriteTimeout = std::chrono::seconds(1);

}  // namespace

Status StreamReplay(const Context& ctx, const std::string& input,
                    const std::string& stream_socket) {
  if (stream_socket.empty()) return Err("--stream is required");

  auto sock = DialUnix(stream_socket, kConnectTimeout);
  if (!sock) return Err(sock.error());

  UniqueFd file;
  int in_fd = STDIN_FILENO;
  if (input != "-") {
    file.reset(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return Err(SysError("open", input, errno));
    in_fd = file.get();
  }

  FdReader raw(in_fd, &ctx);
  // Buffering is fine here because the input is a file or pipe that is never handed on.
  BufferedReader in(raw);
  FdWriter out(sock->get());
  // A single Frame is reused by ReadInto for every iteration.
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
