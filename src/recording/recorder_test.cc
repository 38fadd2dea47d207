/*
 * Tests drive the recorder only through its public calls, using a clock that moves only when the
 * test advances it and with ticks run by hand. After each run they wait with Drain, Tick or Close
 * and read the archive back through the catalog's List. RecorderTest builds configs, opens
 * recorders whose clock reads now_, and supplies frame, packet and trigger helpers. OpenErrorTest
 * first leaves one closed segment on disk, so later Open calls meet a populated directory. Byte
 * totals in the assertions follow PCAP sizes: a 24-byte file header plus a 16-byte header for each
 * record.
 */
#include "recording/recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/json.h"
#include "base/socket.h"
#include "base/testing/temp_dir.h"
#include "recording/catalog.h"
#include "wire/io.h"

namespace vtl::recording {
namespace {

// Nanoseconds per second, used to move now_ and to build timestamps.
constexpr int64_t kSec = 1000000000;
// A 32-character event id; the control-socket test shows that a 31-character id is counted as
// invalid.
const std::string kEvent = std::string(32, 'e');

class RecorderTest : public ::testing::Test {
 protected:
  // An enabled config writing under the temp dir and selecting http and dns; event mode also needs
  // event names, and "*" here accepts any.
  Config Base(std::string mode = "continuous") {
    Config c;
    c.enabled = true;
    c.directory = dir_.File("archive");
    c.mode = mode;
    c.protocols = {"http", "dns"};
    if (mode == "event") c.event_names = {"*"};
    return c;
  }
  // The recorder's clock reads now_, and manual_ticks means nothing expires unless the test calls
  // Tick; on failure the EXPECT reports the error and nullptr is returned.
  std::unique_ptr<Recorder> Open(Config c) {
    RecorderOptions o;
    o.now = [this] { return now_.load(); };
    o.manual_ticks = true;
    auto r = Recorder::Open(std::move(c), o);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : nullptr;
  }
  // Opens with default options, because only whether Open succeeds and its error message matter
  // here.
  Status OpenError(Config c) {
    auto r = Recorder::Open(std::move(c));
    if (r) return Ok();
    return Err(r.error());
  }
  static wire::Frame OpenFrame(const std::string& conn, const std::string& protocol = "http") {
    wire::Frame f;
    f.set_version(1);
    f.set_kind(wire::Frame::OPEN);
    f.set_connection_id(conn);
    f.set_sensor_id("s1");
    f.set_service("web");
    f.set_protocol(protocol);
    return f;
  }
  // Captured and original length are both n, and the timestamp is the test clock's current value.
  void Packet(Recorder& r, const std::string& conn, size_t n, uint8_t fill = 7) {
    std::vector<uint8_t> b(n, fill);
    r.Packet(conn, b,
             PacketMeta{now_.load(), static_cast<uint32_t>(n), static_cast<uint32_t>(n), 1});
  }
  std::vector<Archive> ListAll() {
    auto l = List(dir_.File("archive"), Query{});
    EXPECT_TRUE(l) << l.error().message();
    return l ? *l : std::vector<Archive>{};
  }
  // The values s1 and web match the sensor and service that OpenFrame sets; conn stays empty
  // unless given.
  Trigger Trig(const std::string& id, const std::string& conn = "") {
    return Trigger{id, "rule", "s1", "web", "", conn};
  }
  void Advance(int64_t secs) { now_ += secs * kSec; }

  testutil::TempDir dir_{"vtl-recorder"};
  // Atomic because the clock lambda is read from the writer thread while the test thread advances
  // it.
  std::atomic<int64_t> now_{1700000000 * kSec};
};

// A default Config is disabled, so Open succeeds but yields a null recorder.
TEST_F(RecorderTest, DisabledGivesNoRecorder) {
  auto r = Recorder::Open(Config{});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr);
}

TEST_F(RecorderTest, ContinuousNetworkCaptureIncludesPacketsBeforeOpen) {
  auto r = Open(Base());
  Packet(*r, "c1", 60);  // the handshake arrives before the connection is known
  r->OpenConnection("c1", OpenFrame("c1"), "network");
  Packet(*r, "c1", 100);
  Packet(*r, "c1", 80);
  // Closed with incomplete false, so no capture_incomplete issue should appear.
  r->CloseConnection("c1", false, 5);
  r->Drain();
  auto list = ListAll();
  ASSERT_EQ(list.size(), 1u);
  const Archive& a = list[0];
  EXPECT_TRUE(a.closed);
  EXPECT_FALSE(a.incomplete);
  ASSERT_EQ(a.segments.size(), 1u);
  EXPECT_EQ(a.segments[0].records, 3u);
  EXPECT_EQ(a.segments[0].episode, 1);
  // 24 + 3×16 + 240 = 312 bytes, so the packet sent before OpenConnection is counted among the
  // three records.
  EXPECT_EQ(a.bytes, 24 + 3 * 16 + 60 + 100 + 80);
  auto c = r->Counters();
  EXPECT_EQ(c["records_written"], 3u);
  struct stat st;
  // Segment files must be created with mode 0600.
  ASSERT_EQ(::stat((dir_.File("archive") + "/" + a.segments[0].file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The services filter keeps only web; the smtp connection is also outside the protocol list, so
// only c3 may produce an archive.
TEST_F(RecorderTest, SelectionIgnoresOtherConnections) {
  Config c = Base();
  c.services = {"web"};
  auto r = Open(c);
  wire::Frame other = OpenFrame("c2", "smtp");
  r->OpenConnection("c2", other, "network");
  Packet(*r, "c2", 10);
  r->OpenConnection("c3", OpenFrame("c3", "dns_tcp"), "network");  // "dns" selects dns_tcp
  Packet(*r, "c3", 10);
  r->CloseConnection("c2", false, 1);
  r->CloseConnection("c3", false, 1);
  r->Drain();
  auto list = ListAll();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].connection_id, "c3");
}

// An endpoint source is stored as wire frames, not PCAP: OPEN, each DATA and a CLOSE carrying the
// given timestamp and incomplete flag.
TEST_F(RecorderTest, EndpointStreamHasOpenDataAndClose) {
  auto r = Open(Base());
  r->OpenConnection("e1", OpenFrame("e1"), "endpoint");
  wire::Frame d;
  d.set_version(1);
  d.set_kind(wire::Frame::DATA);
  d.set_connection_id("e1");
  d.set_payload("GET / HTTP/1.1\r\n\r\n");
  r->Frame(d);
  // incomplete true turns into the capture_incomplete issue on the archive.
  r->CloseConnection("e1", true, 99);
  r->Drain();
  auto list = ListAll();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].issues, std::vector<std::string>{"capture_incomplete"});
  std::string data = *ReadFile(dir_.File("archive/") + list[0].segments[0].file);
  wire::StringReader in(data);
  std::vector<wire::Frame> frames;
  while (auto f = wire::Read(in)) frames.push_back(*f);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].kind(), wire::Frame::OPEN);
  EXPECT_EQ(frames[1].payload(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(frames[2].kind(), wire::Frame::CLOSE);
  EXPECT_EQ(frames[2].timestamp_ns(), 99);
  EXPECT_TRUE(frames[2].incomplete());
}

// With a 1 MiB limit, three records fit (24 + 3×300016 = 900072), but a fourth would reach
// 1200088, so a continuation segment starts.
TEST_F(RecorderTest, RotationAndOversizedRecords) {
  Config c = Base();
  c.max_file_bytes = kMiB;
  auto r = Open(c);
  r->OpenConnection("c1", OpenFrame("c1"), "network");
  for (int i = 0; i < 5; ++i) Packet(*r, "c1", 300000);
  // Even alone in a fresh file it would need 24 + 16 + kMiB − 24 = kMiB + 16 bytes, so it is
  // dropped and counted in storage_drops.
  Packet(*r, "c1", kMiB - 24);  // with its record header, over the limit
  r->CloseConnection("c1", false, 1);
  r->Drain();
  auto list = ListAll();
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(list[0].segments.size(), 2u);
  EXPECT_FALSE(list[0].segments[0].continuation);
  EXPECT_TRUE(list[0].segments[1].continuation);
  EXPECT_EQ(list[0].segments[0].records + list[0].segments[1].records, 5u);
  EXPECT_EQ(list[0].issues, std::vector<std::string>{"record_exceeds_file_limit"});
  EXPECT_EQ(r->Counters()["storage_drops"], 1u);
}

// Thirty packets spaced 1 s apart stay only in memory until a trigger flushes the last pre_seconds
// of them and keeps recording for post_seconds.
TEST_F(RecorderTest, EventModeKeepsPreWindowAndEndsPostWindow) {
  Config c = Base("event");
  c.pre_seconds = 10;
  c.post_seconds = 5;
  auto r = Open(c);
  r->OpenConnection("c1", OpenFrame("c1"), "network");
  for (int i = 0; i < 30; ++i) {
    Packet(*r, "c1", 10);
    Advance(1);
  }
  r->Drain();
  EXPECT_TRUE(ListAll().empty());  // nothing on disk before a trigger
  r->Trigger(Trig(kEvent, "c1"));
  // Repeating the event id counts a second trigger but adds no second event entry.
  r->Trigger(Trig(kEvent, "c1"));  // the same event once
  Packet(*r, "c1", 10);
  r->Drain();
  // Six seconds exceed the 5 s post window, so this Tick ends the segment with post_window_ended.
  Advance(6);
  r->Tick();
  auto list = ListAll();
  ASSERT_EQ(list.size(), 1u);
  const Metadata& m = list[0].segments[0];
  // The last buffered packet came at t0+29, so the window t0+19..t0+29 holds 11 packets, plus the
  // one sent after the trigger.
  EXPECT_EQ(m.records, 12u);  // 10 s back from the last buffered packet, and one after
  EXPECT_TRUE(m.closed);
  EXPECT_EQ(m.events.size(), 1u);
  EXPECT_EQ(list[0].issues, (std::vector<std::string>{"post_window_ended", "prehistory_evicted"}));
  EXPECT_EQ(r->Counters()["triggers"], 2u);

  // A second trigger after the window is a new episode of the same capture.
  Packet(*r, "c1", 10);
  // A trigger with a new id after the window closed is written as episode 2, with id capture_id +
  // ":2".
  r->Trigger(Trig(std::string(32, 'f'), "c1"));
  r->CloseConnection("c1", false, 1);
  r->Drain();
  list = ListAll();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].id, list[0].capture_id + ":2");
  EXPECT_EQ(list[1].segments[0].episode_start, 2);
}

// With no buffered packets, a trigger writes nothing. A trigger from another sensor is counted as
// a miss, not as a trigger.
TEST_F(RecorderTest, EventModeTriggerWithoutBufferOnlyRecordsTheEvent) {
  Config c = Base("event");
  auto r = Open(c);  // post_seconds 0
  r->OpenConnection("c1", OpenFrame("c1"), "network");
  r->Trigger(Trig(kEvent));
  r->Trigger(Trigger{std::string(32, '1'), "rule", "other-sensor", "web", "", ""});
  r->Drain();
  EXPECT_TRUE(ListAll().empty());
  auto counters = r->Counters();
  EXPECT_EQ(counters["triggers"], 1u);
  EXPECT_EQ(counters["trigger_misses"], 1u);
}

TEST_F(RecorderTest, EventIndexLimit) {
  auto r = Open(Base());
  r->OpenConnection("c1", OpenFrame("c1"), "network");
  Packet(*r, "c1", 10);
  for (int i = 0; i < 34; ++i) {
    // Thirty 'a's plus a zero-padded two-digit index give 34 distinct 32-character ids.
    std::string id = std::string(30, 'a') + (i < 10 ? "0" : "") + std::to_string(i);
    r->Trigger(Trig(id, "c1"));
  }
  r->CloseConnection("c1", false, 1);
  r->Drain();
  auto list = ListAll();
  ASSERT_EQ(list.size(), 1u);
  // The event index stops at 32 entries, and the overflow adds a single event_index_limit issue.
  EXPECT_EQ(list[0].segments[0].events.size(), 32u);
  EXPECT_EQ(list[0].issues, std::vector<std::string>{"event_index_limit"});
}

// With max_flows 2 and three connections that each open and send one packet, the drop counter
// reads 2.
TEST_F(RecorderTest, FlowLimit) {
  Config c = Base();
  c.max_flows = 2;
  auto r = Open(c);
  for (std::string id : {"a", "b", "c"}) {
    r->OpenConnection(id, OpenFrame(id), "network");
    Packet(*r, id, 10);
  }
  r->Drain();
  EXPECT_EQ(r->Counters()["flow_limit_drops"], 2u);
}

// Forty interleaved flows exceed kMaxOpenFiles (32), so files must be closed and reopened between
// writes while keeping every record.
TEST_F(RecorderTest, ManyInterleavedFlowsStayUnderTheOpenFileCap) {
  auto r = Open(Base());
  const int flows = 40;
  for (int i = 0; i < flows; ++i)
    r->OpenConnection("c" + std::to_string(i), OpenFrame("c" + std::to_string(i)), "network");
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < flows; ++i)
      Packet(*r, "c" + std::to_string(i), 100, static_cast<uint8_t>(i));
    r->Tick();
  }
  for (int i = 0; i < flows; ++i) r->CloseConnection("c" + std::to_string(i), false, 1);
  r->Drain();
  auto snap = r->Snapshot();
  EXPECT_LE(snap["peak_open_files"].get<int>(), kMaxOpenFiles);
  auto list = ListAll();
  ASSERT_EQ(list.size(), static_cast<size_t>(flows));
  for (const auto& a : list) {
    EXPECT_FALSE(a.incomplete) << a.id;
    EXPECT_EQ(a.segments[0].records, 5u);
    // 24 + 5 × (16 + 100) = 604 bytes for each flow.
    EXPECT_EQ(a.bytes, 24 + 5 * 116);
  }
}

// Stop closes still-open connections with the analyzer_stopped issue, and Close must release the
// directory lock so that a new Open succeeds.
TEST_F(RecorderTest, StopMarksOpenConnections) {
  auto r = Open(Base());
  r->OpenConnection("c1", OpenFrame("c1"), "network");
  Packet(*r, "c1", 10);
  r->Stop();
  r->Close();
  auto list = ListAll();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].closed);
  EXPECT_EQ(list[0].issues, std::vector<std::string>{"analyzer_stopped"});
  EXPECT_EQ(Recorder::Open(Base()).has_value(), true);  // the lock was released
}

// With max_files 2, the third closed archive evicts the oldest one, a, which is one second older
// than b.
TEST_F(RecorderTest, QuotaEvictsOldestUnprotected) {
  Config c = Base();
  c.max_files = 2;
  auto r = Open(c);
  for (std::string id : {"a", "b", "c"}) {
    r->OpenConnection(id, OpenFrame(id), "network");
    Packet(*r, id, 10);
    r->CloseConnection(id, false, 1);
    Advance(1);
  }
  r->Drain();
  auto list = ListAll();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(r->Counters()["files_evicted"], 1u);
  for (const auto& a : list) EXPECT_NE(a.connection_id, "a");
}

class OpenErrorTest : public RecorderTest {
 protected:
  // Writes one closed segment; Close releases the lock so the tests can open the directory again,
  // and seg_ keeps the segment's file name.
  void SetUp() override {
    auto r = Open(Base());
    r->OpenConnection("c1", OpenFrame("c1"), "network");
    Packet(*r, "c1", 10);
    r->CloseConnection("c1", false, 1);
    r->Close();
    seg_ = ListAll()[0].segments[0].file;
  }
  std::string Path(const std::string& name) { return dir_.File("archive/") + name; }
  std::string seg_;
};

// Each case breaks the directory in one way, expects Open to fail with an exact message and to
// leave the existing segment in place, then undoes the change. The big-index case has no undo, so
// the open-directory case runs with the oversized index still present and still expects the
// directory message.
TEST_F(OpenErrorTest, RefusesWhatIsNotOurs) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string error;
    std::function<void()> undo;
  } cases[] = {
      {"stray", [&] { std::ofstream(Path("notes.txt")) << "x"; },
       "recording directory contains an unrecognized entry",
       [&] { ::unlink(Path("notes.txt").c_str()); }},
      {"symlink",
       [&] {
         (void)::symlink("/etc/passwd",
                         Path("vtl-" + std::string(32, 'c') + "-000001.pcap").c_str());
       },
       "recording directory contains an unrecognized entry",
       [&] { ::unlink(Path("vtl-" + std::string(32, 'c') + "-000001.pcap").c_str()); }},
      {"group readable", [&] { ::chmod(Path(seg_).c_str(), 0640); },
       "archive files must be private regular files", [&] { ::chmod(Path(seg_).c_str(), 0600); }},
      {"two links", [&] { (void)::link(Path(seg_).c_str(), dir_.File("outside").c_str()); },
       "archive files must be private regular files",
       [&] { ::unlink(dir_.File("outside").c_str()); }},
      {"big index",
       [&] { std::ofstream(Path(seg_ + ".json"), std::ios::app) << std::string(40000, ' '); },
       "archive indexes must be bounded private regular files", [] {}},
      {"open directory", [&] { ::chmod(dir_.File("archive").c_str(), 0750); },
       "recording directory must be a private directory (0700)",
       [&] { ::chmod(dir_.File("archive").c_str(), 0700); }},
  };
  // Cases run in order on the same directory, so each undo must restore the state that later cases
  // expect.
  for (auto& c : cases) {
    c.setup();
    auto st = OpenError(Base());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_TRUE(std::filesystem::exists(Path(seg_)))
        << c.name;  // nothing of ours or theirs deleted
    c.undo();
  }
  // The hard link made outside the archive must be gone after its undo.
  EXPECT_TRUE(std::filesystem::exists(dir_.File("outside")) == false);
}

// Leftover .json.tmp files and an index without its segment are removed on Open, while the real
// segment's index stays. A second Open while r holds the lock fails as already in use.
TEST_F(OpenErrorTest, CleansStaleTemporariesAndOrphanIndexes) {
  std::string orphan = "vtl-" + std::string(32, 'd') + "-000001.pcap.json";
  for (std::string n :
       {seg_ + ".json.tmp", ".keep-" + std::string(32, 'd') + ".json.tmp", orphan}) {
    std::ofstream(Path(n)) << "{}";
    ::chmod(Path(n).c_str(), 0600);
  }
  auto r = Open(Base());
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(std::filesystem::exists(Path(seg_ + ".json.tmp")));
  EXPECT_FALSE(std::filesystem::exists(Path(orphan)));
  EXPECT_TRUE(std::filesystem::exists(Path(seg_ + ".json")));
  auto second = OpenError(Base());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().starts_with("recording directory already in use: "))
      << second.error().message();
}

// A segment protected for an hour fills max_files 1 exactly, so a new connection's data is
// dropped. After the protected segment grows past 1 MiB, Open under a byte quota of kMiB + 32768
// fails with the quota message.
TEST_F(OpenErrorTest, QuotaOccupiedByProtectedSegments) {
  ASSERT_TRUE(Protect(dir_.File("archive"), SegmentIdentity(seg_), kNanosPerHour));
  Config c = Base();
  c.max_files = 1;
  auto r = Open(c);  // one protected file fits exactly
  ASSERT_NE(r, nullptr);
  r->OpenConnection("c2", OpenFrame("c2"), "network");
  Packet(*r, "c2", 10);
  r->CloseConnection("c2", false, 1);
  r->Drain();
  EXPECT_EQ(r->Counters()["storage_drops"], 1u);
  r.reset();
  c.max_file_bytes = kMiB;
  c.max_total_bytes = kMiB + 32768;
  std::ofstream(Path(seg_), std::ios::app) << std::string(kMiB, 'x');
  auto st = OpenError(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "archive quota is occupied by active or protected segments");
}

// Five datagrams are sent: 4097 bytes, a 31-character id, a 65-character protocol, text that is
// not JSON, and one valid trigger. Only the valid one counts as a trigger.
TEST_F(RecorderTest, ControlSocketCountsInvalidTriggers) {
  auto r = Open(Base());
  r->OpenConnection("c1", OpenFrame("c1"), "network");
  Packet(*r, "c1", 10);
  std::string path = dir_.File("rec.sock");
  auto stop = r->Listen(Context(), path);
  ASSERT_TRUE(stop) << stop.error().message();
  EXPECT_EQ(r->Listen(Context(), path).error().message(),
            "recording control socket already in use");
  std::string big(4097, ' ');
  std::string valid = EncodeTrigger(Trig(kEvent, "c1"));
  for (const std::string& d : {big, std::string("{\"event_id\":\"" + std::string(31, 'a') + "\"}"),
                               std::string("{\"event_id\":\"" + kEvent + "\",\"protocol\":\"" +
                                           std::string(65, 'p') + "\"}"),
                               std::string("nope"), valid})
    ASSERT_TRUE(SendUnixDatagram(path, d, std::chrono::seconds(1)));
  // The socket is read on another thread, so the test polls for up to 500 × 10 ms = 5 s, draining
  // the queue each round.
  for (int i = 0; i < 500 && r->Counters()["triggers"] == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r->Drain();
  }
  auto c = r->Counters();
  EXPECT_EQ(c["invalid_triggers"], 4u);
  EXPECT_EQ(c["triggers"], 1u);
  (*stop)();
  // Calling the stop function removes the socket path.
  EXPECT_FALSE(std::filesystem::exists(path));
  std::ofstream(dir_.File("plain")) << "x";
  EXPECT_EQ(r->Listen(Context(), dir_.File("plain")).error().message(),
            "recording control path is not a socket");
  // A 101-byte path exceeds the 100-byte limit that Listen enforces.
  EXPECT_EQ(r->Listen(Context(), "/" + std::string(100, 'x')).error().message(),
            "recording control socket path exceeds 100 bytes");
}

}  // namespace
}  // namespace vtl::recording
