// Plugin packages on disk: checking a package's schema file, loading a
// package once, and installing or rolling back one package directory
// atomically with a one-step backup. None of it touches the running analyzer.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "model/schema.h"
#include "plugin/manifest.h"

namespace vtl::plugin {

// The schema file of a package (when its manifest names one): a regular file
// of at most 1 MiB holding one non-empty object of types and fields, no
// common fields, only string, number and bool fields, and none that the
// host's schema defines already.
Status CheckPackageSchema(const Manifest& manifest, const model::Schema& host);

// Builds one instance of the package with a cache of its own, then closes it.
Status LoadPackage(const Context& ctx, const Manifest& manifest);

// The name under which install keeps the previous version of dir: the
// backups directory beside it plus the first 16 hexadecimal digits of the
// SHA-256 of the path.
std::string BackupPath(const std::string& dir);

struct Installed {
  std::string directory;  // the installed package directory (absolute)
  std::string previous;   // where the version it replaced is kept
  std::string id;
  std::string version;
};

// Copies the package at source into a staging directory (directories and
// regular files only, bounded), checks it holds exactly one plugin that loads,
// then swaps it in for directory with two renames.
Result<Installed> Install(const Context& ctx, const std::string& directory,
                          const std::string& source);
// Swaps the backup of directory back in.
Result<Installed> Rollback(const Context& ctx, const std::string& directory);

}  // namespace vtl::plugin
