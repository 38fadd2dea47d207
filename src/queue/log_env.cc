/*
 * Implements LogEnv with POSIX calls on file descriptors, retrying EINTR where repeating the call
 * is harmless and turning every other failure into an error that names the operation and the path.
 * Default hands out a single function-local static instance, created on first use.
 */
#include "queue/log_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace vtl::queue {

LogEnv* LogEnv::Default() {
  static LogEnv env;
  return &env;
}

Result<int> LogEnv::Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    // O_NOFOLLOW and O_CLOEXEC are always added to the caller's flags.
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(SysError("open", path, errno));
  return fd;
}

Status LogEnv::Close(int fd, const std::string& path) {
  // close(2) must not be retried on EINTR: the descriptor is gone either way.
  if (::close(fd) != 0 && errno != EINTR) return Err(SysError("close", path, errno));
  return Ok();
}

Status LogEnv::WriteAt(int fd, const std::string& path, std::string_view data, uint64_t offset) {
  const char* p = data.data();
  size_t n = data.size();
  // A short write advances the pointer, count and offset and writes again. A zero-byte write is
  // reported as EIO so the loop cannot spin forever.
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Err(SysError("write", path, errno));
    }
    if (w == 0) return Err(SysError("write", path, EIO));
    p += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return Ok();
}

Result<size_t> LogEnv::ReadAt(int fd, const std::string& path, char* buf, size_t n,
                              uint64_t offset) {
  size_t done = 0;
  // Stops at the first zero-byte read, so a result below n means end of file. An error discards
  // the bytes already read.
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Err(SysError("read", path, errno));
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

Status LogEnv::Sync(int fd, const std::string& path) {
  // fdatasync skips metadata that is not needed to read the data back.
  while (::fdatasync(fd) != 0) {
    if (errno == EINTR) continue;
    return Err(SysError("sync", path, errno));
  }
  return Ok();
}

Status LogEnv::Truncate(int fd, const std::string& path, uint64_t size) {
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno == EINTR) continue;
    return Err(SysError("truncate", path, errno));
  }
  return Ok();
}

Result<uint64_t> LogEnv::Size(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err(SysError("stat", path, errno));
  return static_cast<uint64_t>(st.st_size);
}

Status LogEnv::Chmod(int fd, const std::string& path, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return Err(SysError("chmod", path, errno));
  return Ok();
}

Status LogEnv::Rename(const std::string& from, const std::string& to) {
  // The error names only the source path.
  if (::rename(from.c_str(), to.c_str()) != 0) return Err(SysError("rename", from, errno));
  return Ok();
}

Status LogEnv::SyncDirOf(const std::string& path) { return SyncDir(DirName(path)); }

Status LogEnv::Remove(const std::string& path) {
  // ENOENT counts as success, so removing twice is harmless.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(SysError("remove", path, errno));
  return Ok();
}

}  // namespace vtl::queue
