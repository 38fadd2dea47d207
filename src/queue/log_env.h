// The file operations the queue log performs, behind one small interface so
// tests can cut files back to their last flush or make a call fail, in the
// manner of LevelDB's Env.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vtl::queue {

class LogEnv {
 public:
  virtual ~LogEnv() = default;

  // The process-wide environment backed by the real file system.
  static LogEnv* Default();

  // open(2) without following a final symbolic link; errors name the path.
  virtual Result<int> Open(const std::string& path, int flags, mode_t mode);
  virtual Status Close(int fd, const std::string& path);
  // Writes all of data at offset.
  virtual Status WriteAt(int fd, const std::string& path, std::string_view data, uint64_t offset);
  // Reads up to n bytes at offset; fewer only at the end of the file.
  virtual Result<size_t> ReadAt(int fd, const std::string& path, char* buf, size_t n,
                                uint64_t offset);
  // Flushes the file's data (and the metadata needed to read it) to disk.
  virtual Status Sync(int fd, const std::string& path);
  virtual Status Truncate(int fd, const std::string& path, uint64_t size);
  virtual Result<uint64_t> Size(int fd, const std::string& path);
  virtual Status Chmod(int fd, const std::string& path, mode_t mode);
  virtual Status Rename(const std::string& from, const std::string& to);
  // Flushes the entries of the directory holding path.
  virtual Status SyncDirOf(const std::string& path);
  // Removes a file; a missing file is not an error.
  virtual Status Remove(const std::string& path);
};

}  // namespace vtl::queue
