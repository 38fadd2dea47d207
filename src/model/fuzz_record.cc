// libFuzzer target: any bytes given to the observation and event readers end
// in a value or an error, never a crash; whatever decodes must come back
// unchanged from its own encoding, and privacy redaction must accept it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/record.h"
#include "privacy/policy.h"

// g++ also traces floating-point comparisons; clang's libFuzzer has no hooks
// for them.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vtl::model::Schema schema = vtl::model::DefaultSchema();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto r = vtl::model::DecodeRecord(in, schema)) {
    auto again = vtl::model::DecodeRecord(vtl::model::EncodeRecord(*r), schema);
    if (!again || !(*again == *r)) std::abort();
  }
  if (auto e = vtl::model::DecodeEvent(in)) {
    auto again = vtl::model::DecodeEvent(vtl::model::EncodeEvent(*e));
    if (!again) std::abort();
    // NaN cannot come out of JSON, so events compare exactly.
    if (!(*again == *e)) std::abort();
    for (const auto& [name, v] : e->fields) e->sources[name] = {name};
    (void)vtl::privacy::Policy{}.Apply(schema, "http.transaction", *e);
  }
  (void)vtl::privacy::ContainsCredentials(in);
  return 0;
}
