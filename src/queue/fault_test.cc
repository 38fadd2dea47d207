// Durability under faults: crashes at every flush point of a scripted run,
// damaged bytes, failing calls and a full disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "queue/fault_env.h"
#include "queue/queue.h"
#include "queue/test_util.h"

namespace vtl::queue {
namespace {

using testing::FaultEnv;
using testing::MakeEvent;
using testing::Slurp;
using testing::Spit;
using testing::TempDir;

// Two sinks let acknowledgements move independently per sink.
const std::vector<std::string> kSinks = {"file", "vizarav"};
constexpr int64_t kCap = 256 << 20;
constexpr int64_t kBudget = 1 << 20;

// Everything a caller can observe about a queue, as one comparable text.
std::string Summary(Queue& q, const std::vector<std::string>& ids) {
  Context ctx;
  std::string s;
  auto stats = q.Stats(ctx);
  // Errors become text, so a comparison shows them instead of crashing.
  if (!stats) return "error: " + stats.error().message();
  s += "events=" + std::to_string(stats->events) + " bytes=" + std::to_string(stats->bytes);
  s += " state=" + *q.LoadState(ctx);
  auto sinks = q.SinkStatus(ctx);
  for (const auto& st : *sinks) {
    s += " " + st.sink + ":" + std::to_string(st.pending_events) + "/" +
         std::to_string(st.oldest_event_timestamp_ns);
  }
  for (const auto& id : ids) {
    s += "\n" + id;
    auto states = q.DeliveryState(ctx, id);
    for (const auto& [sink, state] : *states) s += " " + state;
  }
  return s;
}

// The image goes to its own file and is opened without FaultEnv. The inner block destroys the
// queue before the file is removed, and an open failure becomes text so that a mismatch shows the
// message.
std::string SummaryOfImage(const std::string& dir, const std::string& image,
                           const std::vector<std::string>& ids) {
  const std::string path = dir + "/image.wal";
  Spit(path, image);
  std::string s;
  {
    auto q = Queue::Open(path, kCap, kSinks, kBudget);
    s = q ? Summary(**q, ids) : "open failed: " + q.error().message();
  }
  std::filesystem::remove(path);
  return s;
}

// Drives a queue through a script and checks, at every moment a frame is
// written or flushed, what a crash right then would leave.
class CrashPoints {
 public:
  // summaries_[0] is the state before any commit. on_point is set only afterwards, so the open
  // itself is never checked.
  explicit CrashPoints(const TempDir& dir) : dir_(dir.path()), path_(dir.File("events.wal")) {
    // Summaries cover every ID the script can use, stored or not.
    for (int i = 0; i < 200; ++i) ids_.push_back("e" + std::to_string(i));
    auto q = Queue::Open(path_, kCap, kSinks, kBudget, &env_);
    EXPECT_TRUE(q);
    q_ = std::move(*q);
    summaries_.push_back(Summary(*q_, ids_));
    env_.on_point = [this](const std::string& point, const std::string& path) {
      OnPoint(point, path);
    };
  }

  Queue& queue() { return *q_; }
  int renames() const { return renames_; }
  const std::string& path() const { return path_; }

  // Call after every operation.
  void Settle() {
    // syncs_ counts flushes of the log. An operation that flushed once makes syncs_ equal the
    // size, and its final state is recorded as summaries_[syncs_]. Two flushes in one operation
    // would leave a gap and fail the assertion.
    ASSERT_LE(syncs_, summaries_.size());
    if (syncs_ == summaries_.size()) summaries_.push_back(Summary(*q_, ids_));
  }

  void Verify() {
    // Each durable image taken at the k-th flush must show what the caller saw once operation k
    // returned.
    for (const auto& [k, s] : after_sync_) EXPECT_EQ(s, summaries_[k]) << "after commit " << k;
    // This confirms that the written-point checks actually ran.
    EXPECT_GT(checked_, 0);
  }

 private:
  void OnPoint(const std::string& point, const std::string& path) {
    // Points for the temporary compaction file are ignored; only the log's own moments are
    // checked.
    if (path != path_) return;
    // want is the state after the last completed flush: a crash now must look as if the pending
    // frame never existed.
    const std::string& want = summaries_[syncs_];
    if (point == "written") {
      // The frame is in the page cache only: a crash keeps any prefix of it,
      // or all of its length with some pages never written.
      const std::string durable = env_.Durable(path_);
      const std::string current = FaultEnv::Current(path_);
      ASSERT_GT(current.size(), durable.size());
      const size_t frame = current.size() - durable.size();
      std::string zeroed = current;
      // Zeroing starts at least 24 bytes into the new frame and covers up to 4096 bytes. For a
      // 1000-byte frame, for example, it starts somewhere in bytes 24 to 999.
      size_t from = durable.size() + 24 + rng_() % (frame - 24);
      std::fill(zeroed.begin() + static_cast<long>(from),
                zeroed.begin() + static_cast<long>(std::min(zeroed.size(), from + 4096)), '\0');
      // If that range was already zero, flipping the last byte still makes the image differ from
      // the current file.
      if (zeroed == current) zeroed.back() ^= 1;
      for (const std::string& image :
           {durable, current.substr(0, durable.size() + 1 + rng_() % (frame - 1)), zeroed}) {
        EXPECT_EQ(SummaryOfImage(dir_, image, ids_), want) << "commit " << syncs_;
        ++checked_;
      }
    } else if (point == "synced") {
      ++syncs_;
      // The image is stored with its flush count and compared later in Verify, once that
      // operation's summary exists.
      after_sync_.emplace_back(syncs_, SummaryOfImage(dir_, env_.Durable(path_), ids_));
    } else if (point == "renamed") {
      // Before the directory is flushed either file may be found.
      ++renames_;
      // Until the directory is flushed either file may survive, so the compacted log and the file
      // it replaced must show the same state.
      EXPECT_EQ(SummaryOfImage(dir_, env_.Durable(path_), ids_), want);
      EXPECT_EQ(SummaryOfImage(dir_, env_.replaced(), ids_), want);
    }
  }

  std::string dir_;
  std::string path_;
  FaultEnv env_;
  std::unique_ptr<Queue> q_;
  std::vector<std::string> ids_;
  std::vector<std::string> summaries_;  // after k commits
  std::vector<std::pair<size_t, std::string>> after_sync_;
  size_t syncs_ = 0;
  int renames_ = 0;
  int checked_ = 0;
  // A fixed seed keeps the crash images reproducible.
  std::mt19937 rng_{7};
};

TEST(FaultTest, CrashAtEveryFlushPoint) {
  TempDir dir;
  CrashPoints run(dir);
  Queue& q = run.queue();
  std::mt19937 rng(42);
  Context ctx;
  int next = 0;
  auto fresh = [&](size_t pad) {
    std::string id = "e" + std::to_string(next++);
    // next is incremented before MakeEvent uses it, so "e0" gets 1.
    return MakeEvent(id, next, std::string(pad, 'p'));
  };
  // Acknowledges every pending item except the newest keep. With keep 0, each item is acknowledged
  // with probability two in three.
  auto ack_some = [&](const std::string& sink, size_t keep) {
    auto items = q.Pending(ctx, sink, -1);
    ASSERT_TRUE(items);
    std::vector<std::string> ids;
    for (size_t i = 0; i + keep < items->size(); ++i) {
      if (keep > 0 || rng() % 3 != 0) ids.push_back((*items)[i].id);
    }
    ASSERT_TRUE(q.Ack(ctx, sink, ids));
  };
  // Small transactions of every kind.
  for (int step = 0; step < 30; ++step) {
    switch (rng() % 4) {
      case 0: {
        std::vector<model::Event> evs;
        for (size_t n = 1 + rng() % 4; n > 0; --n) evs.push_back(fresh(rng() % 300));
        ASSERT_TRUE(q.EnqueueBatch(ctx, evs));
        break;
      }
      case 1: {
        std::vector<model::Event> evs;
        // This case may commit zero events, storing only the checkpoint.
        for (size_t n = rng() % 3; n > 0; --n) evs.push_back(fresh(rng() % 300));
        ASSERT_TRUE(q.CommitState(ctx, evs, "ck-" + std::to_string(step), true));
        break;
      }
      case 2:
        ack_some("file", 0);
        break;
      case 3:
        ack_some("vizarav", 0);
        break;
    }
    run.Settle();
  }
  // Large events acknowledged soon after: the log compacts.
  for (int step = 0; step < 24; ++step) {
    // Each 300000-byte event is committed alone, so a few rounds grow the log enough to compact.
    std::vector<model::Event> evs = {fresh(300000)};
    ASSERT_TRUE(q.CommitState(ctx, evs, "big-" + std::to_string(step), true));
    run.Settle();
    // Keeping one or two items pending means compaction must move live events, not just drop them.
    ack_some("file", 1);
    run.Settle();
    ack_some("vizarav", 2);
    run.Settle();
  }
  // At least one compaction must have renamed a file over the log during the run.
  EXPECT_GT(run.renames(), 0);
  run.Verify();
}

// Splits a log into frame offsets.
std::vector<uint64_t> FrameOffsets(const std::string& log) {
  std::vector<uint64_t> out;
  uint64_t pos = wal::kFileHeaderSize;
  // The walk stops once too few bytes remain for a frame header. It trusts each body_length, so it
  // is only used on an undamaged log.
  while (pos + wal::kFrameHeaderSize <= log.size()) {
    out.push_back(pos);
    pos += wal::kFrameHeaderSize + wal::DecodeFrameHeader(log.data() + pos).body_length;
  }
  return out;
}

// Every frame but the last gets one flipped bit in its first 24 bytes and another after them. The
// open must refuse the log with a message naming the frame's offset and must leave the file byte
// for byte unchanged.
TEST(FaultTest, FlippedBytesAreRefusedAndLeftAlone) {
  TempDir dir;
  const std::string path = dir.File("events.wal");
  std::vector<std::string> ids;
  {
    auto q = Queue::Open(path, kCap, kSinks, kBudget);
    ASSERT_TRUE(q);
    for (int i = 0; i < 12; ++i) {
      std::vector<model::Event> evs = {MakeEvent("a" + std::to_string(i)),
                                       MakeEvent("b" + std::to_string(i))};
      ASSERT_TRUE((*q)->CommitState(Context(), evs, "state" + std::to_string(i), true));
      ASSERT_TRUE((*q)->Ack(Context(), "file", std::vector<std::string>{evs[0].id}));
      ids.push_back(evs[0].id);
      ids.push_back(evs[1].id);
    }
  }
  const std::string good = Slurp(path);
  const auto offsets = FrameOffsets(good);
  // 12 rounds of one commit and one acknowledgement are expected to give 24 frames.
  ASSERT_EQ(offsets.size(), 24u);
  std::mt19937 rng(3);
  // f + 1 < size skips the last frame, which is tested separately below.
  for (size_t f = 0; f + 1 < offsets.size(); ++f) {
    const uint64_t len = offsets[f + 1] - offsets[f];
    // The first position falls in the first 24 bytes, which must give the header message; the
    // second falls after them, which must give the checksum message.
    for (uint64_t pos : {uint64_t{rng() % 24}, 24 + rng() % (len - 24)}) {
      std::string bad = good;
      bad[offsets[f] + pos] ^= static_cast<char>(1 << (rng() % 8));
      Spit(path, bad);
      auto q = Queue::Open(path, kCap, kSinks, kBudget);
      ASSERT_FALSE(q);
      EXPECT_EQ(q.error().message(), std::string(pos < 24 ? "corrupt WAL frame header at "
                                                          : "corrupt WAL checksum at ") +
                                         std::to_string(offsets[f]));
      // A refused log must not be repaired or truncated.
      EXPECT_EQ(Slurp(path), bad);
    }
  }
  // The last frame is the one a crash can tear: it is cut, not refused.
  std::string bad = good;
  // Damage in the last frame makes the log end at that frame's offset. The last acknowledgement,
  // of "a11", is lost, and "a11" is pending again.
  bad[bad.size() - 2] ^= 0x10;
  Spit(path, bad);
  auto q = Queue::Open(path, kCap, kSinks, kBudget);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(*(*q)->WALSize(Context()), offsets.back());
  EXPECT_EQ((*(*q)->DeliveryState(Context(), "a11"))[0].second, "pending");
}

// Stores one small event per call with IDs "e0", "e1" and so on through a single sink. Reopened
// drops the queue, opens the file again without FaultEnv and lists the pending IDs.
struct Fixture {
  TempDir dir;
  std::string path = dir.File("events.wal");
  FaultEnv env;
  std::unique_ptr<Queue> q;
  int next = 0;

  Fixture() {
    auto opened = Queue::Open(path, kCap, {"file"}, kBudget, &env);
    EXPECT_TRUE(opened);
    q = std::move(*opened);
  }
  Status Store(size_t pad = 10) {
    std::vector<model::Event> evs = {
        MakeEvent("e" + std::to_string(next++), 1, std::string(pad, 'x'))};
    return q->EnqueueBatch(Context(), evs);
  }
  std::vector<std::string> Reopened() {
    q.reset();
    auto again = Queue::Open(path, kCap, {"file"}, kBudget);
    EXPECT_TRUE(again) << again.error().message();
    std::vector<std::string> ids;
    auto items = (*again)->Pending(Context(), "file", -1);
    for (auto& it : *items) ids.push_back(it.id);
    return ids;
  }
};

// After a failed write (which first writes 30 bytes) or a failed sync, the log is byte-identical
// to before and the next store succeeds. "e1" used up its ID but was never stored, so the reopen
// shows "e0" and "e2".
TEST(FaultTest, FailedWriteOrSyncIsRolledBack) {
  for (bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "sync" : "write");
    Fixture fx;
    ASSERT_TRUE(fx.Store());
    const std::string before = Slurp(fx.path);
    if (sync) {
      fx.env.fail_sync_in = 0;
    } else {
      fx.env.fail_write_in = 0;
      fx.env.partial_bytes = 30;
    }
    auto s = fx.Store();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              sync ? "WAL commit: sync " + fx.path + ": input/output error"
                   : "WAL commit: write " + fx.path + ": no space left on device");
    EXPECT_EQ(Slurp(fx.path), before);
    // The queue carries on from the last good frame.
    ASSERT_TRUE(fx.Store());
    EXPECT_THAT(fx.Reopened(), ::testing::ElementsAre("e0", "e2"));
  }
}

// The write fails and the truncate meant to undo it fails too. The queue then returns one error
// that joins both causes on every later call.
TEST(FaultTest, FailedRollbackIsSticky) {
  Fixture fx;
  ASSERT_TRUE(fx.Store());
  // A waiter is woken by the failure (or, if it comes late, sees it at once).
  auto waiter = std::async(std::launch::async, [&] { return fx.q->Wait(Context(), "other"); });
  // The sleep usually lets the waiter block first; because that is not guaranteed, either a normal
  // return or the combined error is accepted.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  fx.env.fail_write_in = 0;
  fx.env.partial_bytes = 30;
  fx.env.fail_truncate_in = 0;
  auto s = fx.Store();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "WAL commit: write " + fx.path + ": no space left on device");
  const std::string sticky = "WAL rollback failed; reopen required: write " + fx.path +
                             ": no space left on device; truncate " + fx.path +
                             ": input/output error";
  auto woken = waiter.get();
  EXPECT_TRUE(woken || woken.error().message() == sticky);
  EXPECT_EQ(fx.q->Stats(Context()).error().message(), sticky);
  EXPECT_EQ(fx.Store().error().message(), sticky);
  EXPECT_EQ(fx.q->Wait(Context(), "file").error().message(), sticky);
  // The partial frame is a torn tail for the next open.
  EXPECT_THAT(fx.Reopened(), ::testing::ElementsAre("e0"));
}

// Stores large events, acknowledging each, until a commit fails or the log
// has been compacted.
Status StoreUntilCompaction(Fixture& fx, uint64_t* before_size) {
  // Up to 40 attempts. The size is read before each store, and a smaller size after the
  // acknowledgement shows that the log was compacted.
  for (int i = 0; i < 40; ++i) {
    *before_size = std::filesystem::file_size(fx.path);
    if (auto s = fx.Store(300000); !s) return s;
    std::vector<std::string> ids = {"e" + std::to_string(fx.next - 1)};
    if (auto s = fx.q->Ack(Context(), "file", ids); !s) return s;
    if (std::filesystem::file_size(fx.path) < *before_size) return Ok();
  }
  return Err("no compaction");
}

// With the rename failing, the error names the temporary file, the log keeps the size read before
// the failing call, and the temporary file is gone.
TEST(FaultTest, FailedCompactionLeavesTheLogAlone) {
  Fixture fx;
  fx.env.fail_rename_in = 0;
  uint64_t size = 0;
  auto s = StoreUntilCompaction(fx, &size);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "rename " + fx.path + ".compact: input/output error");
  EXPECT_EQ(std::filesystem::file_size(fx.path), size);
  EXPECT_FALSE(std::filesystem::exists(fx.path + ".compact"));
  // The next attempt compacts.
  ASSERT_TRUE(StoreUntilCompaction(fx, &size));
  // Every stored event was acknowledged, so nothing stays pending.
  EXPECT_EQ(fx.Reopened().size(), 0u);
}

// The rename succeeded but the directory flush failed: later calls report the same error, and a
// reopen finds the compacted log with nothing pending.
TEST(FaultTest, FailedDirectorySyncAfterCompactionIsSticky) {
  Fixture fx;
  fx.env.fail_dir_sync_in = 0;
  uint64_t size = 0;
  auto s = StoreUntilCompaction(fx, &size);
  ASSERT_FALSE(s);
  const std::string sticky =
      "WAL directory sync failed; reopen required: sync " + fx.path + ": input/output error";
  EXPECT_EQ(s.error().message(), sticky);
  EXPECT_EQ(fx.q->WALSize(Context()).error().message(), sticky);
  EXPECT_TRUE(fx.Reopened().empty());
}

// The file size limit leaves room for 100 more bytes, so the 5000-byte event's frame is written in
// part and then fails with "file too large". SIGXFSZ is ignored so the process gets the error
// instead of being killed.
TEST(FaultTest, FullDiskMidCommit) {
  TempDir dir;
  const std::string path = dir.File("events.wal");
  auto q = Queue::Open(path, kCap, {"file"}, kBudget);
  ASSERT_TRUE(q);
  std::vector<model::Event> evs = {MakeEvent("a")};
  ASSERT_TRUE((*q)->EnqueueBatch(Context(), evs));
  const std::string before = Slurp(path);

  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = before.size() + 100;  // room for part of the next frame
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  evs = {MakeEvent("b", 1, std::string(5000, 'b'))};
  auto s = (*q)->EnqueueBatch(Context(), evs);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "WAL commit: write " + path + ": file too large");
  // The partly written frame was rolled back.
  EXPECT_EQ(Slurp(path), before);

  evs = {MakeEvent("c")};
  ASSERT_TRUE((*q)->EnqueueBatch(Context(), evs));
  // After a clean close and reopen, "a" and "c" are pending and the failed "b" is absent.
  ASSERT_TRUE((*q)->Close());
  auto again = Queue::Open(path, kCap, {"file"}, kBudget);
  ASSERT_TRUE(again) << again.error().message();
  auto items = (*again)->Pending(Context(), "file", -1);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].id, "a");
  EXPECT_EQ((*items)[1].id, "c");
}

}  // namespace
}  // namespace vtl::queue
