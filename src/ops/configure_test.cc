// `configure` through the operator dispatcher, the configuration check over
// what it wrote, and the built-in observability rules over real traffic.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "ops/configuration_check.h"
#include "ops/dispatch.h"
#include "ops/observability_rules.h"

namespace vtl::ops {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs configure through the operator dispatcher exactly as the command line would. Each test gets
// its own temporary directory.
class Configure : public ::testing::Test {
 protected:
  // An error status becomes the error of the result. On success the captured output must be JSON,
  // or json::parse throws and the test fails.
  Result<json> Run(std::vector<std::string> args) {
    std::ostringstream out;
    auto st = ops::Run(Context(), "configure", args, out);
    if (!st) return Err(st.error());
    return json::parse(out.str());
  }
  // Sorted file names in the temporary directory, so a test can assert exactly which files exist,
  // including that none do.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string F(const std::string& name) const { return dir_.File(name); }
  // Puts the built DNS plugin under the temporary "plugins" directory, so the written
  // configuration can load a real plugin.
  void CopyDNSPlugin() {
    fs::create_directories(F("plugins"));
    fs::copy(std::string(VTL_BINARY_DIR) + "/plugins/dns", F("plugins/dns"),
             fs::copy_options::recursive);
  }

  testutil::TempDir dir_;
};

// Each case is built to trip one specific check, so the expected message also pins the order of
// the checks. No case may leave any file behind.
TEST_F(Configure, ChecksInOrderWriteNothing) {
  std::vector<std::string> ep = {"--service", "shop",           "--out",
                                 F("v.json"), "--endpoint-out", F("e.json")};
  // Appends the extra flags to a base that already has a service and both output paths.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = ep;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const std::string kEndpoint =
      "endpoint mode requires absolute --executable and valid module/role";
  const std::string kHTTP3 = "HTTP/3 requires goquic/auto module and http3/auto protocol";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--executable", "/bin/app"}, "service and endpoint/network mode required"},
      {with({"--mode", "sniff"}), "service and endpoint/network mode required"},
      {{"--service", std::string(257, 's'), "--executable", "/bin/app"},
       "service and endpoint/network mode required"},
      {with({"--mode", "network"}), "network mode requires --interface"},
      {with({}), kEndpoint},
      {with({"--executable", "bin/app"}), kEndpoint},
      // A path the endpoint loader would refuse later is refused now.
      {with({"--executable", "/usr/bin/../bin/app"}), kEndpoint},
      {with({"--executable", "/usr//bin/app"}), kEndpoint},
      {with({"--executable", "/usr/bin/app/"}), kEndpoint},
      {with({"--executable", "/bin/app", "--module", "boringssl"}), kEndpoint},
      {with({"--executable", "/bin/app", "--role", "peer"}), kEndpoint},
      {with({"--executable", "/bin/app", "--module", "goquic", "--protocol", "http"}), kHTTP3},
      {with({"--executable", "/bin/app", "--module", "openssl", "--protocol", "http3"}), kHTTP3},
      {{"--service", "shop", "--executable", "/bin/app", "--out", F("v.json"), "--endpoint-out",
        F("rules-observability.vtl")},
       "main, endpoint and rule outputs require distinct paths"},
      {{"--service", "shop", "--executable", "/bin/app", "--out", F("v.json"), "--endpoint-out",
        F("v.json")},
       "main, endpoint and rule outputs require distinct paths"},
      {{"--service", "shop", "--mode", "network", "--interface", "lo", "--out",
        F("rules-observability.vtl")},
       "main and rule outputs require distinct paths"},
      {with({"--executable", "/bin/app", "--recording-dir", F("raw")}),
       "--recording-dir requires an explicit --recording-protocols list"},
      {with({"--executable", "/bin/app", "--recording-dir", F("raw"), "--recording-protocols",
             "http", "--recording-mode", "event"}),
       "event recording requires event_names"},
      {with({"--executable", "/bin/app", "extra"}), "unexpected configure arguments"},
  };
  // ASSERT_FALSE stops the loop at the first case that unexpectedly succeeds.
  for (const auto& c : cases) {
    auto r = Run(c.args);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // This holds for the recording cases too: a refused recording configuration creates neither the
  // "raw" directory nor any output.
  EXPECT_TRUE(Names().empty());
}

// Module auto with protocol http3 satisfies the HTTP/3 pairing rule. The mask 07777 also catches
// setuid, setgid and sticky bits, not only the permission bits.
TEST_F(Configure, EndpointModeWritesThreePrivateFiles) {
  auto r = Run({"--service", "shop", "--executable", "/usr/bin/app", "--module", "auto",
                "--protocol", "http3", "--out", F("v.json"), "--endpoint-out", F("e.json"),
                "--plugins", "/opt/plugins", "--verification"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (json{{"config", F("v.json")},
                      {"rules", F("rules-observability.vtl")},
                      {"endpoint", F("e.json")},
                      {"raw_recording", false},
                      {"next",
                       "run check and doctor, then install configuration and enable required "
                       "systemd units"}}));
  for (const char* name : {"v.json", "e.json", "rules-observability.vtl"}) {
    struct stat st {};
    ASSERT_EQ(::stat(F(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  std::string main_text = ReadFile(F("v.json")).value();
  // Pins the printed form: keys sorted (so "business" comes first), two-space indentation, and a
  // trailing newline.
  EXPECT_TRUE(main_text.starts_with("{\n  \"business\": {\n    \"enabled\": true,")) << main_text;
  EXPECT_TRUE(main_text.ends_with("}\n"));
  json main = json::parse(main_text);
  EXPECT_EQ(
      main,
      (json{{"service", "shop"},
            {"sensor_id", "local"},
            {"capture", {{"application_source", "endpoint"}, {"interface", ""}, {"filter", ""}}},
            {"plugins", {"/opt/plugins"}},
            {"rules", {F("rules-observability.vtl")}},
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
            {"verification", {{"enabled", true}}}}));
  json ep = json::parse(ReadFile(F("e.json")).value());
  EXPECT_EQ(ep, (json{{"match", {{"executable", "/usr/bin/app"}}},
                      {"service", "shop"},
                      {"sensor_id", "local"},
                      {"module", "auto"},
                      {"protocol", "http3"},
                      {"role", "auto"},
                      {"probe_binary", "/usr/local/lib/vantorel/ecapture-probe"},
                      {"ebpf_dir", "/usr/local/lib/vantorel/ebpf"},
                      {"stream_socket", "/run/vantorel/streams.sock"},
                      {"runtime_dir", "/run/vantorel-discovery-app"},
                      {"poll_ms", 1000},
                      {"max_targets", 8},
                      {"plugins", {"/opt/plugins"}}}));
  // The rules file is the built-in text byte for byte.
  EXPECT_EQ(ReadFile(F("rules-observability.vtl")).value(), kObservabilityRules);
}

// Network mode ignores --endpoint-out, so only two files appear. " http , dns" is trimmed into two
// protocols, and the relative "raw" resolves beside v.json. max_files 256 is not set by configure;
// it comes from what recording::ToJSON writes.
TEST_F(Configure, NetworkModeWithEventRecordingNamesButSkipsTheEndpointFile) {
  auto r = Run({"--service",
                "shop",
                "--mode",
                "network",
                "--interface",
                "lo",
                "--filter",
                "tcp port 80",
                "--out",
                F("v.json"),
                "--endpoint-out",
                F("e.json"),
                "--recording-dir",
                "raw",
                "--recording-protocols",
                " http , dns",
                "--recording-mode",
                "event",
                "--recording-events",
                "http.slow,dns.error"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["endpoint"], F("e.json"));
  EXPECT_EQ((*r)["raw_recording"], true);
  EXPECT_EQ(Names(), (std::vector<std::string>{"rules-observability.vtl", "v.json"}));
  json rec = json::parse(ReadFile(F("v.json")).value())["recording"];
  EXPECT_EQ(rec["enabled"], true);
  EXPECT_EQ(rec["directory"], F("raw"));
  EXPECT_EQ(rec["mode"], "event");
  EXPECT_EQ(rec["protocols"], json({"http", "dns"}));
  EXPECT_EQ(rec["services"], json({"shop"}));
  EXPECT_EQ(rec["sources"], json({"network"}));
  EXPECT_EQ(rec["event_names"], json({"http.slow", "dns.error"}));
  EXPECT_EQ(rec["pre_seconds"], 5);
  EXPECT_EQ(rec["post_seconds"], 5);
  EXPECT_EQ(rec["retention_hours"], 24);
  EXPECT_EQ(rec["event_retention_hours"], 168);
  EXPECT_EQ(rec["max_files"], 256);
}

// Three refusals in turn: an existing main file keeps its content, a dangling symbolic link at the
// rules path counts as existing, and a failed open of the endpoint file removes the main file
// created just before it.
TEST_F(Configure, NeverOverwritesAndRemovesWhatItCreatedOnFailure) {
  std::ofstream(F("v.json")) << "mine";
  auto r =
      Run({"--service", "shop", "--mode", "network", "--interface", "lo", "--out", F("v.json")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "output exists or cannot be inspected: " + F("v.json"));
  EXPECT_EQ(ReadFile(F("v.json")).value(), "mine");

  fs::remove(F("v.json"));
  // stat would report the link target as missing, but the lstat check sees the link itself.
  fs::create_symlink(F("nowhere"), F("rules-observability.vtl"));
  r = Run({"--service", "shop", "--mode", "network", "--interface", "lo", "--out", F("v.json")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "rule output exists or cannot be inspected: " + F("rules-observability.vtl"));
  fs::remove(F("rules-observability.vtl"));

  // The endpoint file's directory is missing: the main file, created first,
  // is removed again.
  r = Run({"--service", "shop", "--executable", "/bin/app", "--out", F("v.json"), "--endpoint-out",
           F("missing/e.json")});
  ASSERT_FALSE(r);
  // The open error names the endpoint path. The rules file was never attempted, because it comes
  // after the endpoint file.
  EXPECT_EQ(r.error().message(), "open " + F("missing/e.json") + ": no such file or directory");
  EXPECT_TRUE(Names().empty());
}

// What configure writes passes the services' own checks, and the built-in
// "dns_error" rule fires on the NXDOMAIN answer of a real capture only.
TEST_F(Configure, WrittenConfigurationChecksAndItsRulesReplayARealCapture) {
  // The plugin must be present before the check, because CheckConfiguration loads the plugins
  // listed in v.json.
  CopyDNSPlugin();
  auto r = Run({"--service", "shop", "--mode", "network", "--interface", "lo", "--out", F("v.json"),
                "--plugins", F("plugins")});
  ASSERT_TRUE(r) << r.error().message();
  auto st = CheckConfiguration(Context(), F("v.json"));
  ASSERT_TRUE(st) << st.error().message();

  std::ostringstream out;
  // Replays a DNS capture through the written rules. versions[0] carries the six compiled built-in
  // rules and exactly one event, raised by the NXDOMAIN answer.
  st = ops::Run(Context(), "rules",
                {"test", "--config", F("v.json"), "--format", "pcap", "--input",
                 std::string(VTL_SOURCE_DIR) + "/tests/data/pcaps/dns_udp_cname_nxdomain.pcap"},
                out);
  ASSERT_TRUE(st) << st.error().message();
  json v = json::parse(out.str())["versions"][0];
  ASSERT_EQ(v["compiled_rules"].size(), 6u);
  EXPECT_EQ(v["events"], 1);
  EXPECT_EQ(v["preview"][0]["name"], "dns.error");
  EXPECT_EQ(v["preview"][0]["rule_id"], "dns_error");
  EXPECT_EQ(v["preview"][0]["message"], "DNS response returned an error");
  EXPECT_EQ(v["preview"][0]["fields"]["code"], "NXDOMAIN");

  // A configuration the services would refuse fails the check.
  std::ofstream(F("bad.json")) << R"({"rules": ["nothere.vtl"], "plugins": []})";
  st = CheckConfiguration(Context(), F("bad.json"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("nothere.vtl"), std::string::npos) << st.error().message();
}

// The other built-in rules over observations made for them.
TEST_F(Configure, ObservabilityRulesFireOnTheirConditions) {
  // configure does not look inside the plugin catalog, so it succeeds before the plugin is copied.
  // The copy only has to precede the rules replay.
  auto r = Run({"--service", "shop", "--mode", "network", "--interface", "lo", "--out", F("v.json"),
                "--plugins", F("plugins")});
  CopyDNSPlugin();
  ASSERT_TRUE(r) << r.error().message();
  std::string lines;
  // Appends one NDJSON observation timed s seconds after a fixed base, in nanoseconds. All
  // observations share the service and connection.
  auto add = [&](const std::string& type, int s, json fields, bool incomplete = false) {
    json rec = {{"type", type},
                {"timestamp_ns", int64_t{1700000000 + s} * 1000000000},
                {"sensor_id", "local"},
                {"connection_id", "c"},
                {"protocol", "x"},
                {"service", "shop"},
                {"incomplete", incomplete},
                {"truncated", false},
                {"fields", fields}};
    lines += rec.dump() + "\n";
  };
  // Of these three, the test expects one http.slow event, one cooldown suppression and one
  // observation filtered out by the rule's where condition.
  add("http.transaction", 0, {{"duration_ms", 1500}});
  add("http.transaction", 1, {{"duration_ms", 2500}});  // within the cooldown
  add("http.transaction", 2, {{"duration_ms", 5000}}, true);
  // Twenty database transactions with two errors give requests 20 and error_ratio 2 / 20 = 0.1,
  // which the test asserts below.
  for (int i = 0; i < 20; ++i) {
    add("db.transaction", 3, {{"db.system", "postgresql"}, {"error", i < 2}});
  }
  // Neither DNS observation carries an error code, so dns_error counts two false conditions and
  // fires nothing.
  add("dns.transaction", 4, {{"dns.rcode", "NOERROR"}});
  add("dns.transaction", 4, {{"dns.query", "lost.example"}});
  add("analysis.anomaly", 5, {{"analysis.reason", "stream_gap"}}, true);
  add("collector.stats", 6, {{"collector.bridge_buffered_bytes", 3145728}});
  std::ofstream(F("in.ndjson")) << lines;
  std::ostringstream out;
  auto st = ops::Run(Context(), "rules",
                     {"test", "--config", F("v.json"), "--input", F("in.ndjson")}, out);
  ASSERT_TRUE(st) << st.error().message();
  json v = json::parse(out.str())["versions"][0];
  std::vector<std::string> names;
  for (const auto& e : v["preview"]) names.push_back(e["name"]);
  // The preview order is asserted exactly, so it pins the order in which events are emitted.
  EXPECT_EQ(names, (std::vector<std::string>{"http.slow", "analysis.incomplete",
                                             "collector.output_pressure", "database.error_rate"}));
  EXPECT_EQ(v["rules"]["http_slow"]["cooldown"], 1);
  EXPECT_EQ(v["rules"]["http_slow"]["where_filtered"], 1);
  EXPECT_EQ(v["rules"]["dns_error"]["when_false"], 2);
  EXPECT_EQ(v["preview"][3]["fields"]["requests"], 20);
  EXPECT_EQ(v["preview"][3]["fields"]["error_ratio"], 0.1);
}

}  // namespace
}  // namespace vtl::ops
