// The configuration check of the interactive commands: a configuration is
// validated exactly as the services will take it.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vtl::ops {

// Loads the configuration, runs the analyzer's check (capture filter and
// plugin set), compiles the rule files and builds the business metrics.
// Returns the first error; prints nothing.
Status CheckConfiguration(const Context& ctx, const std::string& path);

}  // namespace vtl::ops
