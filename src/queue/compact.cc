// Compaction: rewrite the log with only what is still live (stored events
// with their remaining sinks, the receipts, the checkpoint) and move it over
// the log with one rename.
#include <fcntl.h>

#include <algorithm>

#include "queue/queue.h"

namespace vtl::queue {

namespace {

// Appends frames to a new file through a 64 KiB buffer.
class FrameWriter {
 public:
  // path_ is stored as a reference, so the caller's string must outlive the writer.
  FrameWriter(LogEnv* env, int fd, const std::string& path) : env_(env), fd_(fd), path_(path) {
    buf_.reserve(kBuffer);
  }

  // offset is the file position the next appended byte will get, counting buffered bytes. Compact
  // uses it to know where a payload lands before anything is written.
  uint64_t offset() const { return flushed_ + buf_.size(); }

  Status Append(std::string_view data) {
    // When data does not fit, the buffer is flushed first. Data of 64 KiB or more is then written
    // straight to the file instead of being buffered; a 300000-byte frame, for example, bypasses
    // the buffer.
    if (buf_.size() + data.size() > kBuffer) {
      if (auto s = Flush(); !s) return s;
      if (data.size() >= kBuffer) {
        if (auto s = env_->WriteAt(fd_, path_, data, flushed_); !s) return s;
        flushed_ += data.size();
        return Ok();
      }
    }
    buf_.append(data);
    return Ok();
  }

  Status Flush() {
    if (buf_.empty()) return Ok();
    if (auto s = env_->WriteAt(fd_, path_, buf_, flushed_); !s) return s;
    flushed_ += buf_.size();
    buf_.clear();
    return Ok();
  }

 private:
  static constexpr size_t kBuffer = 64 * 1024;
  LogEnv* env_;
  int fd_;
  const std::string& path_;
  std::string buf_;
  uint64_t flushed_ = 0;
};

}  // namespace

// All writes go to a temporary file. The in-memory locations, fd_, state_ and end_ change only
// after the file is synced and renamed, so a failure before the rename leaves the queue on the old
// log.
Status Queue::Compact() {
  const std::string tmp = path_ + ".compact";
  // O_TRUNC discards any temporary file left by an earlier failed attempt.
  auto fd_or = env_->Open(tmp, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (!fd_or) return Err(fd_or.error());
  const int fd = *fd_or;
  // Closing and removing the temporary file on failure leaves only the old log in place, as
  // FailedCompactionLeavesTheLogAlone expects.
  auto abandon = [&](Error e) -> Status {
    (void)env_->Close(fd, tmp);
    (void)env_->Remove(tmp);
    return Err(std::move(e));
  };

  FrameWriter out(env_, fd, tmp);
  if (auto s = out.Append(wal::kFileHeader); !s) return abandon(s.error());
  wal::Batch frame;
  std::vector<std::pair<Entry*, Location>> moved;
  moved.reserve(order_.size());
  std::vector<std::string> sinks;
  for (const auto& [seq, e] : order_) {
    auto payload = ReadPayload(*e);
    if (!payload) return abandon(payload.error());
    sinks.clear();
    // Remaining sinks are written in the order of sinks_, and only those still listed on the entry
    // are kept.
    for (const auto& s : sinks_) {
      if (std::find(e->sinks.begin(), e->sinks.end(), s) != e->sinks.end()) sinks.push_back(s);
    }
    frame.Clear();
    frame.AddEvent(e->id, sinks, *payload);
    std::string_view bytes = frame.Seal();
    // The location assumes the payload forms the last bytes of the sealed frame. For example, at
    // offset 1000 a 1100-byte frame with a 1000-byte payload puts the payload at 1100.
    moved.emplace_back(e, Location{out.offset() + bytes.size() - payload->size(),
                                   static_cast<uint32_t>(payload->size())});
    if (auto s = out.Append(bytes); !s) return abandon(s.error());
  }
  if (receipts_.size() > 0) {
    frame.Clear();
    for (const auto& r : receipts_.list()) frame.AddReceipt(r.id, r.sink);
    if (auto s = out.Append(frame.Seal()); !s) return abandon(s.error());
  }
  std::string checkpoint;
  // With no state_, an empty checkpoint frame is still written.
  if (state_) {
    auto data = ReadLocation(*state_);
    if (!data) return abandon(data.error());
    checkpoint = std::move(*data);
  }
  frame.Clear();
  frame.AddCheckpoint(checkpoint);
  std::string_view bytes = frame.Seal();
  Location new_state{out.offset() + bytes.size() - checkpoint.size(),
                     static_cast<uint32_t>(checkpoint.size())};
  if (auto s = out.Append(bytes); !s) return abandon(s.error());
  if (auto s = out.Flush(); !s) return abandon(s.error());
  // The file is synced before the rename so that the renamed log's contents are on disk.
  if (auto s = env_->Sync(fd, tmp); !s) return abandon(s.error());
  if (auto s = env_->Rename(tmp, path_); !s) return abandon(s.error());

  const int old = fd_;
  fd_ = fd;
  for (auto& [e, loc] : moved) e->payload = loc;
  state_ = new_state;
  end_ = out.offset();
  (void)env_->Close(old, path_);
  // By now the rename has happened but may not be durable, so the failure is recorded through Fail
  // and later calls return the same error.
  if (auto s = env_->SyncDirOf(path_); !s) {
    Error e(s.error().Wrap("WAL directory sync failed; reopen required: "));
    Fail(e);
    return Err(std::move(e));
  }
  return Ok();
}

}  // namespace vtl::queue
