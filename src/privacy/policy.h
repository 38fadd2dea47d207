// The privacy policy: which event fields leave the system as they are, which
// are replaced by "[REDACTED]" and which are dropped.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/record.h"
#include "model/schema.h"

namespace vtl::privacy {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// Whether text looks like a credential: it holds a forbidden word (any letter
// case) or "IDENTIFIED BY", directly or once hex-decoded.
bool ContainsCredentials(std::string_view text);

// Whether a field name holds a forbidden word (any letter case).
bool IsForbiddenName(std::string_view name);

struct Policy {
  // Service name -> observation fields whose raw values may appear in that
  // service's events although the schema marks them sensitive.
  std::map<std::string, std::vector<std::string>, std::less<>> raw_fields;

  // Listed for the service and not a forbidden name.
  bool AllowedRaw(std::string_view service, std::string_view field) const;

  // Drops fields with forbidden names or sources, redacts string values that
  // look like credentials or come from private sources (sensitive or
  // undeclared for on_type, and not allowed raw), and clears the sources.
  model::Event Apply(const model::Schema& schema, std::string_view on_type, model::Event ev) const;

  friend bool operator==(const Policy&, const Policy&) = default;
};

}  // namespace vtl::privacy
