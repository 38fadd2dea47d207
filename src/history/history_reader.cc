/*
 * Reads events back from the local event output files within byte budgets and encodes the result
 * as JSON. ReadHistory walks the base file and then path.1, path.2 and onward up to keep files.
 * For each it reads only the tail with ReadTail, drops a partial first line, then decodes and
 * matches each complete line, keeping the last matches. Summarize turns each match into an
 * EventSummary tagged with its file. The walk stops at the event limit or when the total byte
 * budget runs out, and skipped history, invalid and unfinished lines land in the EventHistory
 * counters.
 */
#include "history/history_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string_view>

#include "base/fd.h"
#include "base/json.h"

namespace vtl::history {

namespace {

std::string FileName(const EventFiles& files, int64_t index) {
  // Index 0 is the base path; index 2 gives path.2.
  return index == 0 ? files.path : files.path + "." + std::to_string(index);
}

// The last `want` bytes of a regular file, and whether the window begins
// in the middle of a line. Missing files give nullopt.
struct Tail {
  std::string bytes;
  bool cut = false;         // the file has bytes before the window
  bool starts_line = true;  // the byte before the window is a line feed
};

Result<std::optional<Tail>> ReadTail(const std::string& path, size_t budget) {
  // Never follow a link and never wait on a FIFO someone put in place.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK lets a FIFO open return at once so
  // the S_ISREG check can reject it.
  if (!fd) {
    // A missing file is not an error; the caller skips it.
    if (errno == ENOENT) return std::optional<Tail>();
    return Err(SysError("open", path, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Err(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Err(path + ": expected regular event file");
  const size_t size = static_cast<size_t>(st.st_size);
  // Reads at most budget bytes from the end: a 10-byte file with budget 4 reads bytes 6..9 and
  // sets cut.
  const size_t want = std::min(size, budget);
  Tail t;
  t.cut = want < size;
  off_t start = static_cast<off_t>(size - want);
  // Only a cut window needs the byte before it, to tell whether the window starts on a line
  // boundary.
  if (t.cut) {
    char before = 0;
    ssize_t n;
    do n = ::pread(fd.get(), &before, 1, start - 1);
    while (n < 0 && errno == EINTR);
    if (n < 0) return Err(SysError("read", path, errno));
    // If that byte could not be read because the file shrank, starts_line is false and the first
    // line is dropped.
    t.starts_line = n == 1 && before == '\n';
  }
  t.bytes.resize(want);
  size_t got = 0;
  while (got < want) {
    ssize_t n =
        ::pread(fd.get(), t.bytes.data() + got, want - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(SysError("read", path, errno));
    if (n == 0) break;  // cut short by a concurrent repair
    got += static_cast<size_t>(n);
  }
  // Shrinks to what was actually read, so a file truncated mid-read yields a shorter tail.
  t.bytes.resize(got);
  return std::optional<Tail>(std::move(t));
}

// Moves the strings out of the decoded event, so e is spent afterwards; source is the path the
// line came from.
EventSummary Summarize(model::Event&& e, const std::string& source) {
  EventSummary s;
  s.event_id = std::move(e.id);
  s.timestamp_ns = e.timestamp_ns;
  s.name = std::move(e.name);
  s.service = std::move(e.service);
  s.protocol = std::move(e.protocol);
  s.severity = std::move(e.severity);
  s.rule_id = std::move(e.rule_id);
  s.rule_version = std::move(e.rule_version);
  s.connection_id = std::move(e.connection_id);
  s.sensor_id = std::move(e.sensor_id);
  s.process = std::move(e.process);
  s.source_file = source;
  return s;
}

// Whether any file after index exists, without following links.
bool OlderFilesExist(const EventFiles& files, int64_t index, int64_t count) {
  // lstat does not follow links, and any error other than ENOENT counts as existing, so an
  // unreadable rotation still marks the history truncated.
  for (int64_t i = index; i < count; ++i) {
    struct stat st;
    if (::lstat(FileName(files, i).c_str(), &st) == 0 || errno != ENOENT) return true;
  }
  return false;
}

}  // namespace

Result<EventHistory> ReadHistory(const EventFiles& files, const EventQuery& query,
                                 const ReadBudget& budget) {
  if (!files.enabled) return Err("local event output is disabled");
  // The upper bound is kMaxEventLimit, which the message spells out as 1000.
  if (query.limit < 1 || query.limit > kMaxEventLimit) {
    return Err("event limit must be 1..1000");
  }
  const auto limit = static_cast<size_t>(query.limit);
  // A keep below 1 still reads the base file.
  const int64_t count = std::max<int64_t>(files.keep, 1);
  EventHistory h;
  size_t remaining = budget.total_bytes;
  for (int64_t index = 0; index < count; ++index) {
    // Checked before each file, so once the limit or budget is reached the remaining files are
    // only tested for existence.
    if (h.events.size() >= limit || remaining == 0) {
      // Stopped early: whatever older file is still there went unread.
      if (OlderFilesExist(files, index, count)) h.history_truncated = true;
      break;
    }
    const std::string path = FileName(files, index);
    // Each file reads at most file_bytes and never more than what is left of total_bytes;
    // remaining shrinks only by bytes actually read.
    auto tail = ReadTail(path, std::min(remaining, budget.file_bytes));
    if (!tail) return Err(tail.error());
    // A missing file is skipped and not counted as scanned.
    if (!*tail) continue;
    const Tail& t = **tail;
    ++h.files_scanned;
    h.bytes_scanned += static_cast<int64_t>(t.bytes.size());
    remaining -= t.bytes.size();
    // A file read only in part means the lines before its window were skipped.
    if (t.cut) h.history_truncated = true;

    std::string_view rest = t.bytes;
    // A window that starts inside a line holds only that line's end.
    if (t.cut && !t.starts_line) {
      size_t nl = rest.find('\n');
      // Without a line feed the whole window is one partial line and is dropped.
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    // Only the newest `limit` matches of one file can be shown.
    std::deque<EventSummary> matches;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) {
        // Bytes after the last line feed form an unfinished line; they are counted, not decoded.
        ++h.unfinished_lines;
        break;
      }
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
      // Oversized lines are counted invalid without decoding.
      if (line.size() > budget.line_bytes) {
        ++h.invalid_lines;
        continue;
      }
      auto ev = model::DecodeEvent(line);
      // Lines that fail to decode or carry no ID are counted invalid, not matched.
      if (!ev || ev->id.empty()) {
        ++h.invalid_lines;
        continue;
      }
      if (!Matches(query, *ev)) continue;
      matches.push_back(Summarize(std::move(*ev), path));
      // The deque keeps the last limit matches of the file: with limit 2 and matches a, b, c, a is
      // dropped when c arrives and the history is marked truncated.
      if (matches.size() > limit) {
        matches.pop_front();
        h.history_truncated = true;
      }
    }
    // Walked in reverse, so each file's matches are added from its last line to its first, after
    // those of the files already read.
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
      // Matches that no longer fit the overall limit are dropped and mark truncation.
      if (h.events.size() >= limit) {
        h.history_truncated = true;
        break;
      }
      h.events.push_back(std::move(*it));
    }
  }
  return h;
}

std::string EncodeSummary(const EventSummary& s) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("event_id");
  w.String(s.event_id);
  w.Key("timestamp_ns");
  w.Int(s.timestamp_ns);
  w.Key("name");
  w.String(s.name);
  w.Key("service");
  w.String(s.service);
  w.Key("protocol");
  w.String(s.protocol);
  w.Key("severity");
  w.String(s.severity);
  w.Key("rule_id");
  w.String(s.rule_id);
  w.Key("rule_version");
  w.String(s.rule_version);
  // connection_id and process are written only when present; every other field is always written,
  // even when empty.
  if (!s.connection_id.empty()) {
    w.Key("connection_id");
    w.String(s.connection_id);
  }
  w.Key("sensor_id");
  w.String(s.sensor_id);
  if (s.process) {
    w.Key("process");
    std::string process;
    model::EncodeProcess(process, *s.process);
    // The process object is encoded separately and inserted as the value unchanged.
    w.Raw(process);
  }
  w.Key("source_file");
  w.String(s.source_file);
  w.EndObject();
  return out;
}

std::string EncodeHistory(const EventHistory& h) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("events");
  w.BeginArray();
  // Each summary is already an encoded object, so it is added raw.
  for (const auto& s : h.events) w.Raw(EncodeSummary(s));
  w.EndArray();
  w.Key("files_scanned");
  w.Int(h.files_scanned);
  w.Key("bytes_scanned");
  w.Int(h.bytes_scanned);
  w.Key("history_truncated");
  w.Bool(h.history_truncated);
  w.Key("invalid_lines");
  w.Int(h.invalid_lines);
  w.Key("unfinished_lines");
  w.Int(h.unfinished_lines);
  w.EndObject();
  return out;
}

}  // namespace vtl::history
