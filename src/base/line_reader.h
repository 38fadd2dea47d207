// Splits an input into lines of bounded length without holding more than
// one line and one read buffer.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vtl {

class LineReader {
 public:
  // Lines longer than max bytes (without their line feed) fail with
  // too_long; a failed read with read_error. A final line without a line
  // feed counts.
  LineReader(std::istream& in, size_t max, std::string too_long = "line too long",
             std::string read_error = "read input: input/output error")
      : in_(in), max_(max), too_long_(std::move(too_long)), read_error_(std::move(read_error)) {}

  // The next line without its line feed (and, when strip_cr is set, without a
  // trailing carriage return); nullopt at the clean end of input. The view
  // stays valid until the next call.
  Result<std::optional<std::string_view>> Next(bool strip_cr = true);

  // Lines handed out so far (the number of the last one).
  int64_t number() const { return number_; }

 private:
  std::istream& in_;
  size_t max_;
  std::string too_long_;
  std::string read_error_;
  std::string buf_;
  size_t start_ = 0;  // first byte not yet handed out
  size_t scan_ = 0;   // bytes before this hold no line feed
  bool eof_ = false;
  int64_t number_ = 0;
};

}  // namespace vtl
