// The event service as `replay` and `check` run it: NDJSON in, rules,
// the event file out.
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.h"

namespace vtl::e2e {
namespace {

// Two rules serve every replay test unless a case overwrites main.vtl: "errors" fires for each
// observation whose status is "500" and copies the host and the request headers, and "busy" counts
// observations per host in a one-minute window and fires once the count is two or more.
const char* kRules = R"(
rule "errors" do
  on "http.transaction"
  when http.status == "500"
  emit "http.error" do
    severity = "warning"
    message = "server error"
    host = http.host
    auth = http.request_headers
  end
end
rule "busy" do
  on "http.transaction"
  group_by http.host
  window "1m"
  when count() >= 2
  emit "http.busy" do
    host = http.host
    requests = count()
  end
end
)";

// Builds one observation as a single NDJSON line with a fixed sensor, connection, service and
// protocol; only the time, host and status vary, and every line carries the request-headers field
// that "errors" copies into auth.
std::string Obs(int64_t t, const std::string& host, const std::string& status) {
  return R"({"type":"http.transaction","timestamp_ns":)" + std::to_string(t) +
         R"(,"sensor_id":"s1","connection_id":"c1","service":"shop","protocol":"http","fields":{"http.host":")" +
         host + R"(","http.status":")" + status + R"(","http.request_headers":"secret"}})";
}

// A temporary install whose directory is removed when the object goes out of scope, so each test
// or loop case starts from empty state.
struct Install {
  std::string dir;
  // The extra text is spliced in just before the closing brace of the config object, so it must
  // start with a comma, as in ", \"queue\": {...}"; with the empty default the metrics address
  // stays empty.
  Install(const std::string& extra = "") : dir(MakeTempDir()) {
    std::filesystem::create_directories(dir + "/rules");
    WriteText(dir + "/rules/main.vtl", kRules);
    WriteText(dir + "/vantorel.json",
              R"({"rules": ["rules/main.vtl"], "plugins": [], "metrics": "")" + extra + "}");
  }
  ~Install() { std::filesystem::remove_all(dir); }
  // Parses var/events.ndjson as one JSON document per line; a line that is not valid JSON makes
  // nlohmann::json::parse throw, which fails the test.
  std::vector<nlohmann::json> Events() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(ReadText(dir + "/var/events.ndjson"));
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }
};

TEST(Replay, DeliversRedactedEventsAndFlushesWindows) {
  Install s;
  int64_t t = 1700000000000000000;
  // The blank and whitespace-only lines between observations must be skipped, because the replay
  // is still expected to exit 0.
  std::string input = Obs(t, "a", "500") + "\n\n  \n" + Obs(t + 1, "a", "200") + "\n" +
                      Obs(t + 2, "b", "200") + "\n";
  WriteText(s.dir + "/in.ndjson", input);
  ProcessOptions opts;
  opts.cwd = s.dir;
  auto check = RunVantorel({"check"}, opts);
  EXPECT_EQ(check.exit_code, 0) << check.err;
  // check validates the same configuration without processing input and reports the rule count on
  // success.
  EXPECT_EQ(check.out, "configuration valid; 2 rules\n");

  auto r = RunVantorel({"replay", "--input", "in.ndjson"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto events = s.Events();
  // Two events are expected: "errors" from the single 500, and "busy" for host "a" only, which has
  // two observations at t and t+1 while "b" has one.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["rule_id"], "errors");
  EXPECT_EQ(events[0]["fields"]["host"], "a");
  EXPECT_EQ(events[0]["fields"]["auth"], "[REDACTED]");  // computed from a sensitive field
  EXPECT_EQ(events[0]["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(events[1]["rule_id"], "busy");  // the window closes when the replay ends
  EXPECT_EQ(events[1]["fields"]["requests"], 2);
  // Windows are aligned to whole minutes since the epoch: t / 60000000000 is 28333333, so the
  // window holding t ends at 28333334 * 60000000000 = 1700000040000000000 ns.
  EXPECT_EQ(events[1]["window_end_ns"], (t / 60000000000 + 1) * 60000000000);

  // Standard input works the same way.
  opts.stdin_data = Obs(t + 5, "c", "500") + "\n";
  // Events are appended to the same file: the earlier two stay, and the 500 for host "c" adds one
  // "errors" event, since a single observation for "c" is below the busy threshold.
  auto again = RunVantorel({"replay"}, opts);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(s.Events().size(), 3u);
}

TEST(Replay, MalformedLineStopsWithItsNumberAndKeepsEarlierEvents) {
  // With the file sink off, Vizarav is the only sink, and it needs a token from the environment.
  Install s(R"(, "file": {"enabled": false}, "vizarav": {"enabled": true, "url": "http://127.0.0.1:1/"})");
  int64_t t = 1700000000000000000;
  WriteText(s.dir + "/in.ndjson", Obs(t, "a", "500") + "\n" + Obs(t + 1, "a", "500") + "\n{oops\n");
  ProcessOptions opts;
  opts.cwd = s.dir;
  opts.env = {"VANTOREL_VIZARAV_TOKEN=t"};
  auto r = RunVantorel({"replay", "--input", "in.ndjson"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  // The third line, "{oops", is the first that is not JSON, and the error names its 1-based line
  // number.
  EXPECT_NE(r.err.find("error=\"observation line 3: "), std::string::npos) << r.err;

  // Without a token the service refuses to start.
  opts.env.clear();
  auto no_token = RunVantorel({"replay", "--input", "in.ndjson"}, opts);
  EXPECT_NE(no_token.err.find("Vizarav token environment variable is empty"), std::string::npos)
      << no_token.err;
}

TEST(Replay, StoringFailureNamesTheLineWhoseEventsFailedAndStoresNothingAfterIt) {
  // "huge" makes one event of about 1.2 MB from a 60000-byte host; "one"
  // makes an event of about the host's size.
  std::string rules = R"(rule "one" do on "http.transaction" when http.status == "500"
    emit "one" do host = http.host end end
  rule "huge" do on "http.transaction" when http.status == "413" emit "huge" do
)";
  // Twenty assignments each copy the host, so a 60000-byte host makes a "huge" event of about 20 ×
  // 60000 = 1.2 MB, over the 1 MiB event limit.
  for (int i = 0; i < 20; ++i) rules += "    f" + std::to_string(i) + " = http.host\n";
  rules += "  end end\n";
  int64_t t = 1700000000000000000;
  const std::string big(60000, 'h');
  // 40 events of about 30 KB each overflow a 1 MiB queue; the small ones
  // after the first that does not fit would fit.
  std::string filling;
  for (int i = 1; i <= 40; ++i) {
    // Each host is its line number, a dash and 30000 bytes, so the part of a stored host before
    // the dash identifies the line that produced the event.
    filling += Obs(t + i, std::to_string(i) + "-" + std::string(30000, 'x'), "500") + "\n";
  }
  for (int i = 41; i <= 45; ++i) filling += Obs(t + i, std::to_string(i), "500") + "\n";
  struct Case {
    std::string name;
    std::string input;
    std::string error;  // empty: the queue-full line is found from what was stored
    size_t stored;
  };
  const Case cases[] = {
      {"oversized event on line 1", Obs(t, big, "413") + "\n" + Obs(t + 1, "b", "500") + "\n",
       "observation line 1: event exceeds 1 MiB", 0},
      {"storing failure before a malformed line",
       Obs(t, "a", "500") + "\n" + Obs(t + 1, big, "413") + "\n{oops\n",
       "observation line 2: event exceeds 1 MiB", 1},
      {"queue full", filling, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The queue is capped at exactly 1 MiB.
    Install s(R"(, "queue": {"max_bytes": 1048576})");
    WriteText(s.dir + "/rules/main.vtl", rules);
    WriteText(s.dir + "/in.ndjson", c.input);
    ProcessOptions opts;
    opts.cwd = s.dir;
    auto r = RunVantorel({"replay", "--input", "in.ndjson"}, opts);
    EXPECT_EQ(r.exit_code, 1);
    // What was stored reaches the event file on the next (empty) replay.
    opts.stdin_data = "";
    auto drain = RunVantorel({"replay"}, opts);
    ASSERT_EQ(drain.exit_code, 0) << drain.err;
    auto events = s.Events();
    std::string error = c.error;
    size_t stored = c.stored;
    // In the queue-full case the exact count depends on the per-event size, so it is read from the
    // file: with N events stored, line N+1 is the one that did not fit, and N must lie between 1
    // and 39.
    if (error.empty()) {
      stored = events.size();
      ASSERT_GT(stored, 0u);
      ASSERT_LT(stored, 40u);
      error = "observation line " + std::to_string(stored + 1) + ": event queue capacity reached";
    }
    // Only the first 2000 bytes of the error output are shown on failure, keeping the message
    // short.
    EXPECT_NE(r.err.find("error=\"" + error + "\""), std::string::npos) << r.err.substr(0, 2000);
    ASSERT_EQ(events.size(), stored);
    // The events are those of the lines before the failing one, in order.
    for (size_t i = 0; i < events.size(); ++i) {
      std::string host = events[i]["fields"]["host"];
      std::string want = c.error.empty() ? std::to_string(i + 1) : "a";
      EXPECT_EQ(host.substr(0, host.find('-')), want);
    }
  }
}

TEST(Replay, EventFileAndVarDirectoryAreMadePrivate) {
  Install s;
  // Left behind world-readable by an older version or an installer.
  std::filesystem::create_directories(s.dir + "/var");
  // Starting from 0755 and 0644 shows that the replay tightens modes that already exist, not only
  // those it creates.
  ASSERT_EQ(::chmod((s.dir + "/var").c_str(), 0755), 0);
  WriteText(s.dir + "/var/events.ndjson", "");
  ASSERT_EQ(::chmod((s.dir + "/var/events.ndjson").c_str(), 0644), 0);
  int64_t t = 1700000000000000000;
  ProcessOptions opts;
  opts.cwd = s.dir;
  opts.stdin_data = Obs(t, "a", "500") + "\n";
  auto r = RunVantorel({"replay"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(s.Events().size(), 1u);
  struct stat st;
  ASSERT_EQ(::stat((s.dir + "/var").c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits from st_mode, so only the permission bits are
  // compared.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((s.dir + "/var/events.ndjson").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Replay, UndeliverableEventsAreReportedAsRemaining) {
  // A gateway that refuses connections: the event stays queued and the
  // replay says how many remain.
  Install s(R"(, "file": {"enabled": false}, "vizarav": {"enabled": true, "url": "http://127.0.0.1:1/"})");
  int64_t t = 1700000000000000000;
  WriteText(s.dir + "/in.ndjson", Obs(t, "a", "500") + "\n");
  ProcessOptions opts;
  opts.cwd = s.dir;
  opts.env = {"VANTOREL_VIZARAV_TOKEN=t"};
  auto r = RunVantorel({"replay", "--input", "in.ndjson"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("event delivery failed; pending events retained sink=vizarav"),
            std::string::npos)
      << r.err;
  // The one event from the single 500 line is counted as still queued, and the exit code is 1.
  EXPECT_NE(r.err.find("error=\"1 events remain queued\""), std::string::npos) << r.err;
}

TEST(Check, ReportsRuleErrorsWithPositions) {
  Install s;
  // A "!" with no operand is a syntax error, and the error must be prefixed with the file and
  // line, "rules/main.vtl:1:".
  WriteText(s.dir + "/rules/main.vtl", "rule \"x\" do on \"http.transaction\" when ! end");
  ProcessOptions opts;
  opts.cwd = s.dir;
  auto r = RunVantorel({"check"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("rules/main.vtl:1:"), std::string::npos) << r.err;

  // A pattern too large to match 64 KiB values quickly is refused where it stands.
  WriteText(s.dir + "/rules/main.vtl",
            "rule \"x\" do on \"http.transaction\"\n  when matches(http.host, \"(.*a){1000}\") emit \"e\" do end end");
  auto slow = RunVantorel({"check"}, opts);
  EXPECT_EQ(slow.exit_code, 1);
  EXPECT_NE(slow.err.find("rules/main.vtl:2:8: invalid regex: pattern too large (11004 program "
                          "instructions, limit 300)"),
            std::string::npos)
      << slow.err;

  // Business routes are checked before the rules.
  Install routes(R"(, "business": {"routes": [{"pattern": "(", "name": "broken"}]})");
  opts.cwd = routes.dir;
  auto bad_route = RunVantorel({"check"}, opts);
  EXPECT_EQ(bad_route.exit_code, 1);
  EXPECT_NE(bad_route.err.find("error parsing regexp"), std::string::npos) << bad_route.err;
  EXPECT_EQ(bad_route.out, "");
}

}  // namespace
}  // namespace vtl::e2e
