#include "analyzer/output.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "analyzer/run_loop_test.h"
#include "base/socket.h"
#include "base/testing/temp_dir.h"
#include "wire/io.h"

namespace vtl::analyzer {
namespace {

using testing::Accept;
using testing::ReadFrame;
using testing::WaitFor;

model::Record MakeRecord(int n, size_t pad = 0) {
  model::Record r;
  r.type = "test.observation";
  r.timestamp_ns = 1000 + n;
  r.sensor_id = "sensor-1";
  r.connection_id = "c" + std::to_string(n);
  r.protocol = "http";
  r.fields["pad"] = model::Value(std::string(pad, 'x'));
  return r;
}

// The frame the service must receive for a record: version 1, OBSERVATION,
// the record's JSON, nothing else.
std::string ExpectedFrame(const model::Record& r) {
  wire::Frame f;
  f.set_version(1);
  f.set_kind(wire::Frame::OBSERVATION);
  f.set_payload(model::EncodeRecord(r));
  return f.SerializeAsString();
}

// Reads n frames and checks they carry records first, first+1, ...
void ExpectRecords(int fd, const std::vector<model::Record>& want) {
  for (const auto& r : want) {
    auto frame = ReadFrame(fd);
    ASSERT_TRUE(frame) << frame.error().message();
    ASSERT_EQ(frame->SerializeAsString(), ExpectedFrame(r)) << r.connection_id;
  }
}

class OutputTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.File("ingest.sock"); }
  UniqueFd ServiceUp() {
    auto fd = ListenUnixStream(Path());
    EXPECT_TRUE(fd) << fd.error().message();
    return fd ? std::move(*fd) : UniqueFd();
  }
  uint64_t Count(RunCounter c) const { return counters_.Get(c); }

  testutil::TempDir dir_;
  RunCounters counters_;
};

TEST_F(OutputTest, DeliversOneObservationFramePerRecordInOrder) {
  UniqueFd service = ServiceUp();
  Output out(Path(), counters_);
  out.Start();
  std::vector<model::Record> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back(MakeRecord(i, i * 100));
    out.Send(sent.back());
  }
  UniqueFd conn = Accept(service.get());
  ASSERT_TRUE(conn);
  ExpectRecords(conn.get(), sent);
  out.Drain();
  EXPECT_TRUE(WaitFor([&] { return out.buffered_bytes() == 0; }));
  EXPECT_EQ(out.TakeDrops(), 0u);
  EXPECT_TRUE(counters_.Snapshot(/*skip_zero=*/true).empty());
}

// While the service is away the sender holds one observation and retries;
// the queue fills to 2048 entries; the rest is counted, not queued; when the
// service returns everything queued arrives in order on one connection.
TEST_F(OutputTest, QueuesWhileServiceIsDownThenDeliversInOrder) {
  Output out(Path(), counters_);
  out.Start();
  std::vector<model::Record> delivered = {MakeRecord(0)};
  out.Send(delivered[0]);
  ASSERT_TRUE(WaitFor([&] { return out.queued() == 0; }));  // taken by the sender
  for (int i = 1; i <= static_cast<int>(Output::kQueueEntries); ++i) {
    delivered.push_back(MakeRecord(i));
    out.Send(delivered.back());
  }
  out.Send(MakeRecord(5000));
  out.Send(MakeRecord(5001));
  EXPECT_EQ(out.queued(), Output::kQueueEntries);
  EXPECT_EQ(Count(RunCounter::kOutputQueueDrops), 2u);
  EXPECT_EQ(Count(RunCounter::kOutputByteDrops), 0u);
  EXPECT_EQ(out.TakeDrops(), 0u);  // queue drops are quality counts only

  UniqueFd service = ServiceUp();
  UniqueFd conn = Accept(service.get());
  ASSERT_TRUE(conn);
  ExpectRecords(conn.get(), delivered);
  EXPECT_TRUE(WaitFor([&] { return out.buffered_bytes() == 0; }));
  EXPECT_EQ(Count(RunCounter::kOutputWriteFailures), 0u);
}

TEST_F(OutputTest, ByteBudgetCountsTheObservationBeingRetried) {
  constexpr size_t kBig = 900 * 1024;  // four fit in 4 MiB, five do not
  Output out(Path(), counters_);
  out.Start();
  std::vector<model::Record> delivered = {MakeRecord(0, kBig)};
  out.Send(delivered[0]);
  ASSERT_TRUE(WaitFor([&] { return out.queued() == 0; }));
  for (int i = 1; i <= 3; ++i) {
    delivered.push_back(MakeRecord(i, kBig));
    out.Send(delivered.back());
  }
  out.Send(MakeRecord(4, kBig));
  EXPECT_EQ(Count(RunCounter::kOutputByteDrops), 1u);
  EXPECT_LE(out.buffered_bytes(), Output::kQueueBytes);
  delivered.push_back(MakeRecord(5));  // a small one still fits
  out.Send(delivered.back());
  EXPECT_EQ(Count(RunCounter::kOutputByteDrops), 1u);
  EXPECT_EQ(out.TakeDrops(), 0u);

  UniqueFd service = ServiceUp();
  UniqueFd conn = Accept(service.get());
  ASSERT_TRUE(conn);
  ExpectRecords(conn.get(), delivered);
  EXPECT_TRUE(WaitFor([&] { return out.buffered_bytes() == 0; }));
}

// The limit is the frame's: JSON that fits in 1 MiB may still not fit in a
// frame once the frame's own fields are added (4 + 4 bytes here).
TEST_F(OutputTest, RejectsRecordsWhoseFrameExceedsTheLimit) {
  const size_t base = model::EncodeRecord(MakeRecord(0)).size();
  struct Case {
    size_t json_bytes;
    bool accepted;
  };
  const Case cases[] = {
      {model::kMaxObservationBytes - 8, true},
      {model::kMaxObservationBytes - 7, false},
      {model::kMaxObservationBytes, false},
      {model::kMaxObservationBytes + 1000, false},
  };
  Output out(Path(), counters_);  // not started: nothing leaves the queue
  uint64_t rejections = 0;
  for (const auto& c : cases) {
    auto r = MakeRecord(1, c.json_bytes - base);
    ASSERT_EQ(model::EncodeRecord(r).size(), c.json_bytes);
    const int64_t before = out.buffered_bytes();
    out.Send(r);
    if (!c.accepted) ++rejections;
    EXPECT_EQ(out.buffered_bytes() > before, c.accepted) << c.json_bytes;
    EXPECT_EQ(Count(RunCounter::kOutputEncodeRejections), rejections) << c.json_bytes;
  }
  EXPECT_EQ(out.TakeDrops(), rejections);
  EXPECT_EQ(out.TakeDrops(), 0u);  // exchanged with zero
  EXPECT_EQ(out.buffered_bytes(),
            static_cast<int64_t>(wire::kLengthPrefixBytes + wire::kMaxFrameBytes));
}

// The frame is built without a Frame message; its bytes must be the ones
// wire::Encode writes, with payload lengths of two and three bytes and at the
// limit.
TEST(OutputFrameTest, EncodeFrameMatchesTheMessageEncoder) {
  const size_t base = model::EncodeRecord(MakeRecord(0)).size();
  for (size_t json_bytes : {base, size_t{16383}, size_t{16384},
                            model::kMaxObservationBytes - 8, model::kMaxObservationBytes - 7}) {
    auto r = MakeRecord(3, json_bytes - base);
    ASSERT_EQ(model::EncodeRecord(r).size(), json_bytes);
    wire::Frame f;
    f.set_version(wire::kStreamVersion);
    f.set_kind(wire::Frame::OBSERVATION);
    f.set_payload(model::EncodeRecord(r));
    auto want = wire::Encode(f);
    auto got = Output::EncodeFrame(r);
    ASSERT_EQ(got.has_value(), want.has_value()) << json_bytes;
    if (got) {
      EXPECT_TRUE(*got == *want) << json_bytes;
    }
  }
}

TEST_F(OutputTest, WriteFailureDropsTheObservationAndReconnects) {
  UniqueFd service = ServiceUp();
  Output out(Path(), counters_);
  out.Start();
  out.Send(MakeRecord(0));
  UniqueFd first = Accept(service.get());
  ASSERT_TRUE(first);
  ExpectRecords(first.get(), {MakeRecord(0)});
  first.reset();  // the service drops the connection

  out.Send(MakeRecord(1));  // written into a closed connection: lost
  ASSERT_TRUE(WaitFor([&] { return Count(RunCounter::kOutputWriteFailures) == 1; }));
  EXPECT_EQ(out.TakeDrops(), 1u);

  out.Send(MakeRecord(2));
  UniqueFd second = Accept(service.get());
  ASSERT_TRUE(second);
  ExpectRecords(second.get(), {MakeRecord(2)});
  EXPECT_TRUE(WaitFor([&] { return out.buffered_bytes() == 0; }));
  EXPECT_EQ(Count(RunCounter::kOutputWriteFailures), 1u);
}

// A service that accepts but never reads must not stall the sender: the write
// deadline turns it into a counted loss.
TEST_F(OutputTest, StuckServiceCostsAWriteFailureNotAStall) {
  UniqueFd service = ServiceUp();
  Output out(Path(), counters_);
  out.Start();
  out.Send(MakeRecord(0, 900 * 1024));  // more than a socket buffer holds
  UniqueFd conn = Accept(service.get());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(WaitFor([&] { return Count(RunCounter::kOutputWriteFailures) == 1; }));
  EXPECT_EQ(out.TakeDrops(), 1u);
  EXPECT_TRUE(WaitFor([&] { return out.buffered_bytes() == 0; }));
}

TEST_F(OutputTest, DrainGivesUpAndStopReturnsWhileServiceIsAway) {
  Output out(Path(), counters_);
  out.Start();
  out.Send(MakeRecord(0));
  out.Drain();
  EXPECT_GT(out.buffered_bytes(), 0);
  out.Stop();
  out.Stop();
}

// Drain waits for what the service can take: everything is written by the
// time it returns.
TEST_F(OutputTest, DrainReturnsOnceEverythingIsWritten) {
  UniqueFd service = ServiceUp();
  Output out(Path(), counters_);
  out.Start();
  std::vector<model::Record> sent;
  for (int i = 0; i < 100; ++i) {
    sent.push_back(MakeRecord(i));
    out.Send(sent.back());
  }
  UniqueFd conn = Accept(service.get());
  ASSERT_TRUE(conn);
  std::thread reader([&] { ExpectRecords(conn.get(), sent); });
  out.Drain();
  EXPECT_EQ(out.buffered_bytes(), 0);
  reader.join();
  EXPECT_EQ(out.TakeDrops(), 0u);
  out.Stop();
}

// Giving up on an absent service loses nothing: what was queued still goes
// out, in order, once the service is there.
TEST_F(OutputTest, DrainWithServiceAwayKeepsTheQueue) {
  Output out(Path(), counters_);
  out.Start();
  std::vector<model::Record> sent;
  for (int i = 0; i < 3; ++i) {
    sent.push_back(MakeRecord(i));
    out.Send(sent.back());
  }
  out.Drain();
  EXPECT_GT(out.buffered_bytes(), 0);
  UniqueFd service = ServiceUp();
  UniqueFd conn = Accept(service.get());
  ASSERT_TRUE(conn);
  ExpectRecords(conn.get(), sent);
  EXPECT_TRUE(WaitFor([&] { return out.buffered_bytes() == 0; }));
  EXPECT_EQ(out.TakeDrops(), 0u);
  EXPECT_EQ(Count(RunCounter::kOutputWriteFailures), 0u);
  EXPECT_EQ(Count(RunCounter::kOutputQueueDrops), 0u);
}

// A replay that waits for room between records loses nothing to a service
// that reads slower than records are made.
TEST_F(OutputTest, WaitForRoomKeepsAReplayWithinTheQueue) {
  UniqueFd service = ServiceUp();
  Output out(Path(), counters_);
  out.Start();
  constexpr int kRecords = 3 * static_cast<int>(Output::kQueueEntries);
  std::vector<model::Record> sent;
  for (int i = 0; i < kRecords; ++i) sent.push_back(MakeRecord(i));
  UniqueFd conn;
  std::thread reader([&] {
    conn = Accept(service.get());
    ASSERT_TRUE(conn);
    ExpectRecords(conn.get(), sent);
  });
  const Context ctx;
  for (const auto& r : sent) {
    out.WaitForRoom(ctx);
    out.Send(r);
  }
  reader.join();
  EXPECT_EQ(Count(RunCounter::kOutputQueueDrops), 0u);
  EXPECT_EQ(Count(RunCounter::kOutputByteDrops), 0u);
  EXPECT_EQ(out.TakeDrops(), 0u);
}

// With nobody to deliver to, waiting would never end: the replay goes on and
// the queue overflows as without pacing.
TEST_F(OutputTest, WaitForRoomDoesNotHoldAReplayWhileTheServiceIsAway) {
  Output out(Path(), counters_);
  out.Start();
  const Context ctx;
  for (int i = 0; i < static_cast<int>(Output::kQueueEntries) + 10; ++i) {
    out.WaitForRoom(ctx);
    out.Send(MakeRecord(i));
  }
  EXPECT_EQ(out.queued(), Output::kQueueEntries);
  EXPECT_GT(Count(RunCounter::kOutputQueueDrops), 0u);
}

}  // namespace
}  // namespace vtl::analyzer
