// Listening on a Unix stream socket path that a previous run may have left
// behind, without ever taking the path from a live server.
#pragma once

#include <string>

#include "base/error.h"

namespace vtl::service {

// Creates the directory (0700) when needed; refuses a path holding a
// non-socket ("socket path is occupied by a non-socket") or a socket that
// answers within 100 ms ("another service is listening"); removes a stale
// socket; listens and sets the socket's mode to 0600. Returns the listening
// descriptor.
Result<int> ListenUnixStream(const std::string& path, int backlog = 64);

}  // namespace vtl::service
