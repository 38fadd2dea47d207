// Pieces of the record codec shared between its files; not for other
// subsystems.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/record.h"

namespace vtl::model::internal {

// Parses one observation into r. Field values that are arrays or objects have
// no Value form: they are stored as null and their names appended to
// composite, so that validation can refuse them with the field's own message.
Status ParseRecordInto(std::string_view json, Record& r, std::vector<std::string>& composite);

// Validation proper; composite names (may be null) fail their type check.
Status Validate(Record& r, const Schema& schema, const std::vector<std::string>* composite);

}  // namespace vtl::model::internal
