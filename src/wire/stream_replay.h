// The stream-replay command: forwards a framed stream file, unchanged and
// unpaced, into the analyzer's stream socket.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vtl::wire {

// input "-" is standard input. Each frame is written with a 1-second write
// deadline; the connect has a 1-second timeout. Returns at the clean end of
// the input, or with the first read, write or cancellation error.
Status StreamReplay(const Context& ctx, const std::string& input, const std::string& stream_socket);

}  // namespace vtl::wire
