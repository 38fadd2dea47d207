// What the recording archive holds on disk: file names, the segment index
// (Metadata), keep markers, PCAP framing, and the archive directory opened
// as a confined root through which every archive file is opened privately.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "recording/trigger.h"
#include "wire/frame.h"

namespace vtl::recording {

inline constexpr std::string_view kRecordingLockName = ".recording.lock";
inline constexpr std::string_view kRetentionLockName = ".retention.lock";
inline constexpr size_t kMaxIndexBytes = 32768;
inline constexpr size_t kMaxKeepBytes = 1024;
inline constexpr size_t kMaxEvents = 32;
inline constexpr size_t kMaxIssues = 8;
inline constexpr size_t kMaxDirEntries = 16384;
inline constexpr size_t kMaxSegments = 4096;
inline constexpr int64_t kMaxSequence = 999999;
inline constexpr uint32_t kSnapLength = 1048576;
inline constexpr size_t kPcapHeaderBytes = 24;
inline constexpr size_t kPcapRecordHeaderBytes = 16;
inline constexpr uint32_t kPcapMagicNanos = 0xa1b23c4d;
inline constexpr int64_t kNanosPerHour = 3600LL * 1000000000LL;

// "vtl-" 32 hex "-" 6 digits ".pcap" or ".stream".
bool IsSegmentName(std::string_view name);
// ".keep-" 32 hex ".json".
bool IsKeepName(std::string_view name);
bool IsCaptureIdentity(std::string_view id);
// The capture identity of a segment name (its second "-" part).
std::string SegmentIdentity(std::string_view segment_name);
std::string SegmentName(std::string_view identity, int64_t sequence, std::string_view source);
std::string KeepName(std::string_view identity);

// The index of one segment (file segment name + ".json").
struct Metadata {
  int64_t version = 2;
  std::string source;
  wire::Frame open;
  bool has_open = false;
  std::string file;
  int64_t sequence = 0;
  bool continuation = false;
  bool incomplete = false;
  std::vector<std::string> issues;
  std::vector<Trigger> events;
  uint64_t records = 0;
  int64_t bytes = 0;
  bool closed = false;
  int64_t episode = 0;
  int64_t episode_start = 0;
  int64_t started_ns = 0;
  int64_t ended_ns = 0;
  int64_t protected_until_ns = 0;

  // Sets incomplete and lists the issue unless it is listed already or the
  // list is full. True when the issue list changed.
  bool AddIssue(std::string_view issue);
  bool HasEvent(std::string_view event_id) const;
};

// Keys in the index's order; zero-valued optional keys left out.
nlohmann::ordered_json MetadataJSON(const Metadata& m);
// Indented by two spaces, with a trailing line feed.
std::string EncodeMetadata(const Metadata& m);
// Fills m key by key; on a malformed document the members decoded before the
// fault stay set and the error is returned.
Status DecodeMetadata(std::string_view text, Metadata& m);

// The OPEN frame as an object keyed by field names, zero values and the
// payload left out, kind as its number.
nlohmann::ordered_json FrameJSON(const wire::Frame& f);
Status FrameFromJSON(const nlohmann::json& j, wire::Frame& f);

// PCAP with nanosecond timestamps, written in host byte order.
std::string PcapFileHeader(uint32_t link_type);
void AppendPcapRecord(std::string& out, int64_t timestamp_ns, uint32_t captured_length,
                      uint32_t length, std::span<const uint8_t> data);

// The archive directory, opened once; names below it are single path
// components (never "/" or ".."), opened without following links.
class Root {
 public:
  Root() = default;
  // dir must be a directory reached without following a final link.
  static Result<Root> Open(const std::string& dir);

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  void Close() { fd_.reset(); }

  // The private-file routine: O_NOFOLLOW|O_NONBLOCK, mode 0600, truncation
  // applied last; the file must be a private regular file with one link.
  Result<UniqueFd> PrivateFile(std::string_view name, int flags) const;
  Result<struct stat> Lstat(std::string_view name) const;
  // kNotFound when missing.
  Status Remove(std::string_view name) const;
  // Renames and flushes the directory, so the new name survives a crash.
  Status Rename(std::string_view from, std::string_view to) const;
  Status Sync() const;
  // At most max + 1 names (without "." and ".."), so a caller can refuse more.
  Result<std::vector<std::string>> Names(size_t max) const;
  // Writes name + ".tmp" privately, syncs it, renames it onto name.
  Status WriteDurable(std::string_view name, std::string_view data) const;
  // Reads at most max + 1 bytes of a private file.
  Result<std::string> ReadPrivate(std::string_view name, size_t max) const;

 private:
  std::string Where(std::string_view name) const;
  std::string path_;
  UniqueFd fd_;
};

// The exclusive, blocking archive-wide deletion lock; released when it dies.
class RetentionLock {
 public:
  static Result<RetentionLock> Take(const Root& root);
  RetentionLock(RetentionLock&&) = default;
  RetentionLock& operator=(RetentionLock&&) = default;

 private:
  RetentionLock() = default;
  UniqueFd fd_;
};

// until_ns of a capture's keep marker; 0 when it has none.
Result<int64_t> PinUntil(const Root& root, std::string_view identity);
// Whether a segment is protected at now_ns by its keep marker or its own
// event protection.
Result<bool> IsProtected(const Root& root, std::string_view segment_name,
                         int64_t protected_until_ns, int64_t now_ns);

int64_t NowNanos();

}  // namespace vtl::recording
