// Reads the file sink's event files newest first: the active file, then
// ".1" (newest rotation) to ".N", each only from its end and all within a
// byte budget, so a query never reads more than a bounded amount however
// large the history has grown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "history/event_query.h"
#include "model/record.h"

namespace vtl::history {

// What the reader needs of the file sink's configuration.
struct EventFiles {
  bool enabled = true;
  std::string path;  // the active file
  int64_t keep = 8;  // files including the active one; below 1 counts as 1
};

struct ReadBudget {
  size_t total_bytes = 64 << 20;  // over all files
  size_t file_bytes = 8 << 20;    // from the end of one file
  size_t line_bytes = 1 << 20;    // a longer line is invalid
};

// One event as the history shows it: no message, no fields.
struct EventSummary {
  std::string event_id;
  int64_t timestamp_ns = 0;
  std::string name, service, protocol, severity, rule_id, rule_version;
  std::string connection_id;  // left out of the JSON when empty
  std::string sensor_id;
  std::optional<model::Process> process;
  std::string source_file;

  friend bool operator==(const EventSummary&, const EventSummary&) = default;
};

struct EventHistory {
  std::vector<EventSummary> events;  // newest first
  int64_t files_scanned = 0;
  int64_t bytes_scanned = 0;
  // Older history exists that was not examined, or the limit cut the list.
  bool history_truncated = false;
  int64_t invalid_lines = 0;     // too long, not an event, or without an event ID
  int64_t unfinished_lines = 0;  // a final line without its line feed

  friend bool operator==(const EventHistory&, const EventHistory&) = default;
};

// Fails with "local event output is disabled" when the file sink is off,
// "event limit must be 1..1000" for a limit out of range, the open or stat
// error of an event file (missing files are skipped; symbolic links are not
// followed) and "PATH: expected regular event file" for anything but a
// regular file.
Result<EventHistory> ReadHistory(const EventFiles& files, const EventQuery& query,
                                 const ReadBudget& budget = {});

// The summary's JSON object in its declared key order, compact.
std::string EncodeSummary(const EventSummary& s);
// The history's JSON object: events, files_scanned, bytes_scanned,
// history_truncated, invalid_lines, unfinished_lines.
std::string EncodeHistory(const EventHistory& h);

}  // namespace vtl::history
