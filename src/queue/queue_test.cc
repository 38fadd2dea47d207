// Admission, pending lists, acknowledgements, receipts and waiting.
#include "queue/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "queue/test_util.h"

namespace vtl::queue {
namespace {

using testing::EventOfSize;
using testing::MakeEvent;
using testing::TempDir;
using Pairs = std::vector<std::pair<std::string, std::string>>;

const std::vector<std::string> kFile = {"file"};
const std::vector<std::string> kBoth = {"file", "vizarav"};

// Opens with a 64 MiB capacity and a 1 MiB checkpoint budget unless the test passes others. On
// failure the Open error is recorded as a test failure and null is returned.
std::unique_ptr<Queue> MustOpen(const std::string& path, std::vector<std::string> sinks = kFile,
                                int64_t cap = 64 << 20, int64_t budget = 1 << 20) {
  auto q = Queue::Open(path, cap, std::move(sinks), budget);
  EXPECT_TRUE(q) << q.error().message();
  return q ? std::move(*q) : nullptr;
}

// Keeps the IDs in the order Pending returned them, so ElementsAre also checks storage order.
std::vector<std::string> IDs(const std::vector<Item>& items) {
  std::vector<std::string> ids;
  for (const auto& i : items) ids.push_back(i.id);
  return ids;
}

// Every case must fail with its exact message and leave no "sub" directory. That shows Open
// validates all of its parameters before PrepareDirectory creates anything.
TEST(QueueTest, OpenChecksParametersBeforeTouchingFiles) {
  TempDir dir;
  const std::string path = dir.File("sub/events.wal");
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("s" + std::to_string(i));
  struct Case {
    int64_t cap;
    std::vector<std::string> sinks;
    int64_t budget;
    std::string message;
  };
  // One message covers three boundaries: one byte under 1 MiB, no sinks, and seventeen sinks.
  const std::string sizes = "queue requires at least 1 MiB and 1\u201316 sinks";
  // A budget of -1 becomes a huge unsigned value and is rejected like 2148532225, which is one
  // past kMaxStateBudget. An empty name, a 129-byte name and a repeated name all fail the per-sink
  // check.
  const Case cases[] = {
      {1048575, kFile, 0, sizes},
      {1048576, {}, 0, sizes},
      {1048576, seventeen, 0, sizes},
      {1048576, kFile, -1, "invalid checkpoint budget"},
      {1048576, kFile, 2148532225, "invalid checkpoint budget"},
      {1048576, {""}, 0, "invalid or duplicate sink"},
      {1048576, {std::string(129, 'a')}, 0, "invalid or duplicate sink"},
      {1048576, {"file", "file"}, 0, "invalid or duplicate sink"},
  };
  for (const auto& c : cases) {
    auto q = Queue::Open(path, c.cap, c.sinks, c.budget);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().message(), c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("sub")));
  std::vector<std::string> sixteen(seventeen.begin(), seventeen.end() - 1);
  // The exact upper bounds, 16 sinks and a budget of 2148532224, are accepted. The returned queue
  // is destroyed at the end of the statement, which releases its lock.
  EXPECT_TRUE(Queue::Open(path, 1048576, sixteen, 2148532224));
}

// Sixty-five events are refused as a whole and nothing reaches the log. Dropping the last one
// gives exactly 64, which is accepted.
TEST(QueueTest, BatchOfSixtyFiveIsRefused) {
  TempDir dir;
  auto q = MustOpen(dir.File("events.wal"));
  std::vector<model::Event> evs;
  for (int i = 0; i < 65; ++i) evs.push_back(MakeEvent("e" + std::to_string(i)));
  auto s = q->EnqueueBatch(Context(), evs);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "queue batch exceeds 64 events");
  // A WAL size of 8 is the bare file header, so the refused batch wrote no frame.
  EXPECT_EQ(*q->WALSize(Context()), 8u);
  evs.pop_back();
  EXPECT_TRUE(q->EnqueueBatch(Context(), evs));
  EXPECT_EQ(q->Stats(Context())->events, 64u);
}

// Each event counts its payload plus 256 bytes. A 1048320-byte payload therefore fills a 1 MiB
// queue exactly: 1048320 + 256 = 1048576. Any further event is reported as full.
TEST(QueueTest, CapacityBoundary) {
  TempDir dir;
  {
    auto q = MustOpen(dir.File("a.wal"), kFile, 1048576);
    std::vector<model::Event> evs = {EventOfSize("fits", 1048320)};
    ASSERT_TRUE(q->EnqueueBatch(Context(), evs));
    EXPECT_EQ(q->Stats(Context())->bytes, 1048576u);
    evs = {MakeEvent("more")};
    auto s = q->EnqueueBatch(Context(), evs);
    ASSERT_FALSE(s);
    EXPECT_TRUE(IsFull(s.error()));
  }
  auto q = MustOpen(dir.File("b.wal"), kFile, 1048576);
  // 1048321 + 256 = 1048577, one byte over the capacity, so this is a capacity error rather than a
  // size error, and nothing is written.
  std::vector<model::Event> evs = {EventOfSize("over", 1048321)};
  auto s = q->EnqueueBatch(Context(), evs);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "event queue capacity reached");
  EXPECT_EQ(*q->WALSize(Context()), 8u);
  // A payload of 1048576 bytes breaks both limits, yet the reported error is the size error. The
  // per-event size check therefore comes before the capacity check.
  evs = {EventOfSize("huge", 1048576)};
  s = q->EnqueueBatch(Context(), evs);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "event exceeds 1 MiB");
}

TEST(QueueTest, NonStrictCommitSkipsRejectedEvents) {
  TempDir dir;
  auto q = MustOpen(dir.File("events.wal"));
  std::vector<model::Event> evs = {MakeEvent("a"), EventOfSize("b", 1048576), MakeEvent("c")};
  // In non-strict mode, "b" is skipped and counted. "a", "c" and the checkpoint are still stored
  // in the same frame.
  auto r = q->CommitState(Context(), evs, "ckpt", false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->committed, 2u);
  EXPECT_EQ(r->rejected, 1u);
  ASSERT_TRUE(r->first_rejection);
  EXPECT_EQ(r->first_rejection->message(), "event exceeds 1 MiB");
  EXPECT_THAT(IDs(*q->Pending(Context(), "file", -1)), ::testing::ElementsAre("a", "c"));
  EXPECT_EQ(*q->LoadState(Context()), "ckpt");

  // Strict: the same rejection fails the call and writes nothing.
  const uint64_t before = *q->WALSize(Context());
  // "d" is valid, but strict mode fails the whole call on "e". The log size and the old checkpoint
  // stay as they were.
  evs = {MakeEvent("d"), EventOfSize("e", 1048576)};
  auto strict = q->CommitState(Context(), evs, "ckpt2", true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "event exceeds 1 MiB");
  EXPECT_EQ(*q->WALSize(Context()), before);
  EXPECT_EQ(*q->LoadState(Context()), "ckpt");

  // A checkpoint alone is committed, and an empty one clears it.
  ASSERT_TRUE(q->CommitState(Context(), {}, "", true));
  EXPECT_EQ(*q->LoadState(Context()), "");
  // A 1 MiB + 1 checkpoint exceeds the 1 MiB budget that MustOpen sets. The call fails even in
  // non-strict mode, because strict only decides how rejected events are handled.
  auto big = q->CommitState(Context(), {}, std::string((1 << 20) + 1, 's'), false);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "rule checkpoint exceeds configured storage budget");
}

// A repeat inside one batch and a repeat of an already stored ID both fail the whole call in
// either mode. The log keeps its size.
TEST(QueueTest, DuplicateIDsFailInBothModes) {
  TempDir dir;
  auto q = MustOpen(dir.File("events.wal"));
  std::vector<model::Event> stored = {MakeEvent("x")};
  ASSERT_TRUE(q->EnqueueBatch(Context(), stored));
  const uint64_t before = *q->WALSize(Context());
  for (bool strict : {true, false}) {
    std::vector<model::Event> twice = {MakeEvent("a"), MakeEvent("a")};
    auto r = q->CommitState(Context(), twice, "", strict);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "duplicate queued event ID");
    std::vector<model::Event> again = {MakeEvent("x")};
    r = q->CommitState(Context(), again, "", strict);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "duplicate queued event ID");
  }
  std::vector<model::Event> twice = {MakeEvent("a"), MakeEvent("a")};
  EXPECT_EQ(q->EnqueueBatch(Context(), twice).error().message(), "duplicate queued event ID");
  EXPECT_EQ(*q->WALSize(Context()), before);
}

TEST(QueueTest, PendingStopsNearOneMebibyte) {
  TempDir dir;
  auto q = MustOpen(dir.File("events.wal"));
  // "big" is 921600 bytes. Adding "next" (204800 bytes) would reach 1126400, past the 1048576 cap,
  // so the first Pending call returns "big" alone even though the limit is 10.
  std::vector<model::Event> evs = {EventOfSize("big", 900 * 1024), EventOfSize("next", 200 * 1024),
                                   MakeEvent("small")};
  ASSERT_TRUE(q->EnqueueBatch(Context(), evs));
  auto items = q->Pending(Context(), "file", 10);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].id, "big");
  // The event is decoded from its stored payload and must equal the original.
  EXPECT_EQ((*items)[0].event, evs[0]);
  std::vector<std::string> ack = {"big"};
  ASSERT_TRUE(q->Ack(Context(), "file", ack));
  EXPECT_THAT(IDs(*q->Pending(Context(), "file", -1)), ::testing::ElementsAre("next", "small"));
  // A limit of 1 stops after one item, and a limit of 0 returns none. An unknown sink gets an
  // empty list rather than an error.
  EXPECT_THAT(IDs(*q->Pending(Context(), "file", 1)), ::testing::ElementsAre("next"));
  EXPECT_TRUE(q->Pending(Context(), "file", 0)->empty());
  EXPECT_TRUE(q->Pending(Context(), "nobody", -1)->empty());
}

TEST(QueueTest, AckWritesOnlyWhatIsPending) {
  TempDir dir;
  auto q = MustOpen(dir.File("events.wal"), kBoth);
  std::vector<model::Event> evs = {MakeEvent("a", 5), MakeEvent("b", 6)};
  ASSERT_TRUE(q->EnqueueBatch(Context(), evs));
  const uint64_t before = *q->WALSize(Context());
  // Neither an ID that was never stored nor a sink that is not configured matches anything
  // pending, so neither call writes.
  std::vector<std::string> none = {"zzz"};
  ASSERT_TRUE(q->Ack(Context(), "file", none));
  ASSERT_TRUE(q->Ack(Context(), "other", std::vector<std::string>{"a"}));
  EXPECT_EQ(*q->WALSize(Context()), before);

  // The repeated "a" and the unknown "zzz" collapse into a single acknowledgement that names "a"
  // once, which grows the log by 42 bytes.
  std::vector<std::string> ids = {"a", "zzz", "a"};
  ASSERT_TRUE(q->Ack(Context(), "file", ids));
  // One acknowledgement operation naming "a" once.
  EXPECT_EQ(*q->WALSize(Context()), before + 24 + 1 + 8 + 4 + 5);
  // "a" is no longer pending for "file", so the same call writes nothing and the size stays at
  // before + 42.
  ASSERT_TRUE(q->Ack(Context(), "file", ids));
  EXPECT_EQ(*q->WALSize(Context()), before + 42);
  // Results follow the configured sink order. "file" shows acknowledged because of the receipt its
  // Ack left.
  EXPECT_EQ(*q->DeliveryState(Context(), "a"),
            (Pairs{{"file", "acknowledged"}, {"vizarav", "pending"}}));
  // An ID that is neither pending nor in any receipt is unconfirmed for every sink.
  EXPECT_EQ(*q->DeliveryState(Context(), "never"),
            (Pairs{{"file", "unconfirmed"}, {"vizarav", "unconfirmed"}}));
  // "file" still holds only "b", whose timestamp is 6. "vizarav" holds both events, and its oldest
  // timestamp is 5.
  auto status = q->SinkStatus(Context());
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)[0].sink, "file");
  EXPECT_EQ((*status)[0].pending_events, 1);
  EXPECT_EQ((*status)[0].oldest_event_timestamp_ns, 6);
  EXPECT_EQ((*status)[1].pending_events, 2);
  EXPECT_EQ((*status)[1].oldest_event_timestamp_ns, 5);
  // The last sink to acknowledge "a" removes it, so only "b" remains.
  ASSERT_TRUE(q->Ack(Context(), "vizarav", std::vector<std::string>{"a"}));
  EXPECT_EQ(q->Stats(Context())->events, 1u);
  // Both an empty ID and a 129-byte ID are refused before any lookup.
  for (std::string bad : {std::string(), std::string(129, 'i')}) {
    auto st = q->DeliveryState(Context(), bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "invalid receipt event ID");
  }
}

TEST(QueueTest, OldestReceiptIsDroppedPastTheCap) {
  TempDir dir;
  std::string path = dir.File("events.wal");
  auto q = MustOpen(path);
  std::vector<std::string> ids;
  std::vector<model::Event> evs;
  // 8193 events are 128 full batches of 64 plus a final batch of one, flushed when i reaches 8192.
  for (int i = 0; i < 8193; ++i) {
    ids.push_back("e" + std::to_string(i));
    evs.push_back(MakeEvent(ids.back()));
    if (evs.size() == 64 || i == 8192) {
      ASSERT_TRUE(q->EnqueueBatch(Context(), evs));
      evs.clear();
    }
  }
  ASSERT_TRUE(q->Ack(Context(), "file", ids));
  // 8193 receipts exceed the 8192 cap, so the oldest, "e0", is dropped while "e1" onward stay.
  EXPECT_EQ((*q->DeliveryState(Context(), "e0"))[0].second, "unconfirmed");
  EXPECT_EQ((*q->DeliveryState(Context(), "e1"))[0].second, "acknowledged");
  EXPECT_EQ((*q->DeliveryState(Context(), "e8192"))[0].second, "acknowledged");
  ASSERT_TRUE(q->Close());
  // Reopening rebuilds the receipts from the log and arrives at the same eviction.
  q = MustOpen(path);
  EXPECT_EQ((*q->DeliveryState(Context(), "e0"))[0].second, "unconfirmed");
  EXPECT_EQ((*q->DeliveryState(Context(), "e1"))[0].second, "acknowledged");
}

TEST(QueueTest, ReopenChecksSinksAndBudgets) {
  TempDir dir;
  std::string path = dir.File("events.wal");
  {
    auto q = MustOpen(path, kBoth);
    // Two 600000-byte events and a 5000-byte checkpoint are stored. They are then acknowledged by
    // "file" only, so both stay pending for "vizarav".
    std::vector<model::Event> evs = {EventOfSize("a", 600000), EventOfSize("b", 600000)};
    ASSERT_TRUE(q->CommitState(Context(), evs, std::string(5000, 'c'), true));
    ASSERT_TRUE(q->Ack(Context(), "file", std::vector<std::string>{"a", "b"}));
  }
  // Leaving out "vizarav" would orphan its pending events, so Open refuses.
  auto q = Queue::Open(path, 64 << 20, kFile, 1 << 20);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "pending events require disabled sink: vizarav");
  // The stored bytes are 2 × (600000 + 256) = 1200512, which exceeds the 1 MiB capacity.
  q = Queue::Open(path, 1 << 20, kBoth, 1 << 20);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "stored queue/checkpoint exceeds configured budget");
  // A stored checkpoint above the budget is already refused while reading.
  q = Queue::Open(path, 64 << 20, kBoth, 4999);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "invalid WAL transaction at 8: invalid WAL value length");
  // Sinks may be added, and their order may change.
  q = Queue::Open(path, 64 << 20, {"extra", "vizarav", "file"}, 5000);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ((*(*q)->SinkStatus(Context()))[1].pending_events, 2);
}

TEST(QueueTest, WaitWakesOnCommitCloseAndDeadline) {
  TempDir dir;
  auto q = MustOpen(dir.File("events.wal"), kBoth);
  // Nothing pending: the deadline ends the wait.
  auto s = q->Wait(Context().WithTimeout(std::chrono::milliseconds(20)), "file");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "context deadline exceeded");

  auto waiter = std::async(std::launch::async, [&] { return q->Wait(Context(), "file"); });
  auto second = std::async(std::launch::async, [&] { return q->Wait(Context(), "vizarav"); });
  // An acknowledgement is not a wake-up; a stored event is.
  while (waiter.wait_for(std::chrono::milliseconds(5)) != std::future_status::timeout) {
  }
  // Storing an event wakes every waiter, whichever sink it waits for.
  std::vector<model::Event> evs = {MakeEvent("a")};
  ASSERT_TRUE(q->EnqueueBatch(Context(), evs));
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(second.get());
  // Pending work: no wait at all.
  EXPECT_TRUE(q->Wait(Context(), "file"));

  // "other" is not configured and never has pending work, so only the stop request can end this
  // wait.
  std::stop_source stop;
  auto cancelled =
      std::async(std::launch::async, [&] { return q->Wait(Context(stop.get_token()), "other"); });
  stop.request_stop();
  EXPECT_EQ(cancelled.get().error().message(), "context canceled");

  // Close wakes this waiter, and the wait returns success. A wait that starts after Close fails
  // with the closed error.
  auto closing = std::async(std::launch::async, [&] { return q->Wait(Context(), "other"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(q->Close());
  EXPECT_TRUE(closing.get());
  EXPECT_EQ(q->Wait(Context(), "other").error().message(), "file already closed");
}

// Two delivery loops each repeat Wait, Pending (at most 7) and Ack until they have seen all 300
// events. Meanwhile a producer stores them in batches of varying size.
TEST(QueueTest, DeliveryLoopsDrainWhatAProducerStores) {
  TempDir dir;
  auto q = MustOpen(dir.File("events.wal"), kBoth);
  constexpr int kEvents = 300;
  // The 60 s deadline bounds every call, so a lost wake-up fails the test instead of hanging it.
  const Context ctx = Context().WithTimeout(std::chrono::seconds(60));
  auto deliver = [&](std::string sink) -> Result<int> {
    int delivered = 0;
    while (delivered < kEvents) {
      // Wait returns at once while anything is still pending, so leftovers after a partial Pending
      // are picked up without a new commit.
      if (auto s = q->Wait(ctx, sink); !s) return Err(s.error());
      auto items = q->Pending(ctx, sink, 7);
      if (!items) return Err(items.error());
      std::vector<std::string> ids = IDs(*items);
      if (auto s = q->Ack(ctx, sink, ids); !s) return Err(s.error());
      delivered += static_cast<int>(ids.size());
    }
    return delivered;
  };
  auto file = std::async(std::launch::async, deliver, "file");
  auto viz = std::async(std::launch::async, deliver, "vizarav");
  for (int i = 0; i < kEvents;) {
    std::vector<model::Event> evs;
    // The batch size is 1 + i % 5 at the start of each batch, and event i gets timestamp i + 1.
    for (int n = 1 + i % 5; n > 0 && i < kEvents; --n, ++i) {
      evs.push_back(MakeEvent("e" + std::to_string(i), i + 1));
    }
    ASSERT_TRUE(q->EnqueueBatch(ctx, evs));
  }
  auto f = file.get();
  auto v = viz.get();
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*f, kEvents);
  EXPECT_EQ(*v, kEvents);
  // Every event was acknowledged by both sinks, so the event count and the logical bytes both
  // return to zero.
  EXPECT_EQ(q->Stats(ctx)->events, 0u);
  EXPECT_EQ(q->Stats(ctx)->bytes, 0u);
}

}  // namespace
}  // namespace vtl::queue
