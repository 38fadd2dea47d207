// Unix stream and datagram sockets: listening on a path a previous run may
// have left behind (without ever taking it from a live server), dialling with
// a timeout, and one-shot datagrams.
#pragma once

#include <sys/un.h>

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace vtl {

// The address of a socket path; fails with "OP PATH: invalid argument" for an
// empty or too long path. (The listeners say "path too long" instead.)
Result<sockaddr_un> UnixAddress(std::string_view path, std::string_view op);

// True when a stream socket at path accepts a connection within timeout.
bool UnixSocketAnswers(const std::string& path, Clock::duration timeout);

// Creates the directory (0700) when needed; refuses a path holding a
// non-socket ("socket path is occupied by a non-socket") or a socket that
// answers within 100 ms (in_use_message); removes a stale socket; listens and
// sets the socket's mode to 0600.
Result<UniqueFd> ListenUnixStream(const std::string& path, int backlog = 64,
                                  std::string_view in_use_message = "another service is listening");

// Binds a datagram socket at path with the same stale-path rules (a path that
// is a live datagram socket cannot be probed, so a socket file there is
// replaced only when in_use says it is stale: callers hold a lock first).
Result<UniqueFd> BindUnixDatagram(const std::string& path, mode_t mode = 0600);

// Connects to a Unix stream socket, giving up after timeout with
// "connect PATH: i/o timeout" (kDeadline). The descriptor is blocking and
// close-on-exec.
Result<UniqueFd> DialUnix(const std::string& path, Clock::duration timeout);

// Sends one datagram to the socket at path without blocking for longer than
// wait when the receiver's buffer is full. False when it was not sent.
bool SendUnixDatagram(const std::string& path, std::string_view datagram, Clock::duration wait);

}  // namespace vtl
