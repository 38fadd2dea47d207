/*
 * Tests capture filter parsing, filter matching and the loopback deduplication socket filter.
 * ParseFilter returns either a filter or an error whose message the first test compares word for
 * word. On success, Matches decides per PacketMeta and accepts_all marks a filter that passes
 * everything. LoopbackDedupProgram turns a list of interface indexes and a snapshot length into
 * classic BPF instructions. Those instructions are checked twice: by running them in the small
 * interpreter RunBpf, and by attaching them to a real socket.
 */
#include "analyzer/filter.h"

#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "analyzer/test_packets.h"

namespace vtl::analyzer {
namespace {

using testing::Addr4;
using testing::Addr6;

// Builds the deeply nested inputs below; a count of zero or less gives an empty string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The table pins down the limits. Fifteen "not" or fifteen nested parentheses still parse, and
// sixteen fail. Text longer than 1024 bytes is refused. Empty or whitespace-only text is a valid
// filter.
TEST(FilterTest, Messages) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"tcp udp", "unsupported capture filter near \"udp\""},
      {"tcp )", "unsupported capture filter near \")\""},
      {"( tcp", "unclosed capture filter"},
      {"(tcp or udp", "unclosed capture filter"},
      {Repeat("not ", 15) + "tcp", ""},
      {Repeat("not ", 16) + "tcp", "invalid capture filter"},
      {Repeat("(", 15) + "tcp" + Repeat(")", 15), ""},
      {Repeat("(", 16) + "tcp" + Repeat(")", 16), "invalid capture filter"},
      {"tcp and", "invalid capture filter"},
      {"tcp or", "invalid capture filter"},
      {"not", "invalid capture filter"},
      {"()", "unsupported capture filter term \")\""},
      {"host", "capture filter host missing"},
      {"tcp and host", "capture filter host missing"},
      {"host example.com", "invalid capture filter host"},
      {"host 10.0.0.256", "invalid capture filter host"},
      {"port", "capture filter port missing"},
      {"port http", "invalid capture filter port"},
      {"port 65536", "invalid capture filter port"},
      {"port -1", "invalid capture filter port"},
      {"TCP", "unsupported capture filter term \"TCP\""},
      {"icmp", "unsupported capture filter term \"icmp\""},
      {"and tcp", "unsupported capture filter term \"and\""},
      {"tcp \"x", "unsupported capture filter near \"\\\"x\""},
      {std::string(1025, ' '), "capture filter exceeds 1024 bytes"},
      {"", ""},
      {" \t\n", ""},
      {"tcp port 80 or udp", ""},
      {"tcp host 10.0.0.1 port 80", ""},
      {"(tcp)and(port 1)", ""},
      {"host ::1 or host 2001:db8::1", ""},
      {"port 0 or port 65535", ""},
  };
  for (const auto& c : cases) {
    auto f = ParseFilter(c.text);
    // An empty string stands for success, so every case whose want is "" expects the parse to
    // succeed.
    std::string got = f ? "" : f.error().message();
    // Only the first 80 characters are printed, so the 1025-byte case stays readable in a failure
    // message.
    EXPECT_EQ(got, c.want) << "filter: " << c.text.substr(0, 80);
  }
}

PacketMeta Meta(const char* src, const char* dst, uint8_t protocol, uint16_t sport,
                uint16_t dport) {
  auto addr = [](const char* s) {
    return IpAddress::From(std::string_view(s).find(':') != std::string_view::npos ? Addr6(s)
                                                                                   : Addr4(s));
  };
  return PacketMeta{addr(src), addr(dst), protocol, sport, dport};
}

// The cases show that host and port match either the source or the destination. An IPv4-mapped
// address counts as IPv4, and "and" groups before "or".
TEST(FilterTest, Meanings) {
  const PacketMeta tcp80 = Meta("10.0.0.1", "10.0.0.2", kProtoTcp, 40000, 80);
  const PacketMeta tcp81 = Meta("10.0.0.1", "10.0.0.2", kProtoTcp, 40000, 81);
  const PacketMeta udp53 = Meta("10.0.0.3", "10.0.0.1", kProtoUdp, 53, 5353);
  const PacketMeta tcp6 = Meta("2001:db8::1", "2001:db8::2", kProtoTcp, 443, 50000);
  const PacketMeta mapped = Meta("::ffff:10.0.0.1", "2001:db8::2", kProtoTcp, 1, 2);
  struct Case {
    const char* text;
    PacketMeta meta;
    bool want;
  } cases[] = {
      {"", tcp80, true},
      {"tcp port 80 or udp", tcp80, true},
      {"tcp port 80 or udp", tcp81, false},
      {"tcp port 80 or udp", udp53, true},
      {"tcp", udp53, false},
      {"udp", udp53, true},
      {"not udp", tcp80, true},
      {"ip", tcp80, true},
      {"ip", tcp6, false},
      {"ip6", tcp6, true},
      {"ip", mapped, true},  // an IPv4-mapped source counts as IPv4
      {"ip6", mapped, false},
      {"host 10.0.0.2", tcp80, true},  // destination
      {"host 10.0.0.1", udp53, true},
      {"host 10.0.0.9", tcp80, false},
      {"host ::ffff:10.0.0.1", tcp80, true},  // mapped and plain forms are equal
      {"host 10.0.0.1", mapped, true},
      {"host 2001:db8::2", tcp6, true},
      {"host 2001:db8::3", tcp6, false},
      {"port 53", udp53, true},    // source port
      {"port 5353", udp53, true},  // destination port
      {"port 443 and ip6", tcp6, true},
      {"tcp and not (port 80 or port 443)", tcp80, false},
      {"tcp and not (port 80 or port 443)", tcp81, true},
      {"udp or tcp and port 81", tcp80, false},  // "and" binds tighter than "or"
      {"udp or tcp and port 81", udp53, true},
      {"not not tcp", tcp80, true},
  };
  for (const auto& c : cases) {
    auto f = ParseFilter(c.text);
    // ASSERT ends the test at the first failed parse, so f-> below is never used on an error.
    ASSERT_TRUE(f) << c.text << ": " << f.error().message();
    EXPECT_EQ(f->Matches(c.meta), c.want) << c.text;
  }
  // Whitespace-only text yields a filter that reports it accepts everything.
  EXPECT_TRUE(ParseFilter("  ")->accepts_all());
  EXPECT_FALSE(ParseFilter("tcp")->accepts_all());
}

// A classic BPF interpreter for the few instructions the program uses, with
// the two ancillary loads the kernel offers socket filters.
uint32_t RunBpf(const std::vector<sock_filter>& prog, uint32_t pkttype, uint32_t ifindex) {
  // The accumulator, the only register these programs use.
  uint32_t a = 0;
  for (size_t pc = 0; pc < prog.size(); ++pc) {
    const sock_filter& i = prog[pc];
    switch (i.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        // Only absolute word loads of the packet-type and interface-index ancillary offsets are
        // modelled. Any other load fails the test.
        if (i.k == static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)) {
          a = pkttype;
        } else if (i.k == static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_IFINDEX)) {
          a = ifindex;
        } else {
          ADD_FAILURE() << "unexpected load " << i.k;
          return 0;
        }
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        // Jumps count from the next instruction, because the loop adds one more after this. A jt
        // of 0 therefore falls through, and a jt of 2 skips two instructions.
        pc += a == i.k ? i.jt : i.jf;
        break;
      case BPF_RET | BPF_K:
        // The returned value is how many bytes of the packet to keep; 0 drops the packet.
        return i.k;
      default:
        ADD_FAILURE() << "unexpected instruction " << i.code;
        return 0;
    }
  }
  // A well-formed program always ends on a return, so running past the last instruction is a test
  // failure.
  ADD_FAILURE() << "fell off the end";
  return 0;
}

// With loopbacks 1 and 7, only outgoing packets on those interfaces return 0. An outgoing packet
// on interface 2, and incoming or broadcast packets on a loopback, all return the full length
// 262144.
TEST(SocketFilterTest, DropsOutgoingLoopbackOnly) {
  const int loopbacks[] = {1, 7};
  auto prog = LoopbackDedupProgram(loopbacks, 262144);
  ASSERT_TRUE(prog) << prog.error().message();
  struct Case {
    uint32_t pkttype;
    uint32_t ifindex;
    uint32_t want;
  } cases[] = {
      {PACKET_OUTGOING, 1, 0},  {PACKET_OUTGOING, 7, 0},  {PACKET_OUTGOING, 2, 262144},
      {PACKET_HOST, 1, 262144}, {PACKET_HOST, 3, 262144}, {PACKET_BROADCAST, 7, 262144},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunBpf(*prog, c.pkttype, c.ifindex), c.want) << c.pkttype << " on " << c.ifindex;
  }
  // With no loopback interfaces, the program keeps every packet at the given length, even outgoing
  // ones on interface 1.
  auto none = LoopbackDedupProgram({}, 65535);
  ASSERT_TRUE(none);
  EXPECT_EQ(RunBpf(*none, PACKET_OUTGOING, 1), 65535u);
}

// The kernel checks a socket filter when it is attached; any socket will do,
// and attaching one needs no privilege.
TEST(SocketFilterTest, KernelAcceptsTheProgram) {
  auto loopbacks = LoopbackInterfaces();
  ASSERT_TRUE(loopbacks) << loopbacks.error().message();
  // The test host is expected to have at least one loopback interface.
  EXPECT_FALSE(loopbacks->empty());
  auto prog = LoopbackDedupProgram(*loopbacks, 262144);
  ASSERT_TRUE(prog);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The program length is narrowed to unsigned short, the width of the field in sock_fprog.
  sock_fprog fprog{static_cast<unsigned short>(prog->size()), prog->data()};
  // Printing errno on failure shows why the kernel refused the program.
  EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog), 0) << errno;

  // Incoming loopback datagrams pass it.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a port. getsockname then reads the chosen address back, so the
  // datagram is sent to this same socket.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 4);
  char buf[8];
  // MSG_DONTWAIT makes a datagram dropped by the filter show up as a failed recv instead of a
  // hang.
  EXPECT_EQ(recv(fd, buf, sizeof buf, MSG_DONTWAIT), 4);
  close(fd);
}

}  // namespace
}  // namespace vtl::analyzer
