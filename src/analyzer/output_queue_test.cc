/*
 * Tests OutputQueue from Send to Pop and Done: Send frames a record and buffers it, Pop hands back
 * the oldest frame, and Done(frame->size()) returns those bytes to the budget. That is why every
 * Pop here is followed by Done before buffered_bytes is checked. Rejections and overflow show up
 * as named counters on the shared telemetry object. TakeDrops counts encode rejections and write
 * failures but not byte-budget or queue drops. Pop is also checked for blocking until a producer
 * sends, and for returning empty on a stop request, a timeout or Close.
 */
#include "analyzer/output_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "wire/io.h"

namespace vtl::analyzer {
namespace {

model::Record Obs(const std::string& id, size_t value_bytes = 1) {
  model::Record r;
  r.type = "http.transaction";
  r.timestamp_ns = 1;
  r.sensor_id = "s";
  r.connection_id = id;
  r.fields.emplace("http.path", std::string(value_bytes, 'p'));
  return r;
}

// A counter that never fired may be absent from the snapshot, so a missing name reads as zero.
uint64_t Count(const telemetry::Counters& c, const std::string& name) {
  auto snap = c.Snapshot();
  return snap.contains(name) ? snap.at(name) : 0;
}

TEST(OutputQueue, FramesObservationsInOrder) {
  auto quality = std::make_shared<telemetry::Counters>();
  OutputQueue q(quality);
  q.Send(Obs("a"));
  q.Send(Obs("b"));
  for (const char* id : {"a", "b"}) {
    auto frame = q.Pop(Context());
    ASSERT_TRUE(frame);
    wire::StringReader in(*frame);
    auto decoded = wire::Read(in);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->kind(), wire::Frame::OBSERVATION);
    EXPECT_EQ(decoded->payload(), model::EncodeRecord(Obs(id)));
    EXPECT_EQ(in.remaining(), 0u);
    q.Done(frame->size());
  }
  EXPECT_EQ(q.buffered_bytes(), 0);
  EXPECT_TRUE(quality->Snapshot().empty());
}

TEST(OutputQueue, BoundsAndTheirCounters) {
  auto quality = std::make_shared<telemetry::Counters>();
  OutputQueue q(quality);
  // An observation that cannot be framed.
  q.Send(Obs("huge", model::kMaxObservationBytes));
  // A single field of kMaxObservationBytes makes the framed observation larger than the limit once
  // the record's other fields are added, so it is counted and never buffered.
  EXPECT_EQ(Count(*quality, "output_encode_rejections"), 1u);
  EXPECT_EQ(q.TakeDrops(), 1u);
  EXPECT_EQ(q.buffered_bytes(), 0);

  // 4 MiB of bytes: five of 900 KiB fit four.
  for (int i = 0; i < 5; ++i) q.Send(Obs("big", 900 << 10));
  // Four records of 900 KiB total 3600 KiB, which fits; a fifth would make 4500 KiB, so only the
  // fifth is dropped.
  EXPECT_EQ(Count(*quality, "output_byte_drops"), 1u);
  EXPECT_LE(q.buffered_bytes(), kOutputQueueBytes);
  for (int i = 0; i < 4; ++i) {
    auto f = q.Pop(Context());
    ASSERT_TRUE(f);
    q.Done(f->size());
  }
  EXPECT_EQ(q.buffered_bytes(), 0);

  // 2048 entries.
  for (size_t i = 0; i < kOutputQueueEntries + 3; ++i) q.Send(Obs("small"));
  EXPECT_EQ(Count(*quality, "output_queue_drops"), 3u);
  // Byte-budget and queue drops are not output drops.
  EXPECT_EQ(q.TakeDrops(), 0u);
  // TakeDrops returns the count since its previous call, so the earlier 1 was cleared and this
  // returns only the write failure.
  q.WriteFailed();
  EXPECT_EQ(Count(*quality, "output_write_failures"), 1u);
  EXPECT_EQ(q.TakeDrops(), 1u);
}

TEST(OutputQueue, PopWaitsAndStops) {
  OutputQueue q(nullptr);
  std::thread producer([&] { q.Send(Obs("late")); });
  auto f = q.Pop(Context());
  producer.join();
  ASSERT_TRUE(f);
  q.Done(f->size());

  std::stop_source stop;
  std::thread canceller([&] { stop.request_stop(); });
  EXPECT_FALSE(q.Pop(Context(stop.get_token())));
  canceller.join();
  EXPECT_FALSE(q.Pop(Context().WithTimeout(std::chrono::milliseconds(1))));
  q.Close();
  // After Close, Pop on an empty queue returns empty at once, without any deadline.
  EXPECT_FALSE(q.Pop(Context()));
}

}  // namespace
}  // namespace vtl::analyzer
