/*
 * Checks the trigger codec: the exact key order, that an empty connection_id is left out, a full
 * round trip, the rejection of malformed datagrams, and that unknown keys are accepted.
 */
#include "recording/trigger.h"

#include <vector>

#include <gtest/gtest.h>

namespace vtl::recording {
namespace {

TEST(Trigger, EncodesInOrderAndRoundTrips) {
  Trigger t{std::string(32, 'a'), "http.slow", "s1", "shop", "", ""};
  EXPECT_EQ(EncodeTrigger(t), R"({"event_id":")" + std::string(32, 'a') +
                                  R"(","name":"http.slow","sensor_id":"s1","service":"shop","protocol":""})");
  t.connection_id = "c1";
  auto back = DecodeTrigger(EncodeTrigger(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

TEST(Trigger, RefusesBadDatagrams) {
  std::string id(32, 'a');
  // The cases are truncated JSON, a non-object, a 5-byte event_id, a 257-byte name (one over its
  // limit), and a numeric protocol.
  for (std::string bad : std::vector<std::string>{"{", "[]", R"({"event_id":"short"})",
                          R"({"event_id":")" + id + R"(","name":)" + "\"" + std::string(257, 'n') + "\"}",
                          R"({"event_id":")" + id + R"(","protocol":5})"}) {
    EXPECT_FALSE(DecodeTrigger(bad)) << bad;
  }
  EXPECT_TRUE(DecodeTrigger(R"({"event_id":")" + id + R"(","extra":1})"));
}

}  // namespace
}  // namespace vtl::recording
