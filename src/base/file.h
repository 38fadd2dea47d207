// Files that survive crashes, bounded reads, advisory locks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vtl {

// Reads at most max bytes of a regular file (the rest is left unread, so a
// caller that decodes the result sees a cut document; a caller with a size
// limit asks for limit + 1 bytes and refuses a longer result). Anything but
// a regular file (a FIFO, a device, a directory) fails with "PATH: not a
// regular file" without blocking. Errors carry the path.
Result<std::string> ReadFileLimited(const std::string& path, size_t max);
// Reads the whole file.
Result<std::string> ReadFile(const std::string& path);

// Writes data to path through a ".tmp" sibling opened without following
// symbolic links with the given mode (applied even when the sibling existed),
// flushed to disk, renamed over path, then flushes the directory.
Status WriteFileDurable(const std::string& path, std::string_view data, mode_t mode = 0600);

// Flushes a directory's entries to disk.
Status SyncDir(const std::string& dir);

// Creates dir (and parents) when missing; a created directory gets mode.
Status MakeDirs(const std::string& dir, mode_t mode = 0700);
// MakeDirs with 0700, then takes group and other permissions away from an
// existing dir owned by this user (not from a sticky, shared directory).
Status MakePrivateDir(const std::string& dir);

// The directory part of a path ("." when it has none).
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
// Lexically cleans a path: no ".", no "..", no doubled separators.
std::string CleanPath(std::string_view path);
// Joins and cleans.
std::string JoinPath(std::string_view a, std::string_view b);
// Leaves an empty or absolute path unchanged, otherwise joins it to base and
// cleans the result.
std::string ResolvePath(std::string_view base, std::string_view path);

// An advisory flock on a file, released when the object dies.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Exclusive and non-blocking: fails at once when another holder exists
  // (ErrorKind::kGeneric with "lock PATH: resource temporarily unavailable").
  static Result<FileLock> TryExclusive(const std::string& path, mode_t mode = 0600);
  // Exclusive, waits for other holders.
  static Result<FileLock> Exclusive(const std::string& path, mode_t mode = 0600);

  bool held() const { return fd_ >= 0; }
  void Release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vtl
