// Real broker captures (Mosquitto, NATS, RabbitMQ) analyzed by `analyze
// --pcap` with the messaging packages, beside a running `run`: each
// protocol's records fire a rule whose event reaches the event file.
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

// Polls f every 20 ms and returns false once the limit, 30 s by default, has passed.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Counts occurrences of needle anywhere in text, not lines as such. Searching resumes one
// character past each match.
int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(Messaging, BrokerCapturesFireRules) {
  std::string dir = MakeTempDir();
  fs::create_directories(dir + "/plugins");
  // Each messaging package is copied from the build tree into the test's own plugins directory,
  // which the configuration lists.
  for (const char* pkg : {"mqtt", "nats", "amqp"}) {
    fs::copy(std::string(VTL_BINARY_DIR) + "/plugins/" + pkg, dir + "/plugins/" + pkg,
             fs::copy_options::recursive);
  }
  fs::create_directories(dir + "/rules");
  // Three rules, one per broker system. Only the MQTT rule excludes incomplete records, and it
  // also pins the operation and destination. The NATS and AMQP rules fire on any error.
  WriteText(dir + "/rules/main.vtl", R"(rule "will_delivered" do
  on "messaging.transaction"
  where not incomplete and messaging.system == "mqtt"
  when messaging.operation == "deliver" and messaging.destination == "status/device-7"
  emit "mqtt.will_delivered" do
    qos = messaging.qos
    status = messaging.status
  end
end
rule "nats_errors" do
  on "messaging.transaction"
  where messaging.system == "nats"
  when error
  emit "nats.error" do
    status = messaging.status
    operation = messaging.operation
  end
end
rule "amqp_refusals" do
  on "messaging.transaction"
  where messaging.system == "amqp"
  when error
  emit "amqp.refused" do
    status = messaging.status
    operation = messaging.operation
  end
end)");
  ProcessOptions opts;
  opts.cwd = dir;
  // network is given as the capture's application source, with sensor id e2e.
  auto service = StartRun(opts, [](int port) {
    return R"({"rules": ["rules/main.vtl"], "plugins": ["plugins"], "sensor_id": "e2e",
    "capture": {"application_source": "network"}, "metrics": "127.0.0.1:)" +
           std::to_string(port) + "\"}";
  });
  // Readiness is read once from the log right after StartRun, without polling.
  ASSERT_NE(ReadText(service.proc.err_path).find("service ready"), std::string::npos)
      << ReadText(service.proc.err_path);
  // In the order they were captured, as one sensor's traffic arrives.
  for (const char* capture :
       {"mqtt/will_message.pcap", "amqp/channel_errors.pcap", "nats/verbose_errors.pcap"}) {
    auto analyzed = RunVantorel(
        {"analyze", "--pcap", std::string(VTL_SOURCE_DIR) + "/tests/data/pcaps/" + capture}, opts);
    EXPECT_EQ(analyzed.exit_code, 0) << capture << ": " << analyzed.err;
  }

  // One will delivery, the two refused NATS operations, and the five AMQP
  // refusals (two handshakes, two queue declarations, an exchange declaration).
  std::string events = dir + "/var/events.ndjson";
  // Waits up to 30 s until the counts match exactly. An extra or missing event of any kind keeps
  // the wait going until it times out.
  EXPECT_TRUE(Eventually([&] {
    std::string text = ReadText(events);
    return CountLines(text, "\"mqtt.will_delivered\"") == 1 &&
           CountLines(text, "\"nats.error\"") == 2 && CountLines(text, "\"amqp.refused\"") == 5;
  })) << ReadText(events)
      << ReadText(service.proc.err_path);
  std::string text = ReadText(events);
  // Each expected fields object must appear verbatim, in this key order, somewhere in the event
  // file.
  for (const char* fields : {
           R"("fields":{"qos":1,"status":"0"})",
           R"("fields":{"operation":"subscribe","status":"Invalid Subject"})",
           R"("fields":{"operation":"connect","status":"ACCESS_REFUSED"})",
           R"("fields":{"operation":"queue.declare","status":"NOT_FOUND"})",
           R"("fields":{"operation":"exchange.declare","status":"COMMAND_INVALID"})",
       }) {
    EXPECT_NE(text.find(fields), std::string::npos) << fields << "\n" << text;
  }
  ::kill(service.proc.pid, SIGTERM);
  EXPECT_EQ(Wait(service.proc, 30), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vtl::e2e
