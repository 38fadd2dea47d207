// Errors are values: a fixed lower-case message plus a kind for the few
// sentinels callers test for. Context is added by prefixing.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vtl {

enum class ErrorKind {
  kGeneric,
  kEndOfStream,  // clean end of an input stream
  kCancelled,    // the caller's context was cancelled
  kDeadline,     // a deadline passed
  kRetire,       // a plugin instance asks to be retired
  kNotFound,     // a file or key that does not exist
  kFull,         // a bounded store has no room left
  kTooLarge,     // one item exceeds its size limit
  kExit,         // a guest program exited
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }

  // Returns a copy whose message is prefix + message, keeping the kind.
  Error Wrap(std::string_view prefix) const {
    return Error(std::string(prefix) + message_, kind_);
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kGeneric;
};

// A value or an error. [[nodiscard]]: a result that is dropped without a
// look is a swallowed failure, so it does not compile; write (void) where
// ignoring it is the intent.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

// Returns the error of a failed Status or Result from the enclosing function
// (which returns any Result or Status).
#define VTL_RETURN_IF_ERROR(expr)                                   \
  do {                                                              \
    if (auto vtl_status_ = (expr); !vtl_status_)                    \
      return ::std::unexpected<::vtl::Error>(vtl_status_.error());  \
  } while (false)

inline std::unexpected<Error> Err(std::string message,
                                  ErrorKind kind = ErrorKind::kGeneric) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Err(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline Status Ok() { return {}; }

// The message of a failed system call on a file, as the system's own
// errno text: "open /x/y: no such file or directory".
Error SysError(std::string_view op, std::string_view path, int errnum);

}  // namespace vtl
