// The operator dispatcher: short-lived commands that print one JSON document
// for a human (through the common printer) or run an interactive flow.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vtl::ops {

// True when word names an operator command of this build.
bool IsOperatorCommand(const std::string& word);

// Runs one operator command with its arguments (the word itself excluded),
// writing its output to out. Unknown words fail with
// "unknown management command %q".
Status Run(const Context& ctx, const std::string& word, const std::vector<std::string>& args,
           std::ostream& out);

}  // namespace vtl::ops
