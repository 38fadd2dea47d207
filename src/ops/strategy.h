// `strategy create` with its own input (the wizard's answers) and output,
// for the command word and for tests that drive the wizard.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vtl::ops {

Status RunStrategyCreate(const Context& ctx, const std::vector<std::string>& args, std::istream& in,
                         std::ostream& out);

}  // namespace vtl::ops
