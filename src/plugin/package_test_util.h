// Shared by the tests of the parser packages: one built package loaded in the
// plugin host, driven by tables of calls, its records compared exactly.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plugin/host.h"
#include "plugin/manifest.h"

namespace vtl::plugin::package_test {

inline constexpr int64_t kT0 = 1'765'000'000'000'000'000;
inline constexpr int64_t kMs = 1'000'000;

// One call of vtl_process.
struct Step {
  int32_t kind;
  bool originator;
  std::string data;
  int64_t at_ms = 0;  // the call's timestamp, milliseconds after kT0
};

// The steps of one connection and the records they must give, in order.
struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<nlohmann::json> records;
  bool retired = false;  // some step gives up on the connection
};

class PackageTest : public ::testing::Test {
 protected:
  // Loads the package built into PLUGIN_PACKAGES_DIR/dir, which must be the
  // one package id.
  void Load(const std::string& dir, const std::string& id) {
    auto manifests = Discover({std::string(PLUGIN_PACKAGES_DIR) + "/" + dir});
    ASSERT_TRUE(manifests) << manifests.error().message();
    ASSERT_EQ(manifests->size(), 1u);
    manifest_ = (*manifests)[0];
    EXPECT_EQ(manifest_.id, id);
    manifest_.timeout_ms = 1000;  // sanitized builds on a loaded machine
    auto inst = New(Context(), cache_, manifest_);
    ASSERT_TRUE(inst) << inst.error().message();
    inst_ = std::move(*inst);
  }

  // Runs the steps on a fresh handle; the records, and whether it retired.
  // Any failure other than retirement fails the test.
  std::vector<nlohmann::json> Run(const std::vector<Step>& steps, bool* retired) {
    ++handle_;
    std::vector<nlohmann::json> got;
    *retired = false;
    for (const Step& s : steps) {
      std::vector<std::string> records;
      Status st = inst_->Call(Context(), s.kind, handle_, s.originator, kT0 + s.at_ms * kMs, s.data,
                              records);
      if (!st) {
        EXPECT_TRUE(IsRetire(st.error())) << st.error().message();
        *retired = true;
      }
      for (const auto& r : records) got.push_back(nlohmann::json::parse(r));
    }
    return got;
  }

  void RunCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      bool retired = false;
      std::vector<nlohmann::json> got = Run(c.steps, &retired);
      EXPECT_EQ(retired, c.retired);
      ASSERT_EQ(got.size(), c.records.size()) << nlohmann::json(got).dump(1);
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], c.records[i])
            << "record " << i << "\n got: " << got[i].dump() << "\nwant: " << c.records[i].dump();
      }
    }
  }

  wasm::Engine cache_;
  Manifest manifest_;
  std::unique_ptr<Instance> inst_;
  uint64_t handle_ = 0;
};

}  // namespace vtl::plugin::package_test
