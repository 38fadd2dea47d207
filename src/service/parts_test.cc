/*
 * Tests the input channel's wake, byte budget, back-pressure and cancellation paths, the
 * verification log's ring window and filters through its snapshots, and the recorder notifier's
 * sent, failed and dropped counts against a real datagram socket.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "service/input.h"
#include "service/notifier.h"
#include "service/verification.h"
#include "telemetry/metrics.h"

namespace vtl::service {
namespace {

using namespace std::chrono_literals;
using telemetry::Metrics;

// The main loop is woken for work other than input (a committer that needs
// its checkpoint): a wake that comes before the wait is not lost, and a
// waiting payload is never held back by one.
TEST(InputChannel, WakeEndsAWaitWithoutAPayload) {
  Metrics m;
  InputChannel ch(4, 100, &m);
  // No Pop is waiting yet, so the flag this leaves makes the next Pop return empty at once despite
  // the hour-long timeout.
  ch.Wake();
  EXPECT_FALSE(ch.Pop(3600s));  // returns at once: the wake came first
  ASSERT_TRUE(ch.Push(Context(), "abc"));
  // A payload is queued when the flag is set: Pop returns it and clears the flag, so the last Pop
  // waits for the thread's own Wake.
  ch.Wake();
  auto p = ch.Pop(3600s);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "abc");
  std::thread waker([&] { ch.Wake(); });
  EXPECT_FALSE(ch.Pop(3600s));
  waker.join();
}

TEST(InputChannel, ByteBudgetAndBackPressure) {
  Metrics m;
  // One slot and a 10-byte budget: after "123456" the channel is full and 4 bytes of budget
  // remain.
  InputChannel ch(1, 10, &m);
  ASSERT_TRUE(ch.Push(Context(), "123456"));
  EXPECT_EQ(ch.Bytes(), 6);
  // Over the byte budget: dropped at once, the count restored.
  EXPECT_FALSE(ch.Push(Context(), "12345"));
  EXPECT_EQ(ch.Bytes(), 6);
  EXPECT_EQ(m.Get("input_byte_drops_total"), 1);

  // Full channel: waits, then drops after the room wait.
  EXPECT_FALSE(ch.Push(Context(), "12", nullptr, 30ms));
  // "12" fits the budget (6 + 2 = 8), so that send reaches the full slot, waits 30 ms and drops;
  // with the byte drop this makes two dropped observations.
  EXPECT_EQ(m.Get("input_queue_drops_total"), 1);
  EXPECT_EQ(m.Get("input_backpressure_waits_total"), 1);
  EXPECT_EQ(m.Get("input_backpressure_active"), 0);
  EXPECT_GE(m.Get("input_backpressure_nanoseconds_total"), 30'000'000);
  EXPECT_EQ(m.Get("observations_dropped_total"), 2);
  EXPECT_EQ(ch.Bytes(), 6);

  // Room appears while waiting.
  std::thread consumer([&] {
    std::this_thread::sleep_for(20ms);
    auto p = ch.TryPop();
    ASSERT_TRUE(p);
    ch.Release(p->size());
  });
  // The consumer's pop empties the channel to 0, at most half of capacity 1, so NotifyRoom wakes
  // this send; Release returns 6 bytes, leaving the 2 of "ab", which nothing releases.
  EXPECT_TRUE(ch.Push(Context(), "ab", nullptr, 2000ms));
  consumer.join();
  EXPECT_EQ(m.Get("input_backpressure_recovered_total"), 1);
  EXPECT_EQ(ch.Bytes(), 2);

  // Cancelled while waiting.
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  bool cancelled = false;
  // "c" fits the budget (2 + 1 = 3) but the slot holds "ab", so the send waits until the stop
  // source fires and reports cancellation.
  EXPECT_FALSE(ch.Push(Context(stop.get_token()), "c", &cancelled, 5000ms));
  canceller.join();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(m.Get("input_cancelled_total"), 1);
  EXPECT_EQ(m.Get("input_backpressure_active"), 0);
  EXPECT_EQ(*ch.Pop(10ms), "ab");
  EXPECT_FALSE(ch.Pop(1ms));
}

model::Record Obs(std::string type, std::string service) {
  model::Record r;
  r.type = std::move(type);
  r.service = std::move(service);
  r.sensor_id = "s1";
  r.connection_id = "c1";
  r.timestamp_ns = 7;
  return r;
}

TEST(VerificationLog, RingWindowAndFilters) {
  VerificationLog log("e");
  std::vector<std::pair<std::string, std::string>> rules = {
      {"r1", "http.transaction"},
      {"r2", "http.transaction"},
      {"r3", "dns.transaction"},
      {kVerificationRuleID, "http.transaction"}};
  model::Event ev;
  ev.id = "id1";
  ev.name = std::string(300, 'n');
  ev.service = "shop";
  ev.sensor_id = "s1";
  model::Event other = ev;
  other.service = "elsewhere";
  // Per the expectations below, one of the two events is kept with its 300-character name shown as
  // oversize_event_name, and the collector.stats record is not listed.
  log.RecordObservation(Obs("http.transaction", "shop"), {ev, other}, false, rules);
  log.RecordObservation(Obs("http.transaction", kVerificationService), {}, false, rules);
  log.RecordObservation(Obs("http.transaction", "shop"), {}, true, rules);
  log.RecordObservation(Obs("collector.stats", "shop"), {}, false, rules);
  auto snap = log.Snapshot(0, std::nullopt);
  ASSERT_EQ(snap["observations"].size(), 3u);
  // rules_evaluated is expected as 2, 3 and 0: the two http.transaction rules, those plus the
  // verification rule for the verification service, none for the late one.
  EXPECT_EQ(snap["observations"][0]["rules_evaluated"], 2);
  EXPECT_EQ(snap["observations"][0]["events"].size(), 1u);
  EXPECT_EQ(snap["observations"][0]["events"][0]["name"], "oversize_event_name");
  EXPECT_EQ(snap["observations"][1]["rules_evaluated"], 3);
  EXPECT_EQ(snap["observations"][2]["rules_evaluated"], 0);
  EXPECT_EQ(snap["observations"][2]["late"], true);

  // 297 more records bring the cursor to 300; with 256 kept the oldest is 300 - 256 + 1 = 45, so
  // asking after 10 starts there and the shop records have left the window.
  for (int i = 3; i < 300; ++i)
    log.RecordObservation(Obs("dns.transaction", "dns"), {}, false, rules);
  snap = log.Snapshot(10, std::nullopt);
  EXPECT_EQ(snap["cursor"], 300);
  EXPECT_EQ(snap["oldest_sequence"], 45);
  ASSERT_EQ(snap["observations"].size(), 256u);
  EXPECT_EQ(snap["observations"][0]["sequence"], 45);
  EXPECT_EQ(snap["observations"][255]["sequence"], 300);
  EXPECT_EQ(log.Snapshot(299, std::nullopt)["observations"].size(), 1u);
  EXPECT_EQ(log.Snapshot(5000, std::nullopt)["observations"].size(), 0u);
  EXPECT_EQ(log.Snapshot(0, std::string_view("shop"))["observations"].size(), 0u);

  // A stored event is expected as a new analysis.event record after the cursor of 300.
  log.RecordStored({ev});
  snap = log.Snapshot(300, std::nullopt);
  ASSERT_EQ(snap["observations"].size(), 1u);
  EXPECT_EQ(snap["observations"][0]["type"], "analysis.event");
  EXPECT_EQ(snap["observations"][0]["events"][0]["event_id"], "id1");
}

TEST(RecorderNotifier, SendsDatagramsAndCountsFailures) {
  char tmpl[] = "/tmp/vtl-notify-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/r.sock";
  Metrics m;
  {
    // No receiver yet: the send fails and is counted.
    RecorderNotifier n(path, &m);
    // Nothing is bound at path yet, so the send fails; the loop polls up to 200 times 5 ms for the
    // count, and leaving the scope stops the notifier.
    n.Send("{}");
    for (int i = 0; i < 200 && m.Get("recording_trigger_failures_total") == 0; ++i)
      std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(m.Get("recording_trigger_failures_total"), 1);

  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  RecorderNotifier n(path, &m);
  n.Send(R"({"event_id":"x"})");
  char buf[256];
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t got = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), R"({"event_id":"x"})");
  for (int i = 0; i < 200 && m.Get("recording_triggers_sent_total") == 0; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(m.Get("recording_triggers_sent_total"), 1);
  n.Stop();
  // Send counts the drop before returning, so no polling is needed.
  n.Send("late");  // after stop: dropped, counted
  EXPECT_EQ(m.Get("recording_trigger_drops_total"), 1);
  ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace vtl::service
