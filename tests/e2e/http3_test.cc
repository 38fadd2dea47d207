// HTTP/3 end to end: the framed stream fixture of tests/data/http3 (OPEN,
// QUIC_STREAM and CLOSE frames as the endpoint QUIC probe sends them) replayed
// by `stream-replay` into a running `analyze` with the http3 package, whose
// transactions reach a running `run` and fire a rule.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "process.h"

namespace vtl::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(HTTP3, StreamReplayOfProbeFramesFiresARule) {
  std::string dir = MakeTempDir();
  fs::create_directories(dir + "/plugins");
  fs::copy(std::string(VTL_BINARY_DIR) + "/plugins/http3", dir + "/plugins/http3",
           fs::copy_options::recursive);
  fs::create_directories(dir + "/rules");
  WriteText(dir + "/rules/main.vtl",
            R"(rule "h3_failed" do on "http.transaction" when http.version == "3" and error
    emit "http3.failed" do message = "HTTP/3 request failed" end end)");
  ProcessOptions opts;
  opts.cwd = dir;
  // The fixture's frames carry the probe's sensor id.
  auto service = StartRun(opts, [](int port) {
    return R"({"rules": ["rules/main.vtl"], "plugins": ["plugins"], "sensor_id": "probe-a",
    "capture": {"application_source": "endpoint"}, "metrics": "127.0.0.1:)" +
           std::to_string(port) + "\"}";
  });
  auto analyzer = StartVantorel({"analyze"}, opts);
  ASSERT_TRUE(Eventually([&] {
    return ReadText(analyzer.err_path).find("analyzer ready") != std::string::npos;
  })) << ReadText(analyzer.err_path);

  auto replayed = RunVantorel({"stream-replay", "--input",
                               std::string(VTL_SOURCE_DIR) + "/tests/data/http3/requests.frames",
                               "--stream", dir + "/var/streams.sock"},
                              opts);
  EXPECT_EQ(replayed.exit_code, 0) << replayed.err;

  // Two failures: the 503 on stream 8 and the reset stream 16.
  std::string events = dir + "/var/events.ndjson";
  EXPECT_TRUE(Eventually([&] { return CountLines(ReadText(events), "\"http3.failed\"") == 2; }))
      << ReadText(events) << ReadText(analyzer.err_path) << ReadText(service.proc.err_path);
  EXPECT_NE(ReadText(events).find("quic/requests"), std::string::npos) << ReadText(events);

  ::kill(analyzer.pid, SIGTERM);
  EXPECT_EQ(Wait(analyzer, 30), 0) << ReadText(analyzer.err_path);
  ::kill(service.proc.pid, SIGTERM);
  EXPECT_EQ(Wait(service.proc, 30), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vtl::e2e
