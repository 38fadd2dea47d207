/*
 * Tests Validate, TriggersEvent and ToJSON on a Config built by Enabled. The table test copies a
 * fresh enabled object for each case and applies one edit. It then expects either acceptance or
 * the exact error message, which pins down both the bounds and the order of the checks.
 */
#include "recording/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vtl::recording {
namespace {

// Holds only what has no default: a relative directory, so that it is resolved against the base,
// and a non-empty protocol list.
Config Enabled() {
  Config c;
  c.enabled = true;
  c.directory = "archive";
  c.protocols = {"http"};
  return c;
}

TEST(RecordingConfig, EnabledObjectGetsDefaults) {
  Config c = Enabled();
  c.directory = "../rec/./archive/";
  // "/etc/vantorel" joined with "../rec/./archive/" climbs out of vantorel, drops "." and the
  // trailing slash, and gives "/etc/rec/archive".
  ASSERT_TRUE(c.Validate("/etc/vantorel"));
  EXPECT_EQ(c.directory, "/etc/rec/archive");
  EXPECT_EQ(c.mode, "continuous");
  EXPECT_EQ(c.sources, (std::vector<std::string>{"network", "endpoint"}));
  EXPECT_EQ(c.max_file_bytes, 16777216);
  EXPECT_EQ(c.max_total_bytes, 268435456);
  EXPECT_EQ(c.max_files, 256);
  EXPECT_EQ(c.buffer_bytes, 33554432);
  EXPECT_EQ(c.max_flows, 512);
  EXPECT_EQ(c.pre_seconds, 0);
  EXPECT_EQ(c.retention_hours, 0);

  Config abs = Enabled();
  // An absolute directory ignores the base. Only the doubled and trailing slashes go.
  abs.directory = "/var/lib//vantorel/rec/";
  ASSERT_TRUE(abs.Validate("/etc/vantorel"));
  EXPECT_EQ(abs.directory, "/var/lib/vantorel/rec");
}

TEST(RecordingConfig, DisabledObjectIsNotLookedAt) {
  Config c;
  c.mode = "sometimes";
  c.pre_seconds = 9999;
  c.max_files = -1;
  c.sources = {"disk"};
  // The defaulted operator== compares every member, so any default filled into a disabled object
  // would fail this test.
  Config before = c;
  ASSERT_TRUE(c.Validate("/base"));
  EXPECT_EQ(c, before);
}

TEST(RecordingConfig, ValidateMessages) {
  struct Case {
    const char* name;
    void (*edit)(Config&);
    // The loop tests the first character of want, so an empty string means the case must be
    // accepted.
    const char* want;  // empty: accepted
  } cases[] = {
      {"no directory", [](Config& c) { c.directory = ""; }, "recording.directory is required"},
      {"bad mode", [](Config& c) { c.mode = "always"; },
       "recording.mode must be continuous or event"},
      {"event mode",
       [](Config& c) {
         c.mode = "event";
         c.event_names = {"*"};
       },
       ""},
      {"bad source",
       [](Config& c) {
         c.sources = {"network", "disk"};
       },
       "invalid recording source"},
      {"empty source", [](Config& c) { c.sources = {""}; }, "invalid recording source"},
      {"no protocols", [](Config& c) { c.protocols.clear(); },
       "recording.protocols requires an explicit protocol list"},
      {"128 selectors", [](Config& c) { c.services.assign(128, "svc"); }, ""},
      {"129 selectors", [](Config& c) { c.services.assign(129, "svc"); },
       "recording selector limit is 128"},
      {"129 event names", [](Config& c) { c.event_names.assign(129, "e"); },
       "recording selector limit is 128"},
      {"empty selector", [](Config& c) { c.connection_ids = {""}; }, "invalid recording selector"},
      {"512 byte selector", [](Config& c) { c.protocols = {std::string(512, 'p')}; }, ""},
      {"513 byte selector", [](Config& c) { c.protocols = {std::string(513, 'p')}; },
       "invalid recording selector"},
      {"selector with LF", [](Config& c) { c.event_names = {"a\nb"}; },
       "invalid recording selector"},
      {"selector with CR", [](Config& c) { c.services = {"a\rb"}; }, "invalid recording selector"},
      {"selector with NUL", [](Config& c) { c.services = {std::string("a\0b", 3)}; },
       "invalid recording selector"},
      {"total below file + index",
       [](Config& c) {
         // 1048576 + 32767 is one byte short of one file plus its 32768-byte index reserve.
         c.max_file_bytes = 1048576;
         c.max_total_bytes = 1048576 + 32767;
       },
       "invalid recording storage or memory limits"},
      {"total at file + index",
       [](Config& c) {
         c.max_file_bytes = 1048576;
         c.max_total_bytes = 1048576 + 32768;
       },
       ""},
      {"default total below a large file limit", [](Config& c) { c.max_file_bytes = 1073741824; },
       "invalid recording storage or memory limits"},
      {"file too small", [](Config& c) { c.max_file_bytes = 1048575; },
       "invalid recording storage or memory limits"},
      {"file too large", [](Config& c) { c.max_file_bytes = 1073741825; },
       "invalid recording storage or memory limits"},
      {"total above 1 TiB", [](Config& c) { c.max_total_bytes = 1099511627777; },
       "invalid recording storage or memory limits"},
      {"4097 files", [](Config& c) { c.max_files = 4097; },
       "invalid recording storage or memory limits"},
      {"negative files", [](Config& c) { c.max_files = -1; },
       "invalid recording storage or memory limits"},
      {"buffer too large", [](Config& c) { c.buffer_bytes = 268435457; },
       "invalid recording storage or memory limits"},
      {"4097 flows", [](Config& c) { c.max_flows = 4097; },
       "invalid recording storage or memory limits"},
      {"pre 300", [](Config& c) { c.pre_seconds = 300; }, ""},
      {"pre 301", [](Config& c) { c.pre_seconds = 301; },
       "recording pre/post seconds must be 0..300"},
      {"post -1", [](Config& c) { c.post_seconds = -1; },
       "recording pre/post seconds must be 0..300"},
      {"event mode without names", [](Config& c) { c.mode = "event"; },
       "event recording requires event_names"},
      {"retention 8760", [](Config& c) { c.retention_hours = 8760; }, ""},
      {"retention 8761", [](Config& c) { c.retention_hours = 8761; },
       "recording retention hours must be 0..8760"},
      {"event retention -1", [](Config& c) { c.event_retention_hours = -1; },
       "recording retention hours must be 0..8760"},
      // The first failing check wins.
      {"order",
       [](Config& c) {
         // The three edits break the window, event-mode and storage checks. The storage message is
         // expected because that check runs first in Validate.
         c.mode = "event";
         c.pre_seconds = 301;
         c.max_flows = 5000;
       },
       "invalid recording storage or memory limits"},
  };
  for (const auto& tc : cases) {
    Config c = Enabled();
    tc.edit(c);
    auto st = c.Validate("/base");
    // Three outcomes are handled: acceptance wanted, rejection with a message compared, and an
    // unwanted acceptance reported by name.
    if (*tc.want == '\0') {
      EXPECT_TRUE(st) << tc.name << ": " << st.error().message();
    } else if (!st) {
      EXPECT_EQ(st.error().message(), tc.want) << tc.name;
    } else {
      ADD_FAILURE() << tc.name << ": accepted, want " << tc.want;
    }
  }
}

TEST(RecordingConfig, TriggersEvent) {
  Config c = Enabled();
  // With no event names, any event triggers.
  EXPECT_TRUE(c.TriggersEvent("slow_request"));
  c.event_names = {"errors"};
  EXPECT_TRUE(c.TriggersEvent("errors"));
  EXPECT_FALSE(c.TriggersEvent("slow_request"));
  // A "*" entry matches names that are not listed.
  c.event_names = {"errors", "*"};
  EXPECT_TRUE(c.TriggersEvent("slow_request"));
  // Once disabled, nothing triggers, not even a listed name or "*".
  c.enabled = false;
  EXPECT_FALSE(c.TriggersEvent("errors"));
}

TEST(RecordingConfig, JSONOmitsEmptySelectorsAndRetention) {
  Config c = Enabled();
  ASSERT_TRUE(c.Validate("/b"));
  nlohmann::json j = ToJSON(c);
  EXPECT_FALSE(j.contains("services"));
  EXPECT_FALSE(j.contains("connection_ids"));
  EXPECT_FALSE(j.contains("event_names"));
  EXPECT_FALSE(j.contains("retention_hours"));
  EXPECT_FALSE(j.contains("event_retention_hours"));
  // The relative "archive" was joined to the base "/b" by Validate.
  EXPECT_EQ(j["directory"], "/b/archive");
  // The storage limits are always written, here with the 256 MiB default.
  EXPECT_EQ(j["max_total_bytes"], 268435456);

  c.services = {"shop"};
  c.event_names = {"*"};
  c.retention_hours = 24;
  c.event_retention_hours = 48;
  j = ToJSON(c);
  // Once set, the selectors and both retention keys appear in the output.
  EXPECT_EQ(j["services"], nlohmann::json({"shop"}));
  EXPECT_EQ(j["event_names"], nlohmann::json({"*"}));
  EXPECT_EQ(j["retention_hours"], 24);
  EXPECT_EQ(j["event_retention_hours"], 48);
}

}  // namespace
}  // namespace vtl::recording
