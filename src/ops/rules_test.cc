// `rules test` through the operator dispatcher: NDJSON fixtures, a real DNS
// capture and a framed stream through the analyzer in process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "ops/dispatch.h"
#include "wire/frame.h"
#include "wire/io.h"

namespace vtl::ops {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testutil::TempDir;

// Truncates, so each call replaces the whole file.
void Spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// One http.transaction observation at second s.
std::string Http(int s, double duration_ms, const std::string& path = "/api",
                 const std::string& type = "http.transaction") {
  // The timestamp is 1700000000 seconds plus s, in nanoseconds; s=10 gives 1700000010000000000.
  // All records share sensor, connection and service "shop".
  json r = {{"type", type},
            {"timestamp_ns", int64_t{1700000000} * 1000000000 + int64_t{s} * 1000000000},
            {"sensor_id", "s1"},
            {"connection_id", "c1"},
            {"protocol", "http"},
            {"service", "shop"},
            {"incomplete", false},
            {"truncated", false},
            {"fields", {{"duration_ms", duration_ms}, {"http.path", path}}}};
  // Newline-terminated, so records can be concatenated into NDJSON.
  return r.dump() + "\n";
}

// "slow" fires per request of 1000 ms or more. "per_minute" counts requests per service in a 60s
// window. "dns_any" never sees HTTP input.
constexpr const char* kMainRules = R"(rule "slow" do
  on "http.transaction"
  when duration_ms >= 1000
  emit "http.slow" do
    message = "slow request"
    path = http.path
  end
end
rule "per_minute" do
  on "http.transaction"
  group_by service
  window "60s"
  when count() >= 1
  emit "http.volume" do
    message = "requests"
    requests = count()
  end
end
rule "dns_any" do
  on "dns.transaction"
  when true
  emit "dns.seen" do
    message = "dns"
  end
end
)";

// The fixture's config, rules and NDJSON input live in a temporary directory.
class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Spit(dir_.File("main.vtl"), kMainRules);
    WriteConfig(json::object());
    // Durations 1500, 20 and 2000 ms at seconds 0, 10 and 20. The extra "\n" leaves a blank line,
    // which the replay skips without counting.
    Spit(dir_.File("in.ndjson"), Http(0, 1500) + "\n" + Http(10, 20) + Http(20, 2000, "/x"));
  }

  // extra is merged with update, so a top-level key in it replaces the default, as "rules" does in
  // the plugin tests.
  void WriteConfig(json extra) {
    json cfg = {{"rules", {"main.vtl"}}, {"plugins", json::array()}, {"metrics", ""}};
    cfg.update(extra);
    Spit(dir_.File("vantorel.json"), cfg.dump());
  }

  // Every call gets "test --config <fixture config>" in front of the given arguments.
  Result<json> Test(std::vector<std::string> args) {
    args.insert(args.begin(), {"test", "--config", dir_.File("vantorel.json")});
    std::ostringstream out;
    auto st = ops::Run(Context(), "rules", args, out);
    if (!st) return Err(st.error());
    return json::parse(out.str());
  }

  TempDir dir_;
};

// Three events: two slow requests (1500 and 2000 ms) plus one volume event. The 20 ms request
// gives slow its one when_false out of three matched inputs.
TEST_F(RulesTest, CountsTracesAndPreviewsRedactedEventsWithWindowsClosedAtTheEnd) {
  auto r = Test({"--input", dir_.File("in.ndjson")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["dry_run"], true);
  EXPECT_EQ((*r)["records"], 3);
  EXPECT_EQ((*r)["preview_limit"], 100);
  ASSERT_EQ((*r)["versions"].size(), 1u);
  const json& v = (*r)["versions"][0];
  EXPECT_EQ(v["files"], json::array({dir_.File("main.vtl")}));
  ASSERT_EQ(v["compiled_rules"].size(), 3u);
  EXPECT_EQ(v["compiled_rules"][0]["id"], "slow");
  EXPECT_EQ(v["compiled_rules"][0]["on"], "http.transaction");
  // The compiled rule version is a 16-character string.
  EXPECT_EQ(v["compiled_rules"][0]["version"].get<std::string>().size(), 16u);
  // Two slow requests, and the one-minute window still open at the end of
  // the input is closed and reported (no warming window in a replay).
  EXPECT_EQ(v["events"], 3);
  EXPECT_EQ(v["rules"]["slow"], json({{"emitted", 2}, {"matched_input", 3}, {"when_false", 1}}));
  EXPECT_EQ(v["rules"]["per_minute"]["emitted"], 1);
  // dns_any matched nothing but still appears, as an empty object.
  EXPECT_EQ(v["rules"]["dns_any"], json::object());
  EXPECT_EQ(v["late"], 0);
  EXPECT_EQ(v["state_overflows"], 0);
  ASSERT_EQ(v["preview"].size(), 3u);
  const json& first = v["preview"][0];
  EXPECT_EQ(first["name"], "http.slow");
  EXPECT_EQ(first["rule_id"], "slow");
  // http.path is sensitive: the privacy policy redacts it.
  EXPECT_EQ(first["fields"]["path"], "[REDACTED]");
  // The volume event comes last because its window is only closed by Finish after the input.
  // requests is 3 because seconds 0, 10 and 20 fall in one 60s window.
  EXPECT_EQ(v["preview"][2]["name"], "http.volume");
  EXPECT_EQ(v["preview"][2]["fields"]["requests"], 3);
}

// The policy's raw_fields for service "shop" lets http.path through. --preview 1 keeps one event
// while events still counts all three.
TEST_F(RulesTest, RawFieldsAllowedByThePolicyStayInThePreview) {
  WriteConfig({{"privacy", {{"raw_fields", {{"shop", {"http.path"}}}}}}});
  auto r = Test({"--input", dir_.File("in.ndjson"), "--preview", "1"});
  ASSERT_TRUE(r) << r.error().message();
  const json& v = (*r)["versions"][0];
  ASSERT_EQ(v["preview"].size(), 1u);
  EXPECT_EQ(v["preview"][0]["fields"]["path"], "/api");
  EXPECT_EQ(v["events"], 3);
}

// Preview 0 keeps the counts with an empty preview; 1001 and -1 are both outside 0..1000.
TEST_F(RulesTest, PreviewZeroKeepsCountsAndOutOfRangeFails) {
  auto r = Test({"--input", dir_.File("in.ndjson"), "--preview", "0"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["versions"][0]["preview"], json::array());
  EXPECT_EQ((*r)["versions"][0]["events"], 3);
  for (const char* bad : {"1001", "-1"}) {
    auto fail = Test({"--input", dir_.File("in.ndjson"), "--preview", bad});
    ASSERT_FALSE(fail);
    EXPECT_EQ(fail.error().message(), "preview must be 0..1000");
  }
}

// The candidate's 1800 ms threshold keeps only the 2000 ms request: one emitted and two when_false
// (1500 and 20). Records are counted once for both sets.
TEST_F(RulesTest, CompareRulesReportsTheCandidateSecond) {
  Spit(dir_.File("candidate.vtl"), R"(rule "slower" do on "http.transaction"
    when duration_ms >= 1800 emit "http.slower" do message = "slower" end end)");
  auto r = Test({"--input", dir_.File("in.ndjson"), "--compare-rules", dir_.File("candidate.vtl")});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ((*r)["versions"].size(), 2u);
  EXPECT_EQ((*r)["versions"][0]["files"], json::array({dir_.File("main.vtl")}));
  const json& cand = (*r)["versions"][1];
  EXPECT_EQ(cand["files"], json::array({dir_.File("candidate.vtl")}));
  EXPECT_EQ(cand["events"], 1);
  EXPECT_EQ(cand["rules"],
            json({{"slower", {{"emitted", 1}, {"matched_input", 3}, {"when_false", 2}}}}));
  EXPECT_EQ((*r)["records"], 3);
}

// Each case checks only a prefix of the error. The third record's unknown type gives "record 3: "
// despite the blank line. The broken rule file's error starts with its path. A missing input gives
// the open error. --format pcap with the default "-" input is refused. A leftover positional
// argument gives the usage text.
TEST_F(RulesTest, Failures) {
  Spit(dir_.File("bad-type.ndjson"), Http(0, 1) + "\n" + Http(1, 1) + Http(2, 1, "/", "nope.kind"));
  Spit(dir_.File("dup.vtl"), R"(rule "slow" do on "http.transaction" when true
    emit "x" do message = "x" end end)");
  Spit(dir_.File("broken.vtl"), "rule \"x\" do\n  on \"http.transaction\"\n  when 1 +\nend\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;  // prefix of the error
  } cases[] = {
      {{"--input", dir_.File("bad-type.ndjson")}, "record 3: "},
      {{"--input", dir_.File("in.ndjson"), "--compare-rules", dir_.File("broken.vtl")},
       dir_.File("broken.vtl") + ":"},
      {{"--input", dir_.File("in.ndjson"), "--format", "csv"},
       "input format must be ndjson, pcap or stream"},
      {{"--input", dir_.File("missing.ndjson")},
       "open " + dir_.File("missing.ndjson") + ": no such file or directory"},
      {{"--format", "pcap"}, "pcap and stream input must be a file"},
      {{"--input", dir_.File("in.ndjson"), "extra"},
       "usage: rules test --config FILE --input FILE --format ndjson|pcap|stream "
       "[--compare-rules FILE]"},
  };
  for (const auto& c : cases) {
    auto r = Test(c.args);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message) << r.error().message();
  }
  // The unknown type's own validation message follows the record number.
  auto r = Test({"--input", dir_.File("bad-type.ndjson")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("nope.kind"), std::string::npos) << r.error().message();

  std::ostringstream out;
  // Any action other than "test" yields the usage text.
  auto st = ops::Run(Context(), "rules", {"check"}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().substr(0, 17), "usage: rules test");
}

// The built-in "dns_error" rule over a real dig/dnsmasq capture: one
// NOERROR and one NXDOMAIN answer, so exactly one event.
TEST_F(RulesTest, PcapThroughTheAnalyzerWithTheDNSPlugin) {
  fs::create_directories(dir_.File("plugins"));
  fs::copy(std::string(VTL_BINARY_DIR) + "/plugins/dns", dir_.File("plugins/dns"),
           fs::copy_options::recursive);
  Spit(dir_.File("dns.vtl"), R"(rule "dns_error" do
  on "dns.transaction"
  where not incomplete
  when dns.rcode ~= nil and dns.rcode ~= "NOERROR"
  emit "dns.error" do
    message = "DNS response returned an error"
    code = dns.rcode
  end
end
)");
  WriteConfig({{"rules", {"dns.vtl"}}, {"plugins", {"plugins"}}});
  auto r = Test({"--format", "pcap", "--input",
                 std::string(VTL_SOURCE_DIR) + "/tests/data/pcaps/dns_udp_cname_nxdomain.pcap"});
  ASSERT_TRUE(r) << r.error().message();
  const json& v = (*r)["versions"][0];
  EXPECT_GE((*r)["records"].get<int>(), 2);
  EXPECT_EQ(v["events"], 1);
  ASSERT_EQ(v["preview"].size(), 1u);
  EXPECT_EQ(v["preview"][0]["fields"]["code"], "NXDOMAIN");
  EXPECT_EQ(v["rules"]["dns_error"]["emitted"], 1);
  EXPECT_EQ(v["rules"]["dns_error"]["when_false"], 1);
}

// A framed stream of OPEN, DATA and CLOSE frames on one connection goes through the demo plugin.
// The payload's three lines contain "hello" twice, so two events are emitted and --preview 5 keeps
// both.
TEST_F(RulesTest, FramedStreamThroughTheAnalyzerWithTheDemoPlugin) {
  fs::create_directories(dir_.File("plugins"));
  fs::copy(std::string(VTL_BINARY_DIR) + "/plugins/demo_tcp", dir_.File("plugins/demo_tcp"),
           fs::copy_options::recursive);
  Spit(dir_.File("demo.vtl"), R"(rule "hello" do on "demo_tcp.message"
    when demo_tcp.value == "hello" emit "demo.hello" do message = "hello seen" value = demo_tcp.value end end)");
  WriteConfig({{"rules", {"demo.vtl"}},
               {"plugins", {"plugins"}},
               {"capture", {{"application_source", "endpoint"}}}});
  std::string stream;
  int64_t ts = 1700000000000000000;
  auto add = [&](wire::Frame f) {
    f.set_version(wire::kStreamVersion);
    f.set_connection_id("conn-1");
    // Each frame gets a distinct timestamp, one nanosecond after the previous one.
    f.set_timestamp_ns(ts++);
    auto encoded = wire::Encode(f);
    ASSERT_TRUE(encoded);
    stream += *encoded;
  };
  wire::Frame open;
  open.set_kind(wire::Frame::OPEN);
  open.set_protocol("VTL_DEMO_TCP");
  open.set_source_ip("10.0.0.1");
  open.set_source_port(40000);
  open.set_destination_ip("10.0.0.2");
  open.set_destination_port(19090);
  add(open);
  wire::Frame data;
  data.set_kind(wire::Frame::DATA);
  data.set_originator(true);
  data.set_payload("hello\nbye\nhello\n");
  add(data);
  wire::Frame end;
  end.set_kind(wire::Frame::CLOSE);
  add(end);
  Spit(dir_.File("in.stream"), stream);

  auto r = Test({"--format", "stream", "--input", dir_.File("in.stream"), "--preview", "5"});
  ASSERT_TRUE(r) << r.error().message();
  const json& v = (*r)["versions"][0];
  EXPECT_EQ(v["events"], 2);
  EXPECT_EQ(v["rules"]["hello"]["emitted"], 2);
  ASSERT_EQ(v["preview"].size(), 2u);
  // demo_tcp.value is sensitive in the plugin's schema.
  EXPECT_EQ(v["preview"][0]["fields"]["value"], "[REDACTED]");
}

}  // namespace
}  // namespace vtl::ops
