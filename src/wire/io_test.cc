/*
 * Tests the frame codec and its readers and writers. It covers exact encoded bytes, the size
 * limits, round trips through memory, trickling sources and sinks, real pipes and sockets, each
 * read error, UTF-8 refusal on both sides and random mutation of a valid stream. Frames are built
 * from VersionOnly and FullOpen; raw streams are built from Prefix plus hand-written protobuf
 * bytes. Errors are compared by exact message text, so any change to a codec message has to be
 * made here too.
 */
#include "wire/io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vtl::wire {
namespace {

using namespace std::string_literals;

// Smallest valid frame: its body is the two bytes 08 01.
Frame VersionOnly() {
  Frame f;
  f.set_version(1);
  return f;
}

// Sets a value in each field the tests use, including all thirteen string fields the codec checks,
// each with valid UTF-8.
Frame FullOpen() {
  Frame f;
  f.set_version(1);
  f.set_kind(Frame::OPEN);
  f.set_sensor_id("sensor-1");
  f.set_connection_id("conn-42");
  f.set_protocol("http");
  f.set_timestamp_ns(1'700'000'000'123'456'789);
  f.set_originator(true);
  f.set_offset(12345);
  f.set_payload("\x00\x01\xff payload"s);
  f.set_source_ip("10.0.0.1");
  f.set_source_port(40000);
  f.set_destination_ip("2001:db8::1");
  f.set_destination_port(443);
  f.set_process_id(4242);
  f.set_process_start(987654321);
  f.set_network_namespace(4026531840);
  f.set_missing_bytes(7);
  f.set_incomplete(true);
  f.set_service("checkout");
  f.set_process_executable("/usr/bin/app");
  f.set_process_cgroup("/sys/fs/cgroup/app.slice");
  f.set_container_id("abc123");
  f.set_kubernetes_namespace("shop");
  f.set_kubernetes_pod("checkout-7d9");
  f.set_kubernetes_workload("checkout");
  f.set_kubernetes_node("node-1");
  f.set_stream_id(4);
  f.set_stream_fin(true);
  f.set_stream_reset(true);
  return f;
}

// Four-byte big-endian length as ReadInto expects; Prefix(2) is 00 00 00 02.
std::string Prefix(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// A frame body of exactly n bytes: version 1 plus a payload sized to fit.
std::string BodyOfSize(size_t n) {
  // 08 01 | 4a <3-byte varint length> <payload>
  Frame f = VersionOnly();
  // Six bytes go to the version field (2), the payload tag (1) and a 3-byte length varint, which
  // holds for payloads of 16384 to 2097151 bytes. For example, n = 1048576 gives a 1048570-byte
  // payload.
  f.set_payload(std::string(n - 6, 'p'));
  std::string body = f.SerializeAsString();
  // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_EQ(body.size(), n);
  return body;
}

TEST(Encode, VersionOnlyFrame) {
  auto b = Encode(VersionOnly());
  ASSERT_TRUE(b);
  // Prefix 00 00 00 02, then tag 08 (field 1, varint) and the value 1.
  EXPECT_EQ(*b, "\x00\x00\x00\x02\x08\x01"s);
}

TEST(Encode, FieldWireTypes) {
  Frame f = VersionOnly();
  f.set_kind(Frame::DATA);
  f.set_timestamp_ns(-1);  // plain two's-complement varint, ten bytes
  auto b = Encode(f);
  ASSERT_TRUE(b);
  // Length 0x0f = 15: version takes 2 bytes, kind takes tag 10 and value 02, and the timestamp
  // takes tag 30 (field 6) plus a ten-byte varint.
  EXPECT_EQ(*b, "\x00\x00\x00\x0f\x08\x01\x10\x02\x30\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s);
}

TEST(Encode, Limits) {
  // A default Frame encodes to zero bytes, below kMinFrameBytes.
  EXPECT_EQ(Encode(Frame()).error().message(), "frame exceeds limit");

  Frame at_limit;
  ASSERT_TRUE(at_limit.ParseFromString(BodyOfSize(kMaxFrameBytes)));
  auto b = Encode(at_limit);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->size(), kMaxFrameBytes + 4);
  // Exactly the maximum of 1048576 bytes, shown in the prefix 00 10 00 00.
  EXPECT_EQ(b->substr(0, 4), "\x00\x10\x00\x00"s);

  Frame over = at_limit;
  over.mutable_payload()->push_back('x');
  EXPECT_EQ(Encode(over).error().message(), "frame exceeds limit");
  std::string out;
  StringWriter w(out);
  EXPECT_EQ(Write(w, over).error().message(), "frame exceeds limit");
  // Write fails before anything reaches the writer.
  EXPECT_TRUE(out.empty());
}

TEST(ReadWrite, RoundTripSeveralFrames) {
  std::vector<Frame> frames = {FullOpen(), VersionOnly()};
  Frame obs = VersionOnly();
  obs.set_kind(Frame::OBSERVATION);
  obs.set_payload(R"({"type":"http.request"})");
  frames.push_back(obs);

  std::string stream;
  StringWriter w(stream);
  for (const auto& f : frames) ASSERT_TRUE(Write(w, f));

  StringReader r(stream);
  for (const auto& want : frames) {
    auto got = Read(r);
    ASSERT_TRUE(got) << got.error().message();
    // Compared by serialized bytes, field for field.
    EXPECT_EQ(got->SerializeAsString(), want.SerializeAsString());
  }
  auto end = Read(r);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrorKind::kEndOfStream));
}

// Delivers its input a few bytes at a time, as a socket may.
class TrickleReader : public Reader {
 public:
  TrickleReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> ReadSome(char* buf, size_t n) override {
    // Gives at most step bytes per call and returns 0 only once the data is used up, as Reader
    // requires.
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

// Accepts a few bytes per call.
class TrickleWriter : public Writer {
 public:
  explicit TrickleWriter(size_t step) : step_(step) {}
  Result<size_t> WriteSome(const char* buf, size_t n) override {
    // Takes at most step bytes; calls records how often Write had to continue.
    size_t k = std::min(n, step_);
    out.append(buf, k);
    ++calls;
    return k;
  }
  std::string out;
  int calls = 0;

 private:
  size_t step_;
};

TEST(ReadWrite, PartialReadsAndWrites) {
  TrickleWriter w(3);
  ASSERT_TRUE(Write(w, FullOpen()));
  ASSERT_TRUE(Write(w, VersionOnly()));
  // More than ten calls shows that Write looped over partial writes.
  EXPECT_GT(w.calls, 10);

  for (size_t step : {1, 2, 5, 4096}) {
    TrickleReader raw(w.out, step);
    // Capacity 7 exercises both paths: prefix reads go through the buffer, and body reads of 7
    // bytes or more bypass it once it is empty.
    BufferedReader r(raw, 7);  // a buffer smaller than a frame
    auto a = Read(r);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->SerializeAsString(), FullOpen().SerializeAsString());
    auto b = Read(r);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->version(), 1u);
    EXPECT_TRUE(Read(r).error().Is(ErrorKind::kEndOfStream));
  }
}

TEST(Write, ShortWriteAndErrors) {
  struct ZeroWriter : Writer {
    Result<size_t> WriteSome(const char*, size_t) override { return 0; }
  } zero;
  // A sink that returns 0 without an error must fail instead of looping.
  EXPECT_EQ(Write(zero, VersionOnly()).error().message(), "short write");

  struct FailingWriter : Writer {
    Result<size_t> WriteSome(const char*, size_t) override { return Err("write: broken pipe"); }
  } failing;
  // The writer's own error passes through unchanged.
  EXPECT_EQ(Write(failing, VersionOnly()).error().message(), "write: broken pipe");
}

TEST(Read, Errors) {
  std::string valid = Encode(VersionOnly()).value();
  std::string v2 = Prefix(2) + "\x08\x02"s;
  std::string no_version = Prefix(2) + "\x10\x01"s;  // kind OPEN only
  struct Case {
    std::string name;
    std::string input;
    std::string want;  // "" means clean end
  };
  // Each case feeds one input to a fresh reader. The two over-limit lengths carry no body, so they
  // pass only because the length is refused first. "length beyond body" claims 5 bytes of field 9
  // with 1 present; it gets past the UTF-8 scan and is reported by the protobuf decoder.
  std::vector<Case> cases = {
      {"empty input", "", ""},
      {"zero length", Prefix(0) + "\x08\x01"s, "invalid frame length 0"},
      {"length over 1 MiB", Prefix(1048577), "invalid frame length 1048577"},
      {"largest length", "\xff\xff\xff\xff"s, "invalid frame length 4294967295"},
      {"cut inside prefix", "\x00\x00"s, "unexpected end of stream"},
      {"cut after three prefix bytes", valid.substr(0, 3), "unexpected end of stream"},
      // Ending right after a whole prefix loses a frame: never a clean end.
      {"end right after prefix", Prefix(2), "unexpected end of stream"},
      {"cut inside body", valid.substr(0, 5), "unexpected end of stream"},
      {"version 2", v2, "unsupported stream version 2"},
      {"no version", no_version, "unsupported stream version 0"},
      {"bad wire data", Prefix(2) + "\xff\xff"s, "proto: cannot parse invalid wire-format data"},
      {"truncated varint", Prefix(2) + "\x08\x80"s, "proto: cannot parse invalid wire-format data"},
      {"length beyond body", Prefix(3) + "\x4a\x05x"s,
       "proto: cannot parse invalid wire-format data"},
  };
  for (const auto& c : cases) {
    StringReader r(c.input);
    auto got = Read(r);
    ASSERT_FALSE(got) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(got.error().Is(ErrorKind::kEndOfStream))
          << c.name << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.want) << c.name;
      // An error must never be mistaken for a clean end.
      EXPECT_FALSE(got.error().Is(ErrorKind::kEndOfStream)) << c.name;
    }
  }
}

TEST(Read, StreamEndingBetweenFramesIsClean) {
  std::string two = Encode(VersionOnly()).value() + Encode(FullOpen()).value();
  StringReader r(two);
  ASSERT_TRUE(Read(r));
  ASSERT_TRUE(Read(r));
  EXPECT_TRUE(Read(r).error().Is(ErrorKind::kEndOfStream));

  // The same stream cut inside its second frame is an error after the first.
  StringReader cut(std::string_view(two).substr(0, two.size() - 1));
  ASSERT_TRUE(Read(cut));
  EXPECT_EQ(Read(cut).error().message(), "unexpected end of stream");
}

TEST(Read, LargestFrameAndUnknownFields) {
  std::string big = Prefix(kMaxFrameBytes) + BodyOfSize(kMaxFrameBytes);
  StringReader r(big);
  auto got = Read(r);
  ASSERT_TRUE(got) << got.error().message();
  // The six framing bytes of version and payload are not part of the payload.
  EXPECT_EQ(got->payload().size(), kMaxFrameBytes - 6);

  // Field 100 (varint) is not in the message: kept and ignored.
  std::string unknown = Prefix(5) + "\x08\x01\xa0\x06\x07"s;
  StringReader u(unknown);
  got = Read(u);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->version(), 1u);
  EXPECT_EQ(got->kind(), Frame::UNSPECIFIED);  // Read does not judge the kind
}

TEST(FdIO, PipeRoundTrip) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The writer runs in its own thread because a pipe holds a limited amount, and writes block
  // until the reader drains it.
  std::thread writer([&] {
    FdWriter w(p[1]);
    for (int i = 0; i < 100; ++i) {
      Frame f = FullOpen();
      f.set_offset(i);
      ASSERT_TRUE(Write(w, f));
    }
    ::close(p[1]);
  });
  FdReader raw(p[0]);
  BufferedReader r(raw);
  for (int i = 0; i < 100; ++i) {
    auto f = Read(r);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->offset(), static_cast<uint64_t>(i));
  }
  // Closing the write end in the writer thread is what turns this read into kEndOfStream.
  EXPECT_TRUE(Read(r).error().Is(ErrorKind::kEndOfStream));
  writer.join();
  ::close(p[0]);
}

TEST(FdIO, WriteDeadlineOnFullSocket) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  FdWriter w(sv[0]);
  Frame big = VersionOnly();
  // Half a MiB per frame fills the socket buffers within a few writes.
  big.set_payload(std::string(1 << 19, 'x'));
  Status st;
  // Nobody reads the other end: the buffers fill and the deadline passes.
  for (int i = 0; i < 64 && st; ++i) {
    // The deadline is renewed per write, so only a write still waiting 50 ms later fails.
    w.SetDeadline(Clock::now() + std::chrono::milliseconds(50));
    st = Write(w, big);
  }
  // If all 64 frames (32 MiB) fit, the test fails here.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write: i/o timeout");
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadline));
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(FdIO, WriteToClosedPeerIsAnErrorNotASignal) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::close(sv[1]);
  FdWriter w(sv[0]);
  // MSG_NOSIGNAL turns the default SIGPIPE into an EPIPE error, so the test process survives.
  auto st = Write(w, VersionOnly());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write: broken pipe");
  ::close(sv[0]);
}

TEST(FdIO, ReaderNoticesCancellation) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::stop_source stop;
  Context ctx(stop.get_token());
  FdReader r(p[0], &ctx);
  // The stop may come before or while Read waits; either way Check reports kCancelled within one
  // poll slice.
  std::thread canceller([&] { stop.request_stop(); });
  auto got = Read(r);  // nothing is ever written
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrorKind::kCancelled));
  ::close(p[0]);
  ::close(p[1]);
}

TEST(Utf8, StringFieldsMustBeValid) {
  // sensor_id (field 3) holding the byte FF, and kubernetes_node (26) a
  // lone surrogate: refused by the decoder.
  auto framed = [](const std::string& body) {
    return Prefix(static_cast<uint32_t>(body.size())) + body;
  };
  // Tag 1a is field 3 (sensor_id), followed by length 1 and the byte ff.
  std::string s1 = framed("\x08\x01\x1a\x01\xff"s);
  StringReader r(s1);
  EXPECT_EQ(Read(r).error().message(),
            "proto: string field vantorel.v1.Frame.sensor_id contains invalid UTF-8");
  // Tag d2 01 is varint 210, field 26 (kubernetes_node), followed by length 3 and the bytes ed a0
  // 80.
  std::string s2 = framed("\x08\x01\xd2\x01\x03\xed\xa0\x80"s);
  StringReader r2(s2);
  EXPECT_EQ(Read(r2).error().message(),
            "proto: string field vantorel.v1.Frame.kubernetes_node contains invalid UTF-8");
  // The same bytes in the payload (bytes, field 9) are fine.
  std::string s3 = framed("\x08\x01\x4a\x01\xff"s);
  StringReader r3(s3);
  EXPECT_TRUE(Read(r3));

  // So the encoder refuses to produce such a frame in the first place.
  Frame f = VersionOnly();
  f.set_process_executable("/usr/bin/\xff");
  EXPECT_EQ(Encode(f).error().message(),
            "proto: string field vantorel.v1.Frame.process_executable contains invalid UTF-8");
  // Payload is bytes: anything goes.
  Frame p = VersionOnly();
  p.set_payload("\xff\xfe"s);
  EXPECT_TRUE(Encode(p));
}

// Mutated and random streams never crash the reader, and every frame it
// accepts encodes again.
TEST(Read, MutatedStreamsAreSafe) {
  // The seed is two valid frames; each round applies one to four random byte edits.
  std::string seed = Encode(FullOpen()).value() + Encode(VersionOnly()).value();
  // A fixed seed keeps failures reproducible.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string s = seed;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s[at] = static_cast<char>(rng());
          break;
        case 1:
          s.erase(at, 1 + rng() % 8);
          break;
        default:
          s.insert(at, 1, static_cast<char>(rng()));
          break;
      }
      if (s.empty()) s = "\x00";
    }
    StringReader r(s);
    while (true) {
      auto f = Read(r);
      if (!f) break;
      // Whatever Read accepts must pass Encode, which checks UTF-8 and size again.
      ASSERT_TRUE(Encode(*f)) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace vtl::wire
