// `events` over the event file that a real replay wrote, and the receipts of
// one event from the live service that delivered it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "process.h"

namespace vtl::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Builds one NDJSON observation line with a fixed sensor, connection and service, plus the given
// timestamp in nanoseconds and http.status.
std::string Obs(int64_t t, const std::string& status) {
  return R"({"type":"http.transaction","timestamp_ns":)" + std::to_string(t) +
         R"(,"sensor_id":"s1","connection_id":"c1","service":"shop","protocol":"http","fields":{"http.status":")" +
         status + R"("}})";
}

// A replay writes the event file. `events` then reads it offline, both without and with a running
// service.
TEST(Events, ReadsWhatReplayDeliveredAndAsksTheServiceForReceipts) {
  const std::string dir = MakeTempDir();
  std::filesystem::create_directories(dir + "/rules");
  WriteText(dir + "/rules/main.vtl",
            R"(rule "errors" do on "http.transaction" when http.status == "500"
    emit "http.error" do severity = "warning" message = "server error" end end)");
  // Builds the configuration for a metrics port. Port 0 is written for the offline steps, and
  // StartRun is handed the same builder.
  auto config = [](int port) {
    return R"({"rules": ["rules/main.vtl"], "plugins": [],
    "metrics": "127.0.0.1:)" +
           std::to_string(port) + "\"}";
  };
  WriteText(dir + "/vantorel.json", config(0));
  // Observations at t, t+1 and t+2 carry statuses 500, 200 and 500. The rule fires only on 500, so
  // two events are expected, at t and t+2.
  const int64_t t = 1700000000000000000;
  WriteText(dir + "/in.ndjson",
            Obs(t, "500") + "\n" + Obs(t + 1, "200") + "\n" + Obs(t + 2, "500") + "\n");
  ProcessOptions opts;
  opts.cwd = dir;
  auto replay = RunVantorel({"replay", "--input", "in.ndjson"}, opts);
  ASSERT_EQ(replay.exit_code, 0) << replay.err;

  auto events = RunVantorel({"events", "--config", "vantorel.json"}, opts);
  ASSERT_EQ(events.exit_code, 0) << events.err;
  json doc = json::parse(events.out);
  const json& history = doc["history"];
  ASSERT_EQ(history["events"].size(), 2u);
  EXPECT_EQ(history["events"][0]["timestamp_ns"], t + 2);  // newest first
  EXPECT_EQ(history["events"][1]["timestamp_ns"], t);
  const json& newest = history["events"][0];
  EXPECT_EQ(newest["name"], "http.error");
  EXPECT_EQ(newest["service"], "shop");
  EXPECT_EQ(newest["severity"], "warning");
  EXPECT_EQ(newest["rule_id"], "errors");
  EXPECT_EQ(newest["connection_id"], "c1");
  EXPECT_EQ(newest["source_file"], dir + "/var/events.ndjson");
  // History entries leave out the emitted message.
  EXPECT_FALSE(newest.contains("message"));
  EXPECT_EQ(history["files_scanned"], 1);
  // With one file scanned and no truncation, the bytes scanned must equal the whole event file's
  // size.
  EXPECT_EQ(history["bytes_scanned"], std::filesystem::file_size(dir + "/var/events.ndjson"));
  EXPECT_EQ(history["history_truncated"], false);
  const std::string id = newest["event_id"];

  // The service is stopped: the history still prints, the receipts are unconfirmed.
  auto stopped = RunVantorel({"events", "--config", "vantorel.json", "--id", id}, opts);
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  doc = json::parse(stopped.out);
  EXPECT_EQ(doc["delivery"], "unconfirmed");
  EXPECT_EQ(doc["delivery_error"], "delivery status unavailable");
  EXPECT_EQ(doc["history"]["events"].size(), 1u);
  EXPECT_EQ(doc["raw_capture_command"],
            "vantorel recording list --config vantorel.json --event-id " + id);

  auto started = StartRun(opts, config);
  auto& service = started.proc;
  httplib::Client http("127.0.0.1", started.port);
  bool up = false;
  // Polls /healthz every 20 ms for up to 20 s until the service answers 200.
  for (auto end = std::chrono::steady_clock::now() + 20s;
       !up && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
    auto res = http.Get("/healthz");
    up = res && res->status == 200;
  }
  ASSERT_TRUE(up) << ReadText(service.err_path);
  // The live query runs before SIGTERM. Its result is only checked after the service has stopped,
  // so a failed check never leaves the process running.
  auto live = RunVantorel({"events", "--config", "vantorel.json", "--id", id}, opts);
  ::kill(service.pid, SIGTERM);
  EXPECT_EQ(Wait(service), 0) << ReadText(service.err_path);
  ASSERT_EQ(live.exit_code, 0) << live.err;
  doc = json::parse(live.out);
  // With the service reachable, delivery becomes an object keyed by sink, and delivery_error is
  // omitted.
  EXPECT_EQ(doc["delivery"], json({{"file", "acknowledged"}})) << live.out;
  EXPECT_FALSE(doc.contains("delivery_error"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vtl::e2e
