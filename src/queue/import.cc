/*
 * Reads a line-per-record JSON export and replays it into a freshly opened, empty queue log.
 * DecodeRecord first validates each line with ParseJSON. It then walks the raw text itself with
 * SkipSpace, StringEnd and ValueEnd, so member names match case-insensitively and the payload
 * member keeps its exact bytes. Queue::ImportLocked requires a "begin" line first and an "end"
 * line last, and the end line's count must match the records committed; each event, state and
 * receipt line is committed as its own batch. Queue::Import holds the queue lock and syncs once at
 * the end. ImportExportFile builds the log under a temporary name and links it to the destination
 * only after import and close succeed; TempLog unlinks the temporary name on scope exit, which
 * after a successful link leaves only the destination.
 */
#include "queue/import.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ext/stdio_filebuf.h>
#include <istream>
#include <optional>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/strings.h"
#include "queue/queue.h"

namespace vtl::queue {

namespace {

// One line of an export after decoding. Absent and null members stay empty.
struct ExportRecord {
  std::string kind;
  std::string id;
  std::string payload;  // raw JSON text, exactly as in the line
  std::vector<std::string> pending;
  std::string sink;
  std::string state;
  int64_t records = 0;
};

// Returns the first index at or after i that is not JSON whitespace, or s.size() when none
// remains.
size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// End of the string token starting at s[i] == '"'.
size_t StringEnd(std::string_view s, size_t i) {
  // Starts just past the opening quote. A backslash steps over the next character, so an escaped
  // quote does not end the token; the result is one past the closing quote, or s.size() if none is
  // found.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// End of the value starting at s[i]; the text is known to be valid JSON.
size_t ValueEnd(std::string_view s, size_t i) {
  if (s[i] == '"') return StringEnd(s, i);
  // For objects and arrays, depth rises on every opening bracket and the scan ends when it falls
  // back to zero. Strings are skipped whole, so brackets inside them are not counted. Example: for
  // {"a":[1]} depth goes 1, 2, 1, 0 and the result is one past the final brace.
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = StringEnd(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  // Numbers, true, false and null end at the first delimiter or whitespace.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

Result<std::string> Base64Decode(std::string_view in) {
  // Built once on first use: each alphabet character maps to its six-bit value and every other
  // byte to -1, which the loop treats as an error.
  static const auto kTable = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = static_cast<int8_t>(i);
    return t;
  }();
  std::string clean;
  for (char c : in) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  // Line breaks were removed first, so wrapped input is accepted, but the rest must form whole
  // four-character groups.
  if (clean.size() % 4 != 0) return Err("illegal base64 data in state");
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      // Padding counts only in the final group and only at its third or fourth position. A real
      // character after '=' fails because pad is then nonzero. A group ending in "==" yields one
      // byte, and one ending in "=" yields two.
      if (c == '=' && i + 4 == clean.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = kTable[static_cast<unsigned char>(c)];
      if (v[k] < 0 || pad > 0) return Err("illegal base64 data in state");
    }
    // Four six-bit values make 24 bits, emitted high byte first; each padding character drops one
    // trailing byte.
    uint32_t n =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8));
    if (pad < 1) out.push_back(static_cast<char>(n));
  }
  return out;
}

std::unexpected<Error> MemberType(std::string_view name, const char* want) {
  return Err("invalid export record: " + std::string(name) + " must be " + want);
}

// Decodes one export line. Member names match without regard to ASCII case;
// unknown members are ignored; a later duplicate wins.
Result<ExportRecord> DecodeRecord(std::string_view line) {
  // The whole line is parsed first, so the hand scan below only ever runs on valid JSON, which
  // ValueEnd depends on. A line that is JSON null yields an empty record, and ImportLocked then
  // rejects its empty kind.
  auto doc = ParseJSON(line);
  if (!doc) return Err(doc.error());
  if (doc->is_null()) return ExportRecord{};
  if (!doc->is_object()) return Err("invalid export record: not a JSON object");
  ExportRecord rec;
  // The first non-space character must be '{' because the document is an object.
  size_t i = SkipSpace(line, 0) + 1;  // past '{'
  for (;;) {
    i = SkipSpace(line, i);
    if (i >= line.size() || line[i] == '}') break;
    if (line[i] == ',') {
      ++i;
      continue;
    }
    size_t key_end = StringEnd(line, i);
    // The key token is parsed on its own so that escapes in the name are decoded before
    // lowercasing.
    auto key_json = ParseJSON(line.substr(i, key_end - i));
    if (!key_json || !key_json->is_string()) return Err("invalid export record");
    std::string key = ToLower(key_json->get<std::string>());
    // Steps over the colon and the whitespace on both sides of it, leaving i at the first
    // character of the value.
    i = SkipSpace(line, key_end) + 1;  // past ':'
    i = SkipSpace(line, i);
    size_t value_end = ValueEnd(line, i);
    std::string_view raw = line.substr(i, value_end - i);
    i = value_end;

    auto value = ParseJSON(raw);
    if (!value) return Err(value.error());
    const nlohmann::json& v = *value;
    // A null leaves dst untouched; any other non-string value is a type error reported through st.
    auto text = [&](std::string& dst) -> Status {
      if (v.is_null()) return Ok();
      if (!v.is_string()) return MemberType(key, "a string");
      dst = v.get<std::string>();
      return Ok();
    };
    Status st = Ok();
    if (key == "kind") {
      st = text(rec.kind);
    } else if (key == "id") {
      st = text(rec.id);
    } else if (key == "sink") {
      st = text(rec.sink);
    } else if (key == "payload") {
      // Keeps the raw value text whatever its JSON type, so the bytes committed are exactly those
      // in the export; DecodeEvent validates them later.
      rec.payload = std::string(raw);
    } else if (key == "pending") {
      // Cleared first so that a later duplicate replaces the list instead of extending it.
      rec.pending.clear();
      if (!v.is_null()) {
        if (!v.is_array()) return MemberType(key, "a list of strings");
        for (const auto& s : v) {
          if (!s.is_string()) return MemberType(key, "a list of strings");
          rec.pending.push_back(s.get<std::string>());
        }
      }
    } else if (key == "state") {
      std::string b64;
      // The base64 text is decoded here, so the size that ImportLocked checks against the budget
      // is the decoded size.
      st = text(b64);
      if (st) {
        auto bytes = Base64Decode(b64);
        if (!bytes) return Err(bytes.error());
        rec.state = std::move(*bytes);
      }
    } else if (key == "records") {
      // A JSON float such as 3.0 is not an integer here and is rejected.
      if (v.is_number_integer()) {
        rec.records = v.get<int64_t>();
      } else if (!v.is_null()) {
        return MemberType(key, "an integer");
      }
    }
    if (!st) return Err(st.error());
  }
  return rec;
}

}  // namespace

// mu_ stays held for the whole import and the final sync, so no other caller sees a half-imported
// log.
Status Queue::Import(const Context& ctx, std::istream& in) {
  std::lock_guard lock(mu_);
  Status result = ImportLocked(ctx, in);
  // Records go out one frame each but are flushed together here, finished or
  // not: an export of many thousand records would otherwise wait on as many
  // disk flushes, and nothing reads the log before the import returns.
  if (unsynced_) {
    unsynced_ = false;
    // The sync runs even when ImportLocked failed part way. A sync failure marks the queue failed
    // and its error replaces the import result.
    if (auto s = env_->Sync(fd_, path_); !s) {
      Error e = s.error().Wrap("WAL sync failed; reopen required: ");
      Fail(e);
      return Err(std::move(e));
    }
  }
  return result;
}

Status Queue::ImportLocked(const Context& ctx, std::istream& in) {
  if (auto s = CheckState(ctx); !s) return s;
  // Import is accepted only into a log with no events, checkpoint or receipts, and with nothing
  // written past the file header.
  if (!events_.empty() || state_ || receipts_.size() > 0 || end_ != wal::kFileHeaderSize) {
    return Err("import requires an empty WAL");
  }
  // The line limit leaves room for a base64 checkpoint at the full budget, which grows to four
  // thirds of its size, plus 2 MiB for other lines.
  LineReader lines(in, 2 * state_budget_ + 2097152, "export line too long",
                   "read export: input/output error");
  bool begun = false;
  bool ended = false;
  int64_t imported = 0;
  for (;;) {
    // Cancellation and deadline are checked before each line is read.
    if (auto s = ctx.Check(); !s) return s;
    auto next = lines.Next();
    if (!next) return Err(next.error());
    if (!next->has_value()) break;
    auto rec = DecodeRecord(**next);
    if (!rec) return Err(rec.error());
    // Before "begin" only "begin" is allowed, and after "end" any line at all is an error.
    if (ended || (!begun && rec->kind != "begin")) return Err("incomplete or invalid export");

    // The batch is cleared for every line, so each committed record forms its own batch.
    batch_.Clear();
    if (rec->kind == "begin") {
      if (begun || rec->id != kExportID) return Err("unsupported queue export");
      begun = true;
      // "begin" and "end" skip the increment below, so imported counts only the lines between
      // them.
      continue;
    } else if (rec->kind == "event") {
      auto event = model::DecodeEvent(rec->payload);
      if (!event) return Err(event.error());
      // The decoded event must carry the same ID as its record. Its payload must be under 1 MiB,
      // it must still be pending for at least one sink, and its ID must not already be in the log.
      if (rec->id.empty() || event->id != rec->id || rec->payload.size() >= 1048576 ||
          rec->pending.empty() || events_.count(rec->id) != 0) {
        return Err("invalid imported event");
      }
      if (bytes_ + rec->payload.size() + kEventOverhead > max_bytes_) {
        return Err(std::string(kErrFull), ErrorKind::kFull);
      }
      // Each pending sink must be enabled in this log and appear once; the inner loop compares it
      // with every earlier entry.
      for (size_t i = 0; i < rec->pending.size(); ++i) {
        const std::string& s = rec->pending[i];
        bool ok = std::find(sinks_.begin(), sinks_.end(), s) != sinks_.end();
        for (size_t j = 0; j < i && ok; ++j) ok = rec->pending[j] != s;
        if (!ok) return Err("invalid imported sink");
      }
      batch_.AddEvent(rec->id, rec->pending, rec->payload);
    } else if (rec->kind == "state") {
      if (rec->state.size() > state_budget_) return Err("imported checkpoint exceeds budget");
      batch_.AddCheckpoint(rec->state);
    } else if (rec->kind == "receipt") {
      if (rec->id.empty() || rec->id.size() > wal::kMaxReceiptID || rec->sink.empty() ||
          rec->sink.size() > wal::kMaxSinkName) {
        return Err("invalid imported receipt");
      }
      batch_.AddReceipt(rec->id, rec->sink);
    } else if (rec->kind == "end") {
      // Example: begin, two events, one receipt and end need records equal to 3.
      if (rec->records != imported) return Err("export record count mismatch");
      ended = true;
      continue;
    } else {
      return Err("unknown import record");
    }
    // Records are committed one by one, so a later failure leaves earlier ones in the temporary
    // log that ImportExportFile then discards.
    if (auto s = Commit(ctx, batch_, false); !s) return s;
    ++imported;
  }
  if (!ended) return Err("incomplete queue export");
  return Ok();
}

namespace {

// Removes the temporary log and its companions however the command ends.
struct TempLog {
  std::string path;
  ~TempLog() {
    // An empty path means no temporary file was created. Unlink errors are ignored, including for
    // companions that never existed.
    if (path.empty()) return;
    for (const char* suffix : {"", ".lock", ".compact"}) ::unlink((path + suffix).c_str());
  }
};

}  // namespace

Result<ImportSummary> ImportExportFile(const ImportOptions& o) {
  if (o.path.empty() || o.input.empty()) return Err("--path and --input required");

  struct stat st;
  // lstat does not follow links, so a dangling symbolic link at the destination also counts as
  // existing.
  if (::lstat(o.path.c_str(), &st) == 0) return Err("destination must not exist");
  // Any failure other than ENOENT is reported rather than treated as free.
  if (errno != ENOENT) return Err(SysError("lstat", o.path, errno));

  const std::string dir = DirName(o.path);
  if (auto s = PrepareDirectory(dir); !s) return Err(s.error());

  TempLog temp;
  std::string name = JoinPath(dir, ".vtl-import-XXXXXX");
  // mkstemp creates a uniquely named file in the destination's directory, keeping the later link
  // inside one file system. The descriptor is closed at once because Queue::Open reopens the file
  // by name.
  int tfd = ::mkstemp(name.data());
  if (tfd < 0) return Err(SysError("create", name, errno));
  // Set only after creation succeeds, so TempLog never unlinks a name this call did not create.
  temp.path = name;
  ::close(tfd);

  auto q = Queue::Open(temp.path, o.max_bytes, o.sinks, o.state_budget);
  if (!q) return Err(q.error());

  int ifd = ::open(o.input.c_str(), O_RDONLY | O_CLOEXEC);
  if (ifd < 0) return Err(SysError("open", o.input, errno));
  QueueStats stats;
  {
    // The stdio_filebuf takes ownership of ifd and closes it when buf leaves this scope.
    __gnu_cxx::stdio_filebuf<char> buf(ifd, std::ios::in);
    std::istream in(&buf);
    Context ctx;
    if (auto s = (*q)->Import(ctx, in); !s) return Err(s.error());
    auto got = (*q)->Stats(ctx);
    if (!got) return Err(got.error());
    stats = *got;
  }
  // The log is closed before linking, so it is complete under the temporary name before the
  // destination name appears.
  if (auto s = (*q)->Close(); !s) return Err(s.error());

  int rc;
  do {
    // link fails with EEXIST if the destination appeared since the lstat, so an existing file is
    // never replaced; only EINTR is retried.
    rc = ::link(temp.path.c_str(), o.path.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Err(SysError("link", temp.path + " " + o.path, errno));
  // The directory is synced so the new name survives a crash. TempLog then unlinks the temporary
  // name, leaving the destination as the only link.
  if (auto s = SyncDir(dir); !s) return Err(s.error());
  return ImportSummary{o.path, stats.events, stats.bytes};
}

}  // namespace vtl::queue
