/*
 * Installs a plugin package into a chosen directory, or restores the copy kept from the last
 * install, by staging a full copy beside it and swapping it in with renames. CopyTree and CopyFile
 * copy the source into a randomly named stage under the parent's .vantorel-backups, within depth,
 * entry and byte limits. The stage is then checked: it must hold exactly one manifest, its schema
 * must pass CheckPackageSchema against the host's, its files are made readable and it must load
 * once through LoadPackage. Only then is the old tree renamed aside, the stage renamed into place
 * and the old tree moved to BackupPath, which Rollback uses as its source.
 */
#include "plugin/package.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

#include "base/fd.h"
#include "base/file.h"
#include "base/hash.h"
#include "base/json_reader.h"
#include "base/random.h"
#include "base/strings.h"
#include "plugin/host.h"

namespace vtl::plugin {

namespace {

// Upper size of a plugin schema file, 1 MiB.
constexpr size_t kMaxSchemaBytes = 1 << 20;

// Bounds of a package tree copied by install.
constexpr int kMaxPackageDepth = 16;
constexpr size_t kMaxPackageEntries = 4096;
// 256 << 20 bytes, or 256 MiB, summed over the sizes of all regular files in the tree.
constexpr uint64_t kMaxPackageBytes = 256ull << 20;

// --- install and rollback ---

bool Exists(const std::string& path) {
  struct stat st;
  // lstat, so a symbolic link counts as existing even when its target does not.
  return lstat(path.c_str(), &st) == 0;
}

// Running totals shared by every CopyTree and CopyFile call of one install, so the limits cover
// the whole tree rather than each directory.
struct CopyBudget {
  size_t entries = 0;
  uint64_t bytes = 0;
};

Status CopyFile(int src_fd, const std::string& src_path, const std::string& dst_path,
                const struct stat& st, CopyBudget& budget) {
  // The size is charged before any byte is copied, using fstat on the open file, so a file that
  // would cross 256 MiB fails before it is written.
  budget.bytes += static_cast<uint64_t>(st.st_size);
  if (budget.bytes > kMaxPackageBytes) return Err(src_path + ": plugin package exceeds 256 MiB");
  // New files: the source's mode bits plus read and write for everybody,
  // before the umask (open applies it).
  mode_t mode = (st.st_mode & 07777) | 0666;
  // O_EXCL fails if the name already exists, and O_NOFOLLOW refuses a link at that name. With a
  // source of 0755 the mode becomes 0777 before the umask, and MakeReadable later sets 0644
  // anyway.
  UniqueFd dst(open(dst_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!dst) return Err(SysError("open", dst_path, errno));
  char buf[65536];
  for (;;) {
    ssize_t n = read(src_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(SysError("read", src_path, errno));
    }
    if (n == 0) break;
    // write may store fewer bytes than asked, so the remainder is retried from the new offset; on
    // EINTR the same offset is retried.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(dst.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Err(SysError("write", dst_path, errno));
      }
      off += w;
    }
  }
  // Each file is flushed to disk before the renames make the copy the installed tree.
  if (fsync(dst.get()) != 0) return Err(SysError("fsync", dst_path, errno));
  return Ok();
}

// Copies the tree under the open directory dir_fd into dst (which exists).
// Only directories and regular files are copied; entries are opened without
// following symbolic links, so nothing outside the source can be reached
// and nothing outside dst can be written.
Status CopyTree(int dir_fd, const std::string& src, const std::string& dst, int depth,
                CopyBudget& budget) {
  if (depth > kMaxPackageDepth) return Err(src + ": plugin package nests too deeply");
  // fdopendir takes ownership of its descriptor and closedir closes it, so listing a dup keeps
  // dir_fd open for the fstatat and openat calls below. When fdopendir fails, no DIR owns the dup,
  // so it is closed by hand.
  int list_fd = dup(dir_fd);
  if (list_fd < 0) return Err(SysError("open", src, errno));
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(list_fd), closedir);
  if (!dir) {
    close(list_fd);
    return Err(SysError("open", src, errno));
  }
  while (struct dirent* e = readdir(dir.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Every entry counts against the 4096 limit, directories included, before its type is checked.
    if (++budget.entries > kMaxPackageEntries)
      return Err(src + ": plugin package holds too many files");
    std::string src_path = src + "/" + name, dst_path = dst + "/" + name;
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return Err(SysError("stat", src_path, errno));
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return Err(SysError("open", src_path, errno));
      // Subdirectories start as 0700; MakeReadable opens them up once the whole tree is copied.
      if (mkdir(dst_path.c_str(), 0700) != 0) return Err(SysError("mkdir", dst_path, errno));
      if (auto s = CopyTree(sub.get(), src_path, dst_path, depth + 1, budget); !s) return s;
    } else if (S_ISREG(st.st_mode)) {
      // O_NONBLOCK keeps open from waiting if the entry was swapped for a FIFO after fstatat;
      // fstat on the open descriptor then confirms that the file actually read is regular.
      UniqueFd file(openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!file) return Err(SysError("open", src_path, errno));
      struct stat again;
      if (fstat(file.get(), &again) != 0 || !S_ISREG(again.st_mode)) {
        return Err(src_path + ": plugin packages hold only directories and regular files");
      }
      if (auto s = CopyFile(file.get(), src_path, dst_path, again, budget); !s) return s;
    } else {
      return Err(src_path + ": plugin packages hold only directories and regular files");
    }
  }
  // Runs after all children are copied, so the directory's new entries reach the disk.
  return SyncDir(dst);
}

// Directories 0755, files 0644, so that the analyzer's user can read them.
Status MakeReadable(const std::string& root) {
  std::error_code ec;
  if (chmod(root.c_str(), 0755) != 0) return Err(SysError("chmod", root, errno));
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // symlink_status looks at the entry itself. CopyTree lets only directories and regular files
    // into the tree, so every non-directory gets 0644. An iteration error stops the loop and is
    // reported after it.
    auto status = it->symlink_status(ec);
    if (ec) break;
    mode_t mode = std::filesystem::is_directory(status) ? 0755 : 0644;
    if (chmod(it->path().c_str(), mode) != 0)
      return Err(SysError("chmod", it->path().string(), errno));
  }
  if (ec) return Err(root + ": " + ec.message());
  return Ok();
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

Status Rename(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return Err(SysError("rename", from, errno));
  return Ok();
}

Result<Installed> InstallOrRollback(const Context& ctx, const std::string& directory,
                                    const std::string& new_source, bool rollback) {
  if (directory.empty()) return Err("--directory must select one installed plugin directory");
  std::error_code ec;
  std::string dir = std::filesystem::absolute(directory, ec).lexically_normal().string();
  if (ec) return Err(directory + ": " + ec.message());
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Trailing slashes are trimmed first (a lone "/" is kept), so "/opt/p/" and "/opt/p" give the
  // same parent and the same BackupPath hash.
  std::string parent = DirName(dir);
  if (auto st = MakeDirs(parent, 0755); !st) return Err(st.error());
  std::string backups = parent + "/.vantorel-backups";
  if (mkdir(backups.c_str(), 0700) != 0 && errno != EEXIST)
    return Err(SysError("mkdir", backups, errno));
  std::string previous = BackupPath(dir);

  // For a rollback the source is this directory's backup; if there is none, the open below fails.
  std::string source = rollback ? previous : new_source;
  if (source.empty()) return Err("--source is required");

  // Stage a copy; it goes in every case unless it became the installed tree.
  std::string stage = backups + "/stage-" + RandomHex(8);
  if (mkdir(stage.c_str(), 0700) != 0) return Err(SysError("mkdir", stage, errno));
  // The guard deletes the stage on every early return; its path is cleared only once the stage has
  // been renamed into dir.
  struct StageGuard {
    std::string path;
    ~StageGuard() {
      if (!path.empty()) RemoveTree(path);
    }
  } guard{stage};

  {
    UniqueFd root(open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return Err(SysError("open", source, errno));
    CopyBudget budget;
    if (auto st = CopyTree(root.get(), source, stage, 0, budget); !st) return Err(st.error());
  }
  // Discovery and every check run on the staged copy, not the source, so what is checked is
  // exactly what gets installed.
  auto manifests = Discover({stage});
  if (!manifests) return Err(manifests.error());
  if (manifests->size() != 1) return Err("select a package containing exactly one plugin");
  const Manifest& m = (*manifests)[0];
  if (auto st = CheckPackageSchema(m, model::DefaultSchema()); !st) return Err(st.error());
  if (auto st = MakeReadable(stage); !st) return Err(st.error());
  if (auto st = LoadPackage(ctx, m); !st) return Err(st.error());

  // The only window of change: two renames.
  std::string old_version;
  bool existed = Exists(dir);
  if (existed) {
    // Random names are tried until one is unused.
    do old_version = backups + "/previous-" + RandomHex(8);
    while (Exists(old_version));
    if (auto st = Rename(dir, old_version); !st) return Err(st.error());
  }
  if (auto st = Rename(stage, dir); !st) {
    // If the stage cannot take dir's place, the old tree is put back; a failure of that rename is
    // ignored.
    if (existed) (void)Rename(old_version, dir);
    return Err(st.error());
  }
  guard.path.clear();
  if (existed) {
    // For a rollback, previous is the tree just copied into the stage, so removing it and renaming
    // old_version there swaps the current tree and the backup, and a second Rollback swaps them
    // back. If this rename fails, the new tree stays installed and the old one keeps its previous-
    // name.
    RemoveTree(previous);
    if (auto st = Rename(old_version, previous); !st) return Err(st.error());
  }
  (void)SyncDir(parent);
  (void)SyncDir(backups);

  return Installed{dir, previous, m.id, m.version};
}

}  // namespace

Status LoadPackage(const Context& ctx, const Manifest& m) {
  // A fresh engine is used for this one load, and the instance is closed at once, since only
  // whether it loads matters.
  wasm::Engine cache;
  auto inst = New(ctx, cache, m);
  if (!inst) return Err(inst.error());
  (*inst)->Close();
  return Ok();
}

std::string BackupPath(const std::string& dir) {
  // The first 16 hex digits (64 bits) of the SHA-256 of the directory path, so the same normalized
  // path always maps to the same backup under its parent.
  return DirName(dir) + "/.vantorel-backups/" + Sha256Hex(dir).substr(0, 16);
}

Status CheckPackageSchema(const Manifest& manifest, const model::Schema& host) {
  // A package with no schema file has nothing to check.
  if (manifest.schema_path.empty()) return Ok();
  struct stat st;
  if (stat(manifest.schema_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxSchemaBytes) {
    return Err("plugin schema exceeds regular 1 MiB file limit");
  }
  // Reading one byte past the limit catches a file that grew after the stat, through the size
  // check below.
  auto text = ReadFileLimited(manifest.schema_path, kMaxSchemaBytes + 1);
  if (!text) return Err(text.error());
  if (text->size() > kMaxSchemaBytes) return Err("plugin schema exceeds regular 1 MiB file limit");

  // One value: the first, then only white space.
  std::string rest;
  // ParseFirstValue only confirms that the text holds one JSON value followed by white space;
  // DecodeSchema then decodes the whole text.
  auto first = json::ParseFirstValue(*text, &rest);
  if (!first) return Err(first.error().Wrap("plugin schema: "));
  if (rest.find_first_not_of(" \t\r\n") != std::string::npos)
    return Err("plugin schema requires one bounded object");
  auto schema = model::DecodeSchema(*text);
  if (!schema) return Err(schema.error().Wrap("plugin schema: "));
  if (schema->empty()) return Err("plugin schema requires one bounded object");

  const model::FieldMap* common = nullptr;
  // The host schema may lack the common type; then only clashes with the same type's fields are
  // checked.
  if (auto c = host.find(model::kCommonType); c != host.end()) common = &c->second;
  for (const auto& [type, fields] : *schema) {
    if (type == model::kCommonType) return Err("plugin cannot replace common fields");
    const model::FieldMap* own = nullptr;
    if (auto t = host.find(type); t != host.end()) own = &t->second;
    for (const auto& [name, field] : fields) {
      if (field.type != "string" && field.type != "number" && field.type != "bool") {
        return Err("invalid plugin schema field type");
      }
      // A field clashes if the host already defines it for this type or among the common fields,
      // so no type can add a name the common set holds.
      if ((own && own->contains(name)) || (common && common->contains(name))) {
        return Err("plugin schema duplicates host field " + name);
      }
    }
  }
  return Ok();
}

Result<Installed> Install(const Context& ctx, const std::string& directory,
                          const std::string& source) {
  return InstallOrRollback(ctx, directory, source, false);
}

Result<Installed> Rollback(const Context& ctx, const std::string& directory) {
  return InstallOrRollback(ctx, directory, "", true);
}

}  // namespace vtl::plugin
