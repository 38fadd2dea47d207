/*
 * Tests configuration loading end to end: `Load` reads a file from a scratch directory, rejects it
 * or validates it in a fixed order of steps, resolves relative paths against the file's directory,
 * discovers plugin packages and merges schema files into the event schema. The `ConfigTest`
 * fixture builds that directory, and its helpers write plugin packages and configuration text
 * before each `Load`. The table in `LoadMessages` pins the exact message for each rejected
 * document, and its last rows check that the first failing step wins. The remaining tests cover
 * defaults, path resolution, schema merge order, that loading creates no files, and that `ToJSON`,
 * `EncodeJSON`, `PrintJSON` and `Parse` round-trip, including on randomly damaged input.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"

namespace vtl::config {
namespace {

namespace fs = std::filesystem;

// Creates the parent directories first, so callers can write deep paths such as `schemas/x.json`
// in one call. The file is truncated, so writing the same path again replaces its content. A
// failed `ASSERT_TRUE` here returns only from this helper, not from the calling test.
void WriteFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good()) << path;
}

// A scratch tree: <root>/etc/vantorel is the configuration directory.
class ConfigTest : public ::testing::Test {
 protected:
  // `mkdtemp` fills in the `XXXXXX` of the buffer in place, so `tmpl` holds the created name
  // afterwards. `base_` lies two levels below `root_`, which lets tests resolve paths that climb
  // above the configuration directory and still stay inside the scratch tree.
  void SetUp() override {
    char tmpl[] = "/tmp/vtl-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    base_ = root_ + "/etc/vantorel";
    fs::create_directories(base_);
  }
  // Removes the whole scratch tree, including any FIFOs and plugin packages a test created.
  void TearDown() override { fs::remove_all(root_); }

  // A plugin package under base/<rel> declaring the given protocols, with an
  // optional schema file.
  void Package(const std::string& rel, const std::string& id, nlohmann::json protocols,
               const std::string& schema = "") {
    // Only `id`, `protocols` and the optional schema vary between packages. Every other manifest
    // field is the same fixed value in each package written here.
    nlohmann::json m = {{"id", id},
                        {"version", "1.0.0"},
                        {"abi_version", 1},
                        {"module", "parser.wasm"},
                        {"protocols", protocols},
                        {"memory_mib", 16},
                        {"call_timeout_ms", 500}};
    // The manifest names `schema.json` only when schema text is given, so packages without a
    // schema have no `schema` key at all.
    if (!schema.empty()) {
      m["schema"] = "schema.json";
      WriteFile(base_ + "/" + rel + "/schema.json", schema);
    }
    WriteFile(base_ + "/" + rel + "/manifest.json", m.dump());
    // Builds the string with an explicit length of 8. The `const char*` constructor would stop at
    // the first NUL byte and write a shorter module.
    WriteFile(base_ + "/" + rel + "/parser.wasm", std::string("\0asm\1\0\0\0", 8));
  }

  // Always writes to `base_/vantorel.json`, so each call replaces the previous text. Relative
  // paths inside the text therefore resolve against `base_`.
  Result<Loaded> LoadText(std::string_view text) {
    std::string path = base_ + "/vantorel.json";
    WriteFile(path, text);
    return Load(path);
  }

  // The directory made by `mkdtemp`. `TearDown` deletes it.
  std::string root_;
  // `root_/etc/vantorel`, the directory that holds the configuration file and that relative paths
  // resolve against.
  std::string base_;
};

// The smallest text that loads. The explicit empty `plugins` list overrides the default plugin
// directory shown in `DefaultPluginDirectory`, so no system directory is searched.
constexpr std::string_view kMinimal = R"({"rules":["main.vtl"],"plugins":[]})";

// The minimal configuration with a JSON merge patch applied.
std::string With(std::string_view patch) {
  // JSON merge patch rules apply: objects merge key by key, arrays replace the old array whole,
  // and a `null` deletes the key. For example, `With({"rules":[]})` gives an empty rule list.
  // Because of the deletion rule, null values cannot be tested through this helper, so
  // `NullKeepsScalarsAndEmptiesLists` calls `Parse` directly.
  nlohmann::json doc = nlohmann::json::parse(kMinimal);
  doc.merge_patch(nlohmann::json::parse(patch));
  return doc.dump();
}

// Encodes the string as a JSON string literal with quotes and escapes, so socket paths and URLs
// can be spliced into hand-built JSON.
std::string Quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// For example, `StringList(3, "h")` gives `["h0","h1","h2"]`. The names are all distinct, so a
// case built from it trips the count limit and not the duplicate check.
std::string StringList(size_t n, const std::string& prefix) {
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < n; i++) list.push_back(prefix + std::to_string(i));
  return list.dump();
}

// A bare member without braces, meant to be spliced into an object. Protocol `"*"` needs no
// installed plugin, as the case "any protocol without plugins" shows.
constexpr std::string_view kRecording =
    R"("recording":{"enabled":true,"directory":"rec","protocols":["*"]})";

// Builds every file the table refers to before building the table, because some expected messages
// are computed from those files or paths.
TEST_F(ConfigTest, LoadMessages) {
  // This package declares only `dns_tcp`. The recording cases below show that asking for `dns` is
  // satisfied through it.
  Package("plugins/dns", "test.dns", {"dns_tcp"});
  // The package schema declares `http.method` again, which is the trigger for the "plugin schema
  // redeclares a field" case.
  Package("dupplugin/http", "test.http", {"http"},
          R"({"http.transaction":{"http.method":{"type":"string"}}})");
  // A plugin directory with no packages, used for the "discovery error" case (1..32 plugins
  // required).
  fs::create_directories(base_ + "/empty");
  WriteFile(
      base_ + "/schemas/extra.json",
      R"({"app.event":{"app.user":{"type":"string","sensitive":true},"app.n":{"type":"number"}}})");
  WriteFile(base_ + "/schemas/dup_method.json",
            R"({"http.transaction":{"http.method":{"type":"string"}}})");
  WriteFile(base_ + "/schemas/dup_common.json", R"({"app.event":{"service":{"type":"string"}}})");
  WriteFile(base_ + "/schemas/common.json", R"({"*":{"app.x":{"type":"string"}}})");
  WriteFile(base_ + "/schemas/bad_type.json", R"({"app.event":{"app.when":{"type":"time"}}})");
  const std::string kNotSchema = R"({"app.event":[1]})";
  WriteFile(base_ + "/schemas/not_schema.json", kNotSchema);
  // The expected message comes from `DecodeSchema` on the same text, so the test follows that
  // decoder's wording instead of hard-coding it. The `ASSERT_FALSE` also guarantees that `error()`
  // may be called on the result.
  auto not_schema = model::DecodeSchema(kNotSchema);
  ASSERT_FALSE(not_schema);
  // A schema file one byte over 1 MiB (valid JSON, padded), and a FIFO where
  // a schema file belongs: neither is read whole nor waited on.
  WriteFile(base_ + "/schemas/big.json", R"({"app.event":{}})" + std::string(kMaxSchemaFileBytes - 15, ' '));
  // `mkfifo` returns 0 on success. The `big.json` text above is 16 bytes of JSON plus
  // `kMaxSchemaFileBytes - 15` spaces, which totals one byte over the limit.
  ASSERT_EQ(::mkfifo((base_ + "/schemas/fifo.json").c_str(), 0600), 0);

  // Exactly 1 MiB of configuration is read whole; one byte more is cut.
  std::string at_limit = R"({"rules":["main.vtl"],"plugins":[],"capture":{"filter":")";
  // The prefix opens the `filter` string, the x's fill it, and `"}}` (3 bytes) closes it. The
  // total therefore equals `kMaxConfigBytes` exactly, as the next line asserts.
  at_limit += std::string(kMaxConfigBytes - at_limit.size() - 3, 'x') + "\"}}";
  ASSERT_EQ(at_limit.size(), kMaxConfigBytes);
  std::string over_limit = at_limit;
  // One extra `x` inside the string makes the text `limit + 1` bytes. If only `limit` bytes are
  // read, the final `}` is lost and the text fails to parse.
  over_limit.insert(at_limit.find('x'), "x");

  // Stream socket paths whose control socket is exactly 100 and 101 bytes.
  std::string sock100 = "/" + std::string(100 - 1 - kControlSocketSuffix.size(), 's');
  // `sock100` is `/` plus `99 - suffix` s's, so `sock100` with `kControlSocketSuffix` appended is
  // 100 bytes. `sock101` is one byte longer.
  std::string sock101 = sock100 + "s";

  // Messages shared by several rows. Each is compared whole, since none starts with `~`.
  const std::string kSelectors =
      "http header/query selectors require unique bounded names and cannot select credentials";
  const std::string kMetrics = "metrics must listen on an explicit loopback IP";
  const std::string kURL = "vizarav.url requires an HTTP(S) base URL without credentials or query";
  const std::string kHTTPS = "vizarav.url must use https unless the host is loopback";
  const std::string kRequired = "sensor_id, sockets and rule files are required";
  const std::string kQueueFile = "invalid queue or file limits";
  const std::string kLimits = "invalid resource limits";
  // Builds a configuration with the gateway enabled and the given URL. `Quoted` escapes the URL so
  // that spaces and `%` reach the loader unchanged.
  auto viz = [](const std::string& url) {
    return With(R"({"vizarav":{"enabled":true,"url":)" + Quoted(url) + "}}");
  };

  struct Case {
    std::string name;
    std::string text;
    std::string want;  // empty: loads; a leading '~' means "contains"
  };
  // Rows are grouped by the validation step they reach, in load order. The rows at the end combine
  // two faults to show which step reports first.
  std::vector<Case> cases = {
      {"minimal", std::string(kMinimal), ""},
      {"trailing white space", std::string(kMinimal) + " \n\t\r\n", ""},
      {"two objects", std::string(kMinimal) + "{}", "configuration must contain one JSON object"},
      {"object then text", std::string(kMinimal) + " x",
       "configuration must contain one JSON object"},
      {"object then cut value", std::string(kMinimal) + " {",
       "configuration must contain one JSON object"},
      {"malformed", R"({"rules":["main.vtl"],)", "~parse error"},
      {"empty file", "", "~parse error"},
      {"at 1 MiB", at_limit, ""},
      {"cut at 1 MiB", over_limit, "~parse error"},
      {"not an object", "[]", "configuration: expected object, got array"},
      {"misspelled key", With(R"({"sensorid":"s1"})"), R"(unknown field "sensorid")"},
      {"nested unknown key", With(R"({"limits":{"input_buffers":4}})"),
       R"(unknown field "limits.input_buffers")"},
      {"unknown key in a route", With(R"({"business":{"routes":[{"pattern":"^/a","path":"x"}]}})"),
       R"(unknown field "business.routes[0].path")"},
      {"unknown key in recording", With(R"({"recording":{"enable":true}})"),
       R"(unknown field "recording.enable")"},
      {"unknown privacy key", With(R"({"privacy":{"raw":{}}})"), R"(unknown field "privacy.raw")"},
      {"type error", With(R"({"file":{"keep":"8"}})"),
       R"(field "file.keep": expected integer, got string)"},
      {"fraction for an integer", With(R"({"queue":{"max_bytes":1.5}})"),
       R"(field "queue.max_bytes": expected integer, got number 1.5)"},
      {"type error in a list", With(R"({"http":{"headers":["a",7]}})"),
       R"(field "http.headers[1]": expected string, got number 7)"},
      {"object for a list", With(R"({"rules":{"a":1}})"),
       R"(field "rules": expected list of strings, got object)"},
      {"huge integer", With(R"({"limits":{"state_bytes":18446744073709551615}})"),
       R"(field "limits.state_bytes": integer 18446744073709551615 out of range)"},

      // step 4: recording
      {"recording without directory", With(R"({"recording":{"enabled":true,"protocols":["*"]}})"),
       "recording.directory is required"},
      {"recording disabled with junk", With(R"({"recording":{"mode":"x","pre_seconds":999}})"), ""},
      {"recording event mode",
       With(R"({"recording":{"enabled":true,"directory":"r","mode":"event","protocols":["*"]}})"),
       "event recording requires event_names"},

      // step 5: http selectors
      {"32 headers", With(R"({"http":{"headers":)" + StringList(32, "h") + "}}"), ""},
      {"33 headers", With(R"({"http":{"headers":)" + StringList(33, "h") + "}}"),
       "http allows at most 32 headers and 64 query keys"},
      {"65 query keys", With(R"({"http":{"query_keys":)" + StringList(65, "q") + "}}"),
       "http allows at most 32 headers and 64 query keys"},
      {"upper-case header", With(R"({"http":{"headers":["Content-Type"]}})"), kSelectors},
      {"header with a dot", With(R"({"http":{"headers":["x.y"]}})"), kSelectors},
      {"credential header", With(R"({"http":{"headers":["authorization"]}})"), kSelectors},
      {"hex spelled credential header", With(R"({"http":{"headers":["746f6b656e"]}})"), kSelectors},
      {"duplicate header", With(R"({"http":{"headers":["a","b","a"]}})"), kSelectors},
      {"empty header", With(R"({"http":{"headers":[""]}})"), kSelectors},
      {"no headers", With(R"({"http":{"headers":[]}})"), ""},
      {"upper-case query key", With(R"({"http":{"query_keys":["Page","page"]}})"), ""},
      {"128 byte query key", With(R"({"http":{"query_keys":[")" + std::string(128, 'q') + "\"]}}"),
       ""},
      {"129 byte query key", With(R"({"http":{"query_keys":[")" + std::string(129, 'q') + "\"]}}"),
       kSelectors},
      {"query key with LF", With(R"({"http":{"query_keys":["a\nb"]}})"), kSelectors},
      {"query key with NUL", With(R"({"http":{"query_keys":["a\u0000b"]}})"), kSelectors},
      {"credential query key", With(R"({"http":{"query_keys":["access_token"]}})"), kSelectors},
      {"duplicate query key", With(R"({"http":{"query_keys":["q","q"]}})"), kSelectors},

      // step 7: descriptor sets
      {"8 descriptor sets", With(R"({"grpc":{"descriptors":)" + StringList(8, "d") + "}}"), ""},
      {"9 descriptor sets", With(R"({"grpc":{"descriptors":)" + StringList(9, "d") + "}}"),
       "at most 8 protobuf descriptor sets"},

      // step 8: control socket
      {"control socket of 100 bytes",
       With("{" + std::string(kRecording) + R"(,"stream_socket":)" + Quoted(sock100) + "}"), ""},
      {"control socket of 101 bytes",
       With("{" + std::string(kRecording) + R"(,"stream_socket":)" + Quoted(sock101) + "}"),
       "recording control socket path exceeds 100 bytes"},
      {"long socket without recording", With(R"({"stream_socket":)" + Quoted(sock101) + "}"), ""},

      // step 10 to 15
      {"application source", With(R"({"capture":{"application_source":"pcap"}})"),
       "capture.application_source must be network or endpoint"},
      {"endpoint application source", With(R"({"capture":{"application_source":"endpoint"}})"), ""},
      {"empty service", With(R"({"service":""})"), "service is required and limited to 256 bytes"},
      {"256 byte service", With(R"({"service":")" + std::string(256, 'v') + "\"}"), ""},
      {"257 byte service", With(R"({"service":")" + std::string(257, 'v') + "\"}"),
       "service is required and limited to 256 bytes"},
      {"empty sensor", With(R"({"sensor_id":""})"), kRequired},
      {"128 byte sensor", With(R"({"sensor_id":")" + std::string(128, 's') + "\"}"), ""},
      {"129 byte sensor", With(R"({"sensor_id":")" + std::string(129, 's') + "\"}"), kRequired},
      {"no rules", With(R"({"rules":[]})"), kRequired},
      {"rules absent", R"({"plugins":[]})", kRequired},
      {"empty socket", With(R"({"socket":""})"), kRequired},
      {"empty stream socket", With(R"({"stream_socket":""})"), kRequired},
      {"queue below 1 MiB", With(R"({"queue":{"max_bytes":1048575}})"), kQueueFile},
      {"queue at 1 MiB", With(R"({"queue":{"max_bytes":1048576}})"), ""},
      {"queue at 1 TiB", With(R"({"queue":{"max_bytes":1099511627776}})"), ""},
      {"queue above 1 TiB", With(R"({"queue":{"max_bytes":1099511627777}})"), kQueueFile},
      {"file below 1 MiB", With(R"({"file":{"max_bytes":1048575}})"), kQueueFile},
      {"keep 0", With(R"({"file":{"keep":0}})"), kQueueFile},
      {"keep 100", With(R"({"file":{"keep":100}})"), ""},
      {"keep 101", With(R"({"file":{"keep":101}})"), kQueueFile},
      {"no output", With(R"({"file":{"enabled":false}})"), "enable at least one output"},
      {"gateway only",
       With(R"({"file":{"enabled":false},"vizarav":{"enabled":true,"url":"https://gw.example"}})"),
       ""},
      {"groups 0", With(R"({"limits":{"groups_per_rule":0}})"), kLimits},
      {"groups 100000", With(R"({"limits":{"groups_per_rule":100000}})"), ""},
      {"distinct 65537", With(R"({"limits":{"distinct_per_aggregate":65537}})"), kLimits},
      {"input buffer 0", With(R"({"limits":{"input_buffer":0}})"), kLimits},
      {"connections 1025", With(R"({"limits":{"max_connections":1025}})"), kLimits},
      {"input bytes below 1 MiB", With(R"({"limits":{"input_bytes":1048575}})"),
       "input_bytes must be between 1 MiB and 256 MiB"},
      {"input bytes 256 MiB", With(R"({"limits":{"input_bytes":268435456}})"), ""},
      {"input bytes above 256 MiB", With(R"({"limits":{"input_bytes":268435457}})"),
       "input_bytes must be between 1 MiB and 256 MiB"},
      {"state bytes 1 GiB", With(R"({"limits":{"state_bytes":1073741824}})"), ""},
      {"state bytes above 1 GiB", With(R"({"limits":{"state_bytes":1073741825}})"),
       "state_bytes must be between 1 MiB and 1 GiB"},

      // step 16: metrics
      {"metrics localhost", With(R"({"metrics":"localhost:9710"})"), kMetrics},
      {"metrics any address", With(R"({"metrics":"0.0.0.0:9710"})"), kMetrics},
      {"metrics public", With(R"({"metrics":"192.168.1.10:9710"})"), kMetrics},
      {"metrics without port", With(R"({"metrics":"127.0.0.1"})"), kMetrics},
      {"metrics empty port", With(R"({"metrics":"127.0.0.1:"})"), kMetrics},
      {"metrics bad port", With(R"({"metrics":"127.0.0.1:http"})"), kMetrics},
      {"metrics port too big", With(R"({"metrics":"127.0.0.1:65536"})"), kMetrics},
      {"metrics bare IPv6", With(R"({"metrics":"::1:9710"})"), kMetrics},
      {"metrics IPv6 zone", With(R"({"metrics":"[::1%lo]:9710"})"), kMetrics},
      {"metrics IPv6 any", With(R"({"metrics":"[::]:9710"})"), kMetrics},
      {"metrics IPv6 loopback", With(R"({"metrics":"[::1]:9710"})"), ""},
      {"metrics other loopback", With(R"({"metrics":"127.0.0.2:9710"})"), ""},
      {"metrics mapped loopback", With(R"({"metrics":"[::ffff:127.0.0.1]:9710"})"), ""},
      {"metrics any port", With(R"({"metrics":"127.0.0.1:0"})"), ""},
      {"metrics disabled", With(R"({"metrics":""})"), ""},

      // step 17: Vizarav
      {"gateway https", viz("https://gw.example:8443/api"), ""},
      {"gateway https upper-case scheme", viz("HTTPS://gw.example"), ""},
      {"gateway no url", viz(""), kURL},
      {"gateway query", viz("https://gw.example/?db=x"), kURL},
      {"gateway empty query", viz("https://gw.example/?"), kURL},
      {"gateway user info", viz("https://user:pw@gw.example/"), kURL},
      {"gateway user name", viz("https://user@gw.example/"), kURL},
      {"gateway fragment", viz("https://gw.example/#x"), kURL},
      {"gateway ftp", viz("ftp://gw.example/"), kURL},
      {"gateway no host", viz("https:///path"), kURL},
      {"gateway relative", viz("gw.example/path"), kURL},
      {"gateway space", viz("https://gw.example/a b"), kURL},
      {"gateway bad escape", viz("https://gw.example/%zz"), kURL},
      {"gateway bad port", viz("https://gw.example:99999/"), kURL},
      {"gateway plain http", viz("http://gw.example:8086"), kHTTPS},
      {"gateway plain http by private IP", viz("http://10.0.0.5:8086"), kHTTPS},
      {"gateway plain http loopback", viz("http://127.0.0.1:8086"), ""},
      {"gateway plain http loopback /8", viz("http://127.1.2.3:8086/base"), ""},
      {"gateway plain http IPv6 loopback", viz("http://[::1]:8086"), ""},
      {"gateway plain http localhost", viz("http://localhost:8086"), ""},
      {"gateway no token variable",
       With(R"({"vizarav":{"enabled":true,"url":"https://gw.example","token_env":""}})"),
       "vizarav.token_env is required"},
      {"https checked before token variable",
       With(R"({"vizarav":{"enabled":true,"url":"http://gw.example","token_env":""}})"), kHTTPS},
      {"gateway disabled ignores url", With(R"({"vizarav":{"url":"ftp://x?y"}})"), ""},

      // step 19: plugins and recorded protocols
      {"dns recorded through dns_tcp",
       With(
           R"({"plugins":["plugins"],"recording":{"enabled":true,"directory":"rec","protocols":["dns"]}})"),
       ""},
      {"dns_tcp recorded",
       With(
           R"({"plugins":["plugins"],"recording":{"enabled":true,"directory":"rec","protocols":["dns_tcp"]}})"),
       ""},
      {"protocol not installed",
       With(
           R"({"plugins":["plugins"],"recording":{"enabled":true,"directory":"rec","protocols":["dns","mysql"]}})"),
       R"(recording protocol "mysql" is not installed)"},
      {"any protocol without plugins", With("{" + std::string(kRecording) + "}"), ""},
      {"protocol without plugins",
       With(R"({"recording":{"enabled":true,"directory":"rec","protocols":["http"]}})"),
       R"(recording protocol "http" is not installed)"},
      {"discovery error", With(R"({"plugins":["empty"]})"),
       "plugin directories require 1..32 plugins"},

      // step 20: schema files
      {"schema file", With(R"({"schemas":["schemas/extra.json"]})"), ""},
      {"schema file listed twice",
       With(R"({"schemas":["schemas/extra.json","schemas/../schemas/extra.json"]})"), ""},
      {"schema redeclares a field", With(R"({"schemas":["schemas/dup_method.json"]})"),
       "duplicate schema field http.method"},
      {"plugin schema redeclares a field", With(R"({"plugins":["dupplugin"]})"),
       "duplicate schema field http.method"},
      {"schema redeclares a common field", With(R"({"schemas":["schemas/dup_common.json"]})"),
       "duplicate schema field service"},
      {"schema changes common fields", With(R"({"schemas":["schemas/common.json"]})"),
       "plugin cannot change common fields"},
      {"schema field type", With(R"({"schemas":["schemas/bad_type.json"]})"),
       "invalid type for app.when"},
      {"missing schema file", With(R"({"schemas":["schemas/missing.json"]})"),
       "open " + base_ + "/schemas/missing.json: no such file or directory"},
      {"schema file that is not a schema", With(R"({"schemas":["schemas/not_schema.json"]})"),
       not_schema.error().message()},
      {"schema file over 1 MiB", With(R"({"schemas":["schemas/big.json"]})"),
       base_ + "/schemas/big.json: schema file exceeds 1 MiB"},
      {"schema FIFO", With(R"({"schemas":["schemas/fifo.json"]})"),
       base_ + "/schemas/fifo.json: not a regular file"},

      // paths holding a NUL byte are refused, not cut at it
      {"NUL in a rule path", With(R"({"rules":["main.vtl\u0000.bak"]})"),
       "rules must not contain a NUL byte"},
      {"NUL in the queue path", With(R"({"queue":{"path":"var/q.wal\u0000x"}})"),
       "queue.path must not contain a NUL byte"},
      {"NUL in the recording directory",
       With(R"({"recording":{"enabled":true,"directory":"rec\u0000","protocols":["*"]}})"),
       "recording.directory must not contain a NUL byte"},

      // the first failure in load order wins
      {"order: recording before http",
       With(R"({"recording":{"enabled":true},"http":{"headers":["Authorization"]}})"),
       "recording.directory is required"},
      {"order: application source before service",
       With(R"({"capture":{"application_source":"x"},"service":""})"),
       "capture.application_source must be network or endpoint"},
      {"order: limits before metrics",
       With(R"({"limits":{"input_bytes":0},"metrics":"0.0.0.0:1"})"),
       "input_bytes must be between 1 MiB and 256 MiB"},
  };

  // Each row overwrites the same file and is checked with non-fatal expectations, so one failing
  // row does not hide the rest.
  for (const auto& tc : cases) {
    auto got = LoadText(tc.text);
    if (tc.want.empty()) {
      // gtest evaluates the streamed message only when the expectation fails, so `error()` is
      // called only on a failed load.
      EXPECT_TRUE(got) << tc.name << ": " << got.error().message();
    } else if (got) {
      // The row expected an error but the load succeeded, so there is no error message to compare.
      ADD_FAILURE() << tc.name << ": loaded, want error " << tc.want;
    } else if (tc.want[0] == '~') {
      // A `~` prefix is used for parse errors, whose wording comes from the JSON parser, so only
      // the given fragment must appear.
      EXPECT_NE(got.error().message().find(tc.want.substr(1)), std::string::npos)
          << tc.name << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), tc.want) << tc.name;
    }
  }
}

// A missing file reports `open <path>: ` followed by the system error text.
TEST_F(ConfigTest, MissingFile) {
  auto got = Load(base_ + "/absent.json");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "open " + base_ + "/absent.json: no such file or directory");
}

// Reading a FIFO would block until a writer appears, so the loader has to check the file type
// before reading. This test expects an immediate "not a regular file".
TEST_F(ConfigTest, ConfigurationThatIsNotARegularFileIsRefusedAtOnce) {
  std::string fifo = base_ + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto got = Load(fifo);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), fifo + ": not a regular file");
}

// Every field below keeps its default because `kMinimal` sets only `rules` and `plugins`. Default
// relative paths such as `var/ingest.sock` come out absolute under `base_`.
TEST_F(ConfigTest, MinimalFileDefaults) {
  auto got = LoadText(kMinimal);
  ASSERT_TRUE(got) << got.error().message();
  const Config& c = got->config;
  const std::string& b = base_;

  EXPECT_FALSE(c.recording.enabled);
  // Compares against a default-constructed value, so every recording field, not only `enabled`,
  // must keep its default.
  EXPECT_EQ(c.recording, recording::Config{});
  EXPECT_FALSE(c.http.request_events);
  EXPECT_EQ(c.http.headers,
            (std::vector<std::string>{"content-type", "x-request-id", "traceparent"}));
  EXPECT_TRUE(c.http.query_keys.empty());
  EXPECT_TRUE(c.grpc.descriptors.empty());
  EXPECT_FALSE(c.verification.enabled);
  EXPECT_TRUE(c.business.enabled);
  EXPECT_EQ(c.business.max_series, 256);
  EXPECT_EQ(c.business.window_seconds, 0);
  EXPECT_TRUE(c.business.routes.empty());
  EXPECT_EQ(c.service, "unknown");
  EXPECT_EQ(c.capture.interface, "");
  EXPECT_EQ(c.capture.filter, "");
  EXPECT_EQ(c.capture.application_source, "network");
  EXPECT_EQ(c.sensor_id, "local");
  EXPECT_EQ(c.socket, b + "/var/ingest.sock");
  EXPECT_EQ(c.stream_socket, b + "/var/streams.sock");
  EXPECT_EQ(c.metrics, "127.0.0.1:9710");
  EXPECT_EQ(c.rules, (std::vector<std::string>{b + "/main.vtl"}));
  EXPECT_TRUE(c.schemas.empty());
  EXPECT_TRUE(c.plugins.empty());
  EXPECT_EQ(c.queue.path, b + "/var/events.wal");
  EXPECT_EQ(c.queue.max_bytes, 268435456);
  EXPECT_TRUE(c.file.enabled);
  EXPECT_EQ(c.file.path, b + "/var/events.ndjson");
  EXPECT_EQ(c.file.max_bytes, 16777216);
  EXPECT_EQ(c.file.keep, 8);
  EXPECT_FALSE(c.vizarav.enabled);
  EXPECT_EQ(c.vizarav.url, "");
  EXPECT_EQ(c.vizarav.token_env, "VANTOREL_VIZARAV_TOKEN");
  EXPECT_TRUE(c.privacy.raw_fields.empty());
  EXPECT_EQ(c.limits.groups_per_rule, 10000);
  EXPECT_EQ(c.limits.distinct_per_aggregate, 4096);
  EXPECT_EQ(c.limits.input_buffer, 2048);
  EXPECT_EQ(c.limits.max_connections, 16);
  EXPECT_EQ(c.limits.input_bytes, 33554432);
  EXPECT_EQ(c.limits.state_bytes, 67108864);

  // With no schema files and no plugins, the schema is exactly the built-in one.
  EXPECT_EQ(got->schema, model::DefaultSchema());
}

// Unlike `kMinimal`, the built-in defaults search one absolute plugin directory.
TEST(ConfigDefaults, DefaultPluginDirectory) {
  EXPECT_EQ(DefaultConfig().plugins, (std::vector<std::string>{"/usr/local/lib/vantorel/plugins"}));
}

// Covers relative, parent-relative, absolute and unnormalised paths in every path-bearing field.
TEST_F(ConfigTest, RelativePathsResolveAgainstTheFileDirectory) {
  // The result of this first load is overwritten below. The text is written now, and the plugin
  // package it needs is added before loading again.
  auto got = LoadText(R"({
    "rules": ["rules/main.vtl", "../x.vtl", "/srv/rules/abs.vtl", "./a//b/../c.vtl"],
    "schemas": [],
    "plugins": ["plugins", "/opt/plugins/"],
    "grpc": {"descriptors": ["desc/api.pb"]},
    "socket": "/run/vantorel/ingest.sock",
    "stream_socket": "run/streams.sock",
    "queue": {"path": "../../var/lib/events.wal"},
    "file": {"path": "out/events.ndjson"},
    "recording": {"enabled": true, "directory": "../archive", "protocols": ["*"]}
  })");
  // The `plugins` directory must hold at least one package before `Load` accepts it.
  Package("plugins/any", "test.any", {"tcp_any"});
  got = Load(base_ + "/vantorel.json");
  ASSERT_TRUE(got) << got.error().message();
  const Config& c = got->config;
  const std::string& b = base_;
  // Traced examples: `../x.vtl` climbs from `root_/etc/vantorel` to `root_/etc`, and
  // `./a//b/../c.vtl` normalises to `base_/a/c.vtl`. The absolute path is kept as written.
  EXPECT_EQ(c.rules, (std::vector<std::string>{b + "/rules/main.vtl", root_ + "/etc/x.vtl",
                                               "/srv/rules/abs.vtl", b + "/a/c.vtl"}));
  // The absolute directory keeps its trailing slash, so absolute entries are not rewritten.
  EXPECT_EQ(c.plugins, (std::vector<std::string>{b + "/plugins", "/opt/plugins/"}));
  EXPECT_EQ(c.grpc.descriptors, (std::vector<std::string>{b + "/desc/api.pb"}));
  EXPECT_EQ(c.socket, "/run/vantorel/ingest.sock");
  EXPECT_EQ(c.stream_socket, b + "/run/streams.sock");
  // `../../` climbs two levels, from `root_/etc/vantorel` to `root_`.
  EXPECT_EQ(c.queue.path, root_ + "/var/lib/events.wal");
  EXPECT_EQ(c.file.path, b + "/out/events.ndjson");
  EXPECT_EQ(c.recording.directory, root_ + "/etc/archive");
}

// Loads through a path relative to the working directory and checks that the stored paths are
// still absolute.
TEST_F(ConfigTest, RelativeConfigPathGivesAbsolutePaths) {
  WriteFile(base_ + "/vantorel.json", kMinimal);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(root_.c_str()), 0);
  auto got = Load("etc/vantorel/vantorel.json");
  // The working directory is restored before any assertion that could return early, so a failure
  // cannot leave later tests running in `root_`.
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(got) << got.error().message();
  std::string real_base = fs::canonical(base_).string();
  // The working directory may be reached through a symbolic link; compare
  // what the paths name.
  EXPECT_EQ(fs::canonical(fs::path(got->config.rules[0]).parent_path()).string(), real_base);
  EXPECT_EQ(got->config.rules[0].front(), '/');
  EXPECT_EQ(got->config.socket.front(), '/');
}

// Configured schema files come first and plugin schema files after them, both in the stored list
// and in the merged schema.
TEST_F(ConfigTest, SchemaFilesMergeAfterConfiguredOnes) {
  Package(
      "plugins/kv", "test.kv", {"kv"},
      R"({"kv.transaction":{"kv.key":{"type":"string","sensitive":true},"kv.hit":{"type":"bool"}}})");
  WriteFile(base_ + "/app.json",
            R"({"app.event":{"app.user":{"type":"string","sensitive":true}},
                "http.transaction":{"http.tenant":{"type":"string"}}})");
  auto got = LoadText(With(R"({"schemas":["app.json"],"plugins":["plugins"]})"));
  ASSERT_TRUE(got) << got.error().message();
  // The plugin's schema file shows up in `schemas` next to the configured one, as an absolute
  // path.
  EXPECT_EQ(got->config.schemas,
            (std::vector<std::string>{base_ + "/app.json", base_ + "/plugins/kv/schema.json"}));

  // The expected schema is the built-in one plus each declared field. The second member mirrors
  // `sensitive` and is false when the key is absent, as with `http.tenant` and `kv.hit`.
  model::Schema want = model::DefaultSchema();
  want["app.event"]["app.user"] = {"string", true};
  want["http.transaction"]["http.tenant"] = {"string", false};
  want["kv.transaction"]["kv.key"] = {"string", true};
  want["kv.transaction"]["kv.hit"] = {"bool", false};
  EXPECT_EQ(got->schema, want);
}

// The configuration names a recording directory and a deep output path that do not exist. The
// directory listings before and after `Load` must match, so loading creates neither.
TEST_F(ConfigTest, LoadingWritesNothing) {
  WriteFile(base_ + "/vantorel.json",
            With("{" + std::string(kRecording) + R"(,"file":{"path":"out/deep/events.ndjson"}})"));
  auto before = std::set<std::string>();
  for (const auto& e : fs::recursive_directory_iterator(root_)) before.insert(e.path().string());
  auto got = Load(base_ + "/vantorel.json");
  ASSERT_TRUE(got) << got.error().message();
  auto after = std::set<std::string>();
  for (const auto& e : fs::recursive_directory_iterator(root_)) after.insert(e.path().string());
  EXPECT_EQ(before, after);
}

// The default configuration must survive the compact encoder unchanged.
TEST(ConfigJSON, RoundTrips) {
  Config def = DefaultConfig();
  auto back = Parse(EncodeJSON(ToJSON(def)));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, def);

  // Sets fields away from their defaults, including lists, maps and nested sections, and then
  // round-trips them through the second encoder, `PrintJSON`.
  Config c = DefaultConfig();
  c.recording.enabled = true;
  c.recording.directory = "/a";
  c.recording.mode = "event";
  c.recording.protocols = {"dns"};
  c.recording.event_names = {"*"};
  c.recording.retention_hours = 12;
  c.http.query_keys = {"page"};
  c.business.routes = {{"^/cart", "cart"}, {"^/pay", "pay"}};
  c.rules = {"/r.vtl"};
  c.plugins.clear();
  c.vizarav = {true, "https://gw", "TOKEN_VAR"};
  c.privacy.raw_fields["shop"] = {"http.path"};
  c.limits.state_bytes = 2 * kMiB;
  back = Parse(PrintJSON(ToJSON(c)));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
}

// `null` leaves scalars and sections at their defaults, but empties a list. Here `plugins` loses
// its default directory.
TEST(ConfigParse, NullKeepsScalarsAndEmptiesLists) {
  auto got = Parse(R"({"service":null,"http":null,"plugins":null,"rules":["r"]})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->service, "unknown");
  EXPECT_EQ(got->http, HTTPConfig{});
  EXPECT_TRUE(got->plugins.empty());
}

// A repeated key is not an error; its last value is kept.
TEST(ConfigParse, LastDuplicateKeyWins) {
  auto got = Parse(R"({"service":"a","service":"b"})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->service, "b");
}

// Damaged files never crash the decoder, and whatever it accepts encodes back
// to the same configuration.
TEST(ConfigParse, MutatedDocuments) {
  // The seed sets many sections, so random edits land in many different field decoders.
  const std::string seed = R"({"recording":{"enabled":true,"directory":"r","protocols":["dns"],
    "event_names":["e"],"pre_seconds":5},"http":{"headers":["a"],"query_keys":["q"]},
    "business":{"routes":[{"pattern":"^/x","name":"x"}]},"service":"shop","rules":["m.vtl"],
    "metrics":"[::1]:1","queue":{"max_bytes":2097152},"privacy":{"raw_fields":{"s":["f"]}},
    "limits":{"input_buffer":7},"vizarav":{"enabled":true,"url":"https://g"}})";
  // A fixed seed gives the same 2000 documents on every run, since the `mt19937` output sequence
  // is fixed by the standard.
  std::mt19937 rng(20261215);
  // Mixes JSON punctuation, digits and keyword letters with two non-printable bytes, so edits
  // produce both near-valid JSON and byte-level damage.
  const std::string alphabet = "{}[]\",:0123456789-.e truenullfalse\\u\x01\xff";
  int accepted = 0;
  for (int i = 0; i < 2000; i++) {
    std::string text = seed;
    // Each document gets 1 to 4 edits.
    int edits = 1 + static_cast<int>(rng() % 4);
    // The emptiness check keeps `rng() % text.size()` from dividing by zero after erases.
    for (int e = 0; e < edits && !text.empty(); e++) {
      size_t at = rng() % text.size();
      char ch = alphabet[rng() % alphabet.size()];
      // Chooses among replacing, inserting before, or erasing the byte at `at`. `at` is always
      // below the size, so every edit stays in range.
      switch (rng() % 3) {
        case 0:
          text[at] = ch;
          break;
        case 1:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), ch);
          break;
        default:
          text.erase(at, 1);
          break;
      }
    }
    // Rejected documents are skipped. `Validate` is called on each accepted one only to show it
    // returns without crashing, and its result is ignored.
    auto cfg = Parse(text);
    if (!cfg) continue;
    accepted++;
    // A document that `Parse` accepted must encode back to text that parses to an equal
    // configuration.
    auto again = Parse(EncodeJSON(ToJSON(*cfg)));
    ASSERT_TRUE(again) << text << ": " << again.error().message();
    EXPECT_EQ(*again, *cfg) << text;
    (void)Validate(*cfg, "/base");
  }
  // Requires more than 20 accepted documents, so the round-trip check actually ran on a fair
  // number of cases.
  EXPECT_GT(accepted, 20) << accepted;
}

}  // namespace
}  // namespace vtl::config
