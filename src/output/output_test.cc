/*
 * Tests the file sink's repair, rotation and size limits in real temporary directories, the
 * gateway's line format, retry delays and endpoint building, delivery to a fake gateway, and the
 * sink table built from configuration. Each file test makes its own directory with TempDir and
 * removes it at the end. Gateway tests check the requests the fake gateway recorded. Read turns a
 * missing file into a marker string, so a comparison fails with something visible.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/file.h"
#include "support/fake_gateway.h"
#include "output/file_sink.h"
#include "output/sink.h"
#include "output/vizarav_sink.h"

namespace vtl::output {
namespace {

// mkdtemp fills in the six X characters in place, so the template is a writable array rather than
// a literal.
std::string TempDir() {
  char tmpl[] = "/tmp/vtl-out-XXXXXX";
  return mkdtemp(tmpl);
}

std::string Read(const std::string& p) {
  auto r = ReadFile(p);
  return r ? *r : "<missing>";
}

TEST(FileSink, RepairsTornLastLineOnOpen) {
  std::string dir = TempDir();
  std::string path = dir + "/sub/events.ndjson";
  ASSERT_TRUE(MakeDirs(dir + "/sub"));
  // The 13-byte file ends inside a record, so Open must cut it back to the 8 bytes of the first
  // line before appending.
  ASSERT_TRUE(WriteFileDurable(path, "{\"a\":1}\n{\"b\":"));
  FileSink sink(path, 1 << 20, 8);
  ASSERT_TRUE(sink.WriteLines(Context(), {"{\"c\":3}"}));
  EXPECT_EQ(Read(path), "{\"a\":1}\n{\"c\":3}\n");

  // A file that is one partial line is emptied.
  std::string lone = dir + "/lone.ndjson";
  ASSERT_TRUE(WriteFileDurable(lone, "{\"partial\":"));
  FileSink s2(lone, 1 << 20, 8);
  ASSERT_TRUE(s2.WriteLines(Context(), {"x"}));
  EXPECT_EQ(Read(lone), "x\n");

  // More than the repair window without any line feed cannot be repaired.
  std::string big = dir + "/big.ndjson";
  // 2 << 20 is 2 MiB without a line feed, twice the 1 MiB repair window, so the partial record
  // reaches back past what Open reads.
  ASSERT_TRUE(WriteFileDurable(big, std::string(2 << 20, 'x')));
  FileSink s3(big, 8 << 20, 8);
  auto st = s3.WriteLines(Context(), {"y"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "file has an oversized partial record");
  EXPECT_EQ(std::filesystem::file_size(big), size_t(2) << 20);

  struct stat sb;
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // The file existed before the sink opened it, so this checks that Open also leaves an existing
  // file at 0600.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  std::filesystem::remove_all(dir);
}

TEST(FileSink, RotatesKeepingAtMostKeepFiles) {
  std::string dir = TempDir();
  std::string path = dir + "/events.ndjson";
  FileSink sink(path, 1 << 20, 3);
  // Each line costs 300001 bytes with its line feed: three make 900003, under 1048576, while a
  // fourth would make 1200004, so the twelve lines fill four files of three.
  std::string line(300000, 'a');  // three lines fit under 1 MiB, the fourth rotates
  for (char c = 'a'; c < 'a' + 12; ++c) {
    line[0] = c;
    ASSERT_TRUE(sink.WriteLines(Context(), {line}));
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(path + ".1"));
  EXPECT_TRUE(std::filesystem::exists(path + ".2"));
  EXPECT_FALSE(std::filesystem::exists(path + ".3"));
  // Newest in the active file, older ones in .1 and .2, the oldest dropped.
  EXPECT_EQ(Read(path)[0], 'j');
  EXPECT_EQ(Read(path + ".1")[0], 'g');
  EXPECT_EQ(Read(path + ".2")[0], 'd');

  // 1 << 20 bytes plus a line feed is 1048577, one over the limit, so the write fails before any
  // rotation.
  auto st = sink.WriteLines(Context(), {std::string(1 << 20, 'z')});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "event exceeds file rotation size");
  std::filesystem::remove_all(dir);
}

TEST(FileSink, KeepOneDeletesTheActiveFileOnRotation) {
  std::string dir = TempDir();
  std::string path = dir + "/events.ndjson";
  FileSink sink(path, 1 << 20, 1);
  // Two 600001-byte lines cannot share a 1 MiB file, so the second one rotates, and with keep 1
  // the first line is deleted.
  std::string line(600000, 'a');
  ASSERT_TRUE(sink.WriteLines(Context(), {line}));
  line[0] = 'b';
  ASSERT_TRUE(sink.WriteLines(Context(), {line}));
  EXPECT_EQ(Read(path), line + "\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));
  std::filesystem::remove_all(dir);
}

TEST(LineProtocol, EscapesTagsAndFields) {
  // Tag values hold a space, an equals sign and a comma, the empty protocol becomes unknown, and
  // the message holds a quote, a backslash and a line feed to escape as a field string.
  LineEvent ev{"s 1", "r=1", "my svc,x", "", "warning", "abc", 42, "{\"m\":\"a\\\"b\"}\n"};
  std::string out;
  AppendLine(out, ev);
  EXPECT_EQ(out,
            "vantorel,sensor_id=s\\ 1,rule_id=r\\=1,service=my\\ svc\\,x,protocol=unknown "
            "message=\"{\\\"m\\\":\\\"a\\\\\\\"b\\\"}\\n\",status=\"warning\",event_id=\"abc\" 42\n");
  EXPECT_EQ(EscapeTag("a\\b\nc\r"), "a\\\\b\\nc\\r");
}

TEST(Vizarav, RetryDelays) {
  std::time_t now = 1700000000;
  struct Case {
    long status;
    std::optional<std::string> header;
    // want is in seconds: 7200 is capped at 3600, 0 keeps the 1 s default because it is not
    // positive, -5 is not all digits and gains no delay, and junk keeps the 300 s for 403.
    long want;
  } cases[] = {
      {429, "120", 120},
      {403, std::nullopt, 300},
      {400, std::nullopt, 300},
      {401, std::nullopt, 300},
      {500, std::nullopt, 1},
      {302, std::nullopt, 1},
      {429, "7200", 3600},
      {429, "0", 1},
      {429, "-5", 1},
      {503, "Wed, 15 Nov 2023 00:13:20 GMT", 3600},  // now + 2 h, capped
      {503, "Tue, 14 Nov 2023 22:15:20 GMT", 120},   // now + 2 min
      {503, "Tue, 14 Nov 2023 20:00:00 GMT", 1},     // in the past
      {403, "junk", 300},
  };
  // An absent header stays an empty optional, so in those cases only the status decides.
  for (const auto& c : cases) {
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(RetryDelay(c.status, h, now).count(), c.want) << c.status << " " << c.header.value_or("");
  }
}

TEST(Vizarav, EndpointKeepsOneSlashAndSortsQuery) {
  // The base path's trailing slash is dropped before the fixed path is added, and the ampersand in
  // the token is percent-encoded so it stays inside one query value.
  EXPECT_EQ(WriteEndpoint("https://gw.example/base/", "t&k").value(),
            "https://gw.example/base/v1/write/logging?precision=ns&token=t%26k");
  EXPECT_EQ(WriteEndpoint("http://127.0.0.1:8086", "x").value(),
            "http://127.0.0.1:8086/v1/write/logging?precision=ns&token=x");
  EXPECT_FALSE(WriteEndpoint("::not a url", "x"));
}

TEST(Vizarav, PostsBatchesAndReportsRetries) {
  test_support::FakeGateway gw;
  VizaravSink sink(gw.url(), "secret token");
  LineEvent ev{"local", "r1", "svc", "http", "high", "id1", 5, "{}"};
  ASSERT_TRUE(sink.WriteLines(Context(), {ev, ev}));
  ASSERT_EQ(gw.requests().size(), 1u);
  auto req = gw.requests()[0];
  EXPECT_EQ(req.path, "/v1/write/logging");
  EXPECT_EQ(req.body,
            "vantorel,sensor_id=local,rule_id=r1,service=svc,protocol=http message=\"{}\","
            "status=\"high\",event_id=\"id1\" 5\n"
            "vantorel,sensor_id=local,rule_id=r1,service=svc,protocol=http message=\"{}\","
            "status=\"high\",event_id=\"id1\" 5\n");
  EXPECT_EQ(req.token, "secret token");
  EXPECT_EQ(req.precision, "ns");
  EXPECT_EQ(req.content_type, "text/plain; charset=utf-8");

  struct Case {
    int status;
    std::string retry_after;
    // Each refusal fills RetryError with its status and RetryDelay's delay; 302 counts as a
    // refusal because redirects are not followed.
    long want_delay;
  } cases[] = {{429, "120", 120}, {403, "", 300}, {302, "", 1}, {500, "", 1}};
  for (const auto& c : cases) {
    gw.Answer(c.status, c.retry_after);
    RetryError re;
    auto st = sink.WriteLines(Context(), {ev}, &re);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Vizarav returned HTTP " + std::to_string(c.status));
    EXPECT_EQ(re.status, c.status);
    EXPECT_EQ(re.after.count(), c.want_delay);
  }
}

TEST(Vizarav, TransportFailureNeverShowsTheAddress) {
  // Nothing listens on this port: the error names only the kind of failure.
  VizaravSink sink("http://127.0.0.1:1/", "secret");
  auto st = sink.WriteLines(Context(), {LineEvent{}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Vizarav request failed (connect)");
}

model::Event SampleEvent(const std::string& id) {
  model::Event e;
  e.id = id;
  e.sensor_id = "local";
  e.rule_id = "r1";
  e.service = "svc";
  e.protocol = "http";
  e.severity = "high";
  e.timestamp_ns = 5;
  return e;
}

TEST(SinkTable, EnabledKindsInTableOrderWithTheirFactories) {
  std::string dir = TempDir();
  test_support::FakeGateway gw;
  const char* env = "VTL_OUTPUT_TEST_TOKEN";
  config::Config cfg = config::DefaultConfig();
  cfg.file.path = dir + "/events.ndjson";
  cfg.vizarav.enabled = true;
  cfg.vizarav.url = gw.url();
  cfg.vizarav.token_env = env;

  ::unsetenv(env);
  // The file kind prepares without trouble, but the vizarav kind fails without a token, and that
  // error replaces the whole result.
  auto missing = ConfiguredSinks(cfg);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Vizarav token environment variable is empty");
  ::setenv(env, "", 1);
  EXPECT_FALSE(ConfiguredSinks(cfg));

  ::setenv(env, "at start", 1);
  auto sinks = ConfiguredSinks(cfg);
  ASSERT_TRUE(sinks) << sinks.error().message();
  ASSERT_EQ(sinks->size(), 2u);
  EXPECT_EQ((*sinks)[0].name, "file");
  EXPECT_EQ((*sinks)[1].name, "vizarav");

  // Each sink delivers a batch in order under its own name.
  std::vector<model::Event> batch = {SampleEvent("a"), SampleEvent("b")};
  auto file = (*sinks)[0].make();
  EXPECT_EQ(file->name(), "file");
  std::chrono::seconds retry_after{0};
  ASSERT_TRUE(file->Deliver(Context(), batch, &retry_after));
  EXPECT_EQ(Read(cfg.file.path),
            model::EncodeEvent(batch[0]) + "\n" + model::EncodeEvent(batch[1]) + "\n");
  file->Close();

  // The gateway's sink reads its token again when made; unset, the one read
  // at start stands in.
  ::setenv(env, "rotated", 1);
  // make runs the factory now, so this sink holds rotated; the later make, after the variable is
  // unset, falls back to the token read at start.
  auto gateway = (*sinks)[1].make();
  ASSERT_TRUE(gateway->Deliver(Context(), batch, &retry_after));
  ::unsetenv(env);
  ASSERT_TRUE((*sinks)[1].make()->Deliver(Context(), batch, &retry_after));
  ASSERT_EQ(gw.requests().size(), 2u);
  EXPECT_EQ(gw.requests()[0].token, "rotated");
  EXPECT_EQ(gw.requests()[1].token, "at start");
  std::string want;
  for (const auto& e : batch)
    AppendLine(want, {e.sensor_id, e.rule_id, e.service, e.protocol, e.severity, e.id,
                      e.timestamp_ns, model::EncodeEvent(e)});
  EXPECT_EQ(gw.requests()[0].body, want);
  EXPECT_EQ(retry_after.count(), 0);

  // A refusal with a delay hands the delay to the caller; a transport
  // failure leaves it alone.
  gw.Answer(429, "120");
  auto st = gateway->Deliver(Context(), batch, &retry_after);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Vizarav returned HTTP 429");
  EXPECT_EQ(retry_after.count(), 120);
  // A transport failure carries no HTTP status, so Deliver does not write the delay and the 7
  // remains.
  VizaravSink down("http://127.0.0.1:1/", "secret");
  std::chrono::seconds untouched{7};
  ASSERT_FALSE(down.Deliver(Context(), batch, &untouched));
  EXPECT_EQ(untouched.count(), 7);

  cfg.file.enabled = false;
  cfg.vizarav.enabled = false;
  // With both kinds disabled, the result is a success holding no sinks, not an error.
  auto none = ConfiguredSinks(cfg);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vtl::output
