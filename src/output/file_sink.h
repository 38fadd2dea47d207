// The NDJSON event file: one event per line, size-based rotation to ".1"
// (newest) .. ".N" (oldest), repair of a torn last line when opened.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "output/sink.h"

namespace vtl::output {

class FileSink final : public Sink {
 public:
  static constexpr const char* kName = "file";

  FileSink(std::string path, int64_t max_bytes, int keep)
      : path_(std::move(path)), max_bytes_(max_bytes), keep_(keep) {}
  ~FileSink() override { Close(); }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Appends each line (an encoded event without its line feed), rotating
  // when the next line would pass the size limit, then flushes to disk.
  Status WriteLines(const Context& ctx, const std::vector<std::string>& lines);

  std::string_view name() const override { return kName; }
  // One line per event: its JSON encoding.
  Status Deliver(const Context& ctx, std::span<const model::Event> events,
                 std::chrono::seconds* retry_after) override;
  void Close() override;

  int64_t size() const { return size_; }

 private:
  Status Open();
  Status Rotate();

  std::string path_;
  int64_t max_bytes_;
  int keep_;
  int fd_ = -1;
  int64_t size_ = 0;
  std::vector<std::string> lines_;  // reused by Deliver
};

}  // namespace vtl::output
