// Fuzz target for the rule compiler: any input either compiles or fails with
// one positioned message ("fuzz.vtl:LINE:COL: ..."), within the stack and
// memory limits. Built as a libFuzzer target with -DVTL_FUZZ=ON (clang's
// fuzzer runtime), and always as a corpus replay test.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <re2/re2.h>

#include "dsl/compile.h"
#include "model/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vtl::model::Schema* schema = new vtl::model::Schema(vtl::model::DefaultSchema());
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rules = vtl::dsl::Compile("fuzz.vtl", text, *schema);
  if (!rules) {
    // Messages may quote names holding any bytes, so match as Latin-1.
    static const RE2 kPositioned(R"((?s)fuzz\.vtl:[1-9][0-9]*:[1-9][0-9]*: .+)",
                                 RE2::Options(RE2::Latin1));
    if (!RE2::FullMatch(rules.error().message(), kPositioned)) {
      std::fprintf(stderr, "unpositioned compile error: %s\n", rules.error().message().c_str());
      std::abort();
    }
    return 0;
  }
  if (rules->size() > static_cast<size_t>(vtl::dsl::kMaxRulesPerFile)) std::abort();
  for (const auto& r : *rules) {
    if (r.version.size() != 16 || r.state_version.size() != 64 || !r.when) std::abort();
  }
  return 0;
}
