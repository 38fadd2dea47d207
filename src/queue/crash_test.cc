// A real process commits in a loop and is killed with SIGKILL at random
// moments; after every kill the log opens and holds exactly the transactions
// that were committed, plus at most the one in flight.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <sstream>

#include "queue/queue.h"
#include "queue/test_util.h"

namespace vtl::queue {
namespace {

using testing::TempDir;

struct Promised {
  long committed = -1;     // last transaction whose commit returned
  long acknowledged = -1;  // every transaction up to this one was acknowledged
};

// Runs the child for about run_for, kills it and returns what it promised.
Promised RunAndKill(const std::string& path, std::chrono::milliseconds run_for, Promised p) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(VTL_CRASH_CHILD, VTL_CRASH_CHILD, path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  auto read_some = [&](int timeout_ms) {
    pollfd pfd{fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  };
  const auto until = std::chrono::steady_clock::now() + run_for;
  while (std::chrono::steady_clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    read_some(static_cast<int>(std::max<long>(1, left.count())));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "child exited on its own with " << WEXITSTATUS(status);
  // Whatever it printed before dying was promised.
  while (read_some(0)) {
  }
  ::close(fds[0]);
  std::istringstream lines(out);
  std::string word;
  long n;
  while (lines >> word >> n) {
    if (word == "C") p.committed = n;
    if (word == "A") p.acknowledged = n;
  }
  return p;
}

TEST(CrashTest, KilledWriterLeavesACommittedPrefix) {
  TempDir dir;
  const std::string path = dir.File("events.wal");
  std::mt19937 rng(std::random_device{}());
  Promised known;
  int compactions_seen = 0;
  uint64_t last_size = 0;
  // At least 30 kills, and enough of them that compaction runs a few times
  // (a transaction is 128 KiB; the log compacts about every 4 MiB).
  for (int round = 0; round < 120 && (round < 30 || known.committed < 100); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Promised p = RunAndKill(path, std::chrono::milliseconds(20 + rng() % 200), known);

    auto q = Queue::Open(path, 256 << 20, {"file"}, 1 << 20);
    ASSERT_TRUE(q) << q.error().message();
    Context ctx;
    auto state = (*q)->LoadState(ctx);
    ASSERT_TRUE(state);
    const long c = state->empty() ? -1 : std::stol(*state);
    // Every returned commit is there; beyond it at most the one in flight.
    ASSERT_TRUE(c == p.committed || c == p.committed + 1)
        << "checkpoint " << c << ", last promised " << p.committed;
    // Pending: whole transactions a+1 .. c, nothing else.
    auto items = (*q)->Pending(ctx, "file", -1);
    ASSERT_TRUE(items);
    auto stats = (*q)->Stats(ctx);
    ASSERT_EQ(stats->events % 2, 0u);
    const long a = c - static_cast<long>(stats->events / 2);
    // The acknowledgement in flight covers everything older than the newest
    // transaction.
    ASSERT_TRUE(a == p.acknowledged || a == c - 1)
        << "acknowledged through " << a << ", last promised " << p.acknowledged;
    for (size_t i = 0; i < items->size(); ++i) {
      long tx = a + 1 + static_cast<long>(i / 2);
      EXPECT_EQ((*items)[i].id, "t" + std::to_string(tx) + (i % 2 == 0 ? "a" : "b"));
      EXPECT_EQ((*items)[i].event.timestamp_ns, tx + 1);
    }
    if (a >= 0) {
      auto st = (*q)->DeliveryState(ctx, "t" + std::to_string(a) + "b");
      EXPECT_EQ((*st)[0].second, "acknowledged");
    }
    auto size = (*q)->WALSize(ctx);
    if (*size < last_size) ++compactions_seen;
    last_size = *size;
    known = Promised{c, a};
  }
  RecordProperty("compactions", compactions_seen);
  EXPECT_GE(known.committed, 100);
}

}  // namespace
}  // namespace vtl::queue
