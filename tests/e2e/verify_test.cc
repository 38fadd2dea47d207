// status, verify and onboard against real `run` and `analyze` processes
// with the HTTP parser package: the canary goes through the stream socket,
// the parser, the rules, the queue and the event file.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.h"

namespace vtl::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Calls f every 20ms until it returns true or the limit (30s by default) passes, then returns
// false, so callers wrap it in ASSERT_TRUE to end the test instead of hanging.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Builds a fresh directory holding a recursive copy of the built protocol plugins and an empty
// main.vtl, so the relative "rules" and "plugins" paths in the config resolve when a process runs
// with this directory as its working directory.
std::string Prepare() {
  std::string dir = MakeTempDir();
  fs::create_directories(dir + "/plugins");
  fs::copy(std::string(VTL_BINARY_DIR) + "/plugins/protocols", dir + "/plugins/protocols",
           fs::copy_options::recursive);
  WriteText(dir + "/main.vtl", "");
  return dir;
}

std::string Config(int port) {
  return R"({"rules": ["main.vtl"], "plugins": ["plugins"], "sensor_id": "e2e",
    "verification": {"enabled": true}, "metrics": "127.0.0.1:)" +
         std::to_string(port) + "\"}";
}

// Asks the process to shut down with SIGTERM, then expects exit status 0 within Wait's limit of
// 30, printing its stderr if not.
void Stop(const Background& proc) {
  ::kill(proc.pid, SIGTERM);
  EXPECT_EQ(Wait(proc, 30), 0) << ReadText(proc.err_path);
}

// The exit status and the printed document of one command.
std::pair<int, json> Command(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> full = args;
  full.insert(full.end(), {"--config", dir + "/vantorel.json"});
  auto r = RunVantorel(full);
  // Parsing with exceptions off yields a discarded value for non-JSON output, so a bad document
  // fails the expectation and shows stdout and stderr instead of throwing.
  json doc = json::parse(r.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
  return {r.exit_code, doc};
}

TEST(Verify, CanaryPassesEveryStageAgainstRealProcesses) {
  std::string dir = Prepare();
  ProcessOptions opts;
  opts.cwd = dir;
  // The ready line is checked once without polling, so it must already be in stderr when StartRun
  // returns; the analyzer is started afterwards and polled for its own ready line.
  auto service = StartRun(opts, Config);
  ASSERT_NE(ReadText(service.proc.err_path).find("service ready"), std::string::npos)
      << ReadText(service.proc.err_path);
  auto analyzer = StartVantorel({"analyze"}, opts);
  ASSERT_TRUE(Eventually([&] {
    return ReadText(analyzer.err_path).find("analyzer ready") != std::string::npos;
  })) << ReadText(analyzer.err_path);

  // Every component is fresh and built from the same executable.
  ASSERT_TRUE(Eventually([&] { return Command({"status", "--component", "all"}, dir).second.value("ready", false); }));
  // Only after the polled status reports ready is --require-ready run, and it must then exit 0
  // with an empty findings array.
  auto [status_rc, status] = Command({"status", "--component", "all", "--require-ready"}, dir);
  EXPECT_EQ(status_rc, 0) << status.dump(2);
  EXPECT_EQ(status["findings"], json::array());
  // Equal hashes show that both processes were started from the same executable.
  EXPECT_EQ(status["main"]["binary_sha256"], status["analyzer"]["binary_sha256"]);

  // The canary bypasses packet capture, so that check stays not_verified while parser, rules and
  // delivery must pass and the file sink must acknowledge.
  auto [rc, doc] = Command({"verify", "--canary", "--timeout", "60s"}, dir);
  ASSERT_EQ(rc, 0) << doc.dump(2) << ReadText(service.proc.err_path);
  EXPECT_EQ(doc["passed"], true);
  EXPECT_EQ(doc["scope"], "synthetic_pipeline");
  EXPECT_EQ(doc["service"], "vantorel-verification");
  EXPECT_EQ(doc["sinks"], (json{{"file", "acknowledged"}}));
  // Canary connection ids begin with the seven characters "verify_".
  EXPECT_EQ(doc["connection_id"].get<std::string>().substr(0, 7), "verify_");
  EXPECT_EQ(doc["checks"],
            (json{{{"name", "capture"},
                   {"state", "not_verified"},
                   {"detail", "synthetic stream bypasses packet capture and TLS probes"}},
                  {{"name", "parser"}, {"state", "passed"}, {"detail", "new complete observation received"}},
                  {{"name", "rules"},
                   {"state", "passed"},
                   {"detail", "matching observation type evaluated by loaded rules"}},
                  {{"name", "delivery"},
                   {"state", "passed"},
                   {"detail", "all configured sinks acknowledged the event"}}}));
  // The acknowledged event is in the event file.
  EXPECT_NE(ReadText(dir + "/var/events.ndjson").find(doc["event_id"].get<std::string>()),
            std::string::npos);

  // Onboarding with the canary nests a verification result and a runtime readiness result, and
  // each of its checks must be passed.
  auto [onboard_rc, onboarded] = Command({"onboard", "--canary", "--timeout", "60s"}, dir);
  ASSERT_EQ(onboard_rc, 0) << onboarded.dump(2);
  EXPECT_EQ(onboarded["passed"], true);
  EXPECT_EQ(onboarded["scope"], "synthetic_pipeline");
  EXPECT_EQ(onboarded["verification"]["passed"], true);
  EXPECT_EQ(onboarded["runtime"]["ready"], true);
  for (const auto& c : onboarded["checks"]) EXPECT_EQ(c["state"], "passed") << c.dump();

  // A business service that sends nothing: the deadline names the stage.
  auto [quiet_rc, quiet] = Command({"verify", "--service", "shop", "--timeout", "1s"}, dir);
  // Nothing sends traffic for "shop", so the 1s deadline expires, the exit status is 1 and the
  // first check names the stage still waiting.
  EXPECT_EQ(quiet_rc, 1);
  EXPECT_EQ(quiet["reason"],
            "verification deadline reached; inspect failed or waiting stages with status and doctor");
  EXPECT_EQ(quiet["checks"][0]["detail"], "no business traffic observed yet");

  // With the service stopped the analyzer still answers for itself.
  Stop(service.proc);
  // With main stopped, the analyzer's own status still exits 0 but reports main as not live; plain
  // status, which asks main, exits 1.
  auto [analyzer_rc, analyzer_doc] = Command({"status", "--component", "analyzer"}, dir);
  EXPECT_EQ(analyzer_rc, 0) << analyzer_doc.dump(2);
  EXPECT_EQ(analyzer_doc["main"]["live"], false);
  EXPECT_EQ(analyzer_doc["findings"][0]["reason"], "main_not_ready");
  auto [main_rc, main_doc] = Command({"status"}, dir);
  EXPECT_EQ(main_rc, 1);
  EXPECT_EQ(main_doc["error"], "main service status unavailable");
  auto [down_rc, down] = Command({"verify", "--canary", "--timeout", "2s"}, dir);
  EXPECT_EQ(down_rc, 1);
  EXPECT_EQ(down["reason"], "local status endpoint unavailable");
  // Without --canary or --service, onboard waits on readiness only; after 10s the first check has
  // passed and the second has failed.
  auto [wait_rc, waited] = Command({"onboard", "--timeout", "10s"}, dir);
  EXPECT_EQ(wait_rc, 1);
  EXPECT_EQ(waited["reason"], "collection coverage did not become ready before deadline");
  EXPECT_EQ(waited["checks"][0]["state"], "passed");
  EXPECT_EQ(waited["checks"][1]["state"], "failed");
  EXPECT_EQ(waited["runtime"]["findings"][0]["reason"], "main_not_ready");
  Stop(analyzer);
  fs::remove_all(dir);
}

TEST(Verify, RefusesBadSelectionsBeforeAnythingIsPrinted) {
  std::string dir = Prepare();
  // This config lacks verification and metrics settings, so the single well-formed selection gets
  // past argument checks and fails on the config instead.
  WriteText(dir + "/vantorel.json", R"({"rules": ["main.vtl"], "plugins": ["plugins"]})");
  // The cases cover both selectors together, neither, the canary's own service name, a
  // 257-character name, timeouts of 3m, 500ms and 0s outside 1s..2m, and --expect-type without
  // --service.
  const std::string selection = "select --canary or --service; use bounded metadata and timeout 1s..2m";
  const std::string onboard =
      "use readiness only, --canary, or --service with optional business expectations; timeout 1s..2m";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"verify", "--canary", "--service", "shop"}, selection},
      {{"verify", "--service", "vantorel-verification"}, selection},
      {{"verify"}, selection},
      {{"verify", "--canary", "--timeout", "3m"}, selection},
      {{"verify", "--canary", "--timeout", "500ms"}, selection},
      {{"verify", "--service", std::string(257, 's')}, selection},
      {{"verify", "--canary"}, "verify requires verification.enabled and a local metrics endpoint"},
      {{"onboard", "--canary", "--service", "shop"}, onboard},
      {{"onboard", "--expect-type", "http.transaction"}, onboard},
      {{"onboard", "--timeout", "0s"}, onboard},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--config", dir + "/vantorel.json"});
    auto r = RunVantorel(args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.out, "");
    // Each refusal must leave stdout empty and quote the expected message on stderr as
    // error="...".
    EXPECT_NE(r.err.find("error=\"" + c.error + "\""), std::string::npos) << r.err;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vtl::e2e
