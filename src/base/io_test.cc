/*
 * Tests the byte-order helpers, UniqueFd with ReadAll and WriteAll, LineReader limits, the Unix
 * socket listen, dial and datagram helpers, and RandomHex, using a temporary directory wherever
 * files are needed. Expected error texts are compared exactly, so any change to the wording of
 * those messages shows up here.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/endian.h"
#include "base/fd.h"
#include "base/line_reader.h"
#include "base/random.h"
#include "base/socket.h"
#include "base/testing/temp_dir.h"

namespace vtl {
namespace {

TEST(Endian, RoundTripsAtUnalignedAddresses) {
  unsigned char b[11] = {};
  StoreBE32(b + 1, 0x01020304);
  EXPECT_EQ(b[1], 1);
  EXPECT_EQ(b[4], 4);
  EXPECT_EQ(LoadBE32(b + 1), 0x01020304u);
  EXPECT_EQ(LoadLE32(b + 1), 0x04030201u);
  StoreLE64(b + 3, 0x1122334455667788ull);
  EXPECT_EQ(b[3], 0x88);
  EXPECT_EQ(LoadLE64(b + 3), 0x1122334455667788ull);
  // b[3] is 0x88 and b[4] is 0x77, so the big-endian read of those two bytes gives 0x8877.
  EXPECT_EQ(LoadBE16(b + 3), 0x8877);
}

TEST(Fd, ReadAllStopsOneBytePastTheLimit) {
  testutil::TempDir dir;
  std::ofstream(dir.File("f")) << "0123456789";
  // ReadAll asks for max + 1 bytes: max 4 reads 5 of the 10 bytes, so a caller can see the file is
  // longer, while max 10 and max 20 both stop at end of file with 10.
  for (auto [max, want] : std::vector<std::pair<size_t, size_t>>{{4, 5}, {10, 10}, {20, 10}}) {
    UniqueFd fd(::open(dir.File("f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto got = ReadAll(fd.get(), max, dir.File("f"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), want) << max;
  }
  UniqueFd moved;
  {
    UniqueFd a(::open(dir.File("f").c_str(), O_RDONLY | O_CLOEXEC));
    moved = std::move(a);
    // The moved-from object has given up its descriptor, so leaving this scope does not close the
    // file now owned by moved.
    EXPECT_FALSE(a.valid());
  }
  // A successful F_GETFD shows the descriptor is still open.
  EXPECT_GE(::fcntl(moved.get(), F_GETFD), 0);
  auto bad = WriteAll(moved.get(), "x", "f");
  ASSERT_FALSE(bad);
  // The descriptor is read-only, so the write fails with EBADF, and the message is expected to
  // join the operation, the given name and the error text.
  EXPECT_EQ(bad.error().message(), "write f: bad file descriptor");
}

TEST(LineReader, BoundsLinesAndCountsThem) {
  std::istringstream in("a\r\n\nlong-line\nlast");
  LineReader r(in, 5, "too long");
  auto a = r.Next();
  ASSERT_TRUE(a && a->has_value());
  EXPECT_EQ(**a, "a");
  auto empty = r.Next();
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ(**empty, "");
  auto long_line = r.Next();
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error().message(), "too long");
  // After "a" (its \r removed) and the empty line, the 9-byte "long-line" exceeds the limit of 5
  // and fails with the given message; the count stays at the two lines returned.
  EXPECT_EQ(r.number(), 2);

  // A 70000-byte line under the 1 MiB limit comes back whole, the unterminated last line is still
  // returned, and then Next yields an empty optional at end of input.
  std::istringstream tail(std::string(70000, 'x') + "\nend");
  LineReader big(tail, 1 << 20);
  auto first = big.Next();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->size(), 70000u);
  auto last = big.Next();
  ASSERT_TRUE(last && last->has_value());
  EXPECT_EQ(**last, "end");
  auto done = big.Next();
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->has_value());
}

TEST(UnixSockets, ListenRefusesLiveAndForeignPathsAndReplacesStaleSockets) {
  testutil::TempDir dir;
  std::string path = dir.path() + "/run/ingest.sock";
  auto fd = ListenUnixStream(path);
  ASSERT_TRUE(fd) << fd.error().message();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The socket gets mode 0600, and its missing parent directory run is created with 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = ListenUnixStream(path);
  ASSERT_FALSE(second);
  // While the first listener is live, a second one fails with the default message or with the
  // message passed as the third argument.
  EXPECT_EQ(second.error().message(), "another service is listening");
  auto named = ListenUnixStream(path, 16, "stream socket already in use");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(), "stream socket already in use");

  // Closed without removing the file: a stale socket is replaced.
  fd->reset();
  // The reset left the socket file in place, and listening on that stale path succeeds.
  auto again = ListenUnixStream(path);
  ASSERT_TRUE(again) << again.error().message();

  std::ofstream(dir.File("plain")) << "x";
  auto occupied = ListenUnixStream(dir.File("plain"));
  ASSERT_FALSE(occupied);
  // A regular file at the path is refused rather than replaced.
  EXPECT_EQ(occupied.error().message(), "socket path is occupied by a non-socket");

  // The directory plus a 120-character name is longer than a Unix socket address can hold.
  auto too_long = ListenUnixStream(dir.path() + "/" + std::string(120, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().message().find("path too long"), std::string::npos);
}

TEST(UnixSockets, DialConnectsOrTimesOut) {
  testutil::TempDir dir;
  std::string path = dir.File("s.sock");
  // With nothing at the path, DialUnix reports connect with the path and the ENOENT text.
  auto missing = DialUnix(path, std::chrono::milliseconds(50));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "connect " + path + ": no such file or directory");

  auto listening = ListenUnixStream(path);
  ASSERT_TRUE(listening);
  auto conn = DialUnix(path, std::chrono::seconds(1));
  ASSERT_TRUE(conn) << conn.error().message();
  UniqueFd server(::accept4(listening->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server);
  ASSERT_TRUE(WriteAll(conn->get(), "hello", path));
  // Closing the client gives the server end of file, so ReadAll returns exactly the five bytes.
  conn->reset();
  auto got = ReadAll(server.get(), 100, "server");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "hello");
}

TEST(UnixSockets, DatagramsReachABoundReceiver) {
  testutil::TempDir dir;
  std::string path = dir.File("ctl.sock");
  // Sending before any receiver is bound fails.
  EXPECT_FALSE(SendUnixDatagram(path, "lost", std::chrono::milliseconds(5)));
  auto rx = BindUnixDatagram(path);
  ASSERT_TRUE(rx) << rx.error().message();
  ASSERT_TRUE(SendUnixDatagram(path, "trigger", std::chrono::milliseconds(20)));
  char buf[64];
  ssize_t n = ::recv(rx->get(), buf, sizeof buf, 0);
  ASSERT_EQ(n, 7);
  EXPECT_EQ(std::string(buf, 7), "trigger");
  // A socket file left behind by a previous receiver is replaced.
  rx->reset();
  // Binding again replaces the socket file left by the closed receiver.
  auto again = BindUnixDatagram(path);
  ASSERT_TRUE(again) << again.error().message();
}

TEST(Random, HexHasTheAskedLengthAndVaries) {
  std::string a = RandomHex(16), b = RandomHex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // 16 random bytes become 32 hex digits, and two calls are expected to differ.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vtl
