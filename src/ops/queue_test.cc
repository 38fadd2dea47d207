// The offline `queue import` command, through the operator dispatcher.
#include "queue/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "ops/dispatch.h"
#include "queue/fault_env.h"
#include "queue/import.h"
#include "queue/test_util.h"

namespace vtl::queue {
namespace {

using testing::MakeEvent;
using testing::Slurp;
using testing::Spit;
using testing::TempDir;

// Runs the command through the operator dispatcher with a fresh Context, as a command line would.
Status ImportCommand(const std::vector<std::string>& args, std::ostream& out) {
  return ops::Run(Context(), "queue", args, out);
}

// One NDJSON record of the given kind, with optional extra members and a trailing line feed.
std::string Line(const std::string& kind, const std::string& rest = "") {
  return "{\"kind\":\"" + kind + "\"" + (rest.empty() ? "" : "," + rest) + "}\n";
}
// The header record an export must start with; End builds the trailer that carries the record
// count.
const std::string kBegin = Line("begin", "\"id\":\"vtl-queue-export-v1\"");
std::string End(int n) { return Line("end", "\"records\":" + std::to_string(n)); }
// An event record whose id matches its encoded payload; pending defaults to the file sink.
std::string EventLine(const std::string& id, const std::string& pending = "[\"file\"]") {
  return Line("event", "\"id\":\"" + id + "\",\"payload\":" + model::EncodeEvent(MakeEvent(id)) +
                           ",\"pending\":" + pending);
}

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The input has a CRLF header with differently cased member names and an event pending for two
// sinks. It also has a spaced payload with an unknown member, a checkpoint state and a receipt for
// a sink that is not configured. All four records are counted by End(4).
TEST(ImportTest, BuildsANewLog) {
  TempDir dir;
  // The payload keeps its own spacing; member names match in any case.
  const std::string spaced = "{ \"event_id\": \"b2\",  \"timestamp_ns\": 42 }";
  const std::string input =
      "{\"KIND\":\"begin\",\"Id\":\"vtl-queue-export-v1\"}\r\n" +
      EventLine("a1", "[\"vizarav\",\"file\"]") +
      Line("event", "\"id\":\"b2\",\"payload\":" + spaced +
                        ",\"pending\":[\"vizarav\"],\"extra\":[1,{\"x\":2}]") +
      Line("state", "\"state\":\"Y2twdA==\"") +
      Line("receipt", "\"id\":\"old\",\"sink\":\"gone\"") + End(4);
  Spit(dir.File("export.ndjson"), input);
  const std::string dest = dir.File("new/events.wal");
  std::ostringstream out;
  auto s = ImportCommand(
      {"import", "--path", dest, "--input", dir.File("export.ndjson"), "--sinks", "file,vizarav"},
      out);
  ASSERT_TRUE(s) << s.error().message();
  // The reported size is the two payloads exactly as written plus a fixed 512, so the spaced
  // payload counts with its spaces.
  const uint64_t bytes = model::EncodeEvent(MakeEvent("a1")).size() + spaced.size() + 512;
  EXPECT_EQ(out.str(), "{\n  \"bytes\": " + std::to_string(bytes) +
                           ",\n  \"events\": 2,\n  \"format\": \"vtl-wal-v1\",\n  \"path\": \"" +
                           dest + "\"\n}\n");
  EXPECT_THAT(DirEntries(dir.File("new")), ::testing::ElementsAre("events.wal"));
  // The payload is stored byte for byte, spaces included.
  EXPECT_NE(Slurp(dest).find(spaced), std::string::npos);

  // Reopening with both sinks shows the result: file holds only a1, vizarav holds a1 then b2 with
  // b2's timestamp, and the stored state loads as "ckpt".
  auto q = Queue::Open(dest, 64 << 20, {"file", "vizarav"}, 1 << 20);
  ASSERT_TRUE(q) << q.error().message();
  auto file = (*q)->Pending(Context(), "file", -1);
  ASSERT_EQ(file->size(), 1u);
  EXPECT_EQ((*file)[0].event, MakeEvent("a1"));
  auto viz = (*q)->Pending(Context(), "vizarav", -1);
  ASSERT_EQ(viz->size(), 2u);
  EXPECT_EQ((*viz)[1].event.timestamp_ns, 42);
  EXPECT_EQ(*(*q)->LoadState(Context()), "ckpt");
}

// Each case writes its export to a fresh directory, runs the import with any extra flags, and
// expects the exact error and no output. Only the export file may remain, so no partial WAL or
// temporary file survives.
TEST(ImportTest, FailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> extra;
    std::string message;
  };
  // The cases cover record framing (begin, end, count, order), record content (ids, pending sinks,
  // receipts, base64) and limits (capacity, checkpoint budget, line length, flag values).
  const Case cases[] = {
      {"count mismatch",
       kBegin + EventLine("a") + EventLine("b") + End(3),
       {},
       "export record count mismatch"},
      {"no begin", EventLine("a") + End(1), {}, "incomplete or invalid export"},
      {"empty input", "", {}, "incomplete queue export"},
      {"no end", kBegin + EventLine("a"), {}, "incomplete queue export"},
      {"line after end", kBegin + End(0) + EventLine("a"), {}, "incomplete or invalid export"},
      {"second begin", kBegin + kBegin + End(0), {}, "unsupported queue export"},
      {"other export", Line("begin", "\"id\":\"v2\"") + End(0), {}, "unsupported queue export"},
      {"unknown kind", kBegin + Line("note") + End(0), {}, "unknown import record"},
      {"id mismatch",
       kBegin +
           Line("event", "\"id\":\"zz\",\"payload\":" + model::EncodeEvent(MakeEvent("a")) +
                             ",\"pending\":[\"file\"]") +
           End(1),
       {},
       "invalid imported event"},
      {"no pending", kBegin + EventLine("a", "[]") + End(1), {}, "invalid imported event"},
      {"repeated event",
       kBegin + EventLine("a") + EventLine("a") + End(2),
       {},
       "invalid imported event"},
      {"unknown sink",
       kBegin + EventLine("a", "[\"vizarav\"]") + End(1),
       {},
       "invalid imported sink"},
      {"sink twice",
       kBegin + EventLine("a", "[\"file\",\"file\"]") + End(1),
       {},
       "invalid imported sink"},
      {"capacity",
       kBegin +
           Line("event", "\"id\":\"a\",\"payload\":" +
                             model::EncodeEvent(MakeEvent("a", 1, std::string(1048400, 'p'))) +
                             ",\"pending\":[\"file\"]") +
           End(1),
       {"--max-bytes", "1048576"},
       "event queue capacity reached"},
      {"checkpoint budget",
       kBegin + Line("state", "\"state\":\"MTIzNDU=\"") + End(1),
       {"--state-budget", "4"},
       "imported checkpoint exceeds budget"},
      {"receipt without sink",
       kBegin + Line("receipt", "\"id\":\"a\"") + End(1),
       {},
       "invalid imported receipt"},
      {"long receipt id",
       kBegin + Line("receipt", "\"id\":\"" + std::string(129, 'r') + "\",\"sink\":\"file\"") +
           End(1),
       {},
       "invalid imported receipt"},
      {"empty sink in list", kBegin + End(0), {"--sinks", "file,"}, "invalid or duplicate sink"},
      {"small capacity",
       kBegin + End(0),
       {"--max-bytes", "-1"},
       "queue requires at least 1 MiB and 1\u201316 sinks"},
      {"negative budget", kBegin + End(0), {"--state-budget", "-1"}, "invalid checkpoint budget"},
      {"long line",
       kBegin + std::string(2097153, ' ') + "\n" + End(0),
       {"--state-budget", "0"},
       "export line too long"},
      {"kind not a string", "{\"kind\":5}\n", {}, "invalid export record: kind must be a string"},
      {"bad base64",
       kBegin + Line("state", "\"state\":\"abc\"") + End(1),
       {},
       "illegal base64 data in state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Spit(dir.File("export.ndjson"), c.input);
    std::vector<std::string> args = {"import", "--path", dir.File("events.wal"), "--input",
                                     dir.File("export.ndjson")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::ostringstream out;
    auto s = ImportCommand(args, out);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_EQ(out.str(), "");
    // Any failure, whether from parsing, validation or a limit, must leave the directory as it was
    // before the command.
    EXPECT_THAT(DirEntries(dir.path()), ::testing::ElementsAre("export.ndjson"));
  }
}

// Usage errors come before flag checks. An existing file and a dangling symbolic link at --path
// both count as taken, and a missing input fails at open. None of these writes output or changes
// the directory.
TEST(ImportTest, CommandLineErrors) {
  TempDir dir;
  Spit(dir.File("export.ndjson"), kBegin + End(0));
  Spit(dir.File("taken.wal"), "keep me");
  std::filesystem::create_symlink(dir.File("nowhere"), dir.File("link.wal"));
  std::ostringstream out;
  const std::string usage = "usage: queue import --path WAL --input EXPORT --sinks file,vizarav";
  EXPECT_EQ(ImportCommand({}, out).error().message(), usage);
  EXPECT_EQ(ImportCommand({"export"}, out).error().message(), usage);
  EXPECT_EQ(ImportCommand({"import", "--path", dir.File("x.wal")}, out).error().message(),
            "--path and --input required");
  for (const char* taken : {"taken.wal", "link.wal"}) {
    EXPECT_EQ(ImportCommand(
                  {"import", "--path", dir.File(taken), "--input", dir.File("export.ndjson")}, out)
                  .error()
                  .message(),
              "destination must not exist");
  }
  EXPECT_EQ(
      ImportCommand({"import", "--path", dir.File("x.wal"), "--input", dir.File("missing")}, out)
          .error()
          .message(),
      "open " + dir.File("missing") + ": no such file or directory");
  EXPECT_EQ(Slurp(dir.File("taken.wal")), "keep me");
  EXPECT_THAT(DirEntries(dir.path()),
              ::testing::ElementsAre("export.ndjson", "link.wal", "taken.wal"));
  EXPECT_EQ(out.str(), "");
}

// Imports 500 events through a fault environment that counts "synced" points, and expects one
// flush for the whole export.
TEST(ImportTest, FlushesOnceForTheWholeExport) {
  TempDir dir;
  testing::FaultEnv env;
  auto q = Queue::Open(dir.File("events.wal"), 64 << 20, {"file"}, 1 << 20, &env);
  ASSERT_TRUE(q);
  int syncs = 0;
  env.on_point = [&](const std::string& point, const std::string&) { syncs += point == "synced"; };
  std::string input = kBegin;
  for (int i = 0; i < 500; ++i) input += EventLine("e" + std::to_string(i));
  input += End(500);
  std::istringstream in(input);
  ASSERT_TRUE((*q)->Import(Context(), in));
  EXPECT_EQ(syncs, 1);
  // What the environment holds as durable equals the file on disk, so nothing written is left
  // unflushed.
  EXPECT_EQ(env.Durable(dir.File("events.wal")), Slurp(dir.File("events.wal")));
  EXPECT_EQ((*q)->Stats(Context())->events, 500u);
}

// Committing a state makes the WAL non-empty, so even an export with no records is refused.
TEST(ImportTest, RequiresAnEmptyQueue) {
  TempDir dir;
  auto q = Queue::Open(dir.File("events.wal"), 64 << 20, {"file"}, 1 << 20);
  ASSERT_TRUE(q);
  ASSERT_TRUE((*q)->CommitState(Context(), {}, "", true));
  std::istringstream in(kBegin + End(0));
  auto s = (*q)->Import(Context(), in);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "import requires an empty WAL");
}

}  // namespace
}  // namespace vtl::queue
