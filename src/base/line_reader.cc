/*
 * Splits a stream into lines by reading 64 KiB chunks into one buffer and returning views into it.
 * start_ marks the bytes already handed out, and scan_ marks where the next line-feed search
 * resumes.
 */
#include "base/line_reader.h"

namespace vtl {

Result<std::optional<std::string_view>> LineReader::Next(bool strip_cr) {
  for (;;) {
    size_t nl = buf_.find('\n', scan_);
    size_t end = nl;
    if (nl == std::string::npos) {
      scan_ = buf_.size();
      // This is checked before reading more, so an over-long unfinished line fails without the
      // buffer growing further.
      if (buf_.size() - start_ > max_) return Err(too_long_);
      if (!eof_) {
        // Drop what was handed out before reading more.
        buf_.erase(0, start_);
        scan_ -= start_;
        start_ = 0;
        char chunk[65536];
        in_.read(chunk, sizeof chunk);
        if (in_.bad()) return Err(read_error_);
        buf_.append(chunk, static_cast<size_t>(in_.gcount()));
        if (in_.eof()) eof_ = true;
        continue;
      }
      if (start_ == buf_.size()) return std::optional<std::string_view>();
      end = buf_.size();
    }
    // The length is measured before any CR is stripped, so a trailing CR counts toward max.
    if (end - start_ > max_) return Err(too_long_);
    std::string_view line(buf_.data() + start_, end - start_);
    start_ = scan_ = (nl == std::string::npos) ? buf_.size() : nl + 1;
    if (strip_cr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number_;
    return std::optional<std::string_view>(line);
  }
}

}  // namespace vtl
