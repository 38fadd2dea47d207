/*
 * Tests Fragments and RawFragments. A table drives sequences of Add calls and compares each
 * outcome. Separate tests cover the group, part, byte and timeout limits, and the RawFragments
 * bounds and hand-over. A last test builds fragmented Ethernet packets and takes them through
 * Decode, FragmentKey, Add and DecodeReassembled, as the network input does.
 */
#include "analyzer/fragments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyzer/flow_key.h"
#include "analyzer/test_packets.h"

namespace vtl::analyzer {
namespace {

// One second in nanoseconds, the unit of every now_ns argument.
constexpr int64_t kSecond = 1'000'000'000;

// The result views the string's bytes without copying, so the string must outlive it.
Bytes B(const std::string& s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

struct Step {
  std::string key;
  int64_t offset;
  bool more;
  std::string data;
  std::string want;  // "wait", "=<datagram>" or an error reason
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  // How many groups remain after the last step. It defaults to 0 because completed and failed
  // groups are dropped.
  size_t groups_after = 0;
};

std::string Outcome(const Result<std::optional<std::vector<uint8_t>>>& r) {
  if (!r) return r.error().message();
  if (!r->has_value()) return "wait";
  // The "=" prefix keeps a datagram apart from "wait" and the error reasons.
  return "=" + std::string((*r)->begin(), (*r)->end());
}

TEST(FragmentsTest, Table) {
  // b16 gives known bytes at 8..15, so the overlap cases can repeat or change them.
  const std::string a8(8, 'a'), b16 = "AAAAAAAABBBBBBBB";
  // In "past end", the first part declares an end of 24. The second part matches at 16..24 but
  // covers 32 bytes, so it fails past the end. In "shorter part", the 8-byte copy at 0 matches the
  // held 16 bytes and is not stored. The "odd" part fails its length check and leaves "k" alive.
  const Case cases[] = {
      {"in order", {{"k", 0, true, a8, "wait"}, {"k", 8, false, "bbbb", "=" + a8 + "bbbb"}}},
      {"last first", {{"k", 8, false, "bbbb", "wait"}, {"k", 0, true, a8, "=" + a8 + "bbbb"}}},
      {"hole waits",
       {{"k", 0, true, a8, "wait"},
        {"k", 16, false, "c", "wait"},
        {"k", 8, true, a8, "=" + a8 + a8 + "c"}}},
      {"identical overlap accepted",
       {{"k", 0, true, b16, "wait"}, {"k", 8, false, "BBBBBBBBCC", "=" + b16 + "CC"}}},
      {"conflicting overlap",
       {{"k", 0, true, b16, "wait"},
        {"k", 8, false, "BBBBBBBX", std::string(kFragmentConflictingOverlap)}}},
      {"conflicting end",
       {{"k", 16, false, a8, "wait"}, {"k", 24, false, a8, std::string(kFragmentConflictingEnd)}}},
      {"repeated last fragment",
       {{"k", 8, false, "zz", "wait"},
        {"k", 8, false, "zz", "wait"},
        {"k", 0, true, a8, "=" + a8 + "zz"}}},
      {"past end",
       {{"k", 16, false, "cccccccc", "wait"},
        {"k", 0, true, std::string(16, 'a') + "cccccccc" + std::string(8, 'd'),
         std::string(kFragmentPastEnd)}}},
      {"longer part at same offset replaces",
       {{"k", 0, true, a8, "wait"},
        {"k", 0, true, a8 + a8, "wait"},
        {"k", 16, false, "c", "=" + a8 + a8 + "c"}}},
      {"shorter part at same offset is kept out",
       {{"k", 0, true, a8 + a8, "wait"},
        {"k", 0, true, a8, "wait"},
        {"k", 16, false, "c", "=" + a8 + a8 + "c"}}},
      {"not a multiple of 8", {{"k", 0, true, "1234567", std::string(kFragmentInvalidLength)}}},
      {"empty payload", {{"k", 0, false, "", std::string(kFragmentInvalidLength)}}},
      {"past 65535", {{"k", 65528, false, a8, std::string(kFragmentInvalidLength)}}},
      {"negative offset", {{"k", -8, true, a8, std::string(kFragmentInvalidLength)}}},
      {"keys kept apart",
       {{"k1", 0, true, a8, "wait"},
        {"k2", 8, false, "x", "wait"},
        {"k1", 8, false, "y", "=" + a8 + "y"}},
       1},
      {"group survives invalid length",
       {{"k", 0, true, a8, "wait"}, {"k", 8, true, "odd", std::string(kFragmentInvalidLength)}},
       1},
  };
  for (const auto& c : cases) {
    Fragments f;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // Every step uses time 1, so expiry plays no part here.
      EXPECT_EQ(Outcome(f.Add(s.key, s.offset, s.more, B(s.data), 1)), s.want)
          << c.name << ", step " << i;
    }
    EXPECT_EQ(f.groups(), c.groups_after) << c.name;
    // Bytes are checked only when no group remains, because a surviving group still holds its
    // bytes.
    if (c.groups_after == 0) {
      EXPECT_EQ(f.bytes(), 0u) << c.name;
    }
  }
}

TEST(FragmentsTest, GroupLimit) {
  Fragments f(FragmentLimits{.max_groups = 2});
  const std::string a8(8, 'a');
  ASSERT_TRUE(f.Add("1", 0, true, B(a8), 1));
  ASSERT_TRUE(f.Add("2", 0, true, B(a8), 1));
  // A third key is refused because two groups already exist.
  auto r = f.Add("3", 0, true, B(a8), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kFragmentGroupLimit);
  // Completing "1" frees it, leaving only "2".
  EXPECT_EQ(Outcome(f.Add("1", 8, false, B("z"), 1)), "=" + a8 + "z");  // existing groups go on
  EXPECT_EQ(f.groups(), 1u);
}

// Parts at offsets 0, 16, … leave holes, so the group never completes. The 257th new part exceeds
// max_parts, which is reported as the memory limit and drops the group.
TEST(FragmentsTest, PartLimitIs256PerGroup) {
  Fragments f;
  const std::string a8(8, 'a');
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(Outcome(f.Add("k", i * 16, true, B(a8), 1)), "wait") << i;
  }
  EXPECT_EQ(f.bytes(), 256u * 8);
  EXPECT_EQ(Outcome(f.Add("k", 256 * 16, true, B(a8), 1)), kFragmentMemoryLimit);
  EXPECT_EQ(f.groups(), 0u);
  EXPECT_EQ(f.bytes(), 0u);
}

TEST(FragmentsTest, ByteLimitAcrossGroups) {
  Fragments f(FragmentLimits{.max_bytes = 64});
  ASSERT_EQ(Outcome(f.Add("a", 0, true, B(std::string(48, 'a')), 1)), "wait");
  // 48 + 16 reaches the bound of 64 exactly, which passes because the check is strictly greater.
  EXPECT_EQ(Outcome(f.Add("b", 0, true, B(std::string(16, 'b')), 1)), "wait");  // exactly 64
  // 8 more would make 72, so only group "b" and its 16 bytes are dropped.
  EXPECT_EQ(Outcome(f.Add("b", 16, true, B(std::string(8, 'b')), 1)), kFragmentMemoryLimit);
  EXPECT_EQ(f.groups(), 1u);  // only the offending group is dropped
  EXPECT_EQ(f.bytes(), 48u);
}

TEST(FragmentsTest, ExpireAfterThirtySecondsWithoutFragments) {
  Fragments f;
  ASSERT_TRUE(f.Add("old", 0, true, B(std::string(8, 'a')), 0));
  ASSERT_TRUE(f.Add("new", 0, true, B(std::string(8, 'a')), 20 * kSecond));
  // seen takes the time of the latest Add, even one earlier than another group's, so "old" now
  // counts from 5 s.
  ASSERT_TRUE(f.Add("old", 16, true, B(std::string(8, 'a')), 5 * kSecond));  // refreshes "old"
  // 35 s − 5 s is exactly the 30 s timeout, which is not yet past it.
  EXPECT_EQ(f.Expire(35 * kSecond), 0u);
  EXPECT_EQ(f.Expire(35 * kSecond + 1), 1u);
  EXPECT_EQ(f.groups(), 1u);
  EXPECT_EQ(f.bytes(), 8u);
  f.Clear();
  EXPECT_EQ(f.groups(), 0u);
  EXPECT_EQ(f.bytes(), 0u);
}

// The packet holds n bytes of 0x55, with captured and original length both set to n.
RawPacket Raw(size_t n) {
  RawPacket p;
  p.data.assign(n, 0x55);
  p.ci.captured = p.ci.length = static_cast<uint32_t>(n);
  return p;
}

TEST(RawFragmentsTest, KeepsPacketsUntilTaken) {
  RawFragments r;
  ASSERT_TRUE(r.Add("k", Raw(10), 0));
  ASSERT_TRUE(r.Add("k", Raw(20), 1));
  EXPECT_EQ(r.bytes(), 30u);
  auto got = r.Take("k");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data.size(), 10u);
  EXPECT_EQ(got[1].data.size(), 20u);
  EXPECT_EQ(r.groups(), 0u);
  EXPECT_EQ(r.bytes(), 0u);
  EXPECT_TRUE(r.Take("k").empty());
}

TEST(RawFragmentsTest, Bounds) {
  RawFragments r(RawFragmentLimits{.max_groups = 2, .max_bytes = 100});
  ASSERT_TRUE(r.Add("a", Raw(40), 0));
  ASSERT_TRUE(r.Add("b", Raw(40), 0));
  EXPECT_FALSE(r.Add("c", Raw(1), 0));  // group limit: nothing kept for "c"
  EXPECT_EQ(r.groups(), 2u);
  // 40 + 40 + 30 = 110 exceeds 100, so all of "b" goes, including its earlier 40 bytes.
  EXPECT_FALSE(r.Add("b", Raw(30), 0));  // would pass the byte bound: "b" is dropped
  EXPECT_EQ(r.groups(), 1u);
  EXPECT_EQ(r.bytes(), 40u);
  r.Drop("a");
  EXPECT_EQ(r.bytes(), 0u);

  RawFragments aged;
  ASSERT_TRUE(aged.Add("x", Raw(1), 0));
  ASSERT_TRUE(aged.Add("y", Raw(1), 10 * kSecond));
  // "x" from time 0 is exactly 30 s old at 30 s, which is not over the default maximum age; one
  // second later it expires.
  EXPECT_EQ(aged.Expire(30 * kSecond), 0u);
  EXPECT_EQ(aged.Expire(31 * kSecond), 1u);
  EXPECT_EQ(aged.Take("y").size(), 1u);
}

}  // namespace
}  // namespace vtl::analyzer

namespace vtl::analyzer {
namespace {

using namespace testing;

// Fragmented datagrams written as packets, decoded, keyed and reassembled the
// way the network input does it.
TEST(FragmentsTest, PacketsThroughDecoderKeysAndReassembly) {
  const Buf payload = Text("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
  // A 62-byte payload plus the 8-byte UDP header gives 70 bytes, cut at offsets 24 and 48, both
  // multiples of 8.
  const Buf datagram = Udp(5000, 53, payload);  // 70 bytes
  auto slice = [&](size_t from, size_t to) {
    return Buf(datagram.begin() + static_cast<long>(from),
               datagram.begin() + static_cast<long>(to));
  };
  auto v4 = [&](uint16_t off, bool more, const Buf& part) {
    return Ethernet(0x0800, Ip4({.protocol = 17, .id = 77, .frag_offset = off, .more = more}, part),
                    {5});
  };
  auto v6 = [&](uint16_t off, bool more, const Buf& part) {
    // Next header 44 puts a fragment header in front of each IPv6 part.
    return Ethernet(0x86DD, Ip6(Addr6("2001:db8::1"), Addr6("2001:db8::2"), 44,
                                Ip6Fragment(17, off, more, 99, part)));
  };
  Buf conflicting = slice(24, 48);
  // Flipping one bit at offset 24 makes the overlap with the first part, which spans 0..32,
  // disagree.
  conflicting[0] ^= 1;
  struct Case {
    const char* name;
    std::vector<Buf> packets;
    std::string want;  // the UDP payload, or the error reason of the last packet
  } cases[] = {
      {"ipv4 in order",
       {v4(0, true, slice(0, 24)), v4(24, true, slice(24, 48)), v4(48, false, slice(48, 70))},
       std::string(payload.begin(), payload.end())},
      {"ipv6 out of order",
       {v6(48, false, slice(48, 70)), v6(0, true, slice(0, 24)), v6(24, true, slice(24, 48))},
       std::string(payload.begin(), payload.end())},
      {"ipv4 identical overlap",
       {v4(0, true, slice(0, 32)), v4(24, true, slice(24, 48)), v4(48, false, slice(48, 70))},
       std::string(payload.begin(), payload.end())},
      {"ipv4 conflicting overlap",
       {v4(0, true, slice(0, 32)), v4(24, true, conflicting)},
       std::string(kFragmentConflictingOverlap)},
  };
  for (const auto& c : cases) {
    Fragments f;
    // The value stays "incomplete" if no step completes a datagram or fails.
    std::string got = "incomplete";
    std::vector<uint8_t> whole;
    for (const auto& pkt : c.packets) {
      DecodedPacket p;
      ASSERT_EQ(Decode(pkt, LinkType::kEthernet, std::nullopt, &p), DecodeError::kNone) << c.name;
      ASSERT_TRUE(p.fragment) << c.name;
      // Each fragment goes in under its decoded key, offset and more flag, with the IP payload as
      // the part.
      auto r = f.Add(FragmentKey(p), p.fragment->offset, p.fragment->more, p.ip_payload, 1);
      if (!r) {
        got = r.error().message();
        break;
      }
      if (!r->has_value()) continue;
      whole = std::move(**r);
      // The reassembled bytes are decoded again into p so the UDP payload can be compared.
      ASSERT_EQ(DecodeReassembled(whole, &p), DecodeError::kNone) << c.name;
      ASSERT_TRUE(p.udp) << c.name;
      EXPECT_EQ(p.udp->destination, 53) << c.name;
      got = std::string(p.udp->payload.begin(), p.udp->payload.end());
    }
    EXPECT_EQ(got, c.want) << c.name;
    // Both completion and a conflicting overlap drop the group, so none remain.
    EXPECT_EQ(f.groups(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace vtl::analyzer
