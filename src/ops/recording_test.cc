// `recording` through the command dispatch, over small archives written
// with the archive format.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "ops/dispatch.h"
#include "recording/format.h"
#include "wire/io.h"

namespace vtl::ops {
namespace {

// A 32-character capture ID made of 'a', used with SegmentName, KeepName and the --id selector.
const std::string kA = std::string(32, 'a');

// Each test gets its own temporary directory with an archive subdirectory; segments are written
// directly in the archive format through recording/format.h.
class RecordingCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = dir_.File("archive");
    // The directory is created with the process umask and then narrowed to owner-only access.
    std::filesystem::create_directory(archive_);
    ::chmod(archive_.c_str(), 0700);
  }
  // Writes one closed segment: a data file holding a single encoded OPEN frame for service "web"
  // and protocol "http", plus a ".json" metadata sidecar. seq serves as both sequence and episode
  // start, and bytes is set to the data length.
  void Segment(const std::string& id, int seq, int episode, const std::string& conn) {
    wire::Frame open;
    open.set_version(1);
    open.set_kind(wire::Frame::OPEN);
    open.set_connection_id(conn);
    open.set_service("web");
    open.set_protocol("http");
    recording::Metadata m;
    m.source = "endpoint";
    m.open = open;
    m.has_open = true;
    m.file = recording::SegmentName(id, seq, "endpoint");
    m.sequence = seq;
    m.closed = true;
    m.episode = episode;
    m.episode_start = seq;
    std::string data = *wire::Encode(open);
    m.bytes = static_cast<int64_t>(data.size());
    Write(m.file, data);
    Write(m.file + ".json", recording::EncodeMetadata(m));
  }
  // The file is written first and then set to mode 0600.
  void Write(const std::string& name, const std::string& data) {
    std::ofstream(archive_ + "/" + name, std::ios::binary) << data;
    ::chmod((archive_ + "/" + name).c_str(), 0600);
  }
  // Runs "recording" through the dispatcher with a default Context and parses the printed output
  // as JSON; a command failure becomes the error.
  Result<nlohmann::json> Call(std::vector<std::string> args) {
    std::ostringstream out;
    auto st = ops::Run(Context(), "recording", args, out);
    if (!st) return Err(st.error());
    return nlohmann::json::parse(out.str());
  }
  // Returns the message, or "(succeeded)" when the command passes, so an unexpected success
  // appears as a mismatch instead of an unchecked access.
  std::string Error(std::vector<std::string> args) {
    auto r = Call(std::move(args));
    return r ? "(succeeded)" : r.error().message();
  }

  testutil::TempDir dir_{"vtl-ops-recording"};
  std::string archive_;
};

// Each argument list must produce exactly this message. The single segment for service "web" makes
// the "--service mail" case fail on matching rather than on an empty archive.
TEST_F(RecordingCommandTest, Messages) {
  Segment(kA, 1, 1, "c1");
  const std::string d = "--directory=" + archive_;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{},
       "usage: recording list|export|replay|pin|unpin --config FILE [--event-id ID | --id "
       "CAPTURE] [--out NEW_DIRECTORY]"},
      {{"erase"}, "unknown recording action \"erase\""},
      {{"list", d, "extra"}, "unexpected recording arguments"},
      {{"pin", d},
       "select captures using --event-id, --id, --connection-id, --service or --protocol"},
      {{"pin", d, "--id", kA, "--for", "0"}, "protection duration must be >0 and <=8760h"},
      {{"pin", d, "--id", kA, "--for", "8761h"}, "protection duration must be >0 and <=8760h"},
      {{"pin", d, "--service", "mail"}, "no matching capture"},
      {{"export", d, "--id", kA}, "--out requires a new directory"},
      {{"replay", d, "--id", kA, "--preview", "1001"}, "preview must be 0..1000"},
  };
  for (const auto& c : cases) {
    std::string label;
    // The joined arguments label a failing case.
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(Error(c.args), c.error) << label;
  }
}

// The configuration names only sensor, rules and plugins; without --directory, list is refused
// with the disabled message.
TEST_F(RecordingCommandTest, DisabledConfigurationNeedsADirectory) {
  std::ofstream(dir_.File("vantorel.json"))
      << R"({"sensor_id": "s", "rules": ["main.vtl"], "plugins": []})";
  std::ofstream(dir_.File("main.vtl"))
      << R"(rule "r" do on "http.transaction" emit "e" do end end)";
  EXPECT_EQ(Error({"list", "--config", dir_.File("vantorel.json")}),
            "recording is disabled; select an existing --directory");
}

// Two segments share ID kA and connection c1 but differ in sequence and episode. list reports two
// archives; pin by connection matches both yet counts one identity and writes a single keep file
// for kA. An unpin that selects only the ":2" suffix of the same ID removes that keep file.
TEST_F(RecordingCommandTest, PinProtectsEachIdentityOnce) {
  Segment(kA, 1, 1, "c1");
  Segment(kA, 2, 2, "c1");
  auto list = Call({"list", "--directory", archive_});
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ((*list)["archives"].size(), 2u);
  EXPECT_EQ((*list)["directory"], archive_);

  auto pin = Call({"pin", "--directory", archive_, "--connection-id", "c1", "--for", "2h"});
  ASSERT_TRUE(pin) << pin.error().message();
  EXPECT_EQ((*pin)["capture_identities"], 1);
  EXPECT_EQ((*pin)["action"], "pin");
  EXPECT_TRUE(std::filesystem::exists(archive_ + "/" + recording::KeepName(kA)));
  auto unpin = Call({"unpin", "--directory", archive_, "--id", kA + ":2"});
  ASSERT_TRUE(unpin) << unpin.error().message();
  EXPECT_FALSE(std::filesystem::exists(archive_ + "/" + recording::KeepName(kA)));
}

// TMPDIR points at a directory owned by the test so the replay's scratch directory lands where its
// removal can be checked.
TEST_F(RecordingCommandTest, ReplayLeavesNoScratchDirectoryOnFailure) {
  Segment(kA, 1, 1, "c1");
  std::string tmp = dir_.File("tmp");
  std::filesystem::create_directory(tmp);
  const char* old = ::getenv("TMPDIR");
  // The old value is copied now, because setenv may overwrite the storage getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  // The configuration cannot be loaded: the replay fails after the export.
  auto err =
      Error({"replay", "--directory", archive_, "--config", dir_.File("missing.json"), "--id", kA});
  // The environment is restored before any expectation runs.
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  // The missing configuration fails the replay after the export, and the message starts with the
  // capture it was replaying.
  EXPECT_TRUE(err.starts_with("capture " + kA + ":1: ")) << err;
  // An empty directory shows the scratch directory was removed on the failure path.
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

}  // namespace
}  // namespace vtl::ops
