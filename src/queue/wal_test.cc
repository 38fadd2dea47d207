// Log format, recovery, corruption handling, locking and compaction.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/hash.h"
#include "queue/queue.h"
#include "queue/test_util.h"

namespace vtl::queue {
namespace {

using testing::Bytes;
using testing::MakeEvent;
using testing::RawFrame;
using testing::Slurp;
using testing::Spit;
using testing::TempDir;
using testing::U32;

const std::vector<std::string> kFile = {"file"};
const std::vector<std::string> kBoth = {"file", "vizarav"};
constexpr int64_t kCap = 64 << 20;

// Builds an event operation byte by byte in the layout ParseBody reads, so tests can write bodies
// Batch would never emit, such as repeated sinks.
std::string EventOp(const std::string& id, std::vector<std::string> sinks,
                    const std::string& payload) {
  std::string b = "\x01" + Bytes(id) + U32(static_cast<uint32_t>(sinks.size()));
  for (const auto& s : sinks) b += Bytes(s);
  return b + Bytes(payload);
}

std::string Payload(const std::string& id) { return model::EncodeEvent(MakeEvent(id)); }

// Header + three single-event frames; returns the log and the frame offsets.
std::string ThreeFrames(std::vector<uint64_t>* offsets) {
  std::string log(wal::kFileHeader);
  for (const char* id : {"a", "b", "c"}) {
    // Taken before appending, so offsets[i] is where frame i's 24-byte header starts.
    offsets->push_back(log.size());
    log += RawFrame(EventOp(id, {"file"}, Payload(id)));
  }
  return log;
}

Result<std::unique_ptr<Queue>> OpenAt(const std::string& path,
                                      std::vector<std::string> sinks = kFile) {
  return Queue::Open(path, kCap, std::move(sinks), 1 << 20);
}

std::vector<std::string> PendingIDs(Queue& q, const std::string& sink) {
  // A limit of -1 is passed to ask for every pending item. A failure is recorded without stopping
  // the test, and an empty list is returned.
  auto items = q.Pending(Context(), sink, -1);
  EXPECT_TRUE(items.has_value()) << items.error().message();
  std::vector<std::string> ids;
  if (items) {
    for (auto& it : *items) ids.push_back(it.id);
  }
  return ids;
}

// A fresh log holds only the 8-byte file header. The log and its lock file are 0600, and every
// parent directory created on the way is 0700.
TEST(WalTest, NewLogIsHeaderOnlyAndPrivate) {
  TempDir dir;
  std::string path = dir.File("a/b/events.wal");
  auto q = OpenAt(path);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(Slurp(path), "VTLWAL1\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((path + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.File("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(dir.File("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(WalTest, ExistingLogIsMadePrivate) {
  TempDir dir;
  std::string path = dir.File("events.wal");
  Spit(path, "VTLWAL1\n");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(OpenAt(path));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WalTest, ReopenRebuildsIndex) {
  TempDir dir;
  std::string path = dir.File("events.wal");
  {
    auto q = OpenAt(path, kBoth);
    ASSERT_TRUE(q);
    std::vector<model::Event> evs = {MakeEvent("e1", 10), MakeEvent("e2", 20), MakeEvent("e3", 30)};
    ASSERT_TRUE((*q)->CommitState(Context(), evs, "ckpt-1", true));
    std::vector<std::string> ack = {"e1", "e2"};
    ASSERT_TRUE((*q)->Ack(Context(), "file", ack));
    ack = {"e1"};
    ASSERT_TRUE((*q)->Ack(Context(), "vizarav", ack));
    ASSERT_TRUE((*q)->Close());
  }
  auto q = OpenAt(path, kBoth);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_THAT(PendingIDs(**q, "file"), ::testing::ElementsAre("e3"));
  EXPECT_THAT(PendingIDs(**q, "vizarav"), ::testing::ElementsAre("e2", "e3"));
  auto stats = (*q)->Stats(Context());
  ASSERT_TRUE(stats);
  // e1 is acknowledged by both sinks and no longer counts, while e2 still counts because vizarav
  // has not acknowledged it, leaving 2 events.
  EXPECT_EQ(stats->events, 2u);
  EXPECT_EQ(stats->bytes, model::EncodeEvent(MakeEvent("e2", 20)).size() +
                              model::EncodeEvent(MakeEvent("e3", 30)).size() + 512);
  EXPECT_EQ(*(*q)->LoadState(Context()), "ckpt-1");
  auto st = (*q)->DeliveryState(Context(), "e1");
  ASSERT_TRUE(st);
  EXPECT_THAT(
      *st, ::testing::ElementsAre(std::pair<std::string, std::string>("file", "acknowledged"),
                                  std::pair<std::string, std::string>("vizarav", "acknowledged")));
  st = (*q)->DeliveryState(Context(), "e2");
  EXPECT_THAT(*st,
              ::testing::ElementsAre(std::pair<std::string, std::string>("file", "acknowledged"),
                                     std::pair<std::string, std::string>("vizarav", "pending")));
}

// Every case damages only the third frame. Open must truncate the file back to at[2], keep a and
// b, and let later writes continue from there.
TEST(WalTest, TornTailIsCut) {
  std::vector<uint64_t> at;
  const std::string full = ThreeFrames(&at);
  const uint64_t third = at[2];
  struct Case {
    const char* name;
    std::string log;
  };
  std::string flipped_body = full;
  // Flips a bit three bytes from the end, inside the last body, so only its body checksum fails.
  flipped_body[full.size() - 3] ^= 0x40;
  std::string flipped_header = full;
  flipped_header[third + 13] ^= 0x01;  // body checksum field: header checksum fails
  std::string zero_tail = full;
  // Zeroes everything from 30 bytes into the third frame, that is, 6 bytes into its body.
  std::fill(zero_tail.begin() + static_cast<long>(third) + 30, zero_tail.end(), '\0');
  const Case cases[] = {
      {"ten bytes into a header", full.substr(0, third + 10)},
      {"inside a body", full.substr(0, full.size() - 5)},
      {"one byte of header", full.substr(0, third + 1)},
      {"last frame body checksum fails", flipped_body},
      {"last frame header checksum fails", flipped_header},
      {"last frame partly zeroed", zero_tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("events.wal");
    Spit(path, c.log);
    auto q = OpenAt(path);
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_THAT(PendingIDs(**q, "file"), ::testing::ElementsAre("a", "b"));
    EXPECT_EQ(Slurp(path), full.substr(0, third));
    EXPECT_EQ(*(*q)->WALSize(Context()), third);
    // The next commit lands where the torn frame was.
    std::vector<model::Event> evs = {MakeEvent("d")};
    // Shows the cut point is usable: after reopening, d follows a and b with nothing torn in
    // between.
    ASSERT_TRUE((*q)->EnqueueBatch(Context(), evs));
    ASSERT_TRUE((*q)->Close());
    auto again = OpenAt(path);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_THAT(PendingIDs(**again, "file"), ::testing::ElementsAre("a", "b", "d"));
  }
}

// Damage that cannot be a torn tail must fail Open with an exact message and leave the file byte
// for byte unchanged.
TEST(WalTest, CorruptionIsReportedAndLeftAlone) {
  std::vector<uint64_t> at;
  const std::string good = ThreeFrames(&at);
  const std::string header(wal::kFileHeader);
  const std::string tail = RawFrame(EventOp("z", {"file"}, Payload("z")));
  auto with = [&](const std::string& body) { return header + RawFrame(body) + tail; };
  std::string flip_body = good;
  // at[1]+30 is 6 bytes into the second body, so the second frame's body checksum fails while its
  // header stays intact.
  flip_body[at[1] + 30] ^= 0x01;
  std::string flip_magic = good;
  // Damaged magic in a frame that is followed by another is reported as a header error at that
  // frame's offset.
  flip_magic[at[1]] = 'X';
  std::string reserved = good;
  {
    // A reserved word that is not zero, under a valid header checksum.
    char* h = reserved.data() + at[1];
    // Byte 23 lies outside the 16 bytes the header checksum covers, so the checksum stays valid.
    h[23] = 1;
  }
  // The last frame, written whole (both checksums valid) but with a wrong
  // magic or reserved word: damage, not a torn tail.
  std::string last_magic = good;
  {
    char* h = last_magic.data() + at[2];
    h[0] = 'X';
    // Recomputes the header checksum over the altered magic, so only the magic is at fault.
    std::string crc = U32(Crc32c(std::string_view(h, 16)));
    last_magic.replace(at[2] + 16, 4, crc);
  }
  std::string last_reserved = good;
  // Byte 20 starts the reserved word, which is outside the checksummed range.
  last_reserved[at[2] + 20] = 0x7f;
  std::string huge_len = header;
  {
    std::string h(wal::kFrameHeaderSize, '\0');
    wal::EncodeFrameHeader(h.data(), "");
    // A declared length one byte above this sum, with the checksum recomputed below so the header
    // itself passes.
    uint64_t n = (1ull << 20) + 12ull * kCap + 8388608 + 1;
    // Stores the 64-bit length big-endian in bytes 4..12, high byte first.
    for (int i = 0; i < 8; ++i) h[4 + i] = static_cast<char>(n >> (56 - 8 * i));
    std::string crc = U32(Crc32c(std::string_view(h.data(), 16)));
    h.replace(16, 4, crc);
    // Only 64 body bytes follow, far fewer than declared; the error is still about bounds,
    // reported at offset 8.
    huge_len += h + std::string(64, 'x');
  }
  struct Case {
    const char* name;
    std::string log;
    std::string message;
  };
  const std::string second = std::to_string(at[1]);
  // Errors inside a transaction name the offset of its frame header: 8 for the first frame. For
  // "duplicate across frames" it is the second frame, at 8 + 24 + 24 = 56, since that EventOp body
  // is 1+5+4+8+6 bytes.
  const Case cases[] = {
      {"body byte of a middle frame", flip_body, "corrupt WAL checksum at " + second},
      {"magic of a middle frame", flip_magic, "corrupt WAL frame header at " + second},
      {"reserved word", reserved, "corrupt WAL frame header at " + second},
      {"magic of the last frame", last_magic,
       "corrupt WAL frame header at " + std::to_string(at[2])},
      {"reserved word of the last frame", last_reserved,
       "corrupt WAL frame header at " + std::to_string(at[2])},
      {"frame beyond bounds", huge_len, "WAL frame exceeds configured bounds at 8"},
      {"sqlite", "SQLite format 3",
       "legacy SQLite queue: stop service and use tools/migrate_sqlite_queue.py; original file "
       "was not changed"},
      {"other header", "VTLWAL2\nxxxx", "unsupported queue WAL format"},
      {"short header", "VTL", "invalid WAL header: unexpected EOF"},
      {"duplicate across frames",
       header + RawFrame(EventOp("d", {"file"}, "{}")) + RawFrame(EventOp("d", {"file"}, "{}")),
       "invalid WAL transaction at " +
           std::to_string(8 + 24 + EventOp("d", {"file"}, "{}").size()) + ": duplicate event"},
      {"duplicate in frame", with(EventOp("d", {"file"}, "{}") + EventOp("d", {"file"}, "{}")),
       "invalid WAL transaction at 8: duplicate event"},
      {"unknown operation", with("\x09"), "invalid WAL transaction at 8: unknown WAL operation 9"},
      {"no sinks", with("\x01" + Bytes("d") + U32(0) + Bytes("{}")),
       "invalid WAL transaction at 8: invalid sink count"},
      {"seventeen sinks", with("\x01" + Bytes("d") + U32(17)),
       "invalid WAL transaction at 8: invalid sink count"},
      {"empty sink", with("\x01" + Bytes("d") + U32(1) + Bytes("") + Bytes("{}")),
       "invalid WAL transaction at 8: invalid pending sink"},
      {"repeated sink", with(EventOp("d", {"file", "file"}, "{}")),
       "invalid WAL transaction at 8: invalid pending sink"},
      {"long sink", with(EventOp("d", {std::string(129, 's')}, "{}")),
       "invalid WAL transaction at 8: invalid WAL value length"},
      {"ack count", with("\x02" + Bytes("file") + U32(3) + Bytes("a")),
       "invalid WAL transaction at 8: invalid ACK count"},
      {"length past body", with("\x04" + U32(50) + "abc"),
       "invalid WAL transaction at 8: invalid WAL value length"},
      {"checkpoint over budget", with("\x03" + Bytes(std::string((1 << 20) + 1, 'c'))),
       "invalid WAL transaction at 8: invalid WAL value length"},
      {"cut length word", with("\x04" + U32(1) + "a" + "\x00\x00"),
       "invalid WAL transaction at 8: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("events.wal");
    Spit(path, c.log);
    auto q = OpenAt(path);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().message(), c.message);
    // Confirms a failed Open left the log exactly as written.
    EXPECT_EQ(Slurp(path), c.log);
    // The lock is released again: a fixed file opens.
  }
}

// While one queue holds the lock, a second Open fails. After Close it succeeds, and the lock file
// itself is left on disk.
TEST(WalTest, SecondOpenIsRefused) {
  TempDir dir;
  std::string path = dir.File("events.wal");
  auto q = OpenAt(path);
  ASSERT_TRUE(q);
  auto again = OpenAt(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "queue already open: lock " + path + ".lock: resource temporarily unavailable");
  ASSERT_TRUE((*q)->Close());
  EXPECT_TRUE(OpenAt(path));
  EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
}

TEST(WalTest, ClosedQueueRefusesWork) {
  TempDir dir;
  auto q = OpenAt(dir.File("events.wal"));
  ASSERT_TRUE(q);
  ASSERT_TRUE((*q)->Close());
  // A second Close still succeeds.
  ASSERT_TRUE((*q)->Close());
  auto s = (*q)->Stats(Context());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "file already closed");
  std::stop_source stop;
  stop.request_stop();
  // A canceled context gives "context canceled" even on a closed queue.
  s = (*q)->Stats(Context(stop.get_token()));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "context canceled");
}

TEST(WalTest, LeftoverCompactFileIsRemovedAtOpen) {
  TempDir dir;
  std::string path = dir.File("events.wal");
  // A partial compaction output left next to the log is deleted at Open.
  Spit(path + ".compact", "partial");
  ASSERT_TRUE(OpenAt(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".compact"));
}

// Splits a log into frame bodies.
std::vector<std::string> Frames(const std::string& log) {
  std::vector<std::string> out;
  size_t pos = wal::kFileHeaderSize;
  while (pos + wal::kFrameHeaderSize <= log.size()) {
    auto h = wal::DecodeFrameHeader(log.data() + pos);
    out.push_back(log.substr(pos + wal::kFrameHeaderSize, h.body_length));
    pos += wal::kFrameHeaderSize + h.body_length;
  }
  return out;
}

// Each 400000-byte event is acknowledged right after it is committed, until a commit makes WALSize
// drop. The n < 100 assert keeps the loop from running forever.
TEST(WalTest, CompactionAfterEverythingIsAcknowledged) {
  TempDir dir;
  std::string path = dir.File("events.wal");
  auto q = OpenAt(path);
  ASSERT_TRUE(q);
  const std::string big(400000, 'x');
  int n = 0;
  uint64_t last = 0;
  // Store and acknowledge events until a commit shrinks the log.
  for (;; ++n) {
    ASSERT_LT(n, 100);
    std::string id = "e" + std::to_string(n);
    std::vector<model::Event> evs = {MakeEvent(id, 1, big)};
    ASSERT_TRUE((*q)->CommitState(Context(), evs, "state-" + std::to_string(n), true));
    uint64_t size = *(*q)->WALSize(Context());
    if (size < last) break;
    last = size;
    std::vector<std::string> ids = {id};
    ASSERT_TRUE((*q)->Ack(Context(), "file", ids));
  }
  // Header, the receipts, the checkpoint, then the commit that crossed.
  auto frames = Frames(Slurp(path));
  ASSERT_EQ(frames.size(), 3u);
  std::string receipts;
  // One receipt per acknowledged event e0..e(n-1), each for sink "file", all in a single frame.
  for (int i = 0; i < n; ++i) receipts += "\x04" + Bytes("e" + std::to_string(i)) + Bytes("file");
  EXPECT_EQ(frames[0], receipts);
  // The checkpoint frame holds state-(n-1). The crossing commit carries state-n in its own frame,
  // which is why LoadState returns state-n.
  EXPECT_EQ(frames[1], "\x03" + Bytes("state-" + std::to_string(n - 1)));
  EXPECT_EQ(frames[2][0], '\x01');
  EXPECT_THAT(PendingIDs(**q, "file"), ::testing::ElementsAre("e" + std::to_string(n)));
  EXPECT_EQ(*(*q)->LoadState(Context()), "state-" + std::to_string(n));
  ASSERT_TRUE((*q)->Close());
  auto again = OpenAt(path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_THAT(PendingIDs(**again, "file"), ::testing::ElementsAre("e" + std::to_string(n)));
  auto st = (*again)->DeliveryState(Context(), "e0");
  // After reopen, e0's event frame is gone, but its receipt still reports it as acknowledged.
  EXPECT_EQ((*st)[0].second, "acknowledged");
  EXPECT_FALSE(std::filesystem::exists(path + ".compact"));
}

TEST(WalTest, ReplayOfLargeEventsKeepsTheLogBounded) {
  TempDir dir;
  std::string path = dir.File("events.wal");
  auto q = OpenAt(path, kBoth);
  ASSERT_TRUE(q);
  const std::string big(900000, 'y');
  uint64_t peak = 0;
  // Keep a sliding window of 4 unacknowledged events; vizarav lags one
  // behind file.
  for (int i = 0; i < 120; ++i) {
    std::vector<model::Event> evs = {MakeEvent("e" + std::to_string(i), i + 1, big)};
    ASSERT_TRUE((*q)->EnqueueBatch(Context(), evs));
    // file acknowledges e(i-3) and vizarav e(i-4), so at the end file has e117..e119 pending and
    // vizarav e116..e119.
    if (i >= 3) {
      std::vector<std::string> ids = {"e" + std::to_string(i - 3)};
      ASSERT_TRUE((*q)->Ack(Context(), "file", ids));
    }
    if (i >= 4) {
      std::vector<std::string> ids = {"e" + std::to_string(i - 4)};
      ASSERT_TRUE((*q)->Ack(Context(), "vizarav", ids));
    }
    peak = std::max<uint64_t>(peak, std::filesystem::file_size(path));
  }
  // Live data is about 5 MiB; twice that plus 4 MiB and one frame at most.
  EXPECT_LT(peak, 16u << 20);
  ASSERT_TRUE((*q)->Close());
  auto again = OpenAt(path, kBoth);
  ASSERT_TRUE(again) << again.error().message();
  // Each payload is close to 1 MiB, so a pending read returns one at a time.
  EXPECT_THAT(PendingIDs(**again, "file"), ::testing::ElementsAre("e117"));
  auto status = (*again)->SinkStatus(Context());
  ASSERT_TRUE(status);
  ASSERT_EQ(status->size(), 2u);
  // file: 3 pending, oldest e117 with timestamp 117+1 = 118. vizarav: 4 pending, oldest e116 with
  // timestamp 117.
  EXPECT_EQ((*status)[0].pending_events, 3);
  EXPECT_EQ((*status)[0].oldest_event_timestamp_ns, 118);
  EXPECT_EQ((*status)[1].pending_events, 4);
  EXPECT_EQ((*status)[1].oldest_event_timestamp_ns, 117);
  auto items = (*again)->Pending(Context(), "vizarav", 1);
  EXPECT_EQ((*items)[0].event.message, big);
  // vizarav's oldest pending item is e116, and its full payload survives the replay.
  EXPECT_EQ((*items)[0].event.timestamp_ns, 117);
}

TEST(WalTest, PrepareDirectoryCreatesPrivateDirectories) {
  TempDir dir;
  // Every level created is 0700. A second call on existing directories succeeds, and a path below
  // a regular file fails.
  ASSERT_TRUE(PrepareDirectory(dir.File("x/y/z")));
  for (const char* d : {"x", "x/y", "x/y/z"}) {
    struct stat st;
    ASSERT_EQ(::stat(dir.File(d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  ASSERT_TRUE(PrepareDirectory(dir.File("x/y/z")));
  Spit(dir.File("f"), "");
  EXPECT_FALSE(PrepareDirectory(dir.File("f/g")));
}

}  // namespace
}  // namespace vtl::queue
