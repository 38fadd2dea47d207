// The history reader over event files written and rotated by the file sink.
#include "history/history_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "output/file_sink.h"

namespace vtl::history {
namespace {

using testutil::TempDir;

// Every event gets the same name, rule, sensor, protocol, severity and message, so lines differ
// only in the ID, timestamp and service passed in. Two-character IDs, four-digit timestamps and
// three-letter services keep the encoded lines the same length.
model::Event MakeEvent(const std::string& id, int64_t ts, const std::string& service = "api") {
  model::Event e;
  e.id = id;
  e.timestamp_ns = ts;
  e.name = "slow request";
  e.rule_id = "slow";
  e.rule_version = "v1";
  e.sensor_id = "local";
  e.service = service;
  e.protocol = "http";
  e.severity = "warning";
  e.message = "took too long";
  return e;
}

// The trailing line feed is what makes a line finished to the reader; without it a final line
// counts in unfinished_lines instead of giving an event.
std::string Line(const model::Event& e) { return model::EncodeEvent(e) + "\n"; }

// Binary mode stops newline translation, so the file holds exactly these bytes. The temporary
// stream closes at the end of the statement, so the file is complete before any read that follows.
void Spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Keeps the reader's order, which is newest first, so tests can compare whole sequences.
std::vector<std::string> Ids(const EventHistory& h) {
  std::vector<std::string> ids;
  for (const auto& s : h.events) ids.push_back(s.event_id);
  return ids;
}

// Only the limit is set; the other filters keep their defaults and match every event.
EventQuery Limit(int64_t n) {
  EventQuery q;
  q.limit = n;
  return q;
}

// Events e0..e{n-1}, in that order, through the file sink; each line is the
// same length, so max_bytes decides how many share a file.
void WriteThroughSink(const std::string& path, int n, int per_file, int keep) {
  // Every later event e1..e7 encodes to this same length: IDs stay two characters, timestamps
  // 1000..1007 stay four digits, and "api" and "web" are both three letters. A max_bytes of line *
  // per_file therefore holds exactly per_file lines.
  const int64_t line = static_cast<int64_t>(Line(MakeEvent("e0", 1000)).size());
  output::FileSink sink(path, line * per_file, keep);
  // Odd indexes get service "web" and even ones "api", which is why the service filter in
  // NewestFirstAcrossRotations expects e7, e5, e3.
  for (int i = 0; i < n; ++i) {
    auto st = sink.WriteLines(
        Context(),
        {model::EncodeEvent(MakeEvent("e" + std::to_string(i), 1000 + i, i % 2 ? "web" : "api"))});
    // An ASSERT in a void helper returns only from the helper, so the calling test goes on and
    // fails on its own later checks.
    ASSERT_TRUE(st) << st.error().message();
  }
}

// With 8 events, 2 per file and keep 3, the active file holds e6 e7, ".1" holds e4 e5 and ".2"
// holds e2 e3.
TEST(HistoryReaderTest, NewestFirstAcrossRotations) {
  TempDir dir;
  const std::string path = dir.File("events.ndjson");
  // Three files of two events: e0 and e1 were rotated away.
  WriteThroughSink(path, 8, 2, 3);
  auto h = ReadHistory({true, path, 3}, Limit(100));
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_THAT(Ids(*h), testing::ElementsAre("e7", "e6", "e5", "e4", "e3", "e2"));
  // Index 2 is e5, the newer event of ".1", and index 5 is e2, the older event of ".2"; each
  // summary names the file it came from.
  EXPECT_EQ(h->events[0].source_file, path);
  EXPECT_EQ(h->events[2].source_file, path + ".1");
  EXPECT_EQ(h->events[5].source_file, path + ".2");
  EXPECT_EQ(h->files_scanned, 3);
  // The default budgets (64 MiB in total, 8 MiB per file) cover all three files, so every byte of
  // each file is counted.
  EXPECT_EQ(h->bytes_scanned, static_cast<int64_t>(std::filesystem::file_size(path) +
                                                   std::filesystem::file_size(path + ".1") +
                                                   std::filesystem::file_size(path + ".2")));
  // The result is not truncated even though e0 and e1 are gone: they left no file within keep, so
  // no older history was left unexamined.
  EXPECT_FALSE(h->history_truncated);
  EXPECT_EQ(h->invalid_lines, 0);
  EXPECT_EQ(h->unfinished_lines, 0);

  // A query filters inside every file; the summary carries no message.
  EventQuery web = Limit(100);
  web.service = "web";
  // The filter is applied to every file, so the web events come from the active file, ".1" and
  // ".2".
  h = ReadHistory({true, path, 3}, web);
  ASSERT_TRUE(h);
  EXPECT_THAT(Ids(*h), testing::ElementsAre("e7", "e5", "e3"));
  // connection_id and process are left out because they are empty and unset. The remaining keys
  // follow EventSummary's declaration order, and the message is absent.
  EXPECT_EQ(EncodeSummary(h->events[0]),
            "{\"event_id\":\"e7\",\"timestamp_ns\":1007,\"name\":\"slow request\",\"service\":"
            "\"web\",\"protocol\":\"http\",\"severity\":\"warning\",\"rule_id\":\"slow\","
            "\"rule_version\":\"v1\",\"sensor_id\":\"local\",\"source_file\":\"" +
                path + "\"}");

  // A keep smaller than the files present reads only that many.
  h = ReadHistory({true, path, 0}, Limit(100));
  ASSERT_TRUE(h);
  // keep 0 counts as 1, so only the active file is read. ".1" lies outside that keep, so it does
  // not count as unread history.
  EXPECT_THAT(Ids(*h), testing::ElementsAre("e7", "e6"));
  EXPECT_FALSE(h->history_truncated);
}

TEST(HistoryReaderTest, LimitMarksTruncationOnlyWhenHistoryIsLeft) {
  TempDir dir;
  const std::string path = dir.File("events.ndjson");
  WriteThroughSink(path, 6, 2, 3);  // active e4 e5, .1 e2 e3, .2 e0 e1
  struct Case {
    int64_t limit;
    std::vector<std::string> ids;
    bool truncated;
    int64_t files;
  };
  // Limit 2 fills exactly at the end of the active file, but older files exist, so the result is
  // truncated. Limit 6 takes every event of all three files, so nothing is left and the result is
  // not truncated.
  const Case cases[] = {
      {1, {"e5"}, true, 1},              // dropped inside the file
      {2, {"e5", "e4"}, true, 1},        // full, older files left
      {3, {"e5", "e4", "e3"}, true, 2},  // cut while appending .1
      {6, {"e5", "e4", "e3", "e2", "e1", "e0"}, false, 3},
      {7, {"e5", "e4", "e3", "e2", "e1", "e0"}, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto h = ReadHistory({true, path, 3}, Limit(c.limit));
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(Ids(*h), c.ids);
    EXPECT_EQ(h->history_truncated, c.truncated);
    EXPECT_EQ(h->files_scanned, c.files);
  }
  // Full after the last file that exists: nothing older to miss.
  std::filesystem::remove(path + ".2");
  // With ".2" removed and keep 8, ".1" is the oldest file that exists. Limit 4 fills at its end,
  // and the missing ".2" and later names are skipped, so nothing older exists to mark truncation.
  auto h = ReadHistory({true, path, 8}, Limit(4));
  ASSERT_TRUE(h);
  EXPECT_THAT(Ids(*h), testing::ElementsAre("e5", "e4", "e3", "e2"));
  EXPECT_FALSE(h->history_truncated);
}

TEST(HistoryReaderTest, CountsInvalidAndUnfinishedLines) {
  TempDir dir;
  const std::string path = dir.File("events.ndjson");
  model::Event no_id = MakeEvent("", 5);
  // There are six invalid lines: "not json", the empty line, "[1,2]", the event without an ID, the
  // string timestamp, and b, whose line is too long. "torn" has no line feed and counts as
  // unfinished. Only a and c give events.
  Spit(path, Line(MakeEvent("a", 1)) + "not json\n" + "\n" + "[1,2]\n" + Line(no_id) +
                 "{\"event_id\":\"x\",\"timestamp_ns\":\"soon\"}\n" +
                 Line(MakeEvent("b", 2, std::string(200, 's'))) + Line(MakeEvent("c", 3)) +
                 model::EncodeEvent(MakeEvent("torn", 4)));
  ReadBudget budget;
  // An ordinary line is exactly at the limit; the long service passes it.
  budget.line_bytes = Line(MakeEvent("c", 3)).size() - 1;
  // keep 2 also probes ".1", which does not exist and is skipped.
  auto h = ReadHistory({true, path, 2}, Limit(10), budget);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_THAT(Ids(*h), testing::ElementsAre("c", "a"));
  EXPECT_EQ(h->invalid_lines, 6);
  EXPECT_EQ(h->unfinished_lines, 1);
  EXPECT_FALSE(h->history_truncated);
  // The unfinished line's bytes still count as scanned, so the total equals the whole file.
  EXPECT_EQ(h->bytes_scanned, static_cast<int64_t>(std::filesystem::file_size(path)));
}

TEST(HistoryReaderTest, BudgetsReadOnlyTheNewestBytes) {
  TempDir dir;
  const std::string path = dir.File("events.ndjson");
  const std::string a = Line(MakeEvent("a", 1)), b = Line(MakeEvent("b", 2)),
                    c = Line(MakeEvent("c", 3));
  Spit(path, a + b + c);
  Spit(path + ".1", Line(MakeEvent("old", 0)));
  struct Case {
    const char* name;
    int64_t keep;
    ReadBudget budget;
    std::vector<std::string> ids;
    int64_t bytes, files;
  };
  // Every case leaves older bytes unread, so each expects history_truncated. In the fourth case 5
  // bytes are left for ".1"; they fall inside the "old" line, so ".1" is opened and counted but
  // yields no event and no invalid line.
  const Case cases[] = {
      // Starts inside b: its end is skipped, not counted invalid.
      {"file window inside a line",
       1,
       {1 << 20, c.size() + 10, 1 << 20},
       {"c"},
       static_cast<int64_t>(c.size() + 10),
       1},
      // Starts exactly at a line: that line is whole and kept.
      {"file window at a line",
       1,
       {1 << 20, b.size() + c.size(), 1 << 20},
       {"c", "b"},
       static_cast<int64_t>(b.size() + c.size()),
       1},
      // The total budget ends in the active file; .1 is never opened.
      {"total budget",
       2,
       {b.size() + c.size(), 1 << 20, 1 << 20},
       {"c", "b"},
       static_cast<int64_t>(b.size() + c.size()),
       1},
      // The total budget runs out inside .1.
      {"total budget in .1",
       2,
       {a.size() + b.size() + c.size() + 5, 1 << 20, 1 << 20},
       {"c", "b", "a"},
       static_cast<int64_t>(a.size() + b.size() + c.size() + 5),
       2},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto h = ReadHistory({true, path, cs.keep}, Limit(100), cs.budget);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(Ids(*h), cs.ids);
    EXPECT_EQ(h->bytes_scanned, cs.bytes);
    EXPECT_EQ(h->files_scanned, cs.files);
    EXPECT_TRUE(h->history_truncated);
    EXPECT_EQ(h->invalid_lines, 0);
    EXPECT_EQ(h->unfinished_lines, 0);
  }
}

TEST(HistoryReaderTest, LargeFileIsReadOnlyAtItsEnd) {
  TempDir dir;
  const std::string path = dir.File("events.ndjson");
  std::string text;
  int n = 0;
  // The loop stops only once the text passes 9 MiB, so the file is larger than the default 8 MiB
  // per-file window.
  while (text.size() <= (9u << 20)) {
    model::Event e = MakeEvent("e" + std::to_string(n), n);
    e.message = std::string(4000, 'm');
    text += Line(e);
    ++n;
  }
  Spit(path, text);
  auto h = ReadHistory({true, path, 8}, Limit(1000));
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(h->history_truncated);
  // The read is exactly the per-file budget. The cut first line at the window's start is skipped,
  // not counted, which keeps invalid_lines at 0.
  EXPECT_EQ(h->bytes_scanned, 8 << 20);
  EXPECT_EQ(h->files_scanned, 1);
  ASSERT_FALSE(h->events.empty());
  // The window is taken from the end, so the newest line, the last one written, is always inside
  // it.
  EXPECT_EQ(h->events.front().event_id, "e" + std::to_string(n - 1));
  EXPECT_LT(h->events.size(), static_cast<size_t>(n));
  EXPECT_EQ(h->invalid_lines, 0);
}

TEST(HistoryReaderTest, Refusals) {
  TempDir dir;
  const std::string path = dir.File("events.ndjson");
  // Nothing there yet: an empty history.
  auto empty = ReadHistory({true, path, 8}, Limit(10));
  ASSERT_TRUE(empty);
  // When the active file is missing it is skipped like any other, so the result equals an empty
  // EventHistory with files_scanned 0.
  EXPECT_EQ(*empty, EventHistory{});

  struct Case {
    const char* name;
    EventFiles files;
    int64_t limit;
    std::string error;
  };
  std::filesystem::create_symlink(dir.File("elsewhere"), dir.File("link.ndjson"));
  Spit(dir.File("elsewhere"), Line(MakeEvent("a", 1)));
  // The FIFO is ".1" while "fifo.ndjson" itself does not exist. The error therefore names the
  // rotation, showing the missing active file was skipped and the next file was still checked.
  ASSERT_EQ(::mkfifo(dir.File("fifo.ndjson.1").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.File("dir.ndjson"));
  // The disabled case also carries limit 0 but expects the disabled message, so the sink check
  // comes before the limit check. The symbolic-link message is the system text for ELOOP, which
  // open reports when a final link is not followed.
  const Case cases[] = {
      {"disabled", {false, path, 8}, 0, "local event output is disabled"},
      {"limit 0", {true, path, 8}, 0, "event limit must be 1..1000"},
      {"limit 1001", {true, path, 8}, 1001, "event limit must be 1..1000"},
      {"symbolic link",
       {true, dir.File("link.ndjson"), 8},
       10,
       "open " + dir.File("link.ndjson") + ": too many levels of symbolic links"},
      {"named pipe",
       {true, dir.File("fifo.ndjson"), 8},
       10,
       dir.File("fifo.ndjson.1") + ": expected regular event file"},
      {"directory",
       {true, dir.File("dir.ndjson"), 8},
       10,
       dir.File("dir.ndjson") + ": expected regular event file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = ReadHistory(c.files, Limit(c.limit));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vtl::history
