/*
 * Drives StreamServer over a real Unix socket in a temporary directory. A FakeEngine records the
 * frames, ends and rejections the server reports and lets tests wait up to kPatience for them.
 * Each test dials the socket and writes encoded frames or raw bytes. It then checks owner numbers,
 * how each client ended, rejection counts, the socket file's mode and removal, and which paths
 * Listen refuses.
 */
#include "analyzer/stream_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "analyzer/run_loop_test.h"
#include "base/socket.h"
#include "base/testing/temp_dir.h"
#include "wire/io.h"

namespace vtl::analyzer {
namespace {

using testing::kPatience;
using testing::PeerClosed;

// Stands in for the engine: remembers what the server hands it.
class FakeEngine {
 public:
  // Each handler takes mu_ and notifies cv_, because the server calls them from its reader and
  // acceptor threads while the test thread waits in OwnerOf or EndOf.
  StreamHandlers Handlers() {
    return {
        .frame =
            [this](uint64_t owner, const wire::Frame& f) {
              std::lock_guard lock(mu_);
              // Only the owner and the connection id are kept, so tests tell clients apart by the
              // connection id of the OPEN frame each one sent.
              frames_.emplace_back(owner, f.connection_id());
              cv_.notify_all();
            },
        .end =
            [this](uint64_t owner, bool complete) {
              std::lock_guard lock(mu_);
              // Keyed by owner, so that EndOf can wait for one particular client to end.
              ends_[owner] = complete;
              cv_.notify_all();
            },
        .rejected =
            [this] {
              std::lock_guard lock(mu_);
              ++rejected_;
              cv_.notify_all();
            },
    };
  }

  // The owner that sent the frame of this connection id, once it arrived.
  std::optional<uint64_t> OwnerOf(const std::string& connection_id) {
    std::unique_lock lock(mu_);
    std::optional<uint64_t> owner;
    // The predicate rescans every recorded frame on each wakeup, and with duplicate ids the last
    // match wins. If the id never arrives within kPatience, owner stays empty and the caller's
    // assertion fails.
    cv_.wait_for(lock, kPatience, [&] {
      for (const auto& [o, id] : frames_) {
        if (id == connection_id) owner = o;
      }
      return owner.has_value();
    });
    return owner;
  }
  // How the client with this owner ended, once it did.
  std::optional<bool> EndOf(uint64_t owner) {
    std::unique_lock lock(mu_);
    // wait_for returns false when the predicate still fails after kPatience, so a client that
    // never ends yields nullopt instead of blocking the test.
    if (!cv_.wait_for(lock, kPatience, [&] { return ends_.contains(owner); })) return std::nullopt;
    return ends_[owner];
  }
  int rejected() {
    std::lock_guard lock(mu_);
    return rejected_;
  }
  size_t frame_count() {
    std::lock_guard lock(mu_);
    return frames_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<uint64_t, std::string>> frames_;
  std::map<uint64_t, bool> ends_;
  int rejected_ = 0;
};

// Builds a minimal OPEN frame whose connection id names the case or client, which is all
// FakeEngine needs to identify the sender.
std::string OpenFrame(const std::string& connection_id) {
  wire::Frame f;
  f.set_version(1);
  f.set_kind(wire::Frame::OPEN);
  f.set_connection_id(connection_id);
  f.set_timestamp_ns(1);
  return *wire::Encode(f);
}

class StreamServerTest : public ::testing::Test {
 protected:
  // The socket lies in a "run" subdirectory that the tests do not create beforehand, except the
  // test that puts a regular file there.
  std::string Path() const { return dir_.File("run/streams.sock"); }

  // On a Listen failure the failure is recorded and nullptr is returned, so tests stop at
  // ASSERT_TRUE(server). Otherwise the acceptor is already running when the test gets the server.
  std::unique_ptr<StreamServer> Serve() {
    auto server = StreamServer::Listen(Path(), engine_.Handlers(), counters_);
    EXPECT_TRUE(server) << server.error().message();
    if (!server) return nullptr;
    (*server)->Start();
    return std::move(*server);
  }

  // A producer that connected and sent bytes.
  UniqueFd Client(std::string_view bytes) {
    // On a dial failure the expectation records it and an empty UniqueFd is returned, leaving the
    // test's later waits to fail.
    auto fd = DialUnix(Path(), kPatience);
    EXPECT_TRUE(fd) << fd.error().message();
    if (!fd) return UniqueFd();
    EXPECT_TRUE(WriteAll(fd->get(), bytes, "client"));
    return std::move(*fd);
  }

  testutil::TempDir dir_;
  FakeEngine engine_;
  // The server keeps a reference to counters_. Servers are locals of each test body and are
  // destroyed before the fixture's members, as Listen requires.
  RunCounters counters_;
};

TEST_F(StreamServerTest, OwnersAndHowClientsEnd) {
  auto server = Serve();
  ASSERT_TRUE(server);
  struct stat st;
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  struct Case {
    std::string name;
    std::string tail;  // sent after one OPEN frame, then the client closes
    bool complete;
  };
  // Only the first case closes between frames. The rest break inside a frame: half a length
  // prefix, a prefix followed by too few body bytes, a prefix with no body, and a zero length.
  // Each of those must end as incomplete.
  const Case cases[] = {
      {"closed between frames", "", true},
      {"cut inside a length prefix", std::string("\x00\x00", 2), false},
      {"cut inside a body", std::string("\x00\x00\x00\x40", 4) + "0123456789", false},
      {"cut right after a length prefix", std::string("\x00\x00\x00\x40", 4), false},
      {"invalid frame length", std::string("\x00\x00\x00\x00", 4), false},
  };
  // Owner numbers start at 1 and grow by one per accepted client. Each case waits for its client's
  // end before dialing the next, so the five cases get owners 1 to 5 in order.
  uint64_t want_owner = 1;
  for (const auto& c : cases) {
    UniqueFd client = Client(OpenFrame(c.name) + c.tail);
    auto owner = engine_.OwnerOf(c.name);
    ASSERT_TRUE(owner) << c.name;
    EXPECT_EQ(*owner, want_owner++) << c.name;
    // Closing the client's end makes the reader see either end of stream or a broken frame, and
    // that decides the complete flag.
    client.reset();
    EXPECT_EQ(engine_.EndOf(*owner), c.complete) << c.name;
  }
  // The reader erases itself from clients_ only after calling end, so client_count is polled
  // instead of checked once.
  EXPECT_TRUE(testing::WaitFor([&] { return server->client_count() == 0; }));
  EXPECT_EQ(counters_.Get(RunCounter::kStreamClientRejections), 0u);
}

TEST_F(StreamServerTest, SeventeenthClientIsTurnedAway) {
  auto server = Serve();
  ASSERT_TRUE(server);
  std::vector<UniqueFd> clients;
  // Each client's frame is awaited before the next dial, so all 16 slots are filled with owners 1
  // to 16.
  for (size_t i = 0; i < kMaxStreamClients; ++i) {
    clients.push_back(Client(OpenFrame("c" + std::to_string(i))));
    ASSERT_TRUE(engine_.OwnerOf("c" + std::to_string(i)));
  }
  // The seventeenth connection is accepted by the kernel and then closed by the acceptor without
  // any bytes being read.
  UniqueFd extra = Client("");
  EXPECT_TRUE(PeerClosed(extra.get()));
  // The server adds to the counter before closing the socket, so once PeerClosed sees the close,
  // the count of 1 is already visible.
  EXPECT_EQ(counters_.Get(RunCounter::kStreamClientRejections), 1u);
  EXPECT_EQ(engine_.rejected(), 1);
  EXPECT_EQ(server->client_count(), kMaxStreamClients);

  // A freed slot admits the next one, which gets the next owner number: a
  // rejected connection never had one.
  auto owner = engine_.OwnerOf("c0");
  // Closing c0 between frames ends it as complete and frees its slot.
  clients[0].reset();
  EXPECT_EQ(engine_.EndOf(*owner), true);
  EXPECT_TRUE(testing::WaitFor([&] { return server->client_count() < kMaxStreamClients; }));
  UniqueFd late = Client(OpenFrame("late"));
  // A rejected connection never takes an owner number, so "late" gets 17 and not 18.
  EXPECT_EQ(engine_.OwnerOf("late"), kMaxStreamClients + 1);
}

// At shutdown the server cuts every client itself, so their connections end
// as complete, even one caught in the middle of a frame.
TEST_F(StreamServerTest, ShutdownEndsClientsCompleteAndRemovesTheSocket) {
  auto server = Serve();
  ASSERT_TRUE(server);
  UniqueFd idle = Client(OpenFrame("idle"));
  // "partial" also sends a length prefix and three body bytes, fewer than the prefix announces, so
  // its reader is blocked inside a frame when Stop runs.
  UniqueFd partial = Client(OpenFrame("partial") + std::string("\x00\x00\x00\x40"
                                                               "abc",
                                                               7));
  auto idle_owner = engine_.OwnerOf("idle");
  auto partial_owner = engine_.OwnerOf("partial");
  ASSERT_TRUE(idle_owner && partial_owner);

  // Stop shuts down both client sockets, waits for both readers and unlinks the socket file before
  // it returns.
  server->Stop();
  EXPECT_EQ(engine_.EndOf(*idle_owner), true);
  EXPECT_EQ(engine_.EndOf(*partial_owner), true);
  EXPECT_TRUE(PeerClosed(idle.get()));
  EXPECT_TRUE(PeerClosed(partial.get()));
  EXPECT_EQ(server->client_count(), 0u);
  EXPECT_NE(::access(Path().c_str(), F_OK), 0);
  // With the file gone, a new dial finds nothing to connect to; the short timeout keeps this check
  // quick.
  EXPECT_FALSE(DialUnix(Path(), std::chrono::milliseconds(100)));
}

TEST_F(StreamServerTest, SecondServerOnTheSamePathFailsAndLeavesTheFirstServing) {
  auto first = Serve();
  ASSERT_TRUE(first);
  UniqueFd client = Client(OpenFrame("before"));
  auto owner = engine_.OwnerOf("before");
  ASSERT_TRUE(owner);
  struct stat before;
  ASSERT_EQ(::stat(Path().c_str(), &before), 0);

  FakeEngine other;
  auto second = StreamServer::Listen(Path(), other.Handlers(), counters_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "stream socket already in use");

  struct stat after;
  ASSERT_EQ(::stat(Path().c_str(), &after), 0);
  // The same inode shows that the failed Listen neither replaced nor unlinked the first server's
  // socket file.
  EXPECT_EQ(after.st_ino, before.st_ino);
  ASSERT_TRUE(WriteAll(client.get(), OpenFrame("after"), "client"));
  // The existing connection keeps its owner number, so a second frame on it does not count as a
  // new client.
  EXPECT_EQ(engine_.OwnerOf("after"), owner);
  UniqueFd another = Client(OpenFrame("new client"));
  EXPECT_TRUE(engine_.OwnerOf("new client"));
  // The second server was never created, so its handlers never received a frame.
  EXPECT_EQ(other.frame_count(), 0u);
}

TEST_F(StreamServerTest, StaleSocketFileIsReplaced) {
  {
    // A crashed analyzer leaves its socket file with nobody listening.
    auto crashed = ListenUnixStream(Path());
    ASSERT_TRUE(crashed);
  }
  ASSERT_EQ(::access(Path().c_str(), F_OK), 0);
  auto server = Serve();
  ASSERT_TRUE(server);
  UniqueFd client = Client(OpenFrame("fresh"));
  // The replacement server numbers its owners from 1.
  EXPECT_EQ(engine_.OwnerOf("fresh"), 1u);
}

TEST_F(StreamServerTest, PathHoldingAFileIsRefusedAndKept) {
  // The "run" directory is created first so that a regular file can sit at the socket path.
  ASSERT_EQ(::mkdir(dir_.File("run").c_str(), 0700), 0);
  { std::ofstream(Path()) << "not a socket"; }
  auto server = StreamServer::Listen(Path(), engine_.Handlers(), counters_);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(), "stream path is not a socket");
  // The file is read back to show that Listen neither removed nor overwrote it.
  std::ifstream in(Path());
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "not a socket");
}

}  // namespace
}  // namespace vtl::analyzer
