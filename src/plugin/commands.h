// The operator's plugin commands: list and info (the installed packages),
// verify (every package loads), install and rollback (one package
// directory, atomically, with a one-step backup). None of them touches the
// running analyzer.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/schema.h"
#include "plugin/manifest.h"

namespace vtl::plugin {

// args: the subcommand and its options (the word "plugin" excluded).
Status PluginCommand(const Context& ctx, const std::vector<std::string>& args, std::ostream& out);

// The schema file of a package (when its manifest names one): a regular file
// of at most 1 MiB holding one non-empty object of types and fields, no
// common fields, only string, number and bool fields, and none that the
// host's schema defines already.
Status CheckPackageSchema(const Manifest& manifest, const model::Schema& host);

// The name under which install keeps the previous version of dir: the
// backups directory beside it plus the first 16 hexadecimal digits of the
// SHA-256 of the path.
std::string BackupPath(const std::string& dir);

}  // namespace vtl::plugin
