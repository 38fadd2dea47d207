/*
 * Appends events as lines to a file that is opened lazily, repaired on open and rotated by size.
 * WriteLines calls Open when fd_ is closed; Open makes the directory, forces mode 0600, cuts a
 * torn last line, seeks to the end and leaves the byte count in size_. Before a line would pass
 * max_bytes_, Rotate syncs and closes the file, shifts the numbered copies and calls Open again.
 * Deliver encodes a batch into the reused lines_ and hands it to WriteLines.
 */
#include "output/file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"

namespace vtl::output {

namespace {
// Only the last 1 MiB is searched for the final line feed, so a torn record longer than that
// cannot be cut back.
constexpr int64_t kRepairWindow = 1048576;
}

void FileSink::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  size_ = 0;
}

Status FileSink::Open() {
  std::string dir = DirName(path_);
  if (auto st = MakePrivateDir(dir); !st) return st;
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err(SysError("open", path_, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Err(SysError("stat", path_, e));
  }
  // Events carry observed traffic: an existing file is made private too.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return Err(SysError("chmod", path_, e));
  }
  int64_t size = st.st_size;
  if (size > 0) {
    // A crash can leave a partial last record; cut back to the last line feed.
    int64_t n = std::min<int64_t>(size, kRepairWindow);
    std::string tail(static_cast<size_t>(n), '\0');
    ssize_t r = ::pread(fd, tail.data(), tail.size(), size - n);
    if (r != n) {
      int e = r < 0 ? errno : EIO;
      ::close(fd);
      return Err(SysError("read", path_, e));
    }
    if (tail.back() != '\n') {
      auto pos = tail.rfind('\n');
      // With no line feed in the window, a window covering the whole file empties it; otherwise
      // the record may begin earlier, so the file is left as it is.
      if (pos == std::string::npos && size > n) {
        ::close(fd);
        return Err("file has an oversized partial record");
      }
      // Example: size 3000000, n 1048576 and the last line feed at tail index 1000 give keep
      // 3000000 - 1048576 + 1000 + 1 = 1952425, ending just after that line feed.
      int64_t keep = pos == std::string::npos ? 0 : size - n + static_cast<int64_t>(pos) + 1;
      if (::ftruncate(fd, keep) != 0) {
        int e = errno;
        ::close(fd);
        return Err(SysError("truncate", path_, e));
      }
      size = keep;
    }
  }
  // Without O_APPEND, writes go to the current offset, so the offset is placed at the repaired
  // end.
  if (::lseek(fd, size, SEEK_SET) < 0) {
    int e = errno;
    ::close(fd);
    return Err(SysError("seek", path_, e));
  }
  if (auto s = SyncDir(dir); !s) {
    ::close(fd);
    return s;
  }
  fd_ = fd;
  size_ = size;
  return Ok();
}

Status FileSink::Rotate() {
  if (fd_ >= 0) {
    int rc = ::fsync(fd_);
    int e = errno;
    Close();
    if (rc != 0) return Err(SysError("sync", path_, e));
  }
  auto suffixed = [&](int i) { return path_ + "." + std::to_string(i); };
  if (keep_ > 1) {
    if (::unlink(suffixed(keep_ - 1).c_str()) != 0 && errno != ENOENT)
      return Err(SysError("remove", suffixed(keep_ - 1), errno));
    // Example with keep_ 3: .2 is removed, .1 becomes .2 and the active file becomes .1; ENOENT is
    // ignored for copies that do not exist yet.
    for (int i = keep_ - 2; i >= 1; --i) {
      if (::rename(suffixed(i).c_str(), suffixed(i + 1).c_str()) != 0 && errno != ENOENT)
        return Err(SysError("rename", suffixed(i), errno));
    }
    if (::rename(path_.c_str(), suffixed(1).c_str()) != 0 && errno != ENOENT)
      return Err(SysError("rename", path_, errno));
  } else {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return Err(SysError("remove", path_, errno));
  }
  if (auto st = SyncDir(DirName(path_)); !st) return st;
  return Open();
}

Status FileSink::WriteLines(const Context& ctx, const std::vector<std::string>& lines) {
  if (fd_ < 0) {
    if (auto st = Open(); !st) return st;
  }
  std::string buf;
  for (const auto& line : lines) {
    if (auto st = ctx.Check(); !st) return st;
    int64_t len = static_cast<int64_t>(line.size()) + 1;
    // A line whose bytes plus line feed exceed max_bytes_ could not fit even in an empty file, so
    // it is refused.
    if (len > max_bytes_) return Err("event exceeds file rotation size");
    if (size_ + len > max_bytes_) {
      if (auto st = Rotate(); !st) return st;
    }
    buf.assign(line);
    buf.push_back('\n');
    size_t off = 0;
    while (off < buf.size()) {
      ssize_t w = ::write(fd_, buf.data() + off, buf.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int e = errno;
        Close();
        return Err(SysError("write", path_, e));
      }
      if (w == 0) {
        Close();
        return Err("write " + path_ + ": short write");
      }
      off += static_cast<size_t>(w);
      size_ += w;
    }
  }
  // One fsync per batch; lines written before a later failure in the same batch stay in the file.
  if (::fsync(fd_) != 0) return Err(SysError("sync", path_, errno));
  return Ok();
}

Status FileSink::Deliver(const Context& ctx, std::span<const model::Event> events,
                         std::chrono::seconds* /*retry_after*/) {
  lines_.clear();
  for (const auto& e : events) lines_.push_back(model::EncodeEvent(e));
  return WriteLines(ctx, lines_);
}

}  // namespace vtl::output
