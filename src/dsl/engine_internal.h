// Helpers shared by the engine's source files.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "dsl/engine.h"

namespace vtl::dsl::internal {

inline int64_t SatSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return r;
}

inline int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// An alert state as the checkpoint stores it.
void AppendAlertJSON(std::string& out, const AlertState& a);
// The group key of a record for a list of group fields; empty when a value
// is absent (or *oversized when one is longer than the group value limit).
std::string GroupKeyOf(const model::Record& r, const std::vector<std::string>& group,
                       bool* oversized);
// The JSON text that group key is the digest of, into text; false when the
// key is missing.
bool GroupKeyText(const model::Record& r, const std::vector<std::string>& group, bool* oversized,
                  std::string& text);
bool IsDigest(std::string_view s);

}  // namespace vtl::dsl::internal
