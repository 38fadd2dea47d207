// The demonstration parsers, built with the guest toolchain, run in the host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plugin/host.h"
#include "plugin/manifest.h"

namespace vtl::plugin {
namespace {

using nlohmann::json;

// One call into the plugin: the event kind, whether it comes from the originator, and its payload.
struct Step {
  int32_t kind;
  bool originator;
  std::string data;
};

// One record a case expects; incomplete and truncated become JSON flags only when true.
struct Expected {
  std::string value;
  bool request;
  bool incomplete = false;
  bool truncated = false;
};

struct DemoCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<Expected> records;
  bool retired = false;  // the last step gives up on the connection
};

class Demo : public ::testing::Test {
 protected:
  // The package directory must hold exactly one manifest; the instance is built from it with a
  // raised per-call timeout.
  void Load(const std::string& name) {
    auto manifests = Discover({std::string(PLUGIN_PACKAGES_DIR) + "/" + name});
    ASSERT_TRUE(manifests) << manifests.error().message();
    ASSERT_EQ(manifests->size(), 1u);
    manifest_ = (*manifests)[0];
    // The packages' 100 ms per call is plenty even sanitized; a loaded test
    // machine can still hold a thread longer than that.
    manifest_.timeout_ms = 1000;
    auto inst = New(Context(), cache_, manifest_);
    ASSERT_TRUE(inst) << inst.error().message();
    inst_ = std::move(*inst);
  }

  // Flags are added only when true, so a record that carries an explicit false flag does not
  // compare equal.
  json Want(const std::string& type, const std::string& prefix, const Expected& e) {
    json r = {{"type", type},
              {"fields", {{prefix + ".value", e.value}, {prefix + ".request", e.request}}}};
    if (e.incomplete) r["incomplete"] = true;
    if (e.truncated) r["truncated"] = true;
    return r;
  }

  // Each case gets a fresh handle from 101 up, so cases never share a connection. Every step runs
  // even after a retire, any failed call must be a retire, and records are compared as serialized
  // JSON text.
  void RunCases(const std::string& prefix, const std::vector<DemoCase>& cases) {
    uint64_t handle = 100;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ++handle;
      std::vector<json> got;
      bool retired = false;
      for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        std::vector<std::string> records;
        // The same fixed timestamp is passed for every step.
        Status st = inst_->Call(Context(), s.kind, handle, s.originator, 1700000000000000000,
                                s.data, records);
        if (!st) {
          ASSERT_TRUE(IsRetire(st.error())) << st.error().message();
          retired = true;
        }
        for (const auto& r : records) got.push_back(json::parse(r));
      }
      EXPECT_EQ(retired, c.retired);
      std::vector<json> want;
      for (const auto& e : c.records) want.push_back(Want(prefix + ".message", prefix, e));
      EXPECT_EQ(json(got).dump(), json(want).dump());
    }
  }

  wasm::Engine cache_;
  Manifest manifest_;
  std::unique_ptr<Instance> inst_;
};

// Holds a quote, a backslash and a tab, which the record's JSON must escape and json::parse
// restore.
const std::string kQuoted = "quo\"te\\\t";

TEST_F(Demo, NewlineFramedTcp) {
  Load("demo_tcp");
  ASSERT_EQ(manifest_.protocols, std::vector<std::string>{"VTL_DEMO_TCP"});
  const std::string x1024(1024, 'x');
  // In "limit", 1024 bytes then a newline give a full record, while 1025 bytes with no newline
  // give 1024 bytes flagged incomplete and truncated, and the connection is retired. "unknown
  // kind" sends a datagram to the stream parser, which retires without a record.
  const std::vector<DemoCase> cases = {
      {"basic",
       {{kOpen, true, "VTL_DEMO_TCP"},
        {kData, true, "hel"},
        {kData, true, "lo\nsecond\n" + kQuoted + "\n"},
        {kData, false, "ok\n"},
        {kClose, false, ""}},
       {{"hello", true}, {"second", true}, {kQuoted, true}, {"ok", false}}},
      {"partial",
       {{kOpen, true, "VTL_DEMO_TCP"},
        {kData, true, "unfinished"},
        {kData, false, "reply"},
        {kClose, false, ""}},
       {{"unfinished", true, true}, {"reply", false, true}}},
      {"gap",
       {{kOpen, true, "VTL_DEMO_TCP"}, {kData, true, "lost"}, {kGap, true, ""}},
       {{"lost", true, true}}},
      {"limit",
       {{kOpen, true, "VTL_DEMO_TCP"}, {kData, true, x1024 + "\n"}, {kData, true, x1024 + "x"}},
       {{x1024, true}, {x1024, true, true, true}},
       true},
      {"carriage return kept, invalid UTF-8 replaced",
       {{kData, true, "a\r\n\xff\n"}, {kClose, false, ""}},
       {{"a\r", true}, {"\xEF\xBF\xBD", true}}},
      {"unknown kind", {{kDatagram, true, "x"}}, {}, true},
  };
  RunCases("demo_tcp", cases);
}

TEST_F(Demo, TcpConnectionLimit) {
  Load("demo_tcp");
  std::vector<std::string> records;
  // Handles 1 to 1024 are all accepted; the 1025th open is refused with a retire, and closing
  // handle 1 makes room for it.
  for (uint64_t h = 1; h <= 1024; ++h)
    ASSERT_TRUE(inst_->Call(Context(), kOpen, h, true, 0, "P", records));
  Status st = inst_->Call(Context(), kOpen, 1025, true, 0, "P", records);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsRetire(st.error()));
  ASSERT_TRUE(inst_->Call(Context(), kClose, 1, false, 0, "", records));
  EXPECT_TRUE(inst_->Call(Context(), kOpen, 1025, true, 0, "P", records));
}

TEST_F(Demo, DatagramPerMessageUdp) {
  Load("demo_udp");
  const std::string x1024(1024, 'x');
  const std::vector<DemoCase> cases = {
      {"basic",
       {{kOpen, true, "VTL_DEMO_UDP"},
        {kDatagram, true, "hello"},
        {kDatagram, true, "second"},
        {kDatagram, false, kQuoted},
        {kClose, false, ""}},
       {{"hello", true}, {"second", true}, {kQuoted, false}}},
      {"limit",
       {{kDatagram, true, ""},
        {kDatagram, true, x1024},
        {kDatagram, false, x1024 + "x"},
        {kClose, false, ""}},
       {{"", true}, {x1024, true}, {x1024, false, false, true}}},
      {"stream data is refused", {{kData, true, "x"}}, {}, true},
  };
  RunCases("demo_udp", cases);
  // Many sizes in a row exercise the freestanding allocator's reuse.
  std::vector<std::string> records;
  // Datagram sizes 1, 98, 195 and so on up to 2911, each expected to yield exactly one record.
  for (size_t n = 1; n < 3000; n += 97) {
    ASSERT_TRUE(inst_->Call(Context(), kDatagram, 1, true, 0, std::string(n, 'y'), records));
    ASSERT_EQ(records.size(), 1u);
  }
}

}  // namespace
}  // namespace vtl::plugin
