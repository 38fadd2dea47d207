/*
 * Builds file helpers on UniqueFd and the read and write loops: bounded reads of regular files
 * only, and durable replacement by writing a temporary, fsyncing it, renaming it and fsyncing the
 * directory. It also creates directories recursively and cleans paths purely by text, which
 * DirName, JoinPath and ResolvePath all go through. FileLock wraps a flock whose descriptor it
 * owns and closes in Release.
 */
#include "base/file.h"

#include "base/fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vtl {

Result<std::string> ReadFileLimited(const std::string& path, size_t max) {
  // O_NONBLOCK: a FIFO (or device) put where a file belongs must not hang the
  // open; it is refused below instead of read.
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!f) return Err(SysError("open", path, errno));
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return Err(SysError("stat", path, errno));
  // The check runs on the opened descriptor, so it judges the very object that will be read;
  // ReadUpTo then returns at most max bytes.
  if (!S_ISREG(st.st_mode)) return Err(path + ": not a regular file");
  return ReadUpTo(f.get(), max, path);
}

Result<std::string> ReadFile(const std::string& path) {
  return ReadFileLimited(path, static_cast<size_t>(-1));
}

Status SyncDir(const std::string& dir) {
  UniqueFd f(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!f) return Err(SysError("open", dir, errno));
  if (::fsync(f.get()) != 0) return Err(SysError("sync", dir, errno));
  return Ok();
}

Status WriteFileDurable(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!f) return Err(SysError("open", tmp, errno));
  // The mode given to open applies only when the file is created, so a leftover .tmp would
  // otherwise keep its old permissions.
  if (::fchmod(f.get(), mode) != 0) return Err(SysError("chmod", tmp, errno));
  if (auto st = WriteAll(f.get(), data, tmp); !st) return st;
  if (::fsync(f.get()) != 0) return Err(SysError("sync", tmp, errno));
  // Closes the temporary before the rename; its data is already on disk from the fsync above.
  f.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Err(SysError("rename", tmp, errno));
  // The rename is durable only once the directory entry is flushed, so a crash before this step
  // can still show the old file.
  return SyncDir(DirName(path));
}

Status MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Ok();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Err(dir + ": not a directory");
  }
  std::string parent = DirName(dir);
  // Recursion stops at ".", at "/" and when DirName returns its input, so "a/b/c" creates "a",
  // then "a/b", then "a/b/c".
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = MakeDirs(parent, mode); !s) return s;
  }
  // EEXIST is accepted so a directory created by someone else between the stat and the mkdir is
  // not an error.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Err(SysError("mkdir", dir, errno));
  return Ok();
}

Status MakePrivateDir(const std::string& dir) {
  if (auto s = MakeDirs(dir, 0700); !s) return s;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return Err(SysError("stat", dir, errno));
  // Only a directory of our own is tightened: a shared one (sticky, like
  // /tmp) or another user's is left as it is.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & S_ISVTX) != 0 ||
      (st.st_mode & 077) == 0) {
    // lstat means a symbolic link to a directory fails S_ISDIR and is left untouched; a mode with
    // no group or other bits needs no chmod.
    return Ok();
  }
  if (::chmod(dir.c_str(), 0700) != 0) return Err(SysError("chmod", dir, errno));
  return Ok();
}

std::string DirName(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  // The prefix is cleaned, so "a//b/c" gives "a/b" and "/x/" gives "/x".
  return CleanPath(path.substr(0, pos));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  // After trailing slashes are stripped, "/" stays "/" and "a/b/" gives "b"; a path with no slash,
  // including an empty one, is returned whole.
  if (pos == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(pos + 1));
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // ".." cancels the previous real segment. With nothing to cancel it is kept in a relative
      // path ("../a/.." becomes "..") and dropped at the root ("/.." becomes "/").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    // j + 1 steps over the separator; at the end j equals size, so i passes size and the loop
    // stops.
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // A relative path that cancels out entirely, like "a/..", becomes ".".
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // An empty side adds no stray separator; the other side is still cleaned.
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return CleanPath(s);
}

std::string ResolvePath(std::string_view base, std::string_view path) {
  // An empty path stays empty rather than becoming base.
  if (path.empty() || path[0] == '/') return std::string(path);
  return JoinPath(base, path);
}

FileLock::~FileLock() { Release(); }

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // The lock already held is released before this object takes o's descriptor, and o is left
    // holding none.
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void FileLock::Release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

static Result<int> Lock(const std::string& path, mode_t mode, int how) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Err(SysError("open", path, errno));
  // With LOCK_NB, flock fails at once when another holder exists. Only EINTR is retried, and any
  // other failure closes the descriptor, so a failed lock returns no open descriptor.
  while (::flock(fd, how) != 0) {
    if (errno == EINTR) continue;
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(fd);
    return Err(SysError("lock", path, e));
  }
  return fd;
}

Result<FileLock> FileLock::TryExclusive(const std::string& path, mode_t mode) {
  auto fd = Lock(path, mode, LOCK_EX | LOCK_NB);
  if (!fd) return Err(fd.error());
  return FileLock(*fd);
}

Result<FileLock> FileLock::Exclusive(const std::string& path, mode_t mode) {
  auto fd = Lock(path, mode, LOCK_EX);
  if (!fd) return Err(fd.error());
  return FileLock(*fd);
}

}  // namespace vtl
