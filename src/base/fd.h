// Owned file descriptors and whole reads and writes over them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vtl {

// Closes its descriptor when it dies; moves, never copies.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor (if any) and holds fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of data, retrying short writes and EINTR. Errors name `name`
// ("write NAME: ...").
Status WriteAll(int fd, std::string_view data, std::string_view name);

// Reads until end of file or until n bytes were read. Errors name `name`.
Result<std::string> ReadUpTo(int fd, size_t n, std::string_view name);

// Reads until end of file, at most max bytes plus one, so a caller can tell a
// document of exactly max bytes from a longer one. Errors name `name`.
inline Result<std::string> ReadAll(int fd, size_t max, std::string_view name) {
  return ReadUpTo(fd, max == static_cast<size_t>(-1) ? max : max + 1, name);
}

// Sets or clears O_NONBLOCK.
Status SetNonBlocking(int fd, bool on, std::string_view name);

}  // namespace vtl
