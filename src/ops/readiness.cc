/*
 * Gathers readiness evidence from a running sensor: bounded loopback HTTP GETs to the event
 * service's status and verification endpoints, size-limited runtime status files for the analyzer
 * and endpoint managers, and endpoint configuration files selected by path or directory. LocalGet
 * underlies both fetches. ReadRuntimeStatus underlies both the analyzer read and EndpointStatus,
 * which adds coverage, waiting and ready to one manager's document. CompleteStatus calls these in
 * turn and collects a Finding for each problem. It reports ready only when no finding was raised.
 */
#include "ops/readiness.h"

#include <curl/curl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "base/file.h"
#include "base/json.h"
#include "ops/endpoint_config.h"

namespace vtl::ops {

namespace {

// Accumulates a response body for OnBody; too_long records that the size bound, not a network
// fault, ended the transfer.
struct Body {
  std::string bytes;
  bool too_long = false;
};

// libcurl write callback that appends each chunk while the total stays within kMaxLocalHTTPBody.
// Returning 0, which is less than the chunk's size, makes curl_easy_perform fail with a write
// error. LocalGet also checks too_long, so an oversized body is never returned, not even as a
// partial answer.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  const size_t len = size * n;
  if (b->bytes.size() + len > kMaxLocalHTTPBody) {
    b->too_long = true;
    return 0;  // stops the transfer
  }
  b->bytes.append(data, len);
  return len;
}

// Transfer-progress callback with the Context as user data. Returning nonzero makes libcurl abort
// the transfer, so a cancelled context ends the GET before its timeout.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->Cancelled() ? 1 : 0;
}

// status is the HTTP response code read after a completed transfer; body is the whole, bounded
// response.
struct Answer {
  long status = 0;
  std::string body;
};

// One GET to the service's loopback listener within kLocalHTTPTimeout (or
// the context's deadline when nearer). A body over the bound counts as no
// answer at all.
Result<Answer> LocalGet(const Context& ctx, const std::string& url, std::string_view unavailable) {
  // The timeout is the smaller of kLocalHTTPTimeout and the time left to the deadline, never below
  // 1 ms. With 10 s left it stays 3000 ms, and with 800 ms left it becomes 800 ms. A deadline
  // already passed gives 1 ms rather than zero, which libcurl would read as no timeout.
  auto timeout = kLocalHTTPTimeout;
  if (auto deadline = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    timeout = std::clamp(left, std::chrono::milliseconds(1), timeout);
  }
  // curl_easy_cleanup frees the handle on every return path.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return Err(std::string(unavailable));
  CURL* h = easy.get();
  Body body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Only plain HTTP is allowed and redirects are not followed, so the request cannot move to
  // another scheme or host.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // The service listens on loopback; a proxy from the environment must not
  // carry the request elsewhere.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl's timeout handling from relying on signals.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // Progress callbacks are off by default; turning them on is what lets OnProgress see
  // cancellation.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  // A transport failure, timeout, cancellation or oversized body all yield the same caller-chosen
  // unavailable message. An HTTP error status is not a failure here; it is returned for the caller
  // to judge.
  if (curl_easy_perform(h) != CURLE_OK || body.too_long) return Err(std::string(unavailable));
  Answer a;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  a.body = std::move(body.bytes);
  return a;
}

// Percent-encodes a query value. Unreserved characters pass through, a space becomes '+', and
// every other byte becomes %XX in uppercase hex, so "a b/c" gives "a+b%2Fc".
std::string Escape(const std::string& s) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A JSON number that is a non-negative whole number.
std::optional<int64_t> WholeNumber(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    return n >= 0 ? std::optional(n) : std::nullopt;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // A float counts only when it is whole and below 9e15, where doubles still hold every integer
    // exactly. 3.0 gives 3, while 3.5, -1.0 and 1e16 give nullopt.
    if (d >= 0 && d < 9e15 && std::floor(d) == d) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// Returns empty when doc is not an object, the key is missing or its value is not a string, so
// callers cannot tell an absent member from an empty one.
std::string StringMember(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) return "";
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

// A target counts as attached only when its state is exactly "attached" and it has no non-empty
// error string.
bool Attached(const nlohmann::json& target) {
  return target.is_object() && StringMember(target, "state") == "attached" &&
         StringMember(target, "error").empty();
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  // Every failure reports the whole input, quoted.
  const std::string bad = "invalid duration " + std::string(1, '"') + std::string(text) + '"';
  // Only the bare "0" may lack a unit; "10" has an empty unit and fails below.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return Err(bad);
  static const std::pair<std::string_view, int64_t> kUnits[] = {
      {"ns", 1},           {"us", 1000},           {"ms", 1000000},
      {"s", 1000000000},   {"m", 60000000000},     {"h", 3600000000000}};
  int64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    int64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Caps the number at 13 digits before the next digit is added, so value cannot overflow
      // before the scale check.
      if (value > 1000000000000) return Err(bad);
      value = value * 10 + (text[i++] - '0');
    }
    if (i == start) return Err(bad);
    size_t unit_start = i;
    while (i < text.size() && !(text[i] >= '0' && text[i] <= '9')) ++i;
    std::string_view unit = text.substr(unit_start, i - unit_start);
    int64_t scale = 0;
    for (const auto& [name, ns] : kUnits) {
      if (unit == name) scale = ns;
    }
    // Rejects an unknown or empty unit, and any product or running sum that would exceed
    // INT64_MAX.
    if (scale == 0 || value > INT64_MAX / scale || total > INT64_MAX - value * scale) {
      return Err(bad);
    }
    total += value * scale;
  }
  return std::chrono::nanoseconds(total);
}

std::string DurationText(std::chrono::nanoseconds d) { return std::to_string(d.count()) + "ns"; }

bool IsTrue(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) return false;
  auto it = doc.find(key);
  // Only a JSON boolean counts, so the string "true" or the number 1 is false here.
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// With now 1000, an updated_at from 995 through 1005 is fresh, while 994 or 1006 is not; a
// missing, non-numeric or zero value is never fresh.
bool Fresh(const nlohmann::json& doc, int64_t now) {
  if (!doc.is_object()) return false;
  auto it = doc.find("updated_at");
  if (it == doc.end() || !it->is_number()) return false;
  // Read as a double so integer and fractional timestamps compare alike.
  double at = it->get<double>();
  return at > 0 && at <= static_cast<double>(now + kFreshSeconds) &&
         at >= static_cast<double>(now - kFreshSeconds);
}

Result<nlohmann::json> FetchStatus(const Context& ctx, const config::Config& cfg) {
  // An empty metrics address means the endpoint is off, and no request is made.
  if (cfg.metrics.empty()) return Err("metrics endpoint is disabled");
  auto a = LocalGet(ctx, "http://" + cfg.metrics + "/status", "local status endpoint unavailable");
  if (!a) return Err(a.error());
  if (a->status != 200) return Err("status returned HTTP " + std::to_string(a->status));
  auto doc = ParseJSON(a->body);
  // A parse failure keeps its message, prefixed to name the endpoint.
  if (!doc) return Err(doc.error().Wrap("status: "));
  if (!doc->is_object()) return Err("status: not a JSON object");
  return std::move(*doc);
}

RuntimeStatus ReadRuntimeStatus(const std::string& path) {
  RuntimeStatus out;
  // Reads one byte beyond the bound, so an oversized file shows up as too long instead of being
  // cut at the bound.
  auto text = ReadFileLimited(path, kMaxRuntimeStatusBytes + 1);
  if (!text) {
    struct stat st;
    // A failed read is reported as unavailable when the path cannot be stat'ed, and as too big or
    // unreadable otherwise.
    out.error = Err(::stat(path.c_str(), &st) != 0 ? "runtime status unavailable"
                                                   : "runtime status exceeds bounds or cannot be read");
    return out;
  }
  if (text->size() > kMaxRuntimeStatusBytes) {
    out.error = Err("runtime status exceeds bounds or cannot be read");
    return out;
  }
  auto doc = ParseJSON(*text);
  if (!doc || !doc->is_object()) {
    out.error = Err("invalid runtime status");
    return out;
  }
  // A stale heartbeat keeps the object, forced to ready=false, with the error set, so callers
  // still see its contents.
  if (!Fresh(*doc, NowSeconds())) {
    (*doc)["ready"] = false;
    out.error = Err("component heartbeat stale or invalid");
  }
  out.object = std::move(*doc);
  return out;
}

Result<nlohmann::json> FetchVerification(const Context& ctx, const config::Config& cfg,
                                         uint64_t after, const std::string& service,
                                         const std::vector<std::string>& ids) {
  std::string joined;
  // IDs are joined with commas before escaping, so each comma becomes %2C in the URL.
  for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
  // Keys appear in the order after, ids, service; ids and service are escaped, and after is a
  // plain decimal.
  const std::string url = "http://" + cfg.metrics + "/verification?after=" +
                          std::to_string(after) + "&ids=" + Escape(joined) +
                          "&service=" + Escape(service);
  auto a = LocalGet(ctx, url, "verification endpoint unavailable");
  if (!a) return Err(a.error());
  // Any status other than 200 is reported as verification not being enabled, and the message says
  // where to enable it.
  if (a->status != 200) {
    return Err("verification endpoint returned HTTP " + std::to_string(a->status) +
               "; enable verification in main and analyzer configuration");
  }
  auto doc = ParseJSON(a->body);
  if (!doc) return Err(doc.error().Wrap("verification: "));
  if (!doc->is_object()) return Err("verification: not a JSON object");
  return std::move(*doc);
}

RuntimeStatus EndpointStatus(const std::string& config_path) {
  RuntimeStatus out;
  // A configuration that cannot be loaded gives no object, only the error.
  auto cfg = LoadEndpointConfig(config_path);
  if (!cfg) {
    out.error = Err(cfg.error());
    return out;
  }
  out = ReadRuntimeStatus(cfg->runtime_dir + "/status.json");
  // Without an object there is nothing to annotate; a stale object continues with its error kept.
  if (!out.object) return out;
  nlohmann::json& doc = *out.object;
  int64_t total = 0, attached = 0;
  // A missing or non-array targets member counts as zero targets.
  if (auto it = doc.find("targets"); it != doc.end() && it->is_array()) {
    total = static_cast<int64_t>(it->size());
    for (const auto& t : *it) attached += Attached(t) ? 1 : 0;
  }
  // An absent matched counts as 0. A present one that is not a non-negative whole number makes
  // coverage invalid: unavailable becomes null, and complete and waiting become false.
  std::optional<int64_t> matched = int64_t{0};
  nlohmann::json matched_value = 0;
  if (auto it = doc.find("matched"); it != doc.end()) {
    matched = WholeNumber(*it);
    matched_value = *it;
  }
  const bool valid = matched.has_value();
  // Complete means every matched target and every listed target is attached. With matched 3 and 3
  // targets all attached, coverage is complete; with only 2 of them attached, unavailable is 1.
  const bool complete = valid && *matched == attached && attached == total;
  nlohmann::json unavailable = nullptr;
  if (valid) unavailable = *matched - attached;
  doc["coverage"] = {{"matched", matched_value},
                     {"attached", attached},
                     {"unavailable", unavailable},
                     {"complete", complete}};
  // Waiting means the manager reports matched 0 and lists no targets.
  doc["waiting"] = valid && *matched == 0 && total == 0;
  // discovery_error must be present as an empty string; a missing member counts as an error.
  auto discovery = doc.find("discovery_error");
  bool no_discovery_error = discovery != doc.end() && discovery->is_string() &&
                            discovery->get<std::string>().empty();
  // Ready needs no error kept from the status read, full coverage and no discovery error. It
  // replaces any ready value the manager wrote.
  doc["ready"] = out.error.has_value() && complete && no_discovery_error;
  return out;
}

Result<std::vector<std::string>> EndpointConfigs(const std::string& path, const std::string& dir) {
  std::vector<std::string> candidates;
  // The explicit path comes first, before any directory entries.
  if (!path.empty()) candidates.push_back(path);
  if (!dir.empty()) {
    auto close_dir = [](DIR* d) { ::closedir(d); };
    std::unique_ptr<DIR, decltype(close_dir)> d(::opendir(dir.c_str()), close_dir);
    if (!d) {
      return Err("cannot read endpoint configuration directory: " + dir + ": " +
                 std::strerror(errno));
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d.get())) {
      std::string name = e->d_name;
      // Only names ending in ".json" with something before the suffix qualify, so a file named
      // just ".json" is skipped, and "." and ".." never match.
      if (name.size() > 5 && name.ends_with(".json")) names.push_back(name);
    }
    // readdir order is unspecified, so names are sorted for a stable result.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string full = JoinPath(dir, name);
      struct stat st;
      // lstat does not follow links, so a symlink, directory or other non-regular entry with a
      // .json name fails the whole selection instead of being skipped.
      if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return Err("endpoint configuration must be a regular file: " + full);
      }
      candidates.push_back(full);
    }
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    std::string abs = c;
    // Relative paths are joined to the working directory and then cleaned, so "a.json" and
    // "./a.json" collapse into one entry. The set drops later duplicates and keeps the first
    // position.
    if (abs.empty() || abs.front() != '/') {
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd) == nullptr) return Err("cannot resolve working directory");
      abs = JoinPath(cwd, abs);
    }
    abs = CleanPath(abs);
    if (seen.insert(abs).second) out.push_back(abs);
  }
  // The limit applies after duplicates are removed.
  if (out.size() > kMaxEndpointConfigs) {
    return Err("at most 64 endpoint configurations can be inspected");
  }
  return out;
}

nlohmann::json Finding(const std::string& component, std::string_view reason,
                       const std::string& detail) {
  // Actions are keyed by reason. A reason missing from the table, other than
  // "invalid_endpoint_config", gets an empty action.
  static const std::map<std::string_view, std::string_view> kActions = {
      {"main_not_ready", "Run status and doctor; inspect the queue and capture heartbeat."},
      {"analyzer_not_ready",
       "Start or inspect the analyzer; check plugin routes and its fresh heartbeat."},
      {"build_mismatch_or_unknown",
       "Use the same verified executable for main, analyzer and endpoint managers."},
      {"endpoint_scope_missing",
       "Supply --endpoint-config or --endpoint-dir to inspect the required managers."},
      {"endpoint_stream_mismatch",
       "Point the selected endpoint manager at this analyzer's stream_socket."},
      {"duplicate_runtime_directory", "Give each manager a distinct private runtime_dir."},
      {"endpoint_coverage_incomplete",
       "Inspect inventory and discovery_error; resolve unsupported targets, policy conflicts or "
       "max_targets, then wait for attached."},
      {"overlapping_endpoint_scopes",
       "Make manager match scopes mutually exclusive to avoid duplicate collection."},
      {"target_identity_unknown",
       "Upgrade the endpoint manager to report process generations."},
  };
  std::string action;
  if (reason == "invalid_endpoint_config") {
    // For an invalid configuration, the action starts with the load error passed as detail.
    action = detail + "; run doctor with this endpoint configuration.";
  } else if (auto it = kActions.find(reason); it != kActions.end()) {
    action = std::string(it->second);
  }
  return {{"component", component}, {"reason", std::string(reason)}, {"action", action}};
}

Result<nlohmann::json> CompleteStatus(const Context& ctx, const config::Config& cfg,
                                      const std::string& endpoint_config,
                                      const std::string& endpoint_dir) {
  // A bad endpoint selection fails the whole call; every component problem after this point
  // becomes a finding instead.
  auto paths = EndpointConfigs(endpoint_config, endpoint_dir);
  if (!paths) return Err(paths.error());
  nlohmann::json findings = nlohmann::json::array();

  // main stays null when the status fetch fails, and IsTrue treats null as not ready.
  nlohmann::json main = nullptr;
  if (auto st = FetchStatus(ctx, cfg)) main = std::move(*st);
  if (!IsTrue(main, "ready")) findings.push_back(Finding("main", "main_not_ready"));

  nlohmann::json analyzer = nullptr;
  auto a = ReadRuntimeStatus(config::AnalyzerStatusPath(cfg.stream_socket));
  if (a.object) analyzer = std::move(*a.object);
  // The analyzer is not ready when its status read kept an error, including a stale heartbeat, or
  // when its ready member is not true.
  if (!a.error || !IsTrue(analyzer, "ready")) {
    findings.push_back(Finding("analyzer", "analyzer_not_ready"));
  }
  const std::string main_sha = StringMember(main, "binary_sha256");
  // Main and analyzer must report the same non-empty binary_sha256; an unknown hash on either side
  // counts as a mismatch.
  if (main_sha.empty() || main_sha != StringMember(analyzer, "binary_sha256")) {
    findings.push_back(Finding("analyzer", "build_mismatch_or_unknown"));
  }
  // Capture sourced from endpoints with no endpoint configuration selected leaves coverage
  // unchecked.
  if (cfg.capture.application_source == "endpoint" && paths->empty()) {
    findings.push_back(Finding("coverage", "endpoint_scope_missing"));
  }

  nlohmann::json managers = nlohmann::json::array();
  std::set<std::string> runtime_dirs, process_keys;
  int64_t matched_sum = 0, attached_count = 0;
  bool every_manager_ready = true;
  // Managers are checked in order. One whose configuration fails to load, or whose runtime_dir
  // repeats an earlier one, is skipped after its finding and adds no entry to endpoints.
  for (const auto& path : *paths) {
    auto ec = LoadEndpointConfig(path);
    if (!ec) {
      findings.push_back(Finding(path, "invalid_endpoint_config", ec.error().message()));
      continue;
    }
    // A stream socket mismatch only adds a finding; the manager is still inspected.
    if (ec->stream_socket != cfg.stream_socket) {
      findings.push_back(Finding(path, "endpoint_stream_mismatch"));
    }
    if (!runtime_dirs.insert(CleanPath(ec->runtime_dir)).second) {
      findings.push_back(Finding(path, "duplicate_runtime_directory"));
      continue;
    }
    auto es = EndpointStatus(path);
    // A manager without a readable status still appears, as an object holding only config_path.
    nlohmann::json manager = es.object ? std::move(*es.object) : nlohmann::json::object();
    manager["config_path"] = path;
    const std::string sha = StringMember(manager, "binary_sha256");
    // Each manager must match main's hash, so an empty main hash flags every manager too.
    if (sha.empty() || sha != main_sha) findings.push_back(Finding(path, "build_mismatch_or_unknown"));
    // The rule matches the analyzer's: a kept read error or a ready other than true means coverage
    // is incomplete.
    const bool ready = es.error.has_value() && IsTrue(manager, "ready");
    every_manager_ready = every_manager_ready && ready;
    if (!ready) findings.push_back(Finding(path, "endpoint_coverage_incomplete"));
    // Only attached targets are counted. A process_key already seen, under an earlier manager or
    // earlier in the same one, means the scopes overlap.
    if (auto it = manager.find("targets"); it != manager.end() && it->is_array()) {
      for (const auto& t : *it) {
        if (!Attached(t)) continue;
        ++attached_count;
        const std::string key = StringMember(t, "process_key");
        if (key.empty()) {
          findings.push_back(Finding(path, "target_identity_unknown"));
        } else if (!process_keys.insert(key).second) {
          findings.push_back(Finding(path, "overlapping_endpoint_scopes"));
        }
      }
    }
    if (auto it = manager.find("matched"); it != manager.end()) {
      // Matched values that are not non-negative whole numbers are left out of the sum without
      // failing.
      if (auto m = WholeNumber(*it)) matched_sum += *m;
    }
    managers.push_back(std::move(manager));
  }

  const bool ready = findings.empty();
  // Waiting requires at least one selected configuration, every one of them inspected and ready,
  // and nothing matched in total.
  const bool waiting = !paths->empty() && managers.size() == paths->size() && matched_sum == 0 &&
                       every_manager_ready;
  nlohmann::json doc = nlohmann::json::object();
  doc["schema_version"] = 1;
  doc["ready"] = ready;
  doc["main"] = std::move(main);
  doc["analyzer"] = std::move(analyzer);
  doc["endpoints"] = std::move(managers);
  doc["findings"] = std::move(findings);
  // complete mirrors ready, and business_traffic_verified is always false in this document.
  doc["coverage"] = {{"scope", "selected_local_endpoint_configs"},
                     {"managers", paths->size()},
                     {"matched", matched_sum},
                     {"attached", attached_count},
                     {"unique_attached", process_keys.size()},
                     {"complete", ready},
                     {"waiting", waiting},
                     {"business_traffic_verified", false}};
  return doc;
}

}  // namespace vtl::ops
