/*
 * Exercises StreamReplay against a real Unix socket. Each test writes a framed input (file or
 * pipe) into a temporary directory, starts a SinkServer on a socket there, runs the replay, then
 * compares what the server collected with the input. ThreeFrames builds the shared input with the
 * wire writer. Error cases check the exact Status message and that the sink got nothing, or only
 * whole frames. The SinkServer must exist before StreamReplay runs, and Received is called only
 * after the replay has returned and closed its connection.
 */
#include "wire/stream_replay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "wire/io.h"

namespace vtl::wire {
namespace {

class TempDir {
 public:
  // mkdtemp fills in the XXXXXX inside tmpl and returns that same buffer, so path_ copies it
  // before tmpl goes out of scope.
  TempDir() {
    char tmpl[] = "/tmp/vtl-wire-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // Removes the directory and everything in it, socket files included, when the test ends.
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Joins a relative name onto the directory, so t / "sock" is the full socket path.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// A Unix stream socket server that accepts one client and keeps every byte
// it sends until it closes.
class SinkServer {
 public:
  // Binds and listens in the constructor, so the socket already exists when the replay connects.
  // The path is cut to fit sun_path.
  explicit SinkServer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    // Accepts a single connection and reads until end of file. The thread finishes only when the
    // client closes its end, or when accept fails.
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      ssize_t k;
      while ((k = ::read(c, buf, sizeof buf)) > 0) received_.append(buf, static_cast<size_t>(k));
      ::close(c);
    });
  }
  // If nobody connected, shutting down the listening socket makes the blocked accept return an
  // error, so the join cannot hang. After Received the thread is already joined, and only close
  // runs.
  ~SinkServer() {
    if (thread_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);
      thread_.join();
    }
    ::close(fd_);
  }
  // Waits for the client to hang up and returns what it sent.
  std::string Received() {
    // Blocks until the reader thread sees end of file, which happens once StreamReplay closes its
    // connection.
    thread_.join();
    return received_;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::string received_;
};

// One OPEN and two DATA frames on connection c1, with timestamps 1 to 3 and payloads of 1000, 2000
// and 3000 bytes. The last frame is the largest, so cutting a few bytes from the end breaks only
// that frame.
std::string ThreeFrames() {
  std::string out;
  StringWriter w(out);
  for (int i = 1; i <= 3; ++i) {
    Frame f;
    f.set_version(1);
    f.set_kind(i == 1 ? Frame::OPEN : Frame::DATA);
    f.set_connection_id("c1");
    f.set_timestamp_ns(i);
    f.set_payload(std::string(static_cast<size_t>(i) * 1000, 'a'));
    EXPECT_TRUE(Write(w, f));
  }
  return out;
}

// The missing input would give an open error, so the --stream message shows the socket check runs
// first.
TEST(StreamReplay, StreamIsRequiredBeforeAnythingIsOpened) {
  auto st = StreamReplay(Context(), "/nonexistent/input.stream", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "--stream is required");
}

// The socket receives exactly the file's bytes: nothing is decoded or re-encoded on the way.
TEST(StreamReplay, ForwardsFramesUnchanged) {
  TempDir t;
  std::string frames = ThreeFrames();
  WriteFile(t / "in.stream", frames);
  SinkServer server(t / "sock");
  ASSERT_TRUE(StreamReplay(Context(), t / "in.stream", t / "sock"));
  EXPECT_EQ(server.Received(), frames);
}

// A zero-length input is a clean end: success, and nothing is sent.
TEST(StreamReplay, EmptyInputIsACleanEnd) {
  TempDir t;
  WriteFile(t / "empty.stream", "");
  SinkServer server(t / "sock");
  ASSERT_TRUE(StreamReplay(Context(), t / "empty.stream", t / "sock"));
  EXPECT_EQ(server.Received(), "");
}

TEST(StreamReplay, ReadsStandardInput) {
  TempDir t;
  std::string frames = ThreeFrames();
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The whole input goes into the pipe before the replay starts. It fits in the pipe buffer, and
  // closing the write end gives the replay end of file.
  ASSERT_EQ(::write(p[1], frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
  ::close(p[1]);
  // Standard input is saved and replaced by the pipe's read end. It is restored before any
  // assertion that could return from the test.
  int saved = ::dup(STDIN_FILENO);
  ::dup2(p[0], STDIN_FILENO);
  ::close(p[0]);

  SinkServer server(t / "sock");
  auto st = StreamReplay(Context(), "-", t / "sock");
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(server.Received(), frames);
}

TEST(StreamReplay, TruncatedInputFailsAfterTheWholeFrames) {
  TempDir t;
  std::string frames = ThreeFrames();
  // Dropping the last 10 bytes cuts into the third frame's 3000-byte payload and leaves the first
  // two frames whole.
  WriteFile(t / "cut.stream", frames.substr(0, frames.size() - 10));
  SinkServer server(t / "sock");
  auto st = StreamReplay(Context(), t / "cut.stream", t / "sock");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected end of stream");
  // The two whole frames went through.
  std::string got = server.Received();
  // Reading back what the sink got: two frames parse, then a clean end of stream, so no part of
  // the cut frame was forwarded.
  StringReader r(got);
  EXPECT_TRUE(Read(r));
  EXPECT_TRUE(Read(r));
  EXPECT_TRUE(Read(r).error().Is(ErrorKind::kEndOfStream));
}

TEST(StreamReplay, InvalidFrameStopsTheReplay) {
  TempDir t;
  // Four bytes that the reader rejects as a frame. The replay stops before writing anything, so
  // the sink receives nothing.
  WriteFile(t / "bad.stream", std::string("\x00\x00\x00\x00", 4));
  SinkServer server(t / "sock");
  auto st = StreamReplay(Context(), t / "bad.stream", t / "sock");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid frame length 0");
  EXPECT_EQ(server.Received(), "");
}

TEST(StreamReplay, ConnectAndOpenFailures) {
  TempDir t;
  // No listener at this path, and in.stream was never written. Getting the connect error shows
  // that connect happens before the input is opened.
  auto st = StreamReplay(Context(), t / "in.stream", t / "no-such-socket");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "connect " + (t / "no-such-socket") + ": no such file or directory");

  SinkServer server(t / "sock");
  // With a listener present, the missing input fails after connect. The sink sees the connection
  // close with no bytes sent.
  st = StreamReplay(Context(), t / "missing.stream", t / "sock");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + (t / "missing.stream") + ": no such file or directory");
  EXPECT_EQ(server.Received(), "");  // the socket was closed on the way out

  // A 205-character path is longer than sun_path, so connect fails with invalid argument instead
  // of using a truncated path.
  std::string long_path = "/tmp/" + std::string(200, 's');
  st = StreamReplay(Context(), "-", long_path);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "connect " + long_path + ": invalid argument");
}

TEST(StreamReplay, CancelledContextStopsBeforeWriting) {
  TempDir t;
  WriteFile(t / "in.stream", ThreeFrames());
  SinkServer server(t / "sock");
  // The stop is requested before the call. Received still returns, so the replay connected and
  // closed without writing any frame.
  std::stop_source stop;
  stop.request_stop();
  auto st = StreamReplay(Context(stop.get_token()), t / "in.stream", t / "sock");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kCancelled));
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_EQ(server.Received(), "");
}

TEST(StreamReplay, PeerThatStopsReadingHitsTheWriteDeadline) {
  TempDir t;
  // Far more than the socket buffers hold.
  std::string big;
  StringWriter w(big);
  Frame f;
  f.set_version(1);
  f.set_kind(Frame::DATA);
  // 32 frames of 512 KiB, about 16 MiB, far beyond what the socket buffers hold without a reader.
  f.set_payload(std::string(1 << 19, 'z'));
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(Write(w, f));
  WriteFile(t / "big.stream", big);

  // A listener that never accepts: the connection sits in the backlog.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string path = t / "stuck";
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // The connection sits in the backlog. Writes block once the buffers fill, and the one-second
  // write deadline ends the replay. fd is closed only afterwards, so the listener stays present
  // throughout.
  auto st = StreamReplay(Context(), t / "big.stream", path);
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write: i/o timeout");
}

}  // namespace
}  // namespace vtl::wire
