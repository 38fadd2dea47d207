// Fuzz target for checkpoint restore: any input is either restored or
// refused with the engine left exactly as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dsl/compile.h"
#include "dsl/engine.h"
#include "model/schema.h"

namespace {

constexpr int64_t kNow = 1700000000000000000;

// Three rules exercise a window with distinct_count and sum aggregates, a cooldown, and a
// lifecycle alert.
const char* kRules = R"(
rule "win" do on "http.transaction" group_by http.host, service window "1m"
  when count() > 0 emit "w" do d = distinct_count(http.method) s = sum(duration_ms) end end
rule "cool" do on "http.transaction" group_by http.host cooldown "10m" when true emit "c" do end end
rule "alert" do on "http.transaction" group_by http.host window "1m" when count() > 0
  lifecycle do trigger_windows 2 recover_when count() == 0 end emit "a" do end end
)";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Schema and compiled rules are built once and kept for all inputs; Compile's result is
  // dereferenced, so kRules must compile.
  static const vtl::model::Schema* schema = new vtl::model::Schema(vtl::model::DefaultSchema());
  static const auto* rules =
      new std::vector<vtl::dsl::Rule>(*vtl::dsl::Compile("rules.vtl", kRules, *schema));
  vtl::dsl::Limits limits;
  limits.max_groups = 64;
  limits.max_distinct = 16;
  limits.max_state_bytes = 1 << 20;
  vtl::dsl::Engine engine(*rules, limits, kNow, false);
  // Pinning the wall clock to kNow makes every run repeatable.
  engine.set_wall_clock([] { return kNow; });
  // Checkpoint of the untouched engine, compared against after a refused restore.
  auto before = engine.Checkpoint(*schema);
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto n = engine.Restore(bytes, kNow);
  auto after = engine.Checkpoint(*schema);
  if (!before || !after) std::abort();
  // A refused restore must leave the engine's checkpoint identical byte for byte and charge no
  // state.
  if (!n) {
    if (after->bytes != before->bytes || engine.state_bytes() != 0) std::abort();
    return 0;
  }
  if (engine.state_bytes() > limits.max_state_bytes) std::abort();
  // A restored engine keeps working and checkpoints what it holds.
  engine.Advance(kNow + 3600000000000);
  engine.Finish();
  if (!engine.Checkpoint(*schema)) std::abort();
  return 0;
}
