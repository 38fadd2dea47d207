// `configure`: a first configuration written without questions: the main
// configuration, for endpoint capture an endpoint configuration, and the
// built-in observability rules beside them. Nothing is ever overwritten;
// every check runs before the first file is created.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/strings.h"
#include "ops/observability_rules.h"
#include "ops/words.h"
#include "recording/config.h"

namespace vtl::ops {

namespace {

// One file to create. Every Output is fully built before WriteNew runs, so no content is computed
// after the first file exists.
struct Output {
  std::string path;  // absolute
  std::string content;
};

// On a filesystem error the input comes back unchanged and possibly relative; otherwise the
// absolute form goes through CleanPath, so the distinct-path checks in RunConfigure compare the
// same normalized form for every output.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : CleanPath(abs.string());
}

// Splits on every comma and trims ASCII whitespace around each item. Empty input gives an empty
// list, but empty items are kept: " http , dns" gives {"http", "dns"}, "a,,b" gives {"a", "",
// "b"}, and "a," gives {"a", ""}.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view item = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t b = item.find_first_not_of(" \t\r\n\v\f");
    size_t e = item.find_last_not_of(" \t\r\n\v\f");
    // An item that is blank or all whitespace has no non-space character, so it becomes an empty
    // string instead of being dropped.
    out.emplace_back(b == std::string_view::npos ? std::string_view() : item.substr(b, e - b + 1));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// Fails unless nothing exists at path (a symbolic link counts as existing).
bool Absent(const std::string& path) {
  struct stat st {};
  // lstat does not follow a final symbolic link, so a dangling link still counts as existing. Any
  // error other than ENOENT, such as EACCES, also returns false, so a path that cannot be
  // inspected is treated as taken.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Creates every output as a new private file; on any failure removes the
// files created so far.
Status WriteNew(const std::vector<Output>& outputs) {
  // Holds only the paths this call created. The rollback therefore never removes a file that
  // existed before the call.
  std::vector<std::string> created;
  auto fail = [&](Error e) -> Status {
    for (const auto& p : created) ::unlink(p.c_str());
    return Err(std::move(e));
  };
  for (const auto& o : outputs) {
    // O_EXCL together with O_NOFOLLOW makes creation fail if anything appeared at the path after
    // the Absent checks, including a symbolic link. Mode 0600 keeps the file private; the umask
    // can only remove bits from it.
    int fd = ::open(o.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(SysError("open", o.path, errno));
    // The path is recorded right after a successful open, so a later write, sync or close failure
    // still removes the partly written file.
    created.push_back(o.path);
    std::string_view rest = o.content;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      // A write interrupted by a signal is retried. A short write is handled by shrinking rest and
      // looping until all of the content is written.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        return fail(SysError("write", o.path, e));
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // The content is made durable before the file is closed and before its directory entry is
    // synced below.
    if (::fsync(fd) != 0) {
      int e = errno;
      ::close(fd);
      return fail(SysError("sync", o.path, e));
    }
    if (::close(fd) != 0) return fail(SysError("close", o.path, errno));
  }
  // Directories are synced only after every file is written, so their new names persist. A failed
  // directory sync also removes every created file. A directory shared by several outputs is
  // synced once per output.
  for (const auto& o : outputs) {
    if (auto st = SyncDir(DirName(o.path)); !st) return fail(st.error());
  }
  return Ok();
}

}  // namespace

// Runs every argument check, path computation, recording validation and existence check before
// WriteNew, so any refusal leaves the filesystem untouched. The summary is printed only after all
// files are durably written.
Status RunConfigure(const OperatorCall& call) {
  FlagSet flags("configure");
  (void)flags.String("config", "/etc/vantorel/vantorel.json", "configuration file");
  auto* mode = flags.String("mode", "endpoint", "endpoint or network");
  auto* iface = flags.String("interface", "", "capture interface");
  auto* filter = flags.String("filter", "", "capture filter");
  auto* executable = flags.String("executable", "", "absolute target executable");
  auto* module = flags.String("module", "auto", "auto, openssl, gotls or goquic");
  auto* protocol = flags.String("protocol", "auto", "auto or explicit target protocol");
  auto* role = flags.String("role", "auto", "auto, client or server");
  auto* service = flags.String("service", "", "application service name");
  auto* out = flags.String("out", "vantorel.json", "new configuration; never overwritten");
  auto* endpoint_out = flags.String("endpoint-out", "endpoint.json", "new endpoint configuration");
  auto* plugins =
      flags.String("plugins", "/usr/local/lib/vantorel/plugins", "installed plugin catalog");
  auto* verification =
      flags.Bool("verification", false,
                 "enable bounded pipeline verification metadata and controlled canary rule");
  auto* recording_dir = flags.String(
      "recording-dir", "", "explicitly enable sensitive raw recording in this dedicated directory");
  auto* recording_protocols = flags.String(
      "recording-protocols", "", "comma-separated raw protocols, required with --recording-dir");
  auto* recording_mode = flags.String("recording-mode", "continuous", "continuous or event");
  auto* recording_events =
      flags.String("recording-events", "", "comma-separated event names; required in event mode");
  auto* retention =
      flags.Int("recording-retention-hours", 24, "age expiry for closed raw segments");
  auto* event_retention = flags.Int("recording-event-retention-hours", 168,
                                    "protect event evidence from quota/age eviction");
  VTL_RETURN_IF_ERROR(flags.Parse(call.args));
  // Any positional argument left after flag parsing is refused before the other checks run.
  if (!flags.Args().empty()) return Err("unexpected configure arguments");

  // The service must be 1 to 256 bytes. A 257-byte name is refused with the same message as a
  // missing service or an unknown mode.
  if (service->empty() || service->size() > 256 || (*mode != "endpoint" && *mode != "network")) {
    return Err("service and endpoint/network mode required");
  }
  bool endpoint = *mode == "endpoint";
  if (!endpoint && iface->empty()) return Err("network mode requires --interface");
  if (endpoint) {
    // The endpoint loader refuses anything but a clean absolute path, so
    // such a configuration could never start.
    bool exe_ok = HasPrefix(*executable, "/") && CleanPath(*executable) == *executable;
    bool module_ok =
        *module == "auto" || *module == "openssl" || *module == "gotls" || *module == "goquic";
    bool role_ok = *role == "auto" || *role == "client" || *role == "server";
    if (!exe_ok || !module_ok || !role_ok) {
      return Err("endpoint mode requires absolute --executable and valid module/role");
    }
    // HTTP/3 pairing: module goquic allows only protocol auto or http3, and protocol http3 allows
    // only module auto or goquic. For example, auto with http3 passes, openssl with http3 fails,
    // and goquic with http fails.
    if ((*module == "goquic" && *protocol != "auto" && *protocol != "http3") ||
        (*protocol == "http3" && *module != "auto" && *module != "goquic")) {
      return Err("HTTP/3 requires goquic/auto module and http3/auto protocol");
    }
  }

  std::string main_path = Absolute(*out);
  // The rules file always sits beside the main configuration. Its absolute path is what gets
  // written into the "rules" list, so the pair stays consistent wherever --out points.
  std::string rule_path = JoinPath(DirName(main_path), kObservabilityRulesFile);
  std::string endpoint_path = Absolute(*endpoint_out);
  // Endpoint distinctness is checked only in endpoint mode, because network mode never writes the
  // endpoint file.
  if (endpoint && (endpoint_path == main_path || endpoint_path == rule_path)) {
    return Err("main, endpoint and rule outputs require distinct paths");
  }
  if (main_path == rule_path) return Err("main and rule outputs require distinct paths");

  std::optional<nlohmann::json> recording_json;
  // Raw recording is enabled only by an explicit directory. Its services and sources are limited
  // to this run's service and mode.
  if (!recording_dir->empty()) {
    if (recording_protocols->empty()) {
      return Err("--recording-dir requires an explicit --recording-protocols list");
    }
    recording::Config rc;
    rc.enabled = true;
    rc.directory = *recording_dir;
    rc.mode = *recording_mode;
    rc.protocols = SplitList(*recording_protocols);
    rc.services = {*service};
    rc.sources = {*mode};
    rc.event_names = SplitList(*recording_events);
    rc.retention_hours = *retention;
    rc.event_retention_hours = *event_retention;
    // Event mode gets a five-second window before and after each event. Continuous mode keeps
    // whatever recording::Config holds by default.
    if (rc.mode == recording::kModeEvent) {
      rc.pre_seconds = 5;
      rc.post_seconds = 5;
    }
    // Validation takes the main configuration's directory as its base. The tests show a relative
    // "raw" coming out as that directory's "raw", and an event-mode configuration without event
    // names being refused here.
    VTL_RETURN_IF_ERROR(rc.Validate(DirName(main_path)));
    recording_json = recording::ToJSON(rc);
  }

  // The existence checks come after every argument check, so a bad argument is reported first. A
  // file that appears after these checks is still caught by O_EXCL in WriteNew.
  if (!Absent(main_path)) return Err("output exists or cannot be inspected: " + *out);
  if (endpoint && !Absent(endpoint_path)) {
    return Err("output exists or cannot be inspected: " + *endpoint_out);
  }
  if (!Absent(rule_path)) return Err("rule output exists or cannot be inspected: " + rule_path);

  // nlohmann::json objects keep their keys sorted, so the written file lists keys alphabetically
  // whatever the order here.
  nlohmann::json main = {
      {"service", *service},
      {"sensor_id", "local"},
      {"capture", {{"application_source", *mode}, {"interface", *iface}, {"filter", *filter}}},
      {"plugins", {*plugins}},
      {"rules", {rule_path}},
      {"socket", "/run/vantorel/ingest.sock"},
      {"stream_socket", "/run/vantorel/streams.sock"},
      {"metrics", "127.0.0.1:9710"},
      {"queue", {{"path", "/var/lib/vantorel/events.wal"}, {"max_bytes", 268435456}}},
      {"file",
       {{"enabled", true},
        {"path", "/var/lib/vantorel/events.ndjson"},
        {"max_bytes", 16777216},
        {"keep", 8}}},
      {"business", {{"enabled", true}, {"max_series", 256}}},
      {"verification", {{"enabled", *verification}}},
  };
  if (recording_json) main["recording"] = *recording_json;
  // Files are created in this order: main, then endpoint, then rules. When a later one fails, the
  // earlier ones are removed again.
  std::vector<Output> outputs = {{main_path, PrintJSON(main)}};
  if (endpoint) {
    nlohmann::json ep = {
        {"match", {{"executable", *executable}}},
        {"service", *service},
        {"sensor_id", "local"},
        {"module", *module},
        {"protocol", *protocol},
        {"role", *role},
        {"probe_binary", "/usr/local/lib/vantorel/ecapture-probe"},
        {"ebpf_dir", "/usr/local/lib/vantorel/ebpf"},
        {"stream_socket", "/run/vantorel/streams.sock"},
        {"runtime_dir", "/run/vantorel-discovery-app"},
        {"poll_ms", 1000},
        {"max_targets", 8},
        {"plugins", {*plugins}},
    };
    outputs.push_back({endpoint_path, PrintJSON(ep)});
  }
  outputs.push_back({rule_path, std::string(kObservabilityRules)});
  VTL_RETURN_IF_ERROR(WriteNew(outputs));

  // config and endpoint are echoed as given on the command line, while rules is the absolute path.
  // endpoint is echoed even in network mode, where no endpoint file was written.
  call.out << PrintJSON({{"config", *out},
                         {"rules", rule_path},
                         {"endpoint", *endpoint_out},
                         {"raw_recording", recording_json.has_value()},
                         {"next",
                          "run check and doctor, then install configuration and enable required "
                          "systemd units"}});
  return Ok();
}

}  // namespace vtl::ops
