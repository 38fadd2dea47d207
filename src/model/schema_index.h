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
    uint64_t prefix;        // PrefixKey(name)
    std::string_view name;  // views the schema's key
    const Field* field;
    Kind kind;
  };

  // The first eight bytes of a name as a big-endian number, zero-padded:
  // unequal prefixes order two names as their bytes do, so most steps of a
  // walk over the declarations are one integer comparison.
  static uint64_t PrefixKey(std::string_view name) {
    uint64_t k = 0;
    size_t n = name.size() < 8 ? name.size() : 8;
    for (size_t i = 0; i < n; ++i) {
      k |= uint64_t{static_cast<unsigned char>(name[i])} << (56 - 8 * i);
    }
    return k;
  }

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
