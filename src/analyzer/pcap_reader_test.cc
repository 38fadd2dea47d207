/*
 * Tests PcapReader on files made by the PcapWriter helper in all four mixes of byte order and
 * timestamp resolution. It also runs a table of damaged or foreign inputs, a cut file on disk, and
 * a checked-in real capture. Records are read until Next reports the end or an error, then counts,
 * error text and decoded contents are compared. File tests work in a per-process temporary
 * directory that the fixture removes.
 */
#include "analyzer/pcap_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>

#include "analyzer/packet.h"
#include "analyzer/test_packets.h"

namespace vtl::analyzer {
namespace {

using namespace testing;

// Builds a frame with 54 header bytes plus the payload; with a payload of 10 it is 64 bytes, which
// the oversized-record case below depends on.
Buf SamplePacket(uint16_t sport, size_t payload) {
  TcpSpec t;
  t.sport = sport;
  t.payload = Buf(payload, 'p');
  return Ethernet(0x0800, Ip4({}, Tcp(t)));
}

// Each payload is copied because its view lasts only until the next Next. The error text is stored
// instead of failing, so tables can compare it.
std::vector<PcapPacket> ReadAll(PcapReader& r, std::vector<Buf>* copies, std::string* error) {
  std::vector<PcapPacket> out;
  PcapPacket p;
  for (;;) {
    auto more = r.Next(&p);
    if (!more) {
      *error = more.error().message();
      break;
    }
    if (!*more) break;
    out.push_back(p);
    copies->emplace_back(p.data.begin(), p.data.end());
  }
  return out;
}

TEST(PcapReaderTest, ByteOrdersAndResolutions) {
  const int64_t t0 = 1'797'301'469'123'456'789;
  for (bool ns : {false, true}) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(ns ? "ns" : "us") + (big ? " big-endian" : " little-endian"));
      PcapWriter w(ns, big);
      Buf a = SamplePacket(1, 10);
      Buf b = SamplePacket(2, 300);
      w.Add(t0, a);
      Buf cut(b.begin(), b.begin() + 60);
      // The record keeps 60 bytes but records the original length, as a writer's snap length
      // would.
      w.Add(t0 + 1'500, cut, static_cast<int64_t>(b.size()));  // snap length cut

      auto r = PcapReader::FromMemory(w.bytes(), "mem.pcap");
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->nanosecond(), ns);
      EXPECT_EQ(r->swapped(), big);  // this machine is little-endian
      EXPECT_EQ(r->link_type(), LinkType::kEthernet);
      EXPECT_EQ(r->snap_length(), 262144u);
      std::vector<Buf> copies;
      std::string error;
      auto packets = ReadAll(*r, &copies, &error);
      EXPECT_EQ(error, "");
      ASSERT_EQ(packets.size(), 2u);
      // A microsecond file loses the last three digits of the nanosecond time.
      const int64_t want0 = ns ? t0 : t0 / 1000 * 1000;
      EXPECT_EQ(packets[0].ci.timestamp_ns, want0);
      EXPECT_EQ(packets[1].ci.timestamp_ns, ns ? t0 + 1'500 : (t0 + 1'500) / 1000 * 1000);
      EXPECT_EQ(copies[0], a);
      EXPECT_EQ(packets[0].ci.captured, a.size());
      EXPECT_EQ(packets[0].ci.length, a.size());
      EXPECT_EQ(packets[1].ci.captured, 60u);
      EXPECT_EQ(packets[1].ci.length, b.size());
      EXPECT_EQ(r->packets(), 2u);

      // The cut packet still decodes, marked as truncated.
      DecodedPacket d;
      // The 60 kept bytes still hold all 54 header bytes, so only payload is missing.
      ASSERT_EQ(Decode(packets[1].data, r->link_type(), std::nullopt, &d), DecodeError::kNone);
      EXPECT_TRUE(d.truncated);
      EXPECT_EQ(d.tcp->source, 2);
    }
  }
}

TEST(PcapReaderTest, TruncatedAndBadFiles) {
  PcapWriter w(false, false);
  w.Add(1'000'000'000, SamplePacket(1, 10));
  w.Add(2'000'000'000, SamplePacket(2, 10));
  const Buf full = w.bytes();
  // This is where the second record header starts: a 24-byte file header, a 16-byte record header
  // and the 64-byte first packet.
  const size_t first_end = 24 + 16 + SamplePacket(1, 10).size();
  auto cut = [&](size_t n) { return Buf(full.begin(), full.begin() + static_cast<long>(n)); };
  Buf pcapng{0x0A, 0x0D, 0x0D, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Buf bad_version = full;
  bad_version[4] = 3;
  Buf wifi = full;
  wifi[20] = 105;
  Buf huge = full;
  // Byte 2 of the little-endian captured field adds 0x100000 to the 64 already there, giving
  // 1048640, above kMaxPcapRecordBytes.
  huge[24 + 8 + 2] = 0x10;  // first record claims 1 MiB
  struct Case {
    const char* name;
    Buf data;
    std::string open_error;
    size_t packets;
    std::string read_error;
  } cases[] = {
      {"complete", full, "", 2, ""},
      {"empty", {}, "f.pcap: truncated pcap file header", 0, ""},
      {"cut in file header", cut(10), "f.pcap: truncated pcap file header", 0, ""},
      {"only the header", cut(24), "", 0, ""},
      {"cut in record header", cut(first_end + 7), "", 1,
       "f.pcap: truncated packet record at offset " + std::to_string(first_end)},
      {"cut in packet data", cut(full.size() - 1), "", 1,
       "f.pcap: truncated packet record at offset " + std::to_string(first_end)},
      {"cut in first packet", cut(24 + 16 + 5), "", 0,
       "f.pcap: truncated packet record at offset 24"},
      {"not pcap", Text("GET / HTTP/1.1\r\n\r\nxxxxxxxx"), "f.pcap: not a pcap file", 0, ""},
      {"pcapng", pcapng, "f.pcap: pcapng files are not supported", 0, ""},
      {"version 3", bad_version, "f.pcap: unsupported pcap version 3.4", 0, ""},
      {"802.11", wifi, "f.pcap: unsupported link type 105", 0, ""},
      {"oversized record", huge, "", 0, "f.pcap: packet record at offset 24 claims 1048640 bytes"},
  };
  for (const auto& c : cases) {
    auto r = PcapReader::FromMemory(c.data, "f.pcap");
    if (!c.open_error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.open_error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    std::vector<Buf> copies;
    std::string error;
    EXPECT_EQ(ReadAll(*r, &copies, &error).size(), c.packets) << c.name;
    EXPECT_EQ(error, c.read_error) << c.name;
  }
}

class PcapFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running in parallel out of each other's directory.
    dir_ =
        std::filesystem::temp_directory_path() / ("pcap_reader_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(PcapFileTest, ReadsFilesAndNamesThemInErrors) {
  PcapWriter w(true, true);
  w.Add(5, SamplePacket(9, 2000));
  Buf bytes = w.bytes();
  // Dropping the last three bytes cuts the only record, so the first Next fails at offset 24 with
  // the real path in the message.
  bytes.resize(bytes.size() - 3);
  std::string path = (dir_ / "cut.pcap").string();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  auto r = PcapReader::Open(path);
  ASSERT_TRUE(r) << r.error().message();
  PcapPacket p;
  auto more = r->Next(&p);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().message(), path + ": truncated packet record at offset 24");

  auto missing = PcapReader::Open((dir_ / "none.pcap").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (dir_ / "none.pcap").string() + ": no such file or directory");
}

// A real capture of dig asking dnsmasq for a large TXT record: the UDP answer
// is truncated, and dig retries over TCP.
TEST(PcapRealCaptureTest, DnsUdpThenTcp) {
  auto r = PcapReader::Open(std::string(VTL_SOURCE_DIR) +
                            "/tests/data/pcaps/dns_truncated_udp_retry_tcp_big_txt.pcap");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->nanosecond());
  EXPECT_EQ(r->link_type(), LinkType::kEthernet);

  // Payload bytes per (protocol, source, source port, destination, destination port).
  using Flow = std::tuple<int, std::string, int, std::string, int>;
  std::map<Flow, size_t> bytes;
  std::map<Flow, int> packets;
  PcapPacket p;
  int64_t first_ts = 0;
  int total = 0;
  for (;;) {
    auto more = r->Next(&p);
    ASSERT_TRUE(more) << more.error().message();
    if (!*more) break;
    if (total++ == 0) first_ts = p.ci.timestamp_ns;
    // No record in this capture was cut by a snap length.
    EXPECT_EQ(p.ci.captured, p.ci.length);
    DecodedPacket d;
    ASSERT_EQ(Decode(p.data, r->link_type(), std::nullopt, &d), DecodeError::kNone);
    PacketMeta m = d.Meta();
    Flow f{m.protocol, m.src.ToString(), m.source, m.dst.ToString(), m.destination};
    packets[f]++;
    bytes[f] += d.tcp ? d.tcp->payload.size() : d.udp->payload.size();
  }
  EXPECT_EQ(total, 12);
  // The value is a whole number of microseconds, as this file is not nanosecond.
  EXPECT_EQ(first_ts, 1'797'301'469'789'376'000);
  const Flow udp_query{17, "127.0.0.1", 59932, "127.0.0.1", 53};
  const Flow udp_answer{17, "127.0.0.1", 53, "127.0.0.1", 59932};
  const Flow tcp_query{6, "127.0.0.1", 45485, "127.0.0.1", 53};
  const Flow tcp_answer{6, "127.0.0.1", 53, "127.0.0.1", 45485};
  EXPECT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[udp_query], 1);
  EXPECT_EQ(bytes[udp_query], 57u);
  // Taking the 14 Ethernet, 20 IPv4 and 8 UDP header bytes from the 1269-byte frame leaves 1227
  // bytes of payload.
  EXPECT_EQ(bytes[udp_answer], 1227u);  // the 1269-byte frame with TC set
  EXPECT_EQ(packets[tcp_query], 6);
  EXPECT_EQ(packets[tcp_answer], 4);
  // The 2-byte length prefix plus the 57-byte question seen over UDP make 59.
  EXPECT_EQ(bytes[tcp_query], 59u);     // length prefix + the same question
  EXPECT_EQ(bytes[tcp_answer], 2017u);  // length prefix + the full answer
}

}  // namespace
}  // namespace vtl::analyzer
