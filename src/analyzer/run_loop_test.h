// Helpers shared by the run loop's socket tests.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/fd.h"
#include "base/socket.h"
#include "model/record.h"
#include "wire/io.h"

namespace vtl::analyzer::testing {

// Generous bound on any wait, so that a broken build fails instead of hanging.
inline constexpr auto kPatience = std::chrono::seconds(20);

// Polls pred until it holds; false when kPatience passed first.
inline bool WaitFor(const std::function<bool()>& pred) {
  const auto deadline = Clock::now() + kPatience;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Reads one frame from a connection, giving up after kPatience.
inline Result<wire::Frame> ReadFrame(int fd) {
  std::stop_source never;
  Context ctx(never.get_token(), Clock::now() + kPatience);
  wire::FdReader in(fd, &ctx);
  return wire::Read(in);
}

// Accepts one connection on a listener, giving up after kPatience.
inline UniqueFd Accept(int listener) {
  pollfd p{listener, POLLIN, 0};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience).count();
  if (::poll(&p, 1, static_cast<int>(ms)) != 1) return UniqueFd();
  return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// True when the peer closed the connection (end of file or reset) within
// kPatience.
inline bool PeerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience).count();
  if (::poll(&p, 1, static_cast<int>(ms)) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

}  // namespace vtl::analyzer::testing
