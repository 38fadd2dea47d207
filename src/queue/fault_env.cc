/*
 * Wraps LogEnv so tests can inject failures and rebuild what a crash would leave. Every call can
 * be made to fail through a countdown that fires once. Per path, the class tracks how many bytes
 * are known to be on disk: set on open, raised by sync, lowered by truncate, and carried over by
 * rename. Durable cuts the current file to that size. on_point reports each successful write, sync
 * and rename.
 */
#include "queue/fault_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace vtl::queue::testing {

// -1 never fires; 0 fires on this call and disarms; n above 0 fires on the call after n more. A
// value of 2, for example, fires on the third call.
bool FaultEnv::Fire(int& counter) {
  if (counter < 0) return false;
  if (counter == 0) {
    counter = -1;
    return true;
  }
  --counter;
  return false;
}

Result<int> FaultEnv::Open(const std::string& path, int flags, mode_t mode) {
  auto fd = LogEnv::Open(path, flags, mode);
  if (fd) {
    // A newly seen path counts its existing size as durable; an O_TRUNC open resets the count to
    // the size the file has after opening.
    std::lock_guard lock(mu_);
    struct stat st;
    ::fstat(*fd, &st);
    // What exists when a file is opened counts as durable; a truncating open
    // starts from nothing.
    if ((flags & O_TRUNC) || synced_.count(path) == 0) synced_[path] = st.st_size;
  }
  return fd;
}

Status FaultEnv::Close(int fd, const std::string& path) { return LogEnv::Close(fd, path); }

Status FaultEnv::WriteAt(int fd, const std::string& path, std::string_view data, uint64_t offset) {
  // The partial write's own result is ignored; the caller sees ENOSPC either way.
  if (Fire(fail_write_in)) {
    (void)LogEnv::WriteAt(fd, path, data.substr(0, std::min(partial_bytes, data.size())), offset);
    return Err(SysError("write", path, ENOSPC));
  }
  auto s = LogEnv::WriteAt(fd, path, data, offset);
  if (s && on_point) on_point("written", path);
  return s;
}

Status FaultEnv::Sync(int fd, const std::string& path) {
  if (Fire(fail_sync_in)) return Err(SysError("sync", path, EIO));
  auto s = LogEnv::Sync(fd, path);
  if (s) {
    {
      std::lock_guard lock(mu_);
      struct stat st;
      ::fstat(fd, &st);
      // After a successful sync, the whole current size counts as durable.
      synced_[path] = st.st_size;
    }
    if (on_point) on_point("synced", path);
  }
  return s;
}

Status FaultEnv::Truncate(int fd, const std::string& path, uint64_t size) {
  if (Fire(fail_truncate_in)) return Err(SysError("truncate", path, EIO));
  auto s = LogEnv::Truncate(fd, path, size);
  if (s) {
    std::lock_guard lock(mu_);
    // Truncation can lower the durable size but never raises it.
    if (synced_[path] > size) synced_[path] = size;
  }
  return s;
}

Status FaultEnv::Rename(const std::string& from, const std::string& to) {
  if (Fire(fail_rename_in)) return Err(SysError("rename", from, EIO));
  // The durable contents of the target are taken before the rename, because afterwards the old
  // file can no longer be read.
  replaced_ = Durable(to);
  auto s = LogEnv::Rename(from, to);
  if (s) {
    {
      std::lock_guard lock(mu_);
      // The durable size follows the file to its new name.
      synced_[to] = synced_[from];
      synced_.erase(from);
    }
    if (on_point) on_point("renamed", to);
  }
  return s;
}

Status FaultEnv::SyncDirOf(const std::string& path) {
  if (Fire(fail_dir_sync_in)) return Err(SysError("sync", path, EIO));
  return LogEnv::SyncDirOf(path);
}

std::string FaultEnv::Current(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint64_t FaultEnv::SyncedSize(const std::string& path) {
  std::lock_guard lock(mu_);
  // operator[] inserts 0 for an unknown path, so a path never opened reads as having nothing
  // durable.
  return synced_[path];
}

std::string FaultEnv::Durable(const std::string& path) {
  std::string all = Current(path);
  all.resize(std::min<uint64_t>(all.size(), SyncedSize(path)));
  return all;
}

}  // namespace vtl::queue::testing
