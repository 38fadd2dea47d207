// The offline import of a queue export into a new queue log.
//
// An export is NDJSON: a "begin" line with id "vtl-queue-export-v1", then
// "event" lines (id, payload = the event's JSON, pending = sinks still to
// deliver it), "state" lines (the checkpoint, base64), "receipt" lines (id,
// sink), and an "end" line whose records counts the lines in between.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "queue/queue.h"

namespace vtl::queue {

inline constexpr const char* kExportID = "vtl-queue-export-v1";

// The format name of the logs that an import writes.
inline constexpr const char* kWalFormat = "vtl-wal-v1";

struct ImportOptions {
  std::string path;                  // the new log; must not exist
  std::string input;                 // the export file
  std::vector<std::string> sinks;    // sinks enabled in the new log
  int64_t max_bytes = 268435456;     // logical event capacity
  int64_t state_budget = CheckpointBudget(64 << 20);  // checkpoint capacity
};

struct ImportSummary {
  std::string path;
  uint64_t events = 0;
  uint64_t bytes = 0;
};

// Builds the log under a temporary name beside path and links it into place
// only when the whole import succeeded, so a failure never leaves a file at
// path and an existing file is never replaced.
Result<ImportSummary> ImportExportFile(const ImportOptions& options);

}  // namespace vtl::queue
