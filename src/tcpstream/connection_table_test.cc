/*
 * Tests ConnectionTable against a plain presence array under random inserts and erases, and checks
 * that a key and its reverse are stored as different keys.
 */
#include "tcpstream/connection_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "tcpstream/stream_pool.h"

namespace vtl::reassembly {
namespace {

ConnectionKey KeyOf(uint32_t n) {
  const uint8_t a[4] = {10, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  const uint8_t b[4] = {10, 1, 0, 1};
  return ConnectionKey{NetworkFlow::Make(AddressType::kIPv4, a, b),
                       TransportFlow{static_cast<uint16_t>(n >> 16), 80}};
}

// Random inserts and erases in a table that starts tiny (long probe runs,
// growth, runs that wrap around the end): every key is found exactly while
// it is present.
TEST(ConnectionTableTest, MatchesPresenceUnderInsertAndErase) {
  std::mt19937 rng(3);
  // Room 1 starts at 16 slots, so up to 600 live keys force several Grow calls and long probe
  // runs.
  ConnectionTable table(1, 42);
  constexpr uint32_t kKeys = 600;
  auto conns = std::make_unique<Connection[]>(kKeys);
  std::vector<bool> present(kKeys, false);
  size_t count = 0;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t n = rng() % kKeys;
    Connection& c = conns[n];
    c.key = KeyOf(n * 7919);
    c.hash = table.Hash(c.key);
    if (present[n]) {
      ASSERT_TRUE(table.Erase(&c, c.hash));
      present[n] = false;
      --count;
    } else {
      table.Insert(&c, c.hash);
      present[n] = true;
      ++count;
    }
    ASSERT_EQ(table.size(), count);
    // Every 97th step checks all 600 keys, including absent ones, which must yield nullptr.
    if (step % 97 == 0) {
      for (uint32_t m = 0; m < kKeys; ++m) {
        const ConnectionKey k = KeyOf(m * 7919);
        ASSERT_EQ(table.Find(k, table.Hash(k)), present[m] ? &conns[m] : nullptr)
            << "step " << step << " key " << m;
      }
    }
  }
  size_t visited = 0;
  table.ForEach([&](Connection*) { ++visited; });
  EXPECT_EQ(visited, count);
  Connection stranger;
  // A pointer that was never inserted is not matched anywhere along its probe run, so Erase
  // reaches an empty slot and returns false.
  EXPECT_FALSE(table.Erase(&stranger, 0));
}

TEST(ConnectionTableTest, KeyAndReverseKeyAreDistinct) {
  ConnectionTable table(4, 1);
  Connection c;
  c.key = KeyOf(5);
  c.hash = table.Hash(c.key);
  table.Insert(&c, c.hash);
  // Reverse swaps both addresses and ports, so the result must hash and compare as a different
  // key.
  const ConnectionKey r = c.key.Reverse();
  EXPECT_EQ(table.Find(r, table.Hash(r)), nullptr);
  EXPECT_EQ(table.Find(c.key, c.hash), &c);
}

}  // namespace
}  // namespace vtl::reassembly
