// A lookup form of a schema for the record path: per observation type, its
// own and the common declarations merged into one flat array sorted by name,
// and the types in a hash table. Validating against it gives exactly what
// ValidateRecord gives against the schema, without walking the schema's
// trees for every record.
//
//   const model::Schema schema = ...;        // must outlive the index, unchanged
//   model::SchemaIndex index(schema);
//   if (auto st = index.Validate(record); !st) -> reject with st.error()
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "model/record.h"
#include "model/schema.h"

namespace vtl::model {

class SchemaIndex {
 public:
  // Declared kinds; kOther for a type word the validator cannot satisfy.
  enum class Kind : uint8_t { kString, kNumber, kBool, kOther };
  struct Decl {
    std::string_view name;  // views the schema's key
    const Field* field;
    Kind kind;
  };

  explicit SchemaIndex(const Schema& schema);
  SchemaIndex(const SchemaIndex&) = delete;
  SchemaIndex& operator=(const SchemaIndex&) = delete;

  // The merged declarations of a type (own before common for the same
  // name), sorted by name; nullptr for an unknown type.
  const std::vector<Decl>* Find(std::string_view type) const;

  // ValidateRecord in place: over-long strings cut and truncated set, or the
  // first failure with the same message.
  Status Validate(Record& r) const;

 private:
  std::unordered_map<std::string_view, std::vector<Decl>> types_;
};

}  // namespace vtl::model
