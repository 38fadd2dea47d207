/*
 * Turns the configuration file into a checked Config and an extended schema. Load reads a bounded
 * amount of text. Parse decodes the single JSON object over the defaults through ObjectReader
 * field tables, and BaseDirectory finds the absolute directory that relative paths resolve
 * against. Validate checks values and rewrites those paths in place, after which Load discovers
 * plugins, checks recorded protocols against what they provide and merges schema files. ToJSON
 * writes the same keys back in the file's form.
 */
#include "config/config.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/file.h"
#include "base/strings.h"
#include "base/json_reader.h"
#include "plugin/manifest.h"

namespace vtl::config {
namespace {

using ::vtl::json::Json;
using ::vtl::json::ObjectReader;

// ---- decoding ----

Status DecodeRecording(const Json& v, const std::string& path, recording::Config& r) {
  // Every recording key maps straight onto a member of r; the section's value checks run later,
  // through r.Validate in Validate.
  return ObjectReader()
      .Field("enabled", r.enabled)
      .Field("directory", r.directory)
      .Field("mode", r.mode)
      .Field("sources", r.sources)
      .Field("protocols", r.protocols)
      .Field("services", r.services)
      .Field("connection_ids", r.connection_ids)
      .Field("event_names", r.event_names)
      .Field("pre_seconds", r.pre_seconds)
      .Field("post_seconds", r.post_seconds)
      .Field("max_file_bytes", r.max_file_bytes)
      .Field("max_total_bytes", r.max_total_bytes)
      .Field("max_files", r.max_files)
      .Field("buffer_bytes", r.buffer_bytes)
      .Field("max_flows", r.max_flows)
      .Field("retention_hours", r.retention_hours)
      .Field("event_retention_hours", r.event_retention_hours)
      .Read(v, path);
}

Status DecodeRoutes(const Json& v, const std::string& path, std::vector<Route>& out) {
  // An explicit null empties the routes instead of being a type error.
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_array()) return Err(::vtl::json::TypeError(path, "list of routes", v));
  // Elements are decoded into a fresh vector that replaces out only when all of them succeed, so a
  // bad element leaves the previous routes untouched; each element's path gets its index, e.g.
  // path + "[2]".
  std::vector<Route> routes(v.size());
  for (size_t i = 0; i < v.size(); i++) {
    auto st = ObjectReader()
                  .Field("pattern", routes[i].pattern)
                  .Field("name", routes[i].name)
                  .Read(v[i], path + "[" + std::to_string(i) + "]");
    if (!st) return st;
  }
  out = std::move(routes);
  return Ok();
}

// A reader for a nested record: decode(value, path) with the record's own
// members registered by fill.
template <typename Fill>
ObjectReader::Decoder Nested(Fill fill) {
  // The decoder runs fill on a new reader at every call, so each nested object gets the same
  // per-key reading as the top level and no reader state is shared between calls.
  return [fill](const Json& v, const std::string& path) {
    ObjectReader r;
    fill(r);
    return r.Read(v, path);
  };
}

Status DecodeConfig(const Json& v, Config& c) {
  // The root must be an object and is reported with the empty path.
  if (!v.is_object()) return Err(::vtl::json::TypeError("", "object", v));
  return ObjectReader()
      .Field("recording", [&c](const Json& j,
                               const std::string& p) { return DecodeRecording(j, p, c.recording); })
      .Field("http", Nested([&c](ObjectReader& r) {
               r.Field("request_events", c.http.request_events)
                   .Field("headers", c.http.headers)
                   .Field("query_keys", c.http.query_keys);
             }))
      .Field("grpc", Nested([&c](ObjectReader& r) { r.Field("descriptors", c.grpc.descriptors); }))
      .Field("verification",
             Nested([&c](ObjectReader& r) { r.Field("enabled", c.verification.enabled); }))
      .Field("business", Nested([&c](ObjectReader& r) {
               r.Field("enabled", c.business.enabled)
                   .Field("max_series", c.business.max_series)
                   .Field("window_seconds", c.business.window_seconds)
                   .Field("routes", [&c](const Json& j, const std::string& p) {
                     // Routes need DecodeRoutes for its null handling and indexed element paths.
                     return DecodeRoutes(j, p, c.business.routes);
                   });
             }))
      .Field("service", c.service)
      .Field("capture", Nested([&c](ObjectReader& r) {
               r.Field("interface", c.capture.interface)
                   .Field("filter", c.capture.filter)
                   .Field("application_source", c.capture.application_source);
             }))
      .Field("sensor_id", c.sensor_id)
      .Field("socket", c.socket)
      .Field("stream_socket", c.stream_socket)
      .Field("metrics", c.metrics)
      .Field("rules", c.rules)
      .Field("schemas", c.schemas)
      .Field("plugins", c.plugins)
      .Field("queue", Nested([&c](ObjectReader& r) {
               r.Field("path", c.queue.path).Field("max_bytes", c.queue.max_bytes);
             }))
      .Field("file", Nested([&c](ObjectReader& r) {
               r.Field("enabled", c.file.enabled)
                   .Field("path", c.file.path)
                   .Field("max_bytes", c.file.max_bytes)
                   .Field("keep", c.file.keep);
             }))
      .Field("vizarav", Nested([&c](ObjectReader& r) {
               r.Field("enabled", c.vizarav.enabled)
                   .Field("url", c.vizarav.url)
                   .Field("token_env", c.vizarav.token_env);
             }))
      .Field("privacy",
             Nested([&c](ObjectReader& r) { r.Field("raw_fields", c.privacy.raw_fields); }))
      .Field("limits", Nested([&c](ObjectReader& r) {
               r.Field("groups_per_rule", c.limits.groups_per_rule)
                   .Field("distinct_per_aggregate", c.limits.distinct_per_aggregate)
                   .Field("input_buffer", c.limits.input_buffer)
                   .Field("max_connections", c.limits.max_connections)
                   .Field("input_bytes", c.limits.input_bytes)
                   .Field("state_bytes", c.limits.state_bytes);
             }))
      .Read(v, "");
}

bool OnlyWhiteSpace(std::string_view s) {
  // Only space, tab, CR and LF count; a vertical tab or form feed after the object is an error.
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// ---- validation helpers ----

bool InRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

bool HeaderNameChars(std::string_view s) {
  // Lower case only, so "Content-Type" fails; an empty name passes here, but ValidSelectors has
  // already refused it.
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
  });
}

// Header names and query keys pick what is copied out of requests: they
// must be few, short, distinct and never a credential.
bool ValidSelectors(const std::vector<std::string>& names, bool header) {
  // The set holds views into names, which outlives the loop; duplicates are matched byte for byte.
  std::set<std::string_view> seen;
  for (const auto& n : names) {
    if (n.empty() || n.size() > kMaxSelectorBytes) return false;
    // The view is given length 3 so that the NUL byte is among the searched characters.
    if (n.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
    if (!seen.insert(n).second) return false;
    if (privacy::ContainsCredentials(n)) return false;
    if (header && !HeaderNameChars(n)) return false;
  }
  return true;
}

void ResolveAll(std::vector<std::string>& paths, const std::string& base) {
  for (auto& p : paths) p = ResolvePath(base, p);
}

bool ParsePort(std::string_view s) {
  // Five digits at most keeps stoul from overflowing, and it only ever sees digits; 0 and leading
  // zeros such as 00080 pass, 65536 fails.
  if (s.empty() || s.size() > 5) return false;
  if (!std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return false;
  }
  return std::stoul(std::string(s)) <= 65535;
}

// Splits "host:port" or "[host]:port" (the host of the bracketed form may
// hold colons, the other may not).
bool SplitHostPort(std::string_view hp, std::string_view& host, std::string_view& port) {
  if (!hp.empty() && hp.front() == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return false;
    // "[::1]:9710" gives host ::1 and port 9710; anything but a colon after the bracket fails.
    host = hp.substr(1, end - 1);
    std::string_view rest = hp.substr(end + 1);
    if (rest.empty() || rest.front() != ':') return false;
    port = rest.substr(1);
  } else {
    // The last colon splits, and a host holding another colon fails, so an unbracketed "::1:80" is
    // refused; an empty port, as in "host:", is left for ParsePort to reject.
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return false;
    port = hp.substr(colon + 1);
  }
  // Stray brackets fail in either form, e.g. "a]:1".
  return host.find_first_of("[]") == std::string_view::npos;
}

// A literal IPv4 address in 127.0.0.0/8, ::1, or an IPv4-mapped IPv6
// address in 127.0.0.0/8. Names never count.
bool IsLoopbackIP(std::string_view host) {
  // inet_pton needs a NUL-terminated string, hence the copy; only literal addresses parse, so
  // localhost returns false.
  std::string h(host);
  unsigned char a4[4];
  if (inet_pton(AF_INET, h.c_str(), a4) == 1) return a4[0] == 127;
  unsigned char a6[16];
  if (inet_pton(AF_INET6, h.c_str(), a6) != 1) return false;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(a6, a6 + 16, kLoopback6)) return true;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(a6, a6 + 12, kMapped) && a6[12] == 127;
}

struct BaseURL {
  std::string scheme;  // lower case
  std::string host;    // without brackets and port
};

bool IsHex(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// Parses an absolute http(s) base URL with an authority, refusing user
// information, a query (even an empty "?"), a fragment (even an empty "#"),
// control characters, spaces and malformed escapes.
bool ParseBaseURL(std::string_view url, BaseURL& out) {
  for (char ch : url) {
    auto u = static_cast<unsigned char>(ch);
    // Bytes up to and including space, and DEL, fail anywhere in the URL; bytes above 0x7f are not
    // looked at.
    if (u <= 0x20 || u == 0x7f) return false;
  }
  if (url.find_first_of("?#") != std::string_view::npos) return false;
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme = ToLower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!HasPrefix(rest, "//")) return false;
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return false;

  std::string_view host;
  std::string_view after;
  if (!authority.empty() && authority.front() == '[') {
    auto end = authority.find(']');
    if (end == std::string_view::npos) return false;
    // A bracketed host must be a literal IPv6 address; whatever follows the bracket goes to the
    // port check.
    host = authority.substr(1, end - 1);
    unsigned char a6[16];
    if (inet_pton(AF_INET6, std::string(host).c_str(), a6) != 1) return false;
    after = authority.substr(end + 1);
  } else {
    auto pc = authority.find(':');
    host = authority.substr(0, pc);
    // An unbracketed host ends at the first colon and the rest must be one port, so "h:80:90"
    // fails in ParsePort.
    after = pc == std::string_view::npos ? std::string_view() : authority.substr(pc);
    bool ok = std::all_of(host.begin(), host.end(), [](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
             ch == '.' || ch == '-' || ch == '_' || ch == '~';
    });
    if (!ok) return false;
  }
  if (host.empty()) return false;
  if (!after.empty() && (after.front() != ':' || !ParsePort(after.substr(1)))) return false;

  for (size_t i = 0; i < path.size(); i++) {
    if (path[i] == '%') {
      // Each % needs two hex digits inside the path, so "/%4" fails and "/%41" passes; the escape
      // is checked, not decoded.
      if (i + 2 >= path.size() || !IsHex(path[i + 1]) || !IsHex(path[i + 2])) return false;
      i += 2;
    }
  }
  out.scheme = std::move(scheme);
  out.host = std::string(host);
  return true;
}

Result<std::string> BaseDirectory(const std::string& path) {
  std::string dir = DirName(path);
  // A directory already starting with / is returned as it is; any other is joined under the
  // working directory.
  if (HasPrefix(dir, "/")) return dir;
  // Paths are made absolute so that they keep their meaning whatever the
  // working directory of the process that uses them later.
  std::string cwd(4096, '\0');
  // A working directory longer than the 4096-byte buffer makes getcwd fail, and that failure is
  // returned as an error.
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return Err(SysError("getcwd", ".", errno));
  // Cuts the string at getcwd's terminator so JoinPath sees no trailing NULs.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return JoinPath(cwd, dir);
}

}  // namespace

Config DefaultConfig() { return Config{}; }

Result<Config> Parse(std::string_view text) {
  // Decoding writes into cfg, so keys absent from the document keep these defaults.
  Config cfg = DefaultConfig();
  std::string rest;
  auto doc = ::vtl::json::ParseFirstValue(text, &rest);
  if (!doc) return Err(doc.error());
  if (auto st = DecodeConfig(*doc, cfg); !st) return Err(st.error());
  // A decoding error wins over trailing content, because this check runs only after the first
  // value decoded.
  if (!OnlyWhiteSpace(rest)) return Err("configuration must contain one JSON object");
  return cfg;
}

bool IsLoopbackListenAddress(std::string_view hostport) {
  std::string_view host, port;
  return SplitHostPort(hostport, host, port) && ParsePort(port) && IsLoopbackIP(host);
}

namespace {

// A NUL byte would silently cut the path where the system calls read it.
Status CheckPathsHaveNoNul(const Config& c) {
  auto bad = [](std::string_view p) { return p.find('\0') != std::string_view::npos; };
  auto any = [&](const std::vector<std::string>& ps) { return std::any_of(ps.begin(), ps.end(), bad); };
  // Keys are checked in this order and only the first offender is reported.
  const std::pair<const char*, bool> keys[] = {
      {"rules", any(c.rules)},
      {"schemas", any(c.schemas)},
      {"plugins", any(c.plugins)},
      {"grpc.descriptors", any(c.grpc.descriptors)},
      {"socket", bad(c.socket)},
      {"stream_socket", bad(c.stream_socket)},
      {"queue.path", bad(c.queue.path)},
      {"file.path", bad(c.file.path)},
      {"recording.directory", bad(c.recording.directory)},
  };
  for (const auto& [key, nul] : keys) {
    if (nul) return Err(std::string(key) + " must not contain a NUL byte");
  }
  return Ok();
}

}  // namespace

Status Validate(Config& c, const std::string& base) {
  // Runs before any path is resolved.
  if (auto st = CheckPathsHaveNoNul(c); !st) return st;
  if (auto st = c.recording.Validate(base); !st) return st;

  if (c.http.headers.size() > kMaxHTTPHeaders || c.http.query_keys.size() > kMaxHTTPQueryKeys) {
    return Err("http allows at most 32 headers and 64 query keys");
  }
  if (!ValidSelectors(c.http.headers, true) || !ValidSelectors(c.http.query_keys, false)) {
    return Err(
        "http header/query selectors require unique bounded names and cannot select credentials");
  }

  // From here on paths are resolved in place, so a failing check further down leaves c partly
  // resolved.
  ResolveAll(c.plugins, base);
  if (c.grpc.descriptors.size() > kMaxDescriptorSets) {
    return Err("at most 8 protobuf descriptor sets");
  }
  ResolveAll(c.grpc.descriptors, base);

  c.socket = ResolvePath(base, c.socket);
  c.stream_socket = ResolvePath(base, c.stream_socket);
  // Checked on the resolved path: a 86-byte stream socket plus the 15-byte suffix makes 101 and
  // fails; only when recording is on.
  if (c.recording.enabled &&
      c.stream_socket.size() + kControlSocketSuffix.size() > kMaxControlSocketPath) {
    return Err("recording control socket path exceeds 100 bytes");
  }

  c.queue.path = ResolvePath(base, c.queue.path);
  c.file.path = ResolvePath(base, c.file.path);
  ResolveAll(c.rules, base);
  ResolveAll(c.schemas, base);

  // Exact, case-sensitive match.
  if (c.capture.application_source != "network" && c.capture.application_source != "endpoint") {
    return Err("capture.application_source must be network or endpoint");
  }
  if (c.service.empty() || c.service.size() > kMaxServiceBytes) {
    return Err("service is required and limited to 256 bytes");
  }
  if (c.sensor_id.empty() || c.sensor_id.size() > kMaxSensorIDBytes || c.rules.empty() ||
      c.socket.empty() || c.stream_socket.empty()) {
    return Err("sensor_id, sockets and rule files are required");
  }
  // Bounds are inclusive, so exactly 1 MiB and exactly 1 TiB both pass.
  if (!InRange(c.queue.max_bytes, kMiB, kTiB) || !InRange(c.file.max_bytes, kMiB, kTiB) ||
      !InRange(c.file.keep, 1, 100)) {
    return Err("invalid queue or file limits");
  }
  if (!c.file.enabled && !c.vizarav.enabled) return Err("enable at least one output");

  const LimitsConfig& l = c.limits;
  if (!InRange(l.groups_per_rule, 1, 100000) || !InRange(l.distinct_per_aggregate, 1, 65536) ||
      !InRange(l.input_buffer, 1, 65536) || !InRange(l.max_connections, 1, 1024)) {
    return Err("invalid resource limits");
  }
  if (!InRange(l.input_bytes, kMiB, 256 * kMiB)) {
    return Err("input_bytes must be between 1 MiB and 256 MiB");
  }
  if (!InRange(l.state_bytes, kMiB, kGiB)) {
    return Err("state_bytes must be between 1 MiB and 1 GiB");
  }

  // An empty address disables the listener and skips the check; a host name, even localhost,
  // fails.
  if (!c.metrics.empty() && !IsLoopbackListenAddress(c.metrics)) {
    return Err("metrics must listen on an explicit loopback IP");
  }

  if (c.vizarav.enabled) {
    BaseURL url;
    if (!ParseBaseURL(c.vizarav.url, url)) {
      return Err("vizarav.url requires an HTTP(S) base URL without credentials or query");
    }
    // The access token travels in the request URL, so plain HTTP is only
    // acceptable when the gateway is on this host.
    if (url.scheme != "https" && !IsLoopbackIP(url.host) && ToLower(url.host) != "localhost") {
      return Err("vizarav.url must use https unless the host is loopback");
    }
    if (c.vizarav.token_env.empty()) return Err("vizarav.token_env is required");
  }
  return Ok();
}

Status MergeSchemaFiles(model::Schema& schema, const std::vector<std::string>& paths) {
  // Paths are skipped only on exact string match, so the same file reached through two spellings
  // is merged again and reports a duplicate field.
  std::set<std::string> merged;
  for (const auto& path : paths) {
    if (!merged.insert(path).second) continue;
    // Reading one byte past the limit tells a file that is too long from one of exactly the limit.
    auto text = ReadFileLimited(path, kMaxSchemaFileBytes + 1);
    if (!text) return Err(text.error());
    if (text->size() > kMaxSchemaFileBytes) return Err(path + ": schema file exceeds 1 MiB");
    auto file = model::DecodeSchema(*text);
    if (!file) return Err(file.error());
    for (const auto& [type, fields] : *file) {
      // A file may only add fields: it cannot name the common type, nor reuse a field already in
      // the target type or the common set.
      if (type == model::kCommonType) return Err("plugin cannot change common fields");
      model::FieldMap& target = schema[type];
      const model::FieldMap& common = schema[std::string(model::kCommonType)];
      for (const auto& [name, field] : fields) {
        if (target.contains(name) || common.contains(name)) {
          return Err("duplicate schema field " + name);
        }
        if (field.type != "string" && field.type != "number" && field.type != "bool") {
          return Err("invalid type for " + name);
        }
        // A failure further on leaves the fields merged so far in schema.
        target.emplace(name, field);
      }
    }
  }
  return Ok();
}

Result<Loaded> Load(const std::string& path) {
  auto text = ReadFileLimited(path, kMaxConfigBytes);
  if (!text) return Err(text.error());
  // Decoding, then the absolute base directory, then validation, so discovery below sees resolved
  // plugin paths.
  auto cfg = Parse(*text);
  if (!cfg) return Err(cfg.error());
  auto base = BaseDirectory(path);
  if (!base) return Err(base.error());
  if (auto st = Validate(*cfg, *base); !st) return Err(st.error());

  Loaded out;
  out.schema = model::DefaultSchema();

  std::vector<plugin::Manifest> manifests;
  // An empty plugin list skips discovery and leaves no manifests.
  if (!cfg->plugins.empty()) {
    auto found = plugin::Discover(cfg->plugins);
    if (!found) return Err(found.error());
    manifests = std::move(*found);
  }
  if (cfg->recording.enabled) {
    // "*" is always allowed, and a plugin that provides dns_tcp also makes dns recordable.
    std::set<std::string, std::less<>> installed = {"*"};
    for (const auto& m : manifests) {
      for (const auto& p : m.protocols) {
        installed.insert(p);
        if (p == "dns_tcp") installed.insert("dns");
      }
    }
    for (const auto& p : cfg->recording.protocols) {
      if (!installed.contains(p))
        return Err("recording protocol " + Quote(p) + " is not installed");
    }
  }
  for (const auto& m : manifests) {
    // Plugin schema paths come after the configured ones, so they merge later and also end up in
    // out.config.schemas.
    if (!m.schema_path.empty()) cfg->schemas.push_back(m.schema_path);
  }

  if (auto st = MergeSchemaFiles(out.schema, cfg->schemas); !st) return Err(st.error());
  out.config = std::move(*cfg);
  out.manifests = std::move(manifests);
  return out;
}

nlohmann::json ToJSON(const Config& c) {
  // Routes are always written as an array, so an empty list gives [] and reads back as no routes.
  nlohmann::json routes = nlohmann::json::array();
  for (const auto& r : c.business.routes)
    routes.push_back({{"pattern", r.pattern}, {"name", r.name}});
  nlohmann::json privacy = nlohmann::json::object();
  // raw_fields is written only when set; otherwise privacy stays an empty object.
  if (!c.privacy.raw_fields.empty()) privacy["raw_fields"] = c.privacy.raw_fields;
  return {
      {"recording", recording::ToJSON(c.recording)},
      {"http",
       {{"request_events", c.http.request_events},
        {"headers", c.http.headers},
        {"query_keys", c.http.query_keys}}},
      {"grpc", {{"descriptors", c.grpc.descriptors}}},
      {"verification", {{"enabled", c.verification.enabled}}},
      {"business",
       {{"enabled", c.business.enabled},
        {"max_series", c.business.max_series},
        {"window_seconds", c.business.window_seconds},
        {"routes", routes}}},
      {"service", c.service},
      {"capture",
       {{"interface", c.capture.interface},
        {"filter", c.capture.filter},
        {"application_source", c.capture.application_source}}},
      {"sensor_id", c.sensor_id},
      {"socket", c.socket},
      {"stream_socket", c.stream_socket},
      {"metrics", c.metrics},
      {"rules", c.rules},
      {"schemas", c.schemas},
      {"plugins", c.plugins},
      {"queue", {{"path", c.queue.path}, {"max_bytes", c.queue.max_bytes}}},
      {"file",
       {{"enabled", c.file.enabled},
        {"path", c.file.path},
        {"max_bytes", c.file.max_bytes},
        {"keep", c.file.keep}}},
      {"vizarav",
       {{"enabled", c.vizarav.enabled},
        {"url", c.vizarav.url},
        {"token_env", c.vizarav.token_env}}},
      {"privacy", privacy},
      {"limits",
       {{"groups_per_rule", c.limits.groups_per_rule},
        {"distinct_per_aggregate", c.limits.distinct_per_aggregate},
        {"input_buffer", c.limits.input_buffer},
        {"max_connections", c.limits.max_connections},
        {"input_bytes", c.limits.input_bytes},
        {"state_bytes", c.limits.state_bytes}}},
  };
}

}  // namespace vtl::config
