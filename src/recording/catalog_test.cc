/*
 * Builds a private temporary archive of segment files and JSON indexes, then checks the catalog
 * against it. The tests cover grouping and issue flags in List, the archive permission check,
 * Protect markers, Export bundles and their cleanup, and Assemble for both output formats. Segment
 * writes each file together with its index, and WriteFile can overwrite a segment later to
 * simulate tampering.
 */
#include "recording/catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/testing/temp_dir.h"
#include "wire/io.h"

namespace vtl::recording {
namespace {

// 32-character identities, the length the segment name layout needs.
const std::string kA = std::string(32, 'a');
const std::string kB = std::string(32, 'b');

wire::Frame OpenFrame(const std::string& conn) {
  wire::Frame f;
  f.set_version(1);
  f.set_kind(wire::Frame::OPEN);
  f.set_connection_id(conn);
  f.set_sensor_id("s1");
  f.set_service("web");
  f.set_protocol("http");
  return f;
}

std::string DataFrame(const std::string& conn, const std::string& payload) {
  wire::Frame f;
  f.set_version(1);
  f.set_kind(wire::Frame::DATA);
  f.set_connection_id(conn);
  f.set_payload(payload);
  return *wire::Encode(f);
}

Query ById(const std::string& id) {
  Query q;
  q.id = id;
  return q;
}

Query ByService(const std::string& s) {
  Query q;
  q.service = s;
  return q;
}

class CatalogTest : public ::testing::Test {
 protected:
  // OpenArchive rejects any group or other permission bit, so the temporary directory is tightened
  // first.
  void SetUp() override { ::chmod(dir_.path().c_str(), 0700); }
  std::string Dir() const { return dir_.path(); }

  // Writes a segment and (unless index is false) its index.
  Metadata Segment(const std::string& id, int seq, const std::string& source,
                   const std::string& contents, int episode = 1, int episode_start = 1,
                   bool index = true, const std::string& conn = "c1") {
    Metadata m;
    m.source = source;
    m.open = OpenFrame(conn);
    m.has_open = true;
    m.file = SegmentName(id, seq, source);
    m.sequence = seq;
    m.continuation = seq > 1;
    m.bytes = static_cast<int64_t>(contents.size());
    m.closed = true;
    m.episode = episode;
    m.episode_start = episode_start;
    WriteFile(m.file, contents);
    if (index) WriteFile(m.file + ".json", EncodeMetadata(m));
    return m;
  }
  // The file is rewritten and then set to mode 0600 by default.
  void WriteFile(const std::string& name, const std::string& data, mode_t mode = 0600) {
    std::ofstream(dir_.File(name), std::ios::binary) << data;
    ::chmod(dir_.File(name).c_str(), mode);
  }
  // Uses link type 1. Each record captures 4 bytes at i+1 seconds, so the file is 24 + 20 ×
  // packets bytes long.
  std::string Pcap(int packets) {
    std::string s = PcapFileHeader(1);
    for (int i = 0; i < packets; ++i) {
      uint8_t b[4] = {1, 2, 3, static_cast<uint8_t>(i)};
      AppendPcapRecord(s, 1000000000LL * (i + 1), 4, 4, b);
    }
    return s;
  }

  testutil::TempDir dir_{"vtl-catalog"};
};

// Expected groups: kA sequences 1 and 2 form episode 1, and sequence 3 (episode 2, starting at 3)
// forms kA:2. kB has sequences 1 and 3, a gap. The unindexed file forms its own capture, which
// makes four in total.
TEST_F(CatalogTest, ListsEpisodesGapsAndMissingIndexes) {
  Segment(kA, 1, "endpoint", wire::Encode(OpenFrame("c1")).value() + DataFrame("c1", "x"), 1, 1);
  Segment(kA, 2, "endpoint", DataFrame("c1", "y"), 1, 1);
  Segment(kA, 3, "endpoint", wire::Encode(OpenFrame("c1")).value(), 2, 3);
  Segment(kB, 1, "network", Pcap(2));
  Segment(kB, 3, "network", Pcap(1));
  // This name takes the layout NameSequence expects, with digits at offset 37.
  WriteFile("vtl-" + std::string(32, 'c') + "-000001.pcap", Pcap(1));  // no index

  auto list = List(Dir(), Query{});
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].id, kA + ":1");
  EXPECT_EQ((*list)[0].segments.size(), 2u);
  EXPECT_FALSE((*list)[0].incomplete);
  EXPECT_TRUE((*list)[0].closed);
  EXPECT_EQ((*list)[1].id, kA + ":2");
  EXPECT_EQ((*list)[2].id, kB + ":1");
  EXPECT_EQ((*list)[2].issues, std::vector<std::string>{"missing_segment"});
  EXPECT_TRUE((*list)[2].incomplete);
  EXPECT_EQ((*list)[3].capture_id, std::string(32, 'c'));
  // With no index there is no OPEN context and no seal. No recorder lock exists either, so
  // unclean_tail is added as well.
  EXPECT_EQ((*list)[3].issues, (std::vector<std::string>{"identity_mismatch", "index_unavailable",
                                                         "not_sealed", "unclean_tail"}));

  // A bare identity selects both of kA's episodes.
  auto only = List(Dir(), ById(kA));
  ASSERT_TRUE(only);
  EXPECT_EQ(only->size(), 2u);
  only = List(Dir(), ById(kA + ":2"));
  ASSERT_TRUE(only);
  EXPECT_EQ(only->size(), 1u);
}

// kA's index is unsealed with a wrong size. With no writer, its size is replaced by the real one,
// so size_mismatch is not reported. kB's file grew after its index was written, so it gets
// size_mismatch. The malformed JSON for d gives index_invalid.
TEST_F(CatalogTest, ListMarksUnsealedAndTamperedSegments) {
  Metadata m = Segment(kA, 1, "network", Pcap(1));
  m.closed = false;
  m.bytes = 10;
  WriteFile(m.file + ".json", EncodeMetadata(m));
  Segment(kB, 1, "network", Pcap(1));
  WriteFile(SegmentName(kB, 1, "network"), Pcap(2));  // grew behind the index
  WriteFile("vtl-" + std::string(32, 'd') + "-000001.pcap", Pcap(1));
  WriteFile("vtl-" + std::string(32, 'd') + "-000001.pcap.json", "{not json");

  auto list = List(Dir(), Query{});
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].issues, (std::vector<std::string>{"not_sealed", "unclean_tail"}));
  EXPECT_FALSE((*list)[0].active);  // no recorder holds the archive
  EXPECT_EQ((*list)[0].segments[0].bytes, static_cast<int64_t>(Pcap(1).size()));
  EXPECT_EQ((*list)[1].issues, std::vector<std::string>{"size_mismatch"});
  EXPECT_EQ((*list)[2].issues, (std::vector<std::string>{"identity_mismatch", "index_invalid",
                                                         "not_sealed", "unclean_tail"}));
}

TEST_F(CatalogTest, ArchiveDirectoryMustBePrivate) {
  ::chmod(dir_.path().c_str(), 0750);
  auto list = List(Dir(), Query{});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "archive directory must be private (0700)");
  ::chmod(dir_.path().c_str(), 0700);
  // A symlink to the private directory is rejected too, because OpenArchive uses lstat.
  std::filesystem::create_directory_symlink(Dir(), Dir() + "/../" + BaseName(Dir()) + "-link");
  list = List(Dir() + "-link", Query{});
  std::filesystem::remove(Dir() + "-link");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "archive directory must be private (0700)");
}

TEST_F(CatalogTest, ProtectWritesAndRemovesMarkers) {
  Segment(kA, 1, "network", Pcap(1));
  struct Case {
    std::string id;
    int64_t dur;
    std::string error;
  } cases[] = {
      {kA, 366LL * 24 * kNanosPerHour, "invalid capture identity or protection duration"},
      {kA, -1, "invalid capture identity or protection duration"},
      {"zz", 1, "invalid capture identity or protection duration"},
      {kB, kNanosPerHour, "capture no longer exists"},
  };
  for (const auto& c : cases) {
    auto st = Protect(Dir(), c.id, c.dur);
    ASSERT_FALSE(st) << c.id;
    EXPECT_EQ(st.error().message(), c.error);
  }
  ASSERT_TRUE(Protect(Dir(), kA, kNanosPerHour));
  struct stat st;
  ASSERT_EQ(::stat(dir_.File(KeepName(kA)).c_str(), &st), 0);
  // The keep marker must be owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto list = List(Dir(), Query{});
  ASSERT_TRUE(list);
  EXPECT_TRUE((*list)[0].Protected(NowNanos()));
  ASSERT_TRUE(Protect(Dir(), kA, 0));
  EXPECT_NE(::stat(dir_.File(KeepName(kA)).c_str(), &st), 0);
  ASSERT_TRUE(Protect(Dir(), kA, 0));  // already gone is fine
}

// Two files are expected: the segment and its index. The manifest is not counted.
TEST_F(CatalogTest, ExportCopiesWithChecksums) {
  std::string pcap = Pcap(3);
  Segment(kA, 1, "network", pcap);
  testutil::TempDir out("vtl-export");
  auto b = Export(Context(), Dir(), Query{}, out.File("bundle"));
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_EQ(b->files.size(), 2u);
  EXPECT_EQ(b->files[0].sha256, Sha256Hex(pcap));
  EXPECT_EQ(*ReadFile(out.File("bundle/" + SegmentName(kA, 1, "network"))), pcap);
  auto manifest = ParseJSON(*ReadFile(out.File("bundle/manifest.json")));
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["version"], 1);
  EXPECT_EQ((*manifest)["archives"][0]["id"], kA + ":1");

  // Fails because Export's mkdir refuses an existing directory.
  auto again = Export(Context(), Dir(), Query{}, out.File("bundle"));
  EXPECT_FALSE(again);  // the output must be new
  // The output's parent is the archive itself, so the relative path does not start with "..".
  auto inside = Export(Context(), Dir(), Query{}, Dir() + "/sub");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().message(), "export directory must be outside the managed archive");
  auto none = Export(Context(), Dir(), ByService("nope"), out.File("b2"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no matching capture");

  // A segment that changed under its index fails and leaves nothing behind.
  WriteFile(SegmentName(kA, 1, "network"), pcap + "x");
  Metadata m;
  ASSERT_TRUE(DecodeMetadata(*ReadFile(dir_.File(SegmentName(kA, 1, "network") + ".json")), m));
  auto changed = Export(Context(), Dir(), Query{}, out.File("b3"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            "capture changed or has an inconsistent index: " + SegmentName(kA, 1, "network"));
  EXPECT_FALSE(std::filesystem::exists(out.File("b3")));
}

TEST_F(CatalogTest, AssemblesStreamsAndPcaps) {
  // The stream capture joins to OPEN, DATA, DATA, and the pcap capture joins 2 + 1 records under
  // one header.
  Segment(kA, 1, "endpoint", wire::Encode(OpenFrame("c1")).value() + DataFrame("c1", "x"));
  Segment(kA, 2, "endpoint", DataFrame("c1", "y"));
  Segment(kB, 1, "network", Pcap(2));
  Segment(kB, 2, "network", Pcap(1));
  auto list = List(Dir(), Query{});
  ASSERT_TRUE(list);
  testutil::TempDir out("vtl-assemble");
  auto fmt1 = Assemble(Context(), Dir(), out.File("s"), (*list)[0]);
  ASSERT_TRUE(fmt1) << fmt1.error().message();
  EXPECT_EQ(*fmt1, "stream");
  std::string data = *ReadFile(out.File("s"));
  wire::StringReader r(data);
  std::vector<std::string> kinds;
  while (auto f = wire::Read(r)) kinds.push_back(wire::Frame::Kind_Name(f->kind()));
  EXPECT_EQ(kinds, (std::vector<std::string>{"OPEN", "DATA", "DATA"}));

  auto fmt2 = Assemble(Context(), Dir(), out.File("p"), (*list)[1]);
  ASSERT_TRUE(fmt2) << fmt2.error().message();
  EXPECT_EQ(*fmt2, "pcap");
  EXPECT_EQ(ReadFile(out.File("p"))->size(), 24u + 3 * 20);

  // A second OPEN inside one capture cannot be replayed as one connection.
  Archive twice = (*list)[0];
  // With segment 0 copied into slot 1, the OPEN frame is read twice. The output file is unlinked
  // on the failure.
  twice.segments[1] = twice.segments[0];
  auto bad = Assemble(Context(), Dir(), out.File("t"), twice);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "multiple capture episodes in one replay input");
  EXPECT_FALSE(std::filesystem::exists(out.File("t")));
}

TEST_F(CatalogTest, AssembleWithoutOpenUsesTheIndexContext) {
  // Only sequence 2 exists although the episode starts at 1, which gives missing_segment. The file
  // has no OPEN frame, so Assemble writes the index's OPEN marked incomplete.
  Segment(kA, 2, "endpoint", DataFrame("c1", "y"), 1, 1);
  auto list = List(Dir(), Query{});
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].issues, std::vector<std::string>{"missing_segment"});
  testutil::TempDir out("vtl-assemble");
  ASSERT_TRUE(Assemble(Context(), Dir(), out.File("s"), (*list)[0]));
  std::string data = *ReadFile(out.File("s"));
  wire::StringReader r(data);
  auto open = wire::Read(r);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->kind(), wire::Frame::OPEN);
  EXPECT_TRUE(open->incomplete());
}

}  // namespace
}  // namespace vtl::recording
