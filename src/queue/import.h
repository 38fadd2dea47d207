// The offline import of a queue export into a new queue log.
//
// An export is NDJSON: a "begin" line with id "vtl-queue-export-v1", then
// "event" lines (id, payload = the event's JSON, pending = sinks still to
// deliver it), "state" lines (the checkpoint, base64), "receipt" lines (id,
// sink), and an "end" line whose records counts the lines in between.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace vtl::queue {

inline constexpr const char* kExportID = "vtl-queue-export-v1";

// The `queue` operator command; args are the words after "queue". Builds the
// log under a temporary name beside --path and links it into place only when
// the whole import succeeded, so a failure never leaves a file at --path and
// an existing file is never replaced. Prints path, events, bytes and format.
Status ImportCommand(const std::vector<std::string>& args, std::ostream& out);

}  // namespace vtl::queue
