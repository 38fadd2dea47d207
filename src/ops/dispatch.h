// Dispatch of a command line to the command table: the operator dispatcher
// (also used by the console with a text buffer as the writer) and the start
// of the engine commands (flags, signals, configuration).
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

// Runs an engine command: parses the nine flags, captures SIGINT/SIGTERM for
// its life, loads the configuration for the words that need it (and for
// unknown words, which then fail with "unknown command %q").
Status RunEngine(const std::string& word, const std::vector<std::string>& args, std::ostream& out);

// The whole process: picks the command, runs it, logs the failure. Returns
// the exit status.
int Main(int argc, char** argv);

}  // namespace vtl::ops
