/*
 * Gathers the process's own reporting data: a mutex-guarded counter map, a build description, a
 * digest of the running executable, resource figures read from a /proc directory, and a JSON file
 * writer. Build facts come from compile-time macros. The digest is computed once and cached.
 * Process figures are read fresh on each call, and each key is present only when its source file
 * or directory could be read.
 */
#include "telemetry/telemetry.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "base/file.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"

#ifndef VTL_REVISION
// An empty revision is reported as "unknown".
#define VTL_REVISION ""
#endif
#ifndef VTL_SOURCE_MODIFIED
// When this is empty, BuildInfo leaves out source_modified; otherwise only the exact text "true"
// yields true.
#define VTL_SOURCE_MODIFIED ""
#endif

namespace vtl::telemetry {

// operator[] creates a missing name at zero before the add, so the first Add of a name starts it
// at amount.
void Counters::Add(const std::string& name, uint64_t amount) {
  std::lock_guard lock(mu_);
  values_[name] += amount;
}

// Returns a copy taken under the lock, so callers can read it while other threads keep adding.
std::map<std::string, uint64_t> Counters::Snapshot() const {
  std::lock_guard lock(mu_);
  return values_;
}

// Chosen from the compiler's target macros at build time; any target not listed reports "unknown".
static const char* BuildArch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// binary_sha256 is an empty string when the executable could not be read, because it comes from
// the cached ExecutableSHA256 result.
nlohmann::json BuildInfo() {
  nlohmann::json info = nlohmann::json::object();
  info["version"] = kVersion;
  info["os"] = "linux";
  info["arch"] = BuildArch();
  info["binary_sha256"] = ExecutableSHA256();
  std::string revision = VTL_REVISION;
  info["revision"] = revision.empty() ? "unknown" : revision;
  std::string modified = VTL_SOURCE_MODIFIED;
  if (!modified.empty()) info["source_modified"] = modified == "true";
  info["compiler"] = std::string("g++ ") + __VERSION__;
  return info;
}

std::string ExecutableSHA256() {
  // The static initialiser runs once per process, so a read failure leaves the empty string cached
  // for the rest of the run. Reads interrupted by a signal are retried, and the file is hashed in
  // 64 KiB chunks.
  static const std::string digest = [] {
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    Sha256Hasher h;
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        return std::string();
      }
      if (n == 0) break;
      h.Update(std::string_view(buf, static_cast<size_t>(n)));
    }
    ::close(fd);
    auto d = h.Finish();
    return HexEncode(d);
  }();
  return digest;
}

// Requires the whole string to be digits that fit in 64 bits; an empty string, trailing text or
// overflow all give 0.
static uint64_t ParseU64(std::string_view s) {
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return v;
}

std::map<std::string, uint64_t> ProcessStatsAt(const std::string& dir) {
  std::map<std::string, uint64_t> out;
  // The status file is split into lines, and the loop bound also covers a last line without a
  // newline. VmRSS is given in kB, so for example "2048 kB" becomes 2097152 bytes.
  if (auto status = ReadFileLimited(dir + "/status", 1 << 20)) {
    size_t start = 0;
    const std::string& s = *status;
    while (start <= s.size()) {
      size_t end = s.find('\n', start);
      if (end == std::string::npos) end = s.size();
      auto f = SplitFields(std::string_view(s).substr(start, end - start));
      if (f.size() >= 2 && f[0] == "VmRSS:") out["rss_bytes"] = ParseU64(f[1]) * 1024;
      if (f.size() >= 2 && f[0] == "Threads:") out["threads"] = ParseU64(f[1]);
      start = end + 1;
    }
  }
  if (DIR* d = ::opendir((dir + "/fd").c_str())) {
    uint64_t n = 0;
    // Every entry except "." and ".." is one open descriptor.
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") ++n;
    }
    ::closedir(d);
    out["fds"] = n;
  }
  if (auto stat = ReadFileLimited(dir + "/stat", 1 << 16)) {
    // The command name in stat is parenthesised and may itself contain ") ", so fields are taken
    // after the last ')'. Counting from the state field as f[0], f[11] and f[12] are user and
    // system ticks. In the test, "S 1 2 3 4 5 6 7 8 9 10 30 12" gives 30 + 12 = 42.
    auto pos = stat->rfind(')');
    if (pos != std::string::npos) {
      auto f = SplitFields(std::string_view(*stat).substr(pos + 1));
      if (f.size() > 12) out["cpu_ticks"] = ParseU64(f[11]) + ParseU64(f[12]);
    }
  }
  return out;
}

std::map<std::string, uint64_t> ProcessStats(int64_t pid) {
  return ProcessStatsAt("/proc/" + std::to_string(pid));
}

Status WriteJSON(const std::string& path, const nlohmann::json& value) {
  return WriteFileDurable(path, EncodeJSON(value), 0600);
}

}  // namespace vtl::telemetry
