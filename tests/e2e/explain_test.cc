// `explain` against a real event service: an observation ingested by `run`
// with verification on shows up in the staged rows, in English and Chinese,
// and a fixture adds a rule replay.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "process.h"

namespace vtl::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Writes v as a base-128 varint, low seven bits first, setting the high bit on every byte but the
// last. For example, 300 gives 0xAC then 0x02.
void Varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// One OBSERVATION frame (kind 5, version 1) with its length prefix.
std::string ObservationFrame(const std::string& payload) {
  // Fixed header bytes for the frame kind and version stated above.
  std::string body = "\x08\x01\x10\x05";
  body.push_back('\x4a');
  // The payload length goes in as a varint right before the payload bytes.
  Varint(body, payload.size());
  body += payload;
  // The four-byte prefix is the body length in big-endian order, not counting the prefix itself. A
  // body of 300 bytes gets 00 00 01 2C.
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + body;
}

// Connects to a Unix stream socket at path and sends the bytes in a single write. Returns false if
// the connect fails or the write is short. A path longer than sun_path is cut short, and the
// zeroed address keeps it terminated.
bool Send(const std::string& path, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

// Calls f every 20 ms until it returns true, or returns false once limit has passed.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Wall-clock time in nanoseconds since the epoch, so the sent observation counts as recent to the
// service.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One JSON observation for the shop service. A duration_ms of 1000 or more satisfies the "slow"
// rule's condition.
std::string Observation(int64_t ts, double duration_ms) {
  return json{{"type", "http.transaction"},
              {"timestamp_ns", ts},
              {"sensor_id", "local"},
              {"connection_id", "c1"},
              {"service", "shop"},
              {"protocol", "http"},
              {"fields", {{"duration_ms", duration_ms}, {"http.path", "/checkout"}}}}
      .dump();
}

// Flattens the report's stages into "stage=state" strings in report order, so a whole pipeline can
// be compared in one assertion.
std::vector<std::string> States(const json& doc) {
  std::vector<std::string> out;
  for (const auto& r : doc["stages"]) {
    out.push_back(r["stage"].get<std::string>() + "=" + r["state"].get<std::string>());
  }
  return out;
}

TEST(Explain, StagesFromARunningServiceInBothLanguages) {
  std::string dir = MakeTempDir();
  WriteText(dir + "/main.vtl", R"(rule "slow" do on "http.transaction" when duration_ms >= 1000
    emit "http.slow" do message = "slow request" end end)");
  ProcessOptions opts;
  opts.cwd = dir;
  // Verification is turned on so that the service keeps recent observations for `explain` to
  // report.
  auto started = StartRun(opts, [](int port) {
    return R"({"rules": ["main.vtl"], "plugins": [], "verification": {"enabled": true},
      "metrics": "127.0.0.1:)" +
           std::to_string(port) + "\"}";
  });
  httplib::Client http("127.0.0.1", started.port);
  ASSERT_TRUE(Eventually([&] {
    auto r = http.Get("/healthz");
    return r && r->status == 200;
  })) << ReadText(started.proc.err_path);

  // Runs `explain` scoped to service shop and rule slow, with the extra arguments appended after
  // the fixed ones.
  auto explain = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {
        "explain", "--config", dir + "/vantorel.json", "--service", "shop", "--rule", "slow"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunVantorel(args, opts);
  };

  // Nothing seen yet.
  auto before = explain({"--lang", "en"});
  ASSERT_EQ(before.exit_code, 0) << before.err;
  json doc = json::parse(before.out);
  EXPECT_EQ(States(doc),
            (std::vector<std::string>{"collection=attention", "observation=waiting",
                                      "predicate=not_verified", "delivery.file=waiting"}));
  // The scope reports a capacity of 256 recent observations.
  EXPECT_EQ(doc["scope"],
            (json{{"service", "shop"}, {"rule", "slow"}, {"recent_observation_capacity", 256}}));
  EXPECT_EQ(doc["backend_indexing"], "not_verified");
  EXPECT_EQ(doc["runtime_rules"][0]["id"], "slow");
  EXPECT_TRUE(doc["queue"].is_object());
  EXPECT_FALSE(doc["findings"].empty());
  EXPECT_FALSE(doc.contains("replay"));

  // One slow request, evaluated, stored and delivered to the event file.
  ASSERT_TRUE(Send(dir + "/var/ingest.sock", ObservationFrame(Observation(NowNanos(), 1500))));
  // The event file can show the event before the service has recorded its acknowledgement.
  // `explain` is therefore polled until its last stage, delivery.file, reads acknowledged.
  ASSERT_TRUE(Eventually(
      [&] { return ReadText(dir + "/var/events.ndjson").find("http.slow") != std::string::npos; }));
  json after;
  ASSERT_TRUE(Eventually([&] {
    auto r = explain({"--lang", "en"});
    if (r.exit_code != 0) return false;
    after = json::parse(r.out);
    return after["stages"].back()["state"] == "acknowledged";
  })) << after.dump(2);
  EXPECT_EQ(States(after),
            (std::vector<std::string>{"collection=attention", "observation=observed",
                                      "predicate=not_verified", "delivery.file=acknowledged"}));
  EXPECT_EQ(after["stages"][1]["reason"],
            "Recent relevant observations: 1; incomplete/truncated/late: 0; associated events: 1.");
  EXPECT_EQ(after["observations"]["observations"][0]["service"], "shop");

  // Chinese, from the locale, with a replayed fixture.
  WriteText(dir + "/fixture.ndjson", Observation(1700000000000000000, 2000) + "\n");
  ProcessOptions zh = opts;
  // LC_ALL alone selects Chinese, with no --lang, and --rule is left out. next_action is still
  // expected in English.
  zh.env = {"LC_ALL=zh_CN.UTF-8"};
  auto chinese = RunVantorel({"explain", "--config", dir + "/vantorel.json", "--service", "shop",
                              "--input", dir + "/fixture.ndjson"},
                             zh);
  ASSERT_EQ(chinese.exit_code, 0) << chinese.err;
  json cn = json::parse(chinese.out);
  EXPECT_EQ(cn["stages"][1]["reason"], "最近的相关观测：1；不完整/截断/迟到：0；关联事件：1。");
  EXPECT_EQ(cn["stages"][1]["next_action"], "Replay rules");
  EXPECT_EQ(cn["replay"]["records"], 1);
  EXPECT_EQ(cn["replay"]["preview_limit"], 20);
  EXPECT_EQ(cn["replay"]["versions"][0]["events"], 1);

  ::kill(started.proc.pid, SIGTERM);
  // The service gets up to 30 s to exit cleanly after SIGTERM.
  EXPECT_EQ(Wait(started.proc, 30), 0) << ReadText(started.proc.err_path);

  // With the service stopped the readiness report still answers, and the
  // verification log is unavailable.
  auto stopped = explain({"--lang", "en"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  json down = json::parse(stopped.out);
  EXPECT_EQ(down["stages"][1]["state"], "unavailable");
  EXPECT_TRUE(down["observations"].is_null());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vtl::e2e
