// Reading the archive from outside the recorder (also while it runs):
// captures grouped by identity and episode and checked for gaps and
// tampering, keep markers, export bundles with checksums, and one capture
// re-assembled into a single replayable file.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "recording/format.h"

namespace vtl::recording {

// One capture (identity and episode) as listed.
struct Archive {
  std::string id;  // capture identity ":" episode
  std::string capture_id;
  std::string source;
  std::string service;
  std::string protocol;
  std::string connection_id;
  std::vector<Metadata> segments;
  int64_t bytes = 0;
  bool closed = true;
  bool active = false;
  bool incomplete = false;
  std::vector<std::string> issues;
  int64_t protected_until_ns = 0;

  bool Protected(int64_t now_ns) const { return now_ns < protected_until_ns; }
};

nlohmann::ordered_json ArchiveJSON(const Archive& a);

// Empty members do not filter.
struct Query {
  std::string event_id;
  std::string connection_id;
  std::string service;
  std::string protocol;
  std::string id;  // capture identity or archive id
};

struct ExportFile {
  std::string name;
  std::string sha256;
  int64_t bytes = 0;
};

struct Bundle {
  int64_t version = 1;
  std::string created;
  int64_t uid = 0;
  std::vector<Archive> archives;
  std::vector<ExportFile> files;
};

nlohmann::ordered_json BundleJSON(const Bundle& b);

// The archive directory must be a private directory; opened as a root.
Result<Root> OpenArchive(const std::string& dir);

Result<std::vector<Archive>> List(const std::string& dir, const Query& q);
// Protects every segment of a capture identity for duration_ns from now; 0
// removes the protection.
Status Protect(const std::string& dir, const std::string& identity, int64_t duration_ns);
Result<Bundle> Export(const Context& ctx, const std::string& dir, const Query& q,
                      const std::string& out);
// Writes the capture into out (created, must not exist); returns "pcap" or
// "stream".
Result<std::string> Assemble(const Context& ctx, const std::string& dir, const std::string& out,
                             const Archive& a);

inline constexpr int64_t kMaxProtectNanos = 365LL * 24 * kNanosPerHour;

}  // namespace vtl::recording
