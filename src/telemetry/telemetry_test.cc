/*
 * Tests for the telemetry helpers: counters under concurrent adds, build info, /proc parsing
 * against a fake directory and the live process, the JSON writer's output and file mode, the
 * support matrix, and the metrics exporter.
 */
#include "telemetry/telemetry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <thread>

#include "base/file.h"
#include "telemetry/fixed_counters.h"
#include "telemetry/metrics.h"

namespace vtl::telemetry {
namespace {

// mkdtemp fills in the X's of the local buffer in place, and the result is copied into the
// returned string before the buffer goes out of scope.
std::string TempDir() {
  char tmpl[] = "/tmp/vtl-tel-XXXXXX";
  return mkdtemp(tmpl);
}

// Four threads each add 2 a thousand times, so the total must be exactly 8000 if no update is
// lost.
TEST(Counters, ConcurrentAddsAndEmptySnapshot) {
  Counters c;
  EXPECT_TRUE(c.Snapshot().empty());
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) c.Add("drops", 2);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(c.Snapshot().at("drops"), 8000u);
}

// kCount must be the last enumerator, and the names array lists one name per real enumerator in
// the same order.
enum class Reason { kDrops, kGaps, kCount };
constexpr FixedCounters<Reason>::Names kReasonNames = {"drops", "gaps"};

TEST(FixedCounters, ConcurrentAddsAndNamedSnapshots) {
  FixedCounters<Reason> c(kReasonNames);
  EXPECT_TRUE(c.Snapshot(true).empty());
  // Without skip_zero, every name appears even when it is zero.
  EXPECT_EQ(c.Snapshot(), (std::map<std::string, uint64_t>{{"drops", 0}, {"gaps", 0}}));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) c.Add(Reason::kGaps, 2);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(c.Get(Reason::kGaps), 8000u);
  EXPECT_EQ(c.Snapshot(true), (std::map<std::string, uint64_t>{{"gaps", 8000}}));
  EXPECT_EQ(c.Name(Reason::kDrops), "drops");
}

// arch is checked only on the two targets named here; other builds check the remaining keys.
TEST(BuildInfo, HasTheDocumentedKeys) {
  auto info = BuildInfo();
  EXPECT_EQ(info["version"], "0.3.0-dev");
  EXPECT_EQ(info["os"], "linux");
#if defined(__x86_64__)
  EXPECT_EQ(info["arch"], "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(info["arch"], "arm64");
#endif
  // A SHA-256 digest in hex is 64 characters, so this also shows that the test binary could read
  // itself.
  EXPECT_EQ(info["binary_sha256"].get<std::string>().size(), 64u);
  EXPECT_FALSE(info["revision"].get<std::string>().empty());
  EXPECT_EQ(ExecutableSHA256(), info["binary_sha256"]);
}

// Fake status and stat files stand in for a /proc entry; no fd directory is created, so that key
// must be absent.
TEST(ProcessStats, ReadsProcFilesAndSkipsWhatIsMissing) {
  std::string dir = TempDir();
  ASSERT_TRUE(WriteFileDurable(dir + "/status", "Name:\tx\nVmRSS:\t  2048 kB\nThreads:\t7\n"));
  // A command name holding ") " must not shift the fields.
  ASSERT_TRUE(WriteFileDurable(dir + "/stat",
                               "42 (evil) name) S 1 2 3 4 5 6 7 8 9 10 30 12 0 0 20 0 1 0\n"));
  auto s = ProcessStatsAt(dir);
  EXPECT_EQ(s.at("rss_bytes"), 2048u * 1024);
  EXPECT_EQ(s.at("threads"), 7u);
  EXPECT_EQ(s.at("cpu_ticks"), 42u);
  EXPECT_EQ(s.count("fds"), 0u);  // no fd directory

  // The second half reads the test's own real /proc entry, so it needs a Linux /proc.
  auto self = ProcessStats(getpid());
  EXPECT_GT(self.at("rss_bytes"), 0u);
  EXPECT_GT(self.at("fds"), 0u);
  EXPECT_GE(self.at("threads"), 1u);
  std::filesystem::remove_all(dir);
}

TEST(WriteJSON, ReplacesWholeFileWithPrivateMode) {
  std::string dir = TempDir();
  std::string path = dir + "/status.json";
  ASSERT_TRUE(WriteJSON(path, {{"b", 1}, {"a", "x"}}));
  // Keys come out sorted and without spaces, whatever order they were given in.
  EXPECT_EQ(*ReadFile(path), R"({"a":"x","b":1})");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared, and they must allow the owner alone to read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::remove_all(dir);
}

TEST(SupportMatrix, CarriesTheReleaseFacts) {
  const auto& m = SupportMatrix();
  EXPECT_EQ(m["schema_version"], 1);
  EXPECT_EQ(m["endpoint_requirements"]["target_limit_per_manager"], 16);
  EXPECT_EQ(m["delivery"]["guarantee"], "at_least_once_after_wal_commit");
  EXPECT_EQ(m["acceptance"]["profiles"]["production"]["minimum_soak_seconds"], 86400);
  EXPECT_EQ(m["acceptance"]["profiles"]["candidate"]["minimum_soak_seconds"], 300);
}

// Names are added out of order, yet the output must be sorted and prefixed, and negative values
// must print as they are.
TEST(Metrics, SortedPrefixedLinesAndSaturation) {
  Metrics m;
  m.Add("observations_total", 2);
  m.Set("input_bytes", -5);
  m.Add("a_total", 1);
  std::string out;
  m.AppendPrometheus(out);
  EXPECT_EQ(out, "vantorel_a_total 1\nvantorel_input_bytes -5\nvantorel_observations_total 2\n");
  EXPECT_EQ(m.Get("missing"), 0);
  EXPECT_EQ(m.Snapshot().count("missing"), 0u);
  EXPECT_EQ(SaturatingInt(1e300), INT64_MAX);
  EXPECT_EQ(SaturatingInt(-1e300), INT64_MIN);
  // Conversion truncates toward zero, so -2.9 becomes -2, not -3.
  EXPECT_EQ(SaturatingInt(-2.9), -2);
  EXPECT_EQ(SaturatingInt(std::nan("")), 0);
}

// A name's value taken for a hot path does not make the name exist until it
// is added to or set; updates through it are the name's.
TEST(Metrics, ValuesTakenAheadExistOnceTouched) {
  Metrics m;
  Metrics::Value& v = m.At("observations_total");
  EXPECT_TRUE(m.Snapshot().empty());
  std::string out;
  m.AppendPrometheus(out);
  EXPECT_EQ(out, "");
  v.Add(3);
  EXPECT_EQ(&m.At("observations_total"), &v);
  EXPECT_EQ(m.Get("observations_total"), 3);
  EXPECT_EQ(m.Snapshot(), (std::map<std::string, int64_t>{{"observations_total", 3}}));
  m.Set("observations_total", 0);
  EXPECT_EQ(m.Snapshot().at("observations_total"), 0);  // set to zero still exists
}

}  // namespace
}  // namespace vtl::telemetry
