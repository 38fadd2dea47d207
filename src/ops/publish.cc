/*
 * Publishes content under a new name without replacing an existing file. A randomly named sibling
 * is created exclusively with O_NOFOLLOW, optionally given to root and a group, then written,
 * flushed, closed, hard-linked to the final path and unlinked. TempName removes the temporary name
 * on any early return; its path is cleared once the name is gone or was never created here. The
 * directory is synced last so the new link and the removal are both flushed.
 */
#include "ops/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/random.h"

namespace vtl::ops {

namespace {

// Loops because write may store fewer bytes than asked. An interrupted call is retried; any other
// failure reports errno with path.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(SysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Removes the temporary name when it goes out of scope.
struct TempName {
  std::string path;
  ~TempName() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

Status PublishInitFile(const std::string& path, std::string_view content,
                       std::optional<gid_t> group) {
  std::string dir = DirName(path);
  TempName tmp{JoinPath(dir, ".vantorel-init-" + RandomHex(8))};
  int fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    tmp.path.clear();  // not ours: nothing to remove
    return Err(SysError("open", JoinPath(dir, ".vantorel-init-*"), e));
  }
  auto close_with = [&](Status st) -> Status {
    if (::close(fd) != 0 && st) st = Err(SysError("close", tmp.path, errno));
    return st;
  };
  if (group) {
    if (::fchown(fd, 0, *group) != 0) return close_with(Err(SysError("chown", tmp.path, errno)));
    if (::fchmod(fd, 0640) != 0) return close_with(Err(SysError("chmod", tmp.path, errno)));
  }
  if (auto st = WriteAll(fd, content, tmp.path); !st) return close_with(st);
  if (::fsync(fd) != 0) return close_with(Err(SysError("sync", tmp.path, errno)));
  VTL_RETURN_IF_ERROR(close_with(Ok()));
  // link, unlike rename, refuses an existing final name: nothing is ever
  // replaced, even by a concurrent writer.
  if (::link(tmp.path.c_str(), path.c_str()) != 0) {
    return Err(SysError("link", tmp.path + " " + path, errno));
  }
  if (::unlink(tmp.path.c_str()) != 0) return Err(SysError("remove", tmp.path, errno));
  tmp.path.clear();
  return SyncDir(dir);
}

}  // namespace vtl::ops
