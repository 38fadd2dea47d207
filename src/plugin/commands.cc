/*
 * Runs the operator's plugin subcommands: PluginCommand checks the subcommand, parses the shared
 * flags into Options and hands off either to ListOrVerify, which prints each discovered package as
 * JSON after optionally checking its schema and building it, or to InstallOrRollback. Install and
 * rollback copy a source tree into a randomly named stage under a backups directory beside the
 * target, validate and load the staged copy, and only then swap it in with two renames, keeping
 * the replaced tree as the single backup. CopyTree and CopyFile share one CopyBudget across the
 * whole recursion so the depth, entry and byte caps hold for the tree as a whole.
 */
#include "plugin/commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

#include "base/file.h"
#include "base/flags.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/config.h"
#include "plugin/host.h"

namespace vtl::plugin {

namespace {

constexpr std::string_view kUsage =
    "usage: plugin init|list|info|verify|test|install|rollback [options]";
// Used as the --config value when the flag is not given.
constexpr std::string_view kDefaultConfig = "/etc/vantorel/vantorel.json";
// Printed as "activation" after a successful install or rollback.
constexpr std::string_view kActivation =
    "reload analyzer for compatible schema; schema changes require coordinated restart";
// Cap on a package's schema file, checked both by stat and by the bounded read.
constexpr size_t kMaxSchemaBytes = 1 << 20;

// Bounds of a package tree copied by install.
constexpr int kMaxPackageDepth = 16;
// Every directory and file counts once toward the entry cap, and the summed file sizes count
// toward the byte cap.
constexpr size_t kMaxPackageEntries = 4096;
constexpr uint64_t kMaxPackageBytes = 256ull << 20;

// One field per flag; every subcommand parses them all, and each one reads only the fields it
// needs.
struct Options {
  std::string config, directory, source, input, format, expect;
};

// Parse fills the values behind the returned pointers, so they are copied only after it succeeds;
// any positional argument is rejected, and the first one is named in the error.
Result<Options> ParseOptions(const std::string& sub, const std::vector<std::string>& args) {
  FlagSet flags("plugin " + sub);
  Options o;
  auto* config = flags.String("config", std::string(kDefaultConfig), "configuration file");
  auto* directory = flags.String("directory", "", "individual plugin directory");
  auto* source = flags.String("source", "", "new plugin package directory");
  auto* input = flags.String("input", "", "pcap or framed stream fixture");
  auto* format = flags.String("format", "stream", "pcap or stream");
  auto* expect =
      flags.String("expect", "", "NDJSON expected type/fields records, metadata excluded");
  if (auto st = flags.Parse(args); !st) return Err(st.error());
  if (!flags.Args().empty()) return Err("unexpected argument " + Quote(flags.Args()[0]));
  o.config = *config;
  o.directory = *directory;
  o.source = *source;
  o.input = *input;
  o.format = *format;
  o.expect = *expect;
  return o;
}

// A package as the plugin commands print it: a record in its declared
// member order, whose signatures and capabilities keep the manifest's member
// order; only the maps (ports, capabilities by protocol) are sorted.
nlohmann::ordered_json Describe(const Manifest& m) {
  // Parsing with exceptions disabled yields a discarded value on failure, which is why member()
  // checks is_object before reading and otherwise falls back to the given empty value.
  nlohmann::ordered_json encoded = nlohmann::ordered_json::parse(EncodeManifest(m), nullptr, false);
  nlohmann::ordered_json ports_tcp = nlohmann::ordered_json::object(),
                         ports_udp = nlohmann::ordered_json::object();
  for (const auto& [p, ports] : m.tcp_ports) ports_tcp[p] = ports;
  for (const auto& [p, ports] : m.udp_ports) ports_udp[p] = ports;
  auto member = [&encoded](const char* key, nlohmann::ordered_json empty) {
    if (encoded.is_object() && encoded.contains(key)) return encoded[key];
    return empty;
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = m.id;
  out["version"] = m.version;
  out["sha256"] = m.sha256;
  out["abi_version"] = m.abi;
  out["host_schema_version"] = m.host_schema;
  out["protocols"] = m.protocols;
  out["module"] = m.path;
  out["memory_mib"] = m.memory_mib;
  out["call_timeout_ms"] = m.timeout_ms;
  out["tcp_ports"] = ports_tcp;
  out["udp_ports"] = ports_udp;
  out["detection"] = member("detection", nlohmann::ordered_json::array());
  out["capabilities"] = member("capabilities", nlohmann::ordered_json::object());
  return out;
}

// Loads the configuration and discovers the selected plugin directories.
Result<std::vector<Manifest>> Selected(const Options& o, config::Loaded* loaded) {
  // A --directory value replaces the configured plugin list with that one directory; the loaded
  // configuration is moved into *loaded only after it loads successfully.
  auto cfg = config::Load(o.config);
  if (!cfg) return Err(cfg.error());
  std::vector<std::string> dirs =
      o.directory.empty() ? cfg->config.plugins : std::vector<std::string>{o.directory};
  *loaded = std::move(*cfg);
  return Discover(dirs);
}

// Builds an instance of the package once, with a cache of its own.
Status Load(const Context& ctx, const Manifest& m) {
  // A fresh engine cache per call, so nothing compiled here is shared with another load; the
  // instance is closed at once because only whether it builds matters.
  wasm::Engine cache;
  auto inst = New(ctx, cache, m);
  if (!inst) return Err(inst.error());
  (*inst)->Close();
  return Ok();
}

Status ListOrVerify(const Context& ctx, const Options& o, bool verify, std::ostream& out) {
  config::Loaded loaded;
  auto manifests = Selected(o, &loaded);
  if (!manifests) return Err(manifests.error());
  // Every schema is checked before any package is built, and the first failure returns without
  // printing anything, so output appears only when all packages pass.
  if (verify) {
    model::Schema host = model::DefaultSchema();
    for (const auto& m : *manifests) {
      if (auto st = CheckPackageSchema(m, host); !st) return st;
    }
    for (const auto& m : *manifests) {
      if (auto st = Load(ctx, m); !st) return st;
    }
  }
  nlohmann::ordered_json plugins = nlohmann::ordered_json::array();
  for (const auto& m : *manifests) plugins.push_back(Describe(m));
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["plugins"] = std::move(plugins);
  out << PrintOrderedJSON(doc);
  return Ok();
}

// --- install and rollback ---

std::string RandomSuffix() {
  // Eight random bytes become 16 hexadecimal characters; the loop resumes after partial reads and
  // EINTR, and any other error fills the bytes from the steady clock instead (the clock value is
  // also 8 bytes).
  uint8_t bytes[8];
  size_t done = 0;
  while (done < sizeof bytes) {
    ssize_t n = getrandom(bytes + done, sizeof bytes - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Unreachable on Linux 3.17+; keep names unique regardless.
      auto t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      std::memcpy(bytes, &t, sizeof bytes);
      break;
    }
    done += static_cast<size_t>(n);
  }
  return HexEncode(std::span<const uint8_t>(bytes, sizeof bytes));
}

// lstat, so a dangling symbolic link still counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Owns one descriptor and closes it on destruction; -1 means none, and copying is disabled so no
// descriptor is closed twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Totals carried across the whole CopyTree recursion, not reset per directory.
struct CopyBudget {
  size_t entries = 0;
  uint64_t bytes = 0;
};

Status CopyFile(int src_fd, const std::string& src_path, const std::string& dst_path,
                const struct stat& st, CopyBudget& budget) {
  // The size is taken from stat before copying, so a file is rejected before any of it is written
  // once the running total would pass the cap.
  budget.bytes += static_cast<uint64_t>(st.st_size);
  if (budget.bytes > kMaxPackageBytes) return Err(src_path + ": plugin package exceeds 256 MiB");
  // New files: the source's mode bits plus read and write for everybody,
  // before the umask (open applies it).
  mode_t mode = (st.st_mode & 07777) | 0666;
  // O_EXCL makes the open fail if the destination already exists, and O_NOFOLLOW refuses a
  // symbolic link in its place.
  Fd dst(open(dst_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (dst.fd < 0) return Err(SysError("open", dst_path, errno));
  char buf[65536];
  for (;;) {
    ssize_t n = read(src_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(SysError("read", src_path, errno));
    }
    if (n == 0) break;
    // write may accept fewer bytes than asked, so the inner loop repeats from the offset until the
    // whole chunk is written.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(dst.fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Err(SysError("write", dst_path, errno));
      }
      off += w;
    }
  }
  // The data reaches disk before the caller renames the staged tree into place.
  if (fsync(dst.fd) != 0) return Err(SysError("fsync", dst_path, errno));
  return Ok();
}

// Copies the tree under the open directory dir_fd into dst (which exists).
// Only directories and regular files are copied; entries are opened without
// following symbolic links, so nothing outside the source can be reached
// and nothing outside dst can be written.
Status CopyTree(int dir_fd, const std::string& src, const std::string& dst, int depth,
                CopyBudget& budget) {
  if (depth > kMaxPackageDepth) return Err(src + ": plugin package nests too deeply");
  // fdopendir takes ownership of the descriptor it is given and closedir closes it, so it gets a
  // duplicate while dir_fd stays open for fstatat and openat and remains the caller's; if
  // fdopendir fails the duplicate is closed by hand.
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
    // Counted before the entry is examined, so directories and rejected entries count as well.
    if (++budget.entries > kMaxPackageEntries)
      return Err(src + ": plugin package holds too many files");
    std::string src_path = src + "/" + name, dst_path = dst + "/" + name;
    struct stat st;
    // With AT_SYMLINK_NOFOLLOW a symbolic link reports its own type, which is neither directory
    // nor regular file and so falls into the rejecting branch.
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return Err(SysError("stat", src_path, errno));
    if (S_ISDIR(st.st_mode)) {
      Fd sub(openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd < 0) return Err(SysError("open", src_path, errno));
      // Created private; MakeReadable widens permissions after the whole tree has been validated.
      if (mkdir(dst_path.c_str(), 0700) != 0) return Err(SysError("mkdir", dst_path, errno));
      if (auto s = CopyTree(sub.fd, src_path, dst_path, depth + 1, budget); !s) return s;
    } else if (S_ISREG(st.st_mode)) {
      // O_NONBLOCK keeps the open from hanging if the entry has been replaced by a FIFO since
      // fstatat; the fstat on the opened descriptor then re-checks the type of what was actually
      // opened.
      Fd file(openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (file.fd < 0) return Err(SysError("open", src_path, errno));
      struct stat again;
      if (fstat(file.fd, &again) != 0 || !S_ISREG(again.st_mode)) {
        return Err(src_path + ": plugin packages hold only directories and regular files");
      }
      if (auto s = CopyFile(file.fd, src_path, dst_path, again, budget); !s) return s;
    } else {
      return Err(src_path + ": plugin packages hold only directories and regular files");
    }
  }
  // Flushes the new directory entries once all of them have been created.
  return SyncDir(dst);
}

// Directories 0755, files 0644, so that the analyzer's user can read them.
Status MakeReadable(const std::string& root) {
  std::error_code ec;
  if (chmod(root.c_str(), 0755) != 0) return Err(SysError("chmod", root, errno));
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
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

Status InstallOrRollback(const Context& ctx, const Options& o, bool rollback, std::ostream& out) {
  // The target is made absolute and normalized, and trailing slashes are stripped, e.g.
  // "plugins/amqp/" becomes "<cwd>/plugins/amqp", so BackupPath hashes the same string however the
  // path was written.
  if (o.directory.empty()) return Err("--directory must select one installed plugin directory");
  std::error_code ec;
  std::string dir = std::filesystem::absolute(o.directory, ec).lexically_normal().string();
  if (ec) return Err(o.directory + ": " + ec.message());
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string parent = DirName(dir);
  if (auto st = MakeDirs(parent, 0755); !st) return st;
  std::string backups = parent + "/.vantorel-backups";
  if (mkdir(backups.c_str(), 0700) != 0 && errno != EEXIST)
    return Err(SysError("mkdir", backups, errno));
  // One fixed backup name per target directory, so only one previous version is ever kept.
  std::string previous = BackupPath(dir);

  // A rollback installs from the backup; the version it replaces then becomes the new backup, so a
  // second rollback swaps the two back.
  std::string source = rollback ? previous : o.source;
  if (source.empty()) return Err("--source is required");

  // Stage a copy; it goes in every case unless it became the installed tree.
  std::string stage = backups + "/stage-" + RandomSuffix();
  if (mkdir(stage.c_str(), 0700) != 0) return Err(SysError("mkdir", stage, errno));
  // Removes the stage on every early return; it is disarmed only once the stage has become the
  // installed tree.
  struct StageGuard {
    std::string path;
    ~StageGuard() {
      if (!path.empty()) RemoveTree(path);
    }
  } guard{stage};

  {
    // The source root is opened without O_NOFOLLOW, so it may itself be a link; entries beneath it
    // are never followed.
    Fd root(open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) return Err(SysError("open", source, errno));
    CopyBudget budget;
    if (auto st = CopyTree(root.fd, source, stage, 0, budget); !st) return st;
  }
  // Discovery and every check below run on the staged copy, so what was validated is exactly what
  // gets renamed into place.
  auto manifests = Discover({stage});
  if (!manifests) return Err(manifests.error());
  if (manifests->size() != 1) return Err("select a package containing exactly one plugin");
  const Manifest& m = (*manifests)[0];
  if (auto st = CheckPackageSchema(m, model::DefaultSchema()); !st) return st;
  if (auto st = MakeReadable(stage); !st) return st;
  // The package must build from the stage before the installed tree is touched.
  if (auto st = Load(ctx, m); !st) return st;

  // The only window of change: two renames.
  std::string old_version;
  bool existed = Exists(dir);
  if (existed) {
    // A fresh random name is drawn until it names nothing, so the current tree is never moved onto
    // an existing path.
    do old_version = backups + "/previous-" + RandomSuffix();
    while (Exists(old_version));
    if (auto st = Rename(dir, old_version); !st) return st;
  }
  // If the new tree cannot be moved in, the old one is moved back; the result of that attempt is
  // ignored and the first error is returned.
  if (auto st = Rename(stage, dir); !st) {
    if (existed) (void)Rename(old_version, dir);
    return st;
  }
  guard.path.clear();
  if (existed) {
    // The older backup is dropped and the just-replaced tree takes its name; if that rename fails,
    // the new version stays installed and the replaced one stays under its random name.
    RemoveTree(previous);
    if (auto st = Rename(old_version, previous); !st) return st;
  }
  (void)SyncDir(parent);
  (void)SyncDir(backups);

  out << PrintJSON({{"installed", dir},
                    {"previous", previous},
                    {"id", m.id},
                    {"version", m.version},
                    {"activation", kActivation}});
  return Ok();
}

}  // namespace

// Both install and rollback compute this from the normalized directory, so one directory string
// always maps to one backup name.
std::string BackupPath(const std::string& dir) {
  return DirName(dir) + "/.vantorel-backups/" + Sha256Hex(dir).substr(0, 16);
}

Status CheckPackageSchema(const Manifest& manifest, const model::Schema& host) {
  // A package whose manifest names no schema passes without checks.
  if (manifest.schema_path.empty()) return Ok();
  struct stat st;
  if (stat(manifest.schema_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxSchemaBytes) {
    return Err("plugin schema exceeds regular 1 MiB file limit");
  }
  // Reading up to one byte past the limit catches a file that grew after the stat.
  auto text = ReadFileLimited(manifest.schema_path, kMaxSchemaBytes + 1);
  if (!text) return Err(text.error());
  if (text->size() > kMaxSchemaBytes) return Err("plugin schema exceeds regular 1 MiB file limit");

  // One value: read the first, then only white space may follow.
  std::istringstream in(*text);
  nlohmann::json first;
  try {
    in >> first;
  } catch (const nlohmann::json::exception& e) {
    return Err(std::string("plugin schema: ") + e.what());
  }
  std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (rest.find_first_not_of(" \t\r\n") != std::string::npos) {
    return Err("plugin schema requires one bounded object");
  }
  auto schema = model::DecodeSchema(*text);
  if (!schema) return Err(schema.error().Wrap("plugin schema: "));
  if (schema->empty()) return Err("plugin schema requires one bounded object");

  // The host schema may lack a common type; then only the type's own fields are compared.
  const model::FieldMap* common = nullptr;
  if (auto c = host.find(model::kCommonType); c != host.end()) common = &c->second;
  for (const auto& [type, fields] : *schema) {
    if (type == model::kCommonType) return Err("plugin cannot replace common fields");
    const model::FieldMap* own = nullptr;
    if (auto t = host.find(type); t != host.end()) own = &t->second;
    for (const auto& [name, field] : fields) {
      if (field.type != "string" && field.type != "number" && field.type != "bool") {
        return Err("invalid plugin schema field type");
      }
      // A name is refused if the host already defines it for the same type or among the common
      // fields.
      if ((own && own->contains(name)) || (common && common->contains(name))) {
        return Err("plugin schema duplicates host field " + name);
      }
    }
  }
  return Ok();
}

Status PluginCommand(const Context& ctx, const std::vector<std::string>& args, std::ostream& out) {
  if (args.empty()) return Err(std::string(kUsage));
  const std::string& sub = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Unknown subcommands are rejected before any option is parsed, and init and test are refused
  // before their options are looked at.
  if (sub != "init" && sub != "list" && sub != "info" && sub != "verify" && sub != "test" &&
      sub != "install" && sub != "rollback") {
    return Err("unknown plugin command");
  }
  if (sub == "init" || sub == "test")
    return Err("plugin " + sub + " is not available in this build");
  auto o = ParseOptions(sub, rest);
  if (!o) return Err(o.error());
  // list and info print the same output and neither checks schemas nor loads anything.
  if (sub == "list" || sub == "info") return ListOrVerify(ctx, *o, false, out);
  if (sub == "verify") return ListOrVerify(ctx, *o, true, out);
  return InstallOrRollback(ctx, *o, sub == "rollback", out);
}

}  // namespace vtl::plugin
