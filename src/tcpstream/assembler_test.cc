/*
 * Tests the reassembler through recorded delivery histories. A Harness builds segments from
 * compact steps, and a RecordingStream writes each ScatterGather delivery as one line: direction,
 * skip, S and F marks, then the bytes. Each table case compares the whole log, and afterwards
 * FlushAll must return every page to the cache. Further tests cover sequence wrap arithmetic,
 * forced starts, refused connections, flush counters, per-delivery stats and capture information
 * across chunks. Randomized tests check reordering and hostile traffic against page accounting.
 */
#include "tcpstream/assembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tcpstream/seq.h"

namespace vtl::reassembly {
namespace {

// Steps give times in whole seconds, and the Harness scales them to the nanoseconds the assembler
// uses.
constexpr int64_t kSecond = 1'000'000'000;

// Answers every query with the same capture info.
class TestContext : public AssemblerContext {
 public:
  explicit TestContext(CaptureInfo ci) : ci_(ci) {}
  CaptureInfo GetCaptureInfo() const override { return ci_; }

 private:
  CaptureInfo ci_;
};

// Writes every callback as one line, so cases compare whole histories.
class RecordingStream : public Stream {
 public:
  explicit RecordingStream(std::vector<std::string>* log, bool force_start)
      : log_(log), force_start_(force_start) {}

  // The refusal check runs before force_start, so a refused segment is ignored even with a forced
  // start. Setting *start lets a half begin at the segment's own sequence without a SYN.
  bool Accept(const TcpSegment& tcp, const CaptureInfo&, FlowDirection, Sequence, bool* start,
              const AssemblerContext&) override {
    // Segments whose payload reads "nope" are refused.
    if (std::string_view(reinterpret_cast<const char*>(tcp.payload.data()), tcp.payload.size()) ==
        "nope") {
      return false;
    }
    if (force_start_) {
      *start = true;
    }
    return true;
  }
  // The line is built while the view is valid; a delivery spanning chunks is copied into the
  // assembler's buffer. last_stats keeps only the stats handed with the latest delivery.
  void ReassembledSG(ScatterGather& sg, const AssemblerContext&) override {
    const auto info = sg.Info();
    const auto bytes = sg.Fetch(sg.Lengths().available);
    std::string line = info.direction == FlowDirection::kClientToServer ? "c2s" : "s2c";
    line += " " + std::to_string(info.skip);
    if (info.start) line += " S";
    if (info.end) line += " F";
    line += " '" + std::string(bytes.begin(), bytes.end()) + "'";
    log_->push_back(line);
    last_stats = sg.Stats();
  }
  // Returning true lets the assembler drop the connection once both halves are closed.
  bool ReassemblyComplete() override {
    log_->push_back("complete");
    return true;
  }

  StreamStats last_stats;

 private:
  std::vector<std::string>* log_;
  bool force_start_;
};

class RecordingFactory : public StreamFactory {
 public:
  // With refuse_first, the first call yields no stream. Streams are owned by the factory, so they
  // stay valid after their connection leaves the pool.
  Stream* New(const NetworkFlow&, const TransportFlow&, const TcpSegment&,
              const AssemblerContext&) override {
    ++calls;
    if (refuse_first && calls == 1) {
      return nullptr;
    }
    streams.push_back(std::make_unique<RecordingStream>(&log, force_start));
    return streams.back().get();
  }

  std::vector<std::string> log;
  std::vector<std::unique_ptr<RecordingStream>> streams;
  bool force_start = false;
  bool refuse_first = false;
  int calls = 0;
};

// One step of a case: a segment, a flush at (t, tc) or a complete flush.
struct Step {
  // kFlush passes t and tc to FlushWithOptions; kFlushAll ignores every other field.
  enum Kind { kSeg, kFlush, kFlushAll } kind = kSeg;
  bool from_server = false;
  int conn = 0;  // client port offset, to run several connections
  uint32_t seq = 0;
  std::string data;
  std::string flags;  // any of "SFR"
  int64_t t = 0;      // capture time in seconds (or flush T)
  int64_t tc = 0;
};

// C and S build client and server segments of connection 0, captured at 0 s unless t says
// otherwise.
Step C(uint32_t seq, std::string data, std::string flags = "", int64_t t = 0) {
  return Step{Step::kSeg, false, 0, seq, std::move(data), std::move(flags), t, 0};
}
Step S(uint32_t seq, std::string data, std::string flags = "", int64_t t = 0) {
  return Step{Step::kSeg, true, 0, seq, std::move(data), std::move(flags), t, 0};
}
// Another conn means another client port, hence another connection.
Step OnConn(int conn, Step s) {
  s.conn = conn;
  return s;
}
// Flush takes t and tc in seconds; FlushAll ignores both.
Step Flush(int64_t t, int64_t tc) { return Step{Step::kFlush, false, 0, 0, "", "", t, tc}; }
Step FlushAll() { return Step{Step::kFlushAll, false, 0, 0, "", "", 0, 0}; }

struct Harness {
  // Members are built in declaration order (factory, pool, assembler) and destroyed in reverse.
  // The assembler therefore drops its use of the pool before the pool goes.
  explicit Harness(AssemblerOptions options) : pool(&factory), assembler(&pool, options) {}

  void Run(const Step& s) {
    if (s.kind == Step::kFlush) {
      last_flush = assembler.FlushWithOptions(s.t * kSecond, s.tc * kSecond);
      return;
    }
    if (s.kind == Step::kFlushAll) {
      assembler.FlushAll();
      return;
    }
    // Every connection runs between the same two IPv4 hosts; only the client port, 40000 plus
    // conn, tells them apart.
    const uint8_t client[4] = {10, 0, 0, 1};
    const uint8_t server[4] = {10, 0, 0, 2};
    NetworkFlow net = NetworkFlow::Make(AddressType::kIPv4, client, server);
    TcpSegment tcp;
    tcp.src_port = static_cast<uint16_t>(40000 + s.conn);
    tcp.dst_port = 80;
    // A server step reverses addresses and ports, so it lands on the same connection in the s2c
    // direction.
    if (s.from_server) {
      net = net.Reverse();
      std::swap(tcp.src_port, tcp.dst_port);
    }
    tcp.seq = s.seq;
    // Flags come from letters found anywhere in the string.
    tcp.syn = s.flags.find('S') != std::string::npos;
    tcp.fin = s.flags.find('F') != std::string::npos;
    tcp.rst = s.flags.find('R') != std::string::npos;
    // The payload views the step's string, which stays alive for the whole call.
    tcp.payload = {reinterpret_cast<const uint8_t*>(s.data.data()), s.data.size()};
    CaptureInfo ci;
    ci.timestamp_ns = s.t * kSecond;
    ci.capture_length = ci.length = static_cast<int>(54 + s.data.size());
    assembler.AssembleWithContext(net, tcp, TestContext(ci));
  }

  RecordingFactory factory;
  StreamPool pool;
  Assembler assembler;
  FlushResult last_flush;
};

struct Case {
  std::string name;
  AssemblerOptions options;
  std::vector<Step> steps;
  std::vector<std::string> want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AssemblerCases : public ::testing::TestWithParam<Case> {};

TEST_P(AssemblerCases, Deliveries) {
  const Case& c = GetParam();
  Harness h(c.options);
  // Steps run in order against one harness, so cases can mix connections, directions and flushes.
  for (const Step& s : c.steps) {
    h.Run(s);
  }
  EXPECT_EQ(h.factory.log, c.want);
  // Whatever happened, every page is back once all is flushed.
  h.assembler.FlushAll();
  EXPECT_EQ(h.assembler.page_cache().used(), 0);
}

// Exactly one page of payload, so kPage plus one byte needs two pages.
const std::string kPage(kPageSize, 'p');

// In ReorderedOneThreeTwo, 'cc' at 5 waits; 'bb' at 3 then arrives in order and pulls in the page
// at 5, which starts where 'bb' ends, giving 'bbcc'. In PerDirectionLimitForcesSkip, the third
// queued page forces out 'b' at 3 with skip 2 from next_seq 1, and the fourth forces out 'c' at 6
// with skip 2 from next_seq 4. In QueuedFinBehindForcedDeliveryKeepsSequence, 'b' is forced out
// while the FIN page at 5 stays queued, so next_seq stays 4. 'c' at 4 then joins 'd' and the FIN.
INSTANTIATE_TEST_SUITE_P(
    Table, AssemblerCases,
    ::testing::Values(Case{"InOrder",
                           {},
                           {C(100, "", "S"), S(500, "", "S"), C(101, "hello"), S(501, "HTTP"),
                            C(106, "world"), C(111, "", "F"), S(505, "!", "F")},
                           {"c2s 0 S ''", "s2c 0 S ''", "c2s 0 'hello'", "s2c 0 'HTTP'",
                            "c2s 0 'world'", "c2s 0 F ''", "s2c 0 F '!'", "complete"}},
                      Case{"SynWithPayloadStartsAfterSyn", {}, {C(7, "ab", "S")}, {"c2s 0 S 'ab'"}},
                      Case{"ReorderedOneThreeTwo",
                           {},
                           {C(0, "", "S"), C(1, "aa"), C(5, "cc"), C(3, "bb")},
                           {"c2s 0 S ''", "c2s 0 'aa'", "c2s 0 'bbcc'"}},
                      Case{"DataBeforeSynFollowsTheSyn",
                           {},
                           {C(1, "ab"), C(3, "cd"), C(0, "", "S")},
                           {"c2s 0 S 'abcd'"}},
                      Case{"DuplicateAndRetransmission",
                           {},
                           {C(0, "", "S"), C(1, "abc"), C(1, "abc"), C(1, "abcdef"), C(2, "bc")},
                           {"c2s 0 S ''", "c2s 0 'abc'", "c2s 0 'def'"}},
                      Case{"NewBytesCoverQueuedPage",
                           {},
                           {C(0, "", "S"), C(6, "XX"), C(5, "abcdef"), C(1, "1234")},
                           {"c2s 0 S ''", "c2s 0 '1234abcdef'"}},
                      Case{"NewBytesCutTailOfQueuedPage",
                           {},
                           {C(0, "", "S"), C(5, "abcd"), C(7, "WXYZ"), C(1, "1234")},
                           {"c2s 0 S ''", "c2s 0 '1234abWXYZ'"}},
                      Case{"NewBytesCutHeadOfQueuedPage",
                           {},
                           {C(0, "", "S"), C(7, "abcd"), C(5, "WXYZ"), C(1, "1234")},
                           {"c2s 0 S ''", "c2s 0 '1234WXYZcd'"}},
                      Case{"QueuedPageCoversNewBytesNewerWins",
                           {},
                           {C(0, "", "S"), C(5, "abcdef"), C(7, "XY"), C(1, "1234")},
                           {"c2s 0 S ''", "c2s 0 '1234abXYef'"}},
                      Case{"InOrderBytesCutHeadOfQueuedPage",
                           {},
                           {C(0, "", "S"), C(3, "CDEF"), C(1, "abcd")},
                           {"c2s 0 S ''", "c2s 0 'abcdEF'"}},
                      Case{"WrapInOrder",
                           {},
                           {C(0xFFFFFFEF, "", "S"), C(0xFFFFFFF0, std::string(16, 'a')), C(0, "bb"),
                            C(2, "c", "F")},
                           {"c2s 0 S ''", "c2s 0 'aaaaaaaaaaaaaaaa'", "c2s 0 'bb'", "c2s 0 F 'c'"}},
                      Case{"WrapGapDeliveredByFlushWithSkip",
                           {},
                           {C(0xFFFFFFEF, "", "S", 0), C(0x10, "zz", "", 1), Flush(2, 0),
                            C(0x12, "y", "", 3)},
                           {"c2s 0 S ''", "c2s 32 'zz'", "c2s 0 'y'"}},
                      Case{"ResetEndsBothDirectionsAndDropsQueue",
                           {},
                           {C(0, "", "S"), S(0, "", "S"), C(5, "late"), S(1, "", "R"), C(1, "gone"),
                            C(0, "", "S")},
                           // The RST completes the connection; later segments start a new one.
                           {"c2s 0 S ''", "s2c 0 S ''", "complete", "c2s 0 S 'gone'"}},
                      Case{"SegmentsRefusedByStreamAreIgnored",
                           {},
                           {C(0, "", "S"), C(1, "nope", "R"), C(1, "nope"), C(1, "ok")},
                           {"c2s 0 S ''", "c2s 0 'ok'"}},
                      Case{"FinClosesHalfLaterBytesIgnored",
                           {},
                           {C(0, "", "S"), C(1, "", "F"), C(1, "more")},
                           {"c2s 0 S ''", "c2s 0 F ''"}},
                      Case{"NothingPastFinIsDelivered",
                           {},
                           {C(0, "", "S"), C(3, "junk"), C(1, "ab", "F")},
                           {"c2s 0 S ''", "c2s 0 F 'ab'"}},
                      Case{"NoSynQueuedUntilFlushThenContinues",
                           {},
                           {C(1000, "abc", "", 1), C(1003, "def", "", 1), Flush(1, 0), Flush(2, 0),
                            C(1006, "ghi", "", 3)},
                           {"c2s -1 'abcdef'", "c2s 0 'ghi'"}},
                      Case{"GapDeliveredWhenPagesAgeThenIdleClose",
                           {},
                           {C(0, "", "S", 0), S(0, "", "S", 0), C(3, "b", "", 10), Flush(10, 0),
                            Flush(11, 0), Flush(20, 20)},
                           {"c2s 0 S ''", "s2c 0 S ''", "c2s 2 'b'", "complete"}},
                      Case{"FlushAllDeliversEverythingWithSkipsAndCompletes",
                           {},
                           {C(0, "", "S"), S(0, "", "S"), C(3, "b"), C(5, "d"), FlushAll()},
                           {"c2s 0 S ''", "s2c 0 S ''", "c2s 2 'b'", "c2s 1 'd'", "complete"}},
                      Case{"PerDirectionLimitForcesSkip",
                           {0, 3},
                           {C(0, "", "S"), C(3, "b"), C(6, "c"), C(9, "d"), C(12, "e")},
                           {"c2s 0 S ''", "c2s 2 'b'", "c2s 2 'c'"}},
                      Case{"PerDirectionLimitCountsPagesOfLongSegments",
                           {0, 2},
                           {C(0, "", "S"), C(2, kPage + "x")},
                           {"c2s 0 S ''", "c2s 1 '" + kPage + "x'"}},
                      Case{"LongSegmentPastDirectionLimitForcesMoreDeliveries",
                           {0, 3},
                           {C(0, "", "S"), C(3, "a"), C(6, "b"), C(10, kPage + kPage + "c")},
                           {"c2s 0 S ''", "c2s 2 'a'", "c2s 2 'b'"}},
                      Case{"TotalLimitForcesSkipOnCurrentConnection",
                           {3, 0},
                           {OnConn(1, C(0, "", "S")), OnConn(2, C(0, "", "S")),
                            OnConn(1, C(5, "a")), OnConn(1, C(9, "b")), OnConn(2, C(7, "x"))},
                           {"c2s 0 S ''", "c2s 0 S ''", "c2s 6 'x'"}},
                      Case{"QueuedFinBehindForcedDeliveryKeepsSequence",
                           {0, 2},
                           {C(0, "", "S"), C(3, "b"), C(5, "d", "F"), C(4, "c")},
                           {"c2s 0 S ''", "c2s 2 'b'", "c2s 0 F 'cd'"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Difference(a, b) is the signed distance b - a, taken the short way round the 32-bit space, and
// Add wraps in both directions.
TEST(SequenceTest, DifferenceAndAddWrap) {
  EXPECT_EQ(Difference(0xFFFFFFF0, 0x10), 32);
  EXPECT_EQ(Difference(0x10, 0xFFFFFFF0), -32);
  EXPECT_EQ(Difference(100, 90), -10);
  EXPECT_EQ(Add(0xFFFFFFFF, 1), 0);
  EXPECT_EQ(Add(0, -1), 0xFFFFFFFF);
  EXPECT_EQ(Add(0xFFFFFFF0, 0x20), 0x10);
}

// The forced start sets next_seq to 5000 and delivers at once. There is no S mark, because the
// segment carries no SYN.
TEST(AssemblerTest, ForcedStartByStreamDeliversWithoutSyn) {
  Harness h({});
  h.factory.force_start = true;
  h.Run(C(5000, "abc"));
  h.Run(C(5003, "def"));
  EXPECT_EQ(h.factory.log, (std::vector<std::string>{"c2s 0 'abc'", "c2s 0 'def'"}));
}

// The refused first SYN leaves no connection, so the second SYN asks the factory again and starts
// normally.
TEST(AssemblerTest, RefusedConnectionLeavesNoTrace) {
  Harness h({});
  h.factory.refuse_first = true;
  h.Run(C(0, "", "S"));
  EXPECT_EQ(h.pool.size(), 0u);
  EXPECT_TRUE(h.factory.log.empty());
  h.Run(C(0, "", "S"));
  EXPECT_EQ(h.factory.calls, 2);
  EXPECT_EQ(h.factory.log, std::vector<std::string>{"c2s 0 S ''"});
  EXPECT_EQ(h.pool.size(), 1u);
}

// Flush(1, 1) visits s2c first: it has nothing queued and the connection was last seen at 0 < 1,
// so it closes. c2s then delivers 'x', seen at 0, with skip 5 - 1 = 4, and with its queue now
// empty it closes too. That second close completes the connection and removes it.
TEST(AssemblerTest, FlushCountsHalvesAndRemovesIdleConnections) {
  Harness h({});
  h.Run(C(0, "", "S", 0));
  h.Run(C(5, "x", "", 0));  // a gap in c2s
  h.Run(S(0, "", "S", 0));
  h.Run(Step(Flush(1, 1)));
  EXPECT_EQ(h.last_flush.flushed, 1);  // c2s delivered its queue
  EXPECT_EQ(h.last_flush.closed, 2);   // then both halves closed as idle
  EXPECT_EQ(h.pool.size(), 0u);
  EXPECT_EQ(h.factory.log,
            (std::vector<std::string>{"c2s 0 S ''", "s2c 0 S ''", "c2s 4 'x'", "complete"}));
}

// Stats restart at each delivery, and the SYN's delivery at 1 s reset them. The 'ab' delivery
// therefore reports both queued copies of 'cd' (4 bytes, 2 segments). It also reports the second
// copy covering the first page: 2 overlap bytes, and 1 overlap segment since that page began a
// segment.
TEST(AssemblerTest, StatsAndCaptureInfoOfQueuedBytes) {
  Harness h({});
  h.Run(C(0, "", "S", 1));
  h.Run(C(3, "cd", "", 2));
  h.Run(C(3, "cd", "", 3));  // duplicate of queued bytes: overlap
  h.Run(C(1, "ab", "", 4));
  const auto& stream = *h.factory.streams[0];
  EXPECT_EQ(stream.last_stats.queued_bytes, 4);
  EXPECT_EQ(stream.last_stats.queued_segments, 2);
  EXPECT_EQ(stream.last_stats.overlap_bytes, 2);
  EXPECT_EQ(stream.last_stats.overlap_segments, 1);
}

// A stream that checks views and capture information inside the callback.
class InspectingStream : public Stream {
 public:
  // Accepts every segment and never forces a start.
  bool Accept(const TcpSegment&, const CaptureInfo&, FlowDirection, Sequence, bool*,
              const AssemblerContext&) override {
    return true;
  }
  // Empty deliveries such as a bare SYN are skipped. Fetch(2) views the first chunk, which here is
  // the live packet, while Fetch(n) copies across chunks. A last byte without capture info is
  // recorded as -1.
  void ReassembledSG(ScatterGather& sg, const AssemblerContext& ac) override {
    const size_t n = sg.Lengths().available;
    if (n == 0) return;
    lengths.push_back(n);
    first_byte_time.push_back(sg.CaptureInfoAt(0)->timestamp_ns);
    last_byte_time.push_back(sg.CaptureInfoAt(static_cast<int64_t>(n) - 1).has_value()
                                 ? sg.CaptureInfoAt(static_cast<int64_t>(n) - 1)->timestamp_ns
                                 : -1);
    EXPECT_FALSE(sg.CaptureInfoAt(-1).has_value());
    EXPECT_FALSE(sg.CaptureInfoAt(static_cast<int64_t>(n)).has_value());
    context_time.push_back(ac.GetCaptureInfo().timestamp_ns);
    const auto head = sg.Fetch(2);
    data.emplace_back(head.begin(), head.end());
    const auto all = sg.Fetch(n);
    data.back() += "|" + std::string(all.begin(), all.end());
  }
  bool ReassemblyComplete() override { return true; }

  std::vector<size_t> lengths;
  std::vector<int64_t> first_byte_time, last_byte_time, context_time;
  std::vector<std::string> data;
};

// One shared stream serves every connection, so its vectors collect all deliveries.
class InspectingFactory : public StreamFactory {
 public:
  Stream* New(const NetworkFlow&, const TransportFlow&, const TcpSegment&,
              const AssemblerContext&) override {
    return &stream;
  }
  InspectingStream stream;
};

TEST(AssemblerTest, DeliveryAcrossPagesAndPacket) {
  InspectingFactory factory;
  StreamPool pool(&factory);
  Assembler assembler(&pool, {});
  const uint8_t a[4] = {1, 2, 3, 4};
  const uint8_t b[4] = {5, 6, 7, 8};
  const NetworkFlow net = NetworkFlow::Make(AddressType::kIPv4, a, b);
  auto feed = [&](uint32_t seq, const std::string& d, bool syn, int64_t t) {
    TcpSegment tcp;
    tcp.src_port = 1;
    tcp.dst_port = 2;
    tcp.seq = seq;
    tcp.syn = syn;
    tcp.payload = {reinterpret_cast<const uint8_t*>(d.data()), d.size()};
    CaptureInfo ci;
    ci.timestamp_ns = t;
    assembler.AssembleWithContext(net, tcp, TestContext(ci));
  };
  const std::string big(4000, 'q');  // three pages: 1900 + 1900 + 200
  feed(0, "", true, 1);
  feed(3, big, false, 2);   // queued
  // next_seq is 1 after the SYN, so 'xy' is in order and ends at 3, where the queued segment
  // begins. The result is one delivery of 2 + 4000 bytes.
  feed(1, "xy", false, 3);  // in order: the packet, then the three pages
  // All three pages are back in the cache once the delivery returns.
  EXPECT_EQ(assembler.page_cache().used(), 0);
  ASSERT_EQ(factory.stream.lengths, std::vector<size_t>{4002});
  // Byte 0 belongs to the live packet, captured at 3.
  EXPECT_EQ(factory.stream.first_byte_time[0], 3);
  // Continuation pages of a queued segment carry no capture information.
  EXPECT_EQ(factory.stream.last_byte_time[0], -1);
  // An in-order delivery passes the segment's own context.
  EXPECT_EQ(factory.stream.context_time[0], 3);
  // 'xy' comes from Fetch(2), then the whole delivery follows the bar.
  EXPECT_EQ(factory.stream.data[0], "xy|xy" + big);
}

// Without a SYN the segment is only queued. FlushAll delivers it with the page's capture time as
// context, then closes both halves, completing and removing the connection.
TEST(AssemblerTest, FlushDeliveryCarriesQueuedCaptureTime) {
  InspectingFactory factory;
  StreamPool pool(&factory);
  Assembler assembler(&pool, {});
  // The remaining address bytes are zero.
  const uint8_t a[16] = {0xfe, 0x80};
  const uint8_t b[16] = {0xfe, 0x80, 1};
  const NetworkFlow net = NetworkFlow::Make(AddressType::kIPv6, a, b);
  TcpSegment tcp;
  tcp.src_port = 1;
  tcp.dst_port = 2;
  tcp.seq = 77;
  const std::string d = "abc";
  tcp.payload = {reinterpret_cast<const uint8_t*>(d.data()), d.size()};
  CaptureInfo ci;
  ci.timestamp_ns = 42;
  assembler.AssembleWithContext(net, tcp, TestContext(ci));
  // FlushAll reports the one connection it visited.
  EXPECT_EQ(assembler.FlushAll(), 1);
  ASSERT_EQ(factory.stream.context_time, std::vector<int64_t>{42});
  EXPECT_EQ(factory.stream.first_byte_time[0], 42);
  EXPECT_EQ(pool.size(), 0u);
}

// Random segmentation, reordering, duplicates and overlapping retransmissions
// of one byte stream, near and across the wrap: with no limits the stream
// comes out whole, in one piece per delivery, without skips.
TEST(AssemblerTest, RandomReorderingReassemblesExactly) {
  // Each seed has its own generator, so a failure reproduces from the seed alone.
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    std::string payload(20000, '\0');
    for (char& ch : payload) ch = static_cast<char>('a' + rng() % 26);
    // Even seeds start 4096 - seed sequence numbers below the wrap, so the 20000 bytes cross it;
    // odd seeds take a random start.
    const uint32_t isn = seed % 2 == 0 ? 0xFFFFF000u + seed : static_cast<uint32_t>(rng());

    std::vector<std::pair<size_t, size_t>> pieces;  // [begin, end) of payload
    // Pieces of 1 to 3000 bytes tile the payload, so every byte is sent at least once.
    for (size_t pos = 0; pos < payload.size();) {
      size_t n = std::min<size_t>(1 + rng() % 3000, payload.size() - pos);
      pieces.push_back({pos, pos + n});
      pos += n;
    }
    for (int i = 0; i < 15; ++i) {  // retransmissions over arbitrary ranges
      size_t b = rng() % payload.size();
      // Retransmissions span 1 to 4000 bytes and are clipped at the payload's end.
      size_t e = std::min(payload.size(), b + 1 + rng() % 4000);
      pieces.push_back({b, e});
    }
    std::shuffle(pieces.begin(), pieces.end(), rng);

    Harness h({});
    // The SYN comes first, so every piece is measured against a known start.
    h.Run(C(isn, "", "S"));
    for (const auto& [b, e] : pieces) {
      // Byte b sits at isn + 1 + b, since the SYN takes one sequence number.
      h.Run(C(static_cast<uint32_t>(Add(isn, 1 + static_cast<int64_t>(b))),
              payload.substr(b, e - b)));
    }
    // Every byte has arrived by now, so this FIN is in order and closes the half.
    h.Run(C(static_cast<uint32_t>(Add(isn, 1 + static_cast<int64_t>(payload.size()))), "", "F"));
    std::string got;
    for (const std::string& line : h.factory.log) {
      // Any other prefix would mean a skip, a forced start or the wrong direction.
      ASSERT_EQ(line.rfind("c2s 0 ", 0), 0u) << "seed " << seed << ": " << line;
      const size_t q = line.find('\'');
      // The bytes lie between the first quote and the final one.
      got += line.substr(q + 1, line.size() - q - 2);
    }
    EXPECT_EQ(got, payload) << "seed " << seed;
    EXPECT_EQ(h.factory.log.back().substr(0, 8), "c2s 0 F ") << "seed " << seed;
    EXPECT_EQ(h.assembler.page_cache().used(), 0);
  }
}

// Hostile traffic: sequence numbers anywhere in the space (where the wrap rule
// is discontinuous), random flags, sizes and limits. Nothing may crash or
// leak a page, and every connection completes once everything is flushed.
TEST(AssemblerTest, ArbitrarySegmentsKeepPagesAccounted) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    // At most 64 pages in all and 8 per direction.
    Harness h(AssemblerOptions{64, 8});
    const uint32_t bases[3] = {0x3FFFFF00u, 0xBFFFFF00u, 0xFFFFFF00u};
    for (int i = 0; i < 3000; ++i) {
      const uint32_t seq =
          rng() % 4 == 0 ? static_cast<uint32_t>(rng()) : bases[rng() % 3] + rng() % 0x300;
      std::string flags;
      if (rng() % 10 == 0) flags += 'S';
      if (rng() % 20 == 0) flags += 'F';
      if (rng() % 200 == 0) flags += 'R';
      Step s =
          C(seq, std::string(rng() % 5000, static_cast<char>('a' + rng() % 26)), flags, i / 100);
      // Direction and one of four connections are chosen at random.
      s.from_server = rng() % 2 == 0;
      s.conn = static_cast<int>(rng() % 4);
      h.Run(s);
      // Every 500 segments, a flush delivers pages seen over 2 s earlier and closes halves idle
      // for over 10 s.
      if (i % 500 == 499) h.Run(Flush(i / 100 - 2, i / 100 - 10));
      // The total limit must hold after every single segment, not just after flushes.
      ASSERT_LE(h.assembler.page_cache().used(), 64) << "seed " << seed;
    }
    h.assembler.FlushAll();
    EXPECT_EQ(h.assembler.page_cache().used(), 0) << "seed " << seed;
    // FlushAll closes every half, and since ReassemblyComplete returns true, every connection
    // leaves the pool.
    EXPECT_EQ(h.pool.size(), 0u) << "seed " << seed;
  }
}

}  // namespace
}  // namespace vtl::reassembly
