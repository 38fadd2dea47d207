/*
 * Tests the archive formats in recording/format.h against fixed names and values. The name cases
 * check which file names count as segments or keep markers, and the metadata cases encode and
 * decode an index. The RootTest fixture opens a private temporary directory as a Root, then makes
 * files with chosen modes, links, symlinks and FIFOs to check which ones the private-file routine
 * refuses. The keep-marker and PCAP cases compare parsed numbers and header bytes with exact
 * values.
 */
#include "recording/format.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/testing/temp_dir.h"

namespace vtl::recording {
namespace {

// Thirty-two lowercase hex characters, the identity length that segment and keep names require.
const std::string kId = "0123456789abcdef0123456789abcdef";

TEST(FormatTest, Names) {
  struct Case {
    std::string name;
    bool segment;
    bool keep;
  } cases[] = {
      {"vtl-" + kId + "-000001.pcap", true, false},
      {"vtl-" + kId + "-999999.stream", true, false},
      {"vtl-" + kId + "-00001.pcap", false, false},
      {"vtl-0123456789ABCDEF0123456789abcdef-000001.pcap", false, false},
      {"vtl-" + kId + "-000001.pcapng", false, false},
      {"vtl-" + kId + "-000001.pcap.json", false, false},
      {".keep-" + kId + ".json", false, true},
      {".keep-" + kId + ".json.tmp", false, false},
      {".keep-" + kId.substr(1) + ".json", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSegmentName(c.name), c.segment) << c.name;
    EXPECT_EQ(IsKeepName(c.name), c.keep) << c.name;
  }
  // The sequence is zero-padded to six digits, and the source picks the extension: "network" gives
  // ".pcap" and "endpoint" gives ".stream".
  EXPECT_EQ(SegmentName(kId, 7, "network"), "vtl-" + kId + "-000007.pcap");
  EXPECT_EQ(SegmentName(kId, 12, "endpoint"), "vtl-" + kId + "-000012.stream");
  EXPECT_EQ(SegmentIdentity("vtl-" + kId + "-000012.stream"), kId);
}

TEST(FormatTest, MetadataRoundTripAndOmissions) {
  Metadata m;
  m.source = "network";
  m.open.set_version(1);
  m.open.set_kind(wire::Frame::OPEN);
  m.open.set_connection_id("c1");
  m.open.set_source_port(443);
  m.open.set_timestamp_ns(-5);
  m.file = "vtl-" + kId + "-000001.pcap";
  m.sequence = 1;
  m.records = 3;
  m.bytes = 100;
  m.episode = 1;
  m.episode_start = 1;
  m.events.push_back(Trigger{std::string(32, 'e'), "rule", "s", "svc", "", ""});
  // The second identical issue leaves the list unchanged, so AddIssue returns false.
  EXPECT_TRUE(m.AddIssue("write_failed"));
  EXPECT_FALSE(m.AddIssue("write_failed"));
  std::string text = EncodeMetadata(m);
  // "version" leads the keys and nesting is indented by two spaces.
  EXPECT_EQ(text.substr(0, 35), "{\n  \"version\": 2,\n  \"source\": \"netw");
  EXPECT_EQ(text.find("ended_ns"), std::string::npos);
  EXPECT_EQ(text.find("\"originator\""), std::string::npos);  // zero values are left out
  Metadata back;
  ASSERT_TRUE(DecodeMetadata(text, back));
  // Encoding the decoded copy gives the same text, so the round trip loses nothing that was
  // encoded.
  EXPECT_EQ(EncodeMetadata(back), text);
  EXPECT_TRUE(back.has_open);
  EXPECT_EQ(back.open.source_port(), 443u);
  // incomplete comes back true only because AddIssue set it before encoding.
  EXPECT_TRUE(back.incomplete);
}

TEST(FormatTest, IssuesStopAtEight) {
  Metadata m;
  // Ten distinct issues are offered and the list keeps the first eight.
  for (int i = 0; i < 10; ++i) m.AddIssue("issue" + std::to_string(i));
  EXPECT_EQ(m.issues.size(), 8u);
  EXPECT_TRUE(m.incomplete);
}

TEST(FormatTest, DecodeKeepsWhatParsedBeforeAFault) {
  Metadata m;
  // "sequence" is a string, so decoding fails after "file" has already been set.
  EXPECT_FALSE(DecodeMetadata(R"({"file":"x","sequence":"two"})", m));
  EXPECT_EQ(m.file, "x");
}

class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0700);
    auto r = Root::Open(dir_.path());
    ASSERT_TRUE(r) << r.error().message();
    root_ = std::move(*r);
  }
  void Write(const std::string& name, const std::string& data, mode_t mode = 0600) {
    // The mode is applied after writing, so the umask does not decide it.
    std::ofstream(dir_.File(name)) << data;
    ::chmod(dir_.File(name).c_str(), mode);
  }
  testutil::TempDir dir_;
  Root root_;
};

TEST_F(RootTest, PrivateFileRefusals) {
  Write("open", "x", 0644);
  auto r = root_.PrivateFile("open", O_RDONLY);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "archive entry must be a private regular file");

  Write("linked", "x");
  ASSERT_EQ(::link(dir_.File("linked").c_str(), dir_.File("second").c_str()), 0);
  r = root_.PrivateFile("linked", O_RDONLY);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "archive entry must have one link");

  Write("target", "x");
  ASSERT_EQ(::symlink(dir_.File("target").c_str(), dir_.File("sym").c_str()), 0);
  r = root_.PrivateFile("sym", O_RDONLY);
  EXPECT_FALSE(r);  // never followed
  // PrivateFile opens with O_NONBLOCK, so opening a FIFO for reading returns at once and the type
  // check refuses it.
  ASSERT_EQ(::mkfifo(dir_.File("fifo").c_str(), 0600), 0);
  r = root_.PrivateFile("fifo", O_RDONLY);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "archive entry must be a private regular file");
  // A name with a path separator or ".." is refused before anything is opened.
  EXPECT_FALSE(root_.PrivateFile("../escape", O_RDONLY));
}

TEST_F(RootTest, WriteDurableReplacesAndTruncates) {
  ASSERT_TRUE(root_.WriteDurable("a.json", "long contents"));
  // The second, shorter write must replace the file entirely, with no tail of "long contents" left
  // behind.
  ASSERT_TRUE(root_.WriteDurable("a.json", "short"));
  auto text = root_.ReadPrivate("a.json", 100);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "short");
  EXPECT_FALSE(root_.Lstat("a.json.tmp"));
}

TEST_F(RootTest, KeepMarkers) {
  // With no marker file present, PinUntil succeeds with 0.
  auto none = PinUntil(root_, kId);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"until_ns": 500, "uid": 1})", true},
      {R"({"until_ns": 0})", false},
      {R"({"until_ns": -3})", false},
      {R"([1])", false},
      {R"({"until_ns": 5})" + std::string(1025, ' '), false},
  };
  for (const auto& c : cases) {
    Write(".keep-" + kId + ".json", c.text);
    auto r = PinUntil(root_, kId);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "invalid archive protection marker");
    } else {
      EXPECT_EQ(*r, 500);
      std::string seg = "vtl-" + kId + "-000001.pcap";
      // The marker protects strictly before until_ns: 499 is protected and 500 is not, while the
      // segment's own protection of 900 still covers time 600.
      EXPECT_TRUE(*IsProtected(root_, seg, 0, 499));
      EXPECT_FALSE(*IsProtected(root_, seg, 0, 500));
      EXPECT_TRUE(*IsProtected(root_, seg, 900, 600));
    }
  }
}

TEST(PcapTest, HeaderAndRecord) {
  std::string h = PcapFileHeader(1);
  ASSERT_EQ(h.size(), 24u);
  uint32_t magic;
  memcpy(&magic, h.data(), 4);
  EXPECT_EQ(magic, kPcapMagicNanos);
  std::string rec;
  const uint8_t data[3] = {1, 2, 3};
  // 1500000000123456789 ns splits into 1500000000 s and 123456789 ns. The record is a 16-byte
  // header plus 3 captured bytes, 19 in all, while the original length of 60 goes into the header
  // only.
  AppendPcapRecord(rec, 1500000000123456789, 3, 60, data);
  ASSERT_EQ(rec.size(), 19u);
  uint32_t sec, nsec;
  memcpy(&sec, rec.data(), 4);
  memcpy(&nsec, rec.data() + 4, 4);
  EXPECT_EQ(sec, 1500000000u);
  EXPECT_EQ(nsec, 123456789u);
}

}  // namespace
}  // namespace vtl::recording
