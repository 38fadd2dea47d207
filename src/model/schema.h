// The observation schema: which observation types exist and which typed,
// possibly sensitive fields each may carry. The type "*" holds the common
// fields every type may carry in addition to its own.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vtl::model {

inline constexpr std::string_view kCommonType = "*";

struct Field {
  std::string type;  // "string", "number" or "bool"
  bool sensitive = false;

  friend bool operator==(const Field&, const Field&) = default;
};

using FieldMap = std::map<std::string, Field, std::less<>>;
using Schema = std::map<std::string, FieldMap, std::less<>>;

// A fresh copy of the built-in schema.
Schema DefaultSchema();

// The 30 collector counter names, in their fixed order.
const std::array<std::string_view, 30>& CollectorCounters();

// The declaration of a field for an observation type: the type's own, then
// the common one; nullptr when neither declares it (or the type is unknown).
const Field* LookupField(const Schema& schema, std::string_view type, std::string_view field);

// Decodes a schema file: an object from observation type to an object from
// field name to {"type": ..., "sensitive": ...}. Unknown members are
// rejected; "sensitive" may be left out. The type words are not checked here
// (merging does that).
Result<Schema> DecodeSchema(std::string_view json);

// The compact JSON form: keys in byte order, each field as {"type":...} plus
// "sensitive":true only when set, no white space.
void EncodeSchema(std::string& out, const Schema& schema);

}  // namespace vtl::model
