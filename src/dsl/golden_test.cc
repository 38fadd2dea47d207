// Golden rule cases: one directory per case under tests/data/rules with
// rules.vtl, input.ndjson, expected.ndjson and an optional "limits" JSON
// file. Each case runs twice: straight through, and with a checkpoint and
// restore after every input line, and both runs must give expected.ndjson.
// VTL_UPDATE_GOLDEN=1 rewrites expected.ndjson from the straight run.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "dsl/replay.h"
#include "model/schema.h"

namespace vtl::dsl {
namespace {

namespace fs = std::filesystem;

// Only directories that contain rules.vtl count as cases, and the names are sorted so the test
// order does not depend on the order in which the directory is listed.
std::vector<std::string> CaseNames() {
  std::vector<std::string> names;
  fs::path root = fs::path(VTL_SOURCE_DIR) / "tests/data/rules";
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.is_directory() && fs::exists(e.path() / "rules.vtl")) {
      names.push_back(e.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

class GoldenRules : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenRules, Case) {
  fs::path dir = fs::path(VTL_SOURCE_DIR) / "tests/data/rules" / GetParam();
  auto rules = ReadFile((dir / "rules.vtl").string());
  auto input = ReadFile((dir / "input.ndjson").string());
  ASSERT_TRUE(rules && input);

  ReplayOptions opts;
  opts.stable_ids = true;
  // Rule files named from inside rules.vtl are read relative to the case directory.
  opts.load_rules = [&](std::string_view name) {
    return ReadFile((dir / std::string(name)).string());
  };
  bool roundtrip = true;
  // Each key in the limits file overrides one option and missing keys keep their defaults. Any
  // mode other than "replay" turns replay off, and "roundtrip": false skips the checkpoint run.
  if (fs::exists(dir / "limits")) {
    auto text = ReadFile((dir / "limits").string());
    ASSERT_TRUE(text);
    auto doc = ParseJSON(*text);
    ASSERT_TRUE(doc) << doc.error().message();
    const nlohmann::json& l = *doc;
    opts.limits.max_groups = l.value("groups_per_rule", opts.limits.max_groups);
    opts.limits.max_distinct = l.value("distinct_per_aggregate", opts.limits.max_distinct);
    opts.limits.max_state_bytes = l.value("state_bytes", opts.limits.max_state_bytes);
    opts.limits.lateness = l.value("lateness_ns", opts.limits.lateness);
    opts.replay = l.value("mode", std::string("replay")) == "replay";
    opts.start_ns = l.value("start_ns", opts.start_ns);
    roundtrip = l.value("roundtrip", true);
  }
  model::Schema schema = model::DefaultSchema();
  auto got = ReplayRules("rules.vtl", *rules, *input, schema, opts);
  ASSERT_TRUE(got) << got.error().message();

  fs::path expected_path = dir / "expected.ndjson";
  // When updating, the file is rewritten first and then read back, so the comparison below passes
  // on that run.
  if (std::getenv("VTL_UPDATE_GOLDEN")) {
    std::ofstream(expected_path) << *got;
  }
  auto expected = ReadFile(expected_path.string());
  ASSERT_TRUE(expected) << expected.error().message();
  EXPECT_EQ(*got, *expected);

  // The same options plus checkpoint_each must reproduce the exact same output.
  if (roundtrip) {
    opts.checkpoint_each = true;
    auto again = ReplayRules("rules.vtl", *rules, *input, schema, opts);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *expected) << "with a checkpoint and restore after every line";
  }
}

// Each case's directory name becomes its test name.
INSTANTIATE_TEST_SUITE_P(Cases, GoldenRules, ::testing::ValuesIn(CaseNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vtl::dsl
