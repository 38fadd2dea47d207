#include "ops/diagnostics.h"

#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "analyzer/run.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/random.h"
#include "base/strings.h"
#include "ops/endpoint_config.h"
#include "ops/readiness.h"
#include "service/business.h"
#include "service/service.h"
#include "telemetry/telemetry.h"

// Passed to posix_spawnp so the df child runs with this process's environment, including the PATH
// it is looked up in.
extern char** environ;

namespace vtl::ops {

namespace {

// This bound covers the whole probe across all resolved addresses. Each later address gets only
// what remains of the 3 seconds.
constexpr std::chrono::seconds kVizaravProbeTimeout{3};
// Caps how much df output is kept. Reading goes on past the cap so the child never stalls on a
// full pipe.
constexpr size_t kMaxDfOutput = 65536;

// These names are looked up in the endpoint's ebpf_dir when the module is not goquic. Each one
// that is absent becomes its own failed bpf_object check.
const char* const kTLSObjects[] = {"gotls_kern_core.o", "openssl_3_0_0_kern_core.o",
                                   "openssl_3_0_12_kern_core.o", "openssl_3_3_3_kern_core.o",
                                   "openssl_3_5_0_kern_core.o"};
// Added to the object list only when UsesQUIC holds.
constexpr const char* kQUICObject = "goquic_arm64.o";

// Builds one entry of the checks array. The state is exactly "ok" or "failed".
nlohmann::json Check(std::string name, bool ok, std::string detail) {
  return {{"name", std::move(name)}, {"state", ok ? "ok" : "failed"}, {"detail", std::move(detail)}};
}

// Any successful stat counts, so directories pass. stat follows symlinks, so a dangling symlink
// counts as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Strips newline, space and tab from the end, but only space and tab from the start. For example,
// "  6.1.0\n" becomes "6.1.0".
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Returns nullopt when the file cannot be read. At most 4096 bytes are read.
std::optional<std::string> KernelRelease() {
  auto text = ReadFileLimited("/proc/sys/kernel/osrelease", 4096);
  if (!text) return std::nullopt;
  return Trim(*text);
}

// Bits 12 (CAP_NET_ADMIN) and 13 (CAP_NET_RAW) of the effective set.
bool HasCaptureCapabilities() {
  // An unreadable status file yields no lines, so the function returns false.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("CapEff:")) continue;
    // substr(7) skips the seven characters of "CapEff:"; the trim then removes the surrounding
    // tabs and spaces.
    std::string hex = Trim(line.substr(7));
    // More than 16 hex digits would not fit in 64 bits, so such a value is rejected.
    if (hex.empty() || hex.size() > 16) return false;
    uint64_t bits = 0;
    for (char c : hex) {
      // Each hex digit is shifted in four bits at a time. For example, "0000000000003000" gives
      // 0x3000, which has both bits set, so the result is true. Any other character fails the
      // whole check.
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                             : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (v < 0) return false;
      bits = bits << 4 | static_cast<uint64_t>(v);
    }
    // Only the first CapEff line is considered. A status file without one returns false.
    return (bits >> 12 & 1) && (bits >> 13 & 1);
  }
  return false;
}

// Creates and removes a file in the nearest existing ancestor of path's
// directory; returns the directory tested.
Result<std::string> ProbeWritable(const std::string& path) {
  // Walks up to the nearest directory that exists. For example, /var/lib/q/queue.db with only
  // /var/lib present probes /var/lib. The walk also stops at "/" or "." whether or not that
  // exists, and the probe then runs there.
  std::string dir = DirName(path);
  while (!Exists(dir) && dir != "/" && dir != ".") dir = DirName(dir);
  // The random suffix avoids clashing with an existing name. O_EXCL fails rather than reusing a
  // file, and O_NOFOLLOW refuses a symlink at that name.
  std::string probe = JoinPath(dir, ".vantorel-preflight-" + RandomHex(8));
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // The error names the tested directory, not the path the caller passed.
  if (fd < 0) return Err(dir + ": " + std::strerror(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  // On success the tested directory becomes the check's detail.
  return dir;
}

struct HostPort {
  std::string host, port;
};

Result<HostPort> URLHostPort(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return Err("vizarav.url has no scheme");
  // The scheme is compared case-insensitively. Only "https" defaults to port 443; every other
  // scheme defaults to 80.
  std::string scheme = ToLower(url.substr(0, scheme_end));
  std::string rest = url.substr(scheme_end + 3);
  // Drops the path, query and fragment, so only the authority part remains.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Splits at the last '@', so any userinfo before it is discarded.
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  HostPort hp;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return Err("vizarav.url has an invalid host");
    hp.host = rest.substr(1, close - 1);
    // When ']' is not followed by ':', the port stays empty and the scheme default applies below.
    if (close + 1 < rest.size() && rest[close + 1] == ':') hp.port = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    hp.host = rest.substr(0, colon);
    hp.port = rest.substr(colon + 1);
  } else {
    hp.host = rest;
  }
  if (hp.host.empty()) return Err("vizarav.url has no host");
  if (hp.port.empty()) hp.port = scheme == "https" ? "443" : "80";
  return hp;
}

// One TCP connection within the timeout, closed at once.
Status ProbeTCP(const HostPort& hp) {
  // Zero-initialised hints leave the family unspecified, so IPv4 and IPv6 results are both tried
  // in resolver order.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &found); rc != 0) {
    return Err("dial tcp " + hp.host + ":" + hp.port + ": " + ::gai_strerror(rc));
  }
  // Frees the address list on every return path.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  const auto deadline = Clock::now() + kVizaravProbeTimeout;
  // This message stays when the list yields no socket at all.
  std::string last = "no address";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    // The socket is non-blocking so connect returns EINPROGRESS and the wait can be bounded by
    // poll.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // An immediate success or an immediate failure skips the wait.
    if (rc != 0 && errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd, POLLOUT, 0};
      // Once the deadline has passed, poll is skipped; rc 0 then falls into the timeout branch.
      rc = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (rc == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
      } else {
        rc = -1;
        errno = ETIMEDOUT;
      }
    }
    // errno is saved before close, which may overwrite it.
    int saved = errno;
    ::close(fd);
    if (rc == 0) return Ok();
    // Only the last address's error reaches the final message.
    last = std::strerror(saved);
  }
  return Err("dial tcp " + hp.host + ":" + hp.port + ": " + last);
}

// The standard output of df -Pk dir, when it succeeds.
std::optional<std::string> DiskSpace(const std::string& dir) {
  // The pipe is close-on-exec, and the dup2 action gives the child a copy on fd 1, so df gets only
  // the write end as stdout. Its stderr goes to /dev/null.
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // argv needs non-const char*, so writable local copies are used.
  std::string dash_pk = "-Pk", name = "df", target = dir;
  char* argv[] = {name.data(), dash_pk.data(), target.data(), nullptr};
  pid_t pid = -1;
  // posix_spawnp searches PATH for "df".
  int rc = ::posix_spawnp(&pid, "df", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    // Reads until EOF or a non-EINTR error; EINTR is retried.
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      // A chunk is appended whenever the kept size is below the cap, so the output can exceed it
      // by less than one buffer, for example 65535 + 4096 = 69631 bytes.
      if (n > 0 && out.size() < kMaxDfOutput) out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(pipefd[0]);
  // A failed spawn leaves no child to reap.
  if (rc != 0) return std::nullopt;
  int status = 0;
  // Reaps the child, retrying on EINTR.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A non-zero exit or death by signal returns nullopt even when output was read.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// Examples: "5.17.0-x" gives 5 and 17, so true; "5.16.3" gives false; "6.0" gives true. A release
// that does not start with two dot-separated numbers gives false.
bool KernelAtLeast517(const std::string& release) {
  int major = 0, minor = 0;
  if (std::sscanf(release.c_str(), "%d.%d", &major, &minor) != 2) return false;
  return major >= 6 || (major == 5 && minor > 16);
}

}  // namespace

std::string Platform() {
  // get<std::string> throws if the build info has no string "arch".
  return "linux/" + telemetry::BuildInfo()["arch"].get<std::string>();
}

Result<DiagnosticsFlags> ParseDiagnosticsFlags(const std::string& word,
                                               const std::vector<std::string>& args) {
  // The word names the flag set in parse messages. Positional arguments left after the flags are
  // rejected below.
  FlagSet flags(word);
  auto* config = flags.String("config", std::string(kOperatorConfig), "configuration file");
  auto* endpoint_config =
      flags.String("endpoint-config", "", "optional endpoint configuration");
  auto* endpoint_dir =
      flags.String("endpoint-dir", "", "endpoint JSON directory for --component all");
  auto* out = flags.String("out", "vantorel-diagnostics.tar.gz", "private diagnostic bundle");
  auto* require_ready =
      flags.Bool("require-ready", false, "fail when selected component is not ready");
  auto* live_only = flags.Bool("live-only", false,
                               "check main process liveness independently of collection and sinks");
  auto* component = flags.String("component", "main", "main, analyzer, endpoint or all");
  auto* probe = flags.Bool("probe-vizarav", false,
                           "check Vizarav TCP connectivity without sending events");
  VTL_RETURN_IF_ERROR(flags.Parse(args));
  if (!flags.Args().empty()) return Err("unexpected " + word + " arguments");
  // Aggregate initialisation, so the order here must match the member order of DiagnosticsFlags.
  return DiagnosticsFlags{*config,        *endpoint_config, *endpoint_dir, *out,
                          *require_ready, *live_only,       *component,    *probe};
}

MainStatus MainOrStandIn(const Context& ctx, const config::Config& cfg) {
  auto st = FetchStatus(ctx, cfg);
  // Either way the caller gets a document; only the Status tells whether it came from the service.
  if (st) return {std::move(*st), Ok()};
  return {{{"live", false}, {"ready", false}, {"error", "main service status unavailable"}},
          Err(st.error())};
}

Result<Preflight> RunPreflight(const Context& ctx, const config::Loaded& loaded,
                               const DiagnosticsFlags& flags) {
  const config::Config& cfg = loaded.config;
  std::optional<EndpointConfig> endpoint;
  // Loaded first so that a bad endpoint file returns its error before any check or status fetch.
  if (!flags.endpoint_config.empty()) {
    auto ec = LoadEndpointConfig(flags.endpoint_config);
    if (!ec) return Err(ec.error());
    endpoint = std::move(*ec);
  }

  Preflight p;
  // The status document is the base of the report; keys set at the end overwrite any of the same
  // name.
  MainStatus main = MainOrStandIn(ctx, cfg);
  p.doc = std::move(main.doc);
  if (endpoint) {
    // Reads the endpoint status from the same path. When there is no object, no "endpoint" key is
    // added.
    auto es = EndpointStatus(flags.endpoint_config);
    if (es.object) p.doc["endpoint"] = std::move(*es.object);
  }

  nlohmann::json checks = nlohmann::json::array();
  // Uses ok_detail on success and the Status error message as the detail on failure.
  auto add = [&](std::string name, const Status& st, std::string ok_detail) {
    checks.push_back(Check(std::move(name), st.has_value(),
                           st ? std::move(ok_detail) : st.error().message()));
    // failed is sticky: once set, later passing checks do not clear it.
    p.failed = p.failed || !st;
  };
  auto add_fixed = [&](std::string name, bool ok, std::string detail) {
    checks.push_back(Check(std::move(name), ok, std::move(detail)));
    p.failed = p.failed || !ok;
  };

  add_fixed("platform", true, Platform());
  add("plugins", analyzer::Check(ctx, loaded.schema, cfg),
      "Wasm ABI, imports, limits and schema validated");
  {
    auto rules = service::LoadRules(loaded.schema, cfg);
    add("rules", rules ? Ok() : Status(Err(rules.error())), "rules compiled");
  }
  {
    auto business = service::Business::New(cfg.business);
    add("business", business ? Ok() : Status(Err(business.error())),
        "bounded metric configuration valid");
  }
  // The interface checks run only when an interface is configured. "any" skips the name lookup but
  // still needs the capabilities.
  if (!cfg.capture.interface.empty()) {
    const std::string& name = cfg.capture.interface;
    Status st = Ok();
    if (name != "any" && ::if_nametoindex(name.c_str()) == 0) {
      st = Err("capture interface " + Quote(name) + " not found");
    }
    add("capture_interface", st, name);
    add_fixed("capture_privileges", HasCaptureCapabilities(),
              "requires effective CAP_NET_ADMIN and CAP_NET_RAW");
  }
  // The queue path is always probed. The recording directory gets "x" appended so that DirName
  // lands on the directory itself rather than its parent.
  std::vector<std::string> writable = {cfg.queue.path};
  if (cfg.file.enabled) writable.push_back(cfg.file.path);
  if (cfg.recording.enabled) writable.push_back(JoinPath(cfg.recording.directory, "x"));
  for (const auto& path : writable) {
    auto dir = ProbeWritable(path);
    // Each path adds its own writable_directory entry.
    add("writable_directory", dir ? Ok() : Status(Err(dir.error())), dir ? *dir : "");
  }
  if (cfg.vizarav.enabled) {
    // The credential is only tested for being present and non-empty. The detail names the
    // variable, never its value.
    const char* token = std::getenv(cfg.vizarav.token_env.c_str());
    add_fixed("vizarav_credential", token != nullptr && *token != '\0',
              "credential environment variable is " + cfg.vizarav.token_env);
    // The network probe runs only with the probe flag. A URL parse error becomes this check's
    // failure.
    if (flags.probe_vizarav) {
      auto hp = URLHostPort(cfg.vizarav.url);
      add("vizarav_connection", hp ? ProbeTCP(*hp) : Status(Err(hp.error())),
          "TCP connectivity only; does not verify logging credentials");
    }
  }
  if (endpoint) {
    add_fixed("kernel_btf", Exists("/sys/kernel/btf/vmlinux"), "/sys/kernel/btf/vmlinux");
    add_fixed("probe_privileges", ::geteuid() == 0,
              "endpoint probes require root in the current deployment");
    const bool quic = UsesQUIC(*endpoint);
    // With module goquic, both the probe binary check and the TLS object list are skipped.
    if (endpoint->module != "goquic") {
      add("probe_binary",
          Exists(endpoint->probe_binary) ? Ok()
                                         : Status(Err(endpoint->probe_binary + ": no such file")),
          endpoint->probe_binary);
    }
    // quic can hold even when module is not goquic (through protocol http3 or a policy), so both
    // object lists may apply.
    if (quic) {
      auto release = KernelRelease();
      add_fixed("goquic_kernel", release && KernelAtLeast517(*release),
                "goquic needs kernel >=5.17 with BTF and bpf_loop");
      // Always ok; this entry only carries the requirement text into the report.
      add_fixed("goquic_requirements", true,
                "supported quic-go/Go versions, target DWARF and ELF symbols required; target "
                "preflight checks actual layouts");
    }
    std::vector<std::string> objects;
    if (endpoint->module != "goquic") objects.assign(std::begin(kTLSObjects), std::end(kTLSObjects));
    if (quic) objects.push_back(kQUICObject);
    for (const auto& object : objects) {
      std::string path = JoinPath(endpoint->ebpf_dir, object);
      add("bpf_object", Exists(path) ? Ok() : Status(Err(path + ": no such file")), object);
    }
    // Target inspection belongs to the endpoint supervisor, which this
    // build does not carry; the check fails rather than pass unseen.
    add("targets", Err("endpoint target inspection is not available in this build"),
        "target scan completed");
  }

  // Disk space is measured on the queue path's parent directory, not on the probed ancestor. When
  // df fails, the key is left out.
  std::string queue_dir = DirName(cfg.queue.path);
  if (auto df = DiskSpace(queue_dir)) p.doc["disk_space"] = *df;
  // These keys are written after the main status, so they replace same-named keys from it.
  p.doc["checks"] = std::move(checks);
  p.doc["platform"] = Platform();
  if (auto release = KernelRelease()) p.doc["kernel"] = *release;
  return p;
}

}  // namespace vtl::ops
