// Publication of a new file that never replaces an existing one: the
// content goes to a private temporary sibling, is flushed, and is then
// hard-linked to its final name, which fails when that name exists.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vtl::ops {

// Writes content to path as a new file with mode 0600, or, with a group,
// owned by root and that group with mode 0640. An existing path fails with
// the link error ("link TMP PATH: file exists"). The temporary file
// (".vantorel-init-" + random hex in path's directory) is removed on every
// path; the directory is flushed after the link.
Status PublishInitFile(const std::string& path, std::string_view content,
                       std::optional<gid_t> group = std::nullopt);

}  // namespace vtl::ops
