/*
 * Opens a private archive directory and reads its segment files and JSON indexes from outside the
 * recorder. It groups segments into captures keyed "identity:episode" and flags issues for each
 * one. List does the grouping and checking. Protect writes or removes a capture's keep marker
 * while holding the retention lock. Export copies listed segments into a new directory with
 * SHA-256 checksums and a manifest, and Assemble joins one capture's segments into a single pcap
 * or stream file. Every entry point goes through OpenArchive, and Export and Assemble remove their
 * partial output if any step fails.
 */
#include "recording/catalog.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "base/fd.h"
#include "base/file.h"
#include "base/hash.h"
#include "base/json.h"
#include "wire/io.h"

namespace vtl::recording {

namespace {

// Used both as the copy buffer size in Export and as the flush threshold of OutBuffer.
constexpr size_t kCopyChunk = 64 * 1024;

// Parses the six characters at offset 37 as the sequence number, so "vtl-" plus 32 identity
// characters plus "-000001.pcap" gives 1. std::stoll throws if that slice is not numeric, so only
// names that passed IsSegmentName are passed in.
int64_t NameSequence(std::string_view segment_name) {
  return std::stoll(std::string(segment_name.substr(37, 6)));
}

bool IsStreamName(std::string_view segment_name) { return segment_name.ends_with(".stream"); }

// A recorder holds ".recording.lock" exclusively while it writes.
Result<bool> WriterActive(const Root& root) {
  // A missing lock file means no recorder has ever locked this archive, so no writer is active.
  auto fd = root.PrivateFile(kRecordingLockName, O_RDONLY);
  if (!fd) {
    if (fd.error().Is(ErrorKind::kNotFound)) return false;
    return Err(fd.error());
  }
  // A non-blocking shared lock succeeds only when nobody holds the exclusive lock.
  if (::flock(fd->get(), LOCK_SH | LOCK_NB) == 0) return false;
  // EWOULDBLOCK means another process holds the lock exclusively, so a recorder is writing.
  if (errno == EWOULDBLOCK) return true;
  return Err(SysError("lock", root.path() + "/.recording.lock", errno));
}

// Keeps only segment names and sorts them lexically. With zero-padded sequence numbers, this puts
// each identity's segments in sequence order, which List's legacy episode counting depends on.
Result<std::vector<std::string>> ArchiveNames(const Root& root) {
  auto names = root.Names(kMaxDirEntries);
  if (!names) return Err(names.error());
  // A directory listing longer than kMaxDirEntries is rejected rather than read in part.
  if (names->size() > kMaxDirEntries) return Err("archive directory entry limit");
  std::vector<std::string> segments;
  for (auto& n : *names)
    if (IsSegmentName(n)) segments.push_back(std::move(n));
  if (segments.size() > kMaxSegments) return Err("archive data segment limit is 4096");
  std::sort(segments.begin(), segments.end());
  return segments;
}

// An index is accepted only if it names this very file, has a sequence in range, is version 1 or
// 2, and carries an OPEN frame with no payload. Its event count must also be within kMaxEvents.
// Anything else is reported as index_invalid.
bool ValidIndex(const Metadata& m, std::string_view name) {
  return m.file == name && m.sequence >= 1 && m.sequence <= kMaxSequence &&
         (m.version == 1 || m.version == 2) && m.has_open && m.open.kind() == wire::Frame::OPEN &&
         m.open.payload().empty() && m.events.size() <= kMaxEvents;
}

// Reads exactly n bytes unless the input ends first.
Result<size_t> ReadFull(wire::Reader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = r.ReadSome(buf + got, n - got);
    if (!k) return Err(k.error());
    if (*k == 0) break;
    got += *k;
  }
  return got;
}

// Incremental SHA-256 over chunks that are fed in as they are copied. Hex finalizes the digest, so
// call it once, after the last Update.
class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256Stream() { EVP_MD_CTX_free(ctx_); }
  void Update(const char* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Hex() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
  }

 private:
  EVP_MD_CTX* ctx_;
};

// UTC timestamp with trailing zeros removed from the fraction. A remainder of 500000000 ns gives
// ".5Z", and a remainder of 0 gives just "Z".
std::string RFC3339Now() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string frac = fmt::format("{:09d}", ns % 1000000000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return std::string(buf) + (frac.empty() ? "" : "." + frac) + "Z";
}

// realpath resolves symlinks and "..", and fails if the path does not exist.
Result<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return Err(SysError("resolve", p, errno));
  return std::string(buf);
}

}  // namespace

// ordered_json keeps insertion order, so keys come out in this order. issues and
// protected_until_ns are left out when they are empty or zero.
nlohmann::ordered_json ArchiveJSON(const Archive& a) {
  nlohmann::ordered_json j;
  j["id"] = a.id;
  j["capture_id"] = a.capture_id;
  j["source"] = a.source;
  j["service"] = a.service;
  j["protocol"] = a.protocol;
  j["connection_id"] = a.connection_id;
  auto segs = nlohmann::ordered_json::array();
  for (const auto& s : a.segments) segs.push_back(MetadataJSON(s));
  j["segments"] = std::move(segs);
  j["bytes"] = a.bytes;
  j["closed"] = a.closed;
  j["active"] = a.active;
  j["incomplete"] = a.incomplete;
  if (!a.issues.empty()) j["issues"] = a.issues;
  if (a.protected_until_ns != 0) j["protected_until_ns"] = a.protected_until_ns;
  return j;
}

nlohmann::ordered_json BundleJSON(const Bundle& b) {
  nlohmann::ordered_json j;
  j["version"] = b.version;
  j["created"] = b.created;
  j["uid"] = b.uid;
  auto archives = nlohmann::ordered_json::array();
  for (const auto& a : b.archives) archives.push_back(ArchiveJSON(a));
  j["archives"] = std::move(archives);
  auto files = nlohmann::ordered_json::array();
  for (const auto& f : b.files)
    files.push_back(
        nlohmann::ordered_json{{"name", f.name}, {"sha256", f.sha256}, {"bytes", f.bytes}});
  j["files"] = std::move(files);
  return j;
}

// lstat does not follow a symlink, so a link to a directory is not S_ISDIR and is rejected. Any
// group or other permission bit also fails the check.
Result<Root> OpenArchive(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return Err(SysError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0)
    return Err("archive directory must be private (0700)");
  return Root::Open(dir);
}

Result<std::vector<Archive>> List(const std::string& dir, const Query& q) {
  auto root = OpenArchive(dir);
  if (!root) return Err(root.error());
  // Checked once per call. The answer decides, for every unsealed segment, whether it counts as
  // active or as an abandoned tail.
  auto writer = WriterActive(*root);
  if (!writer) return Err(writer.error());
  auto names = ArchiveNames(*root);
  if (!names) return Err(names.error());

  std::map<std::string, Archive> archives;
  // Counts OPEN frames seen so far in stream files that carry no version 2 episode. This relies on
  // names arriving in sorted sequence order.
  std::map<std::string, int64_t> legacy_episodes;  // per identity, stream files
  for (const std::string& name : *names) {
    auto fd = root->PrivateFile(name, O_RDONLY);
    if (!fd) {
      if (fd.error().Is(ErrorKind::kNotFound)) continue;  // evicted meanwhile
      return Err(fd.error());
    }
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return Err(SysError("stat", dir + "/" + name, errno));
    const int64_t size = st.st_size;
    const std::string identity = SegmentIdentity(name);

    // These defaults describe a segment with no usable index: incomplete, with index_unavailable.
    // A valid index replaces all of them at once.
    Metadata m;
    m.file = name;
    m.incomplete = true;
    m.issues = {"index_unavailable"};
    bool indexed = false;
    auto text = root->ReadPrivate(name + ".json", kMaxIndexBytes);
    if (text) {
      Metadata parsed;
      // If the index is oversized, undecodable or fails ValidIndex, the default metadata stays and
      // only the issue changes to index_invalid.
      if (text->size() <= kMaxIndexBytes && DecodeMetadata(*text, parsed) &&
          ValidIndex(parsed, name)) {
        m = std::move(parsed);
        indexed = true;
      } else {
        m.issues = {"index_invalid"};
      }
    } else if (!text.error().Is(ErrorKind::kNotFound)) {
      return Err(text.error());
    }

    int64_t episode = 0;
    // A version 2 index with an episode is used as is. In a stream file, a leading OPEN frame
    // starts a new episode: segments 1 (OPEN), 2 (DATA) and 3 (OPEN) get episodes 1, 1 and 2. Any
    // other segment takes its own sequence number as its episode, so it forms a separate capture.
    if (indexed && m.version == 2 && m.episode >= 1) {
      episode = m.episode;
    } else if (IsStreamName(name)) {
      wire::FdReader raw(fd->get());
      auto first = wire::Read(raw);
      // operator[] creates the counter at 0 the first time an identity is seen.
      int64_t& current = legacy_episodes[identity];
      if (first && first->kind() == wire::Frame::OPEN) {
        episode = ++current;
      } else if (current > 0) {
        episode = current;
      } else {
        // No OPEN frame has been seen for this identity yet, so the episode stays 0.
        m.AddIssue("missing_prefix");
      }
    } else {
      episode = NameSequence(name);
      if (m.continuation || m.sequence > 1 || NameSequence(name) > 1)
        m.AddIssue("legacy_segment_boundary");
    }

    // Identity "aaa…" with episode 2 gives the id "aaa…:2".
    std::string id = fmt::format("{}:{}", identity, episode);
    auto [it, fresh] = archives.try_emplace(id);
    Archive& a = it->second;
    // The capture's identity fields come from its first segment in sorted order, and later
    // segments are compared against them. closed starts true, and any unsealed segment clears it.
    if (fresh) {
      a.id = id;
      a.capture_id = identity;
      a.source = m.source;
      a.service = m.open.service();
      a.protocol = m.open.protocol();
      a.connection_id = m.open.connection_id();
      a.closed = true;
      // The capture starts with the protection from the identity's keep marker. Any segment's own
      // protected_until_ns can later raise it.
      auto pin = PinUntil(*root, identity);
      if (!pin) return Err(pin.error());
      a.protected_until_ns = *pin;
    }
    // An unsealed segment with no recorder holding the lock is treated as an abandoned tail. Its
    // byte count is taken from the real file size, so it is not also reported as size_mismatch.
    if (!m.closed) {
      m.AddIssue("not_sealed");
      if (!*writer) {
        m.bytes = size;
        m.AddIssue("unclean_tail");
      }
    }
    if (size != m.bytes) m.AddIssue("size_mismatch");
    // A segment without an OPEN context never matches. An unindexed segment therefore always gets
    // identity_mismatch, as the tests expect.
    if (!m.has_open || m.open.connection_id() != a.connection_id || m.source != a.source)
      m.AddIssue("identity_mismatch");
    a.protected_until_ns = std::max(a.protected_until_ns, m.protected_until_ns);
    // Sums actual file sizes, not the sizes recorded in the indexes.
    a.bytes += size;
    if (!m.closed) {
      a.closed = false;
      // A capture is active only when one of its segments is unsealed and a recorder holds the
      // lock at the same time.
      if (*writer) a.active = true;
    }
    if (m.incomplete) a.incomplete = true;
    for (const auto& i : m.issues) a.issues.push_back(i);
    a.segments.push_back(std::move(m));
  }

  std::vector<Archive> out;
  for (auto& [id, a] : archives) {
    std::sort(a.segments.begin(), a.segments.end(),
              [](const Metadata& x, const Metadata& y) { return x.file < y.file; });
    // There is a gap if the first segment is not the episode_start its index records, or if two
    // neighbouring segments are not consecutive. For example, segments 1 and 3 give 3 != 1+1,
    // which sets missing_segment.
    bool gap = false;
    // front() is safe here because every map entry received at least one segment when it was
    // created.
    const int64_t first_seq = NameSequence(a.segments.front().file);
    if (a.segments.front().episode_start >= 1 && first_seq != a.segments.front().episode_start)
      gap = true;
    for (size_t i = 1; i < a.segments.size(); ++i)
      if (NameSequence(a.segments[i].file) != NameSequence(a.segments[i - 1].file) + 1) gap = true;
    if (gap) {
      a.incomplete = true;
      a.issues.push_back("missing_segment");
    }
    // Filters run after the gap check. q.id matches either the full id or just the capture
    // identity, so an identity alone selects all of its episodes.
    if (!q.id.empty() && q.id != a.id && q.id != a.capture_id) continue;
    if (!q.connection_id.empty() && q.connection_id != a.connection_id) continue;
    if (!q.service.empty() && q.service != a.service) continue;
    if (!q.protocol.empty() && q.protocol != a.protocol) continue;
    if (!q.event_id.empty() &&
        std::none_of(a.segments.begin(), a.segments.end(),
                     [&](const Metadata& m) { return m.HasEvent(q.event_id); }))
      continue;
    // Several segments can add the same issue, so issues are sorted and duplicates removed.
    std::sort(a.issues.begin(), a.issues.end());
    a.issues.erase(std::unique(a.issues.begin(), a.issues.end()), a.issues.end());
    out.push_back(std::move(a));
  }
  // The map already orders by archive id.
  return out;
}

// Holds the retention lock for the whole operation. The marker records an absolute deadline, so it
// survives without knowing when it was written.
Status Protect(const std::string& dir, const std::string& identity, int64_t duration_ns) {
  if (!IsCaptureIdentity(identity) || duration_ns < 0 || duration_ns > kMaxProtectNanos)
    return Err("invalid capture identity or protection duration");
  auto root = OpenArchive(dir);
  if (!root) return Err(root.error());
  auto lock = RetentionLock::Take(*root);
  if (!lock) return Err(lock.error());
  const std::string marker = KeepName(identity);
  if (duration_ns == 0) {
    // Removing a marker that does not exist counts as success.
    if (auto st = root->Remove(marker); !st) {
      if (st.error().Is(ErrorKind::kNotFound)) return Ok();
      return st;
    }
    // The removal must survive a crash as much as the marker did.
    return root->Sync();
  }
  // A new marker is written only while at least one segment of this identity is still in the
  // directory.
  auto names = root->Names(kMaxDirEntries);
  if (!names) return Err(names.error());
  bool exists = std::any_of(names->begin(), names->end(), [&](const std::string& n) {
    return IsSegmentName(n) && SegmentIdentity(n) == identity;
  });
  if (!exists) return Err("capture no longer exists");
  // until_ns is computed as now + duration, for example now + kNanosPerHour for one hour of
  // protection.
  nlohmann::json doc{{"uid", static_cast<int64_t>(::getuid())},
                     {"until_ns", NowNanos() + duration_ns}};
  return root->WriteDurable(marker, EncodeJSON(doc) + "\n");
}

// Exports every capture that matches the query into a new directory named by out. If anything
// fails, the directory is deleted.
Result<Bundle> Export(const Context& ctx, const std::string& dir, const Query& q,
                      const std::string& out) {
  auto archive_abs = RealPath(dir);
  if (!archive_abs) return Err(archive_abs.error());
  // The output does not exist yet, so only its parent is resolved and the base name is appended.
  auto parent_abs = RealPath(DirName(out));
  if (!parent_abs) return Err(parent_abs.error());
  std::string out_abs = JoinPath(*parent_abs, BaseName(out));
  std::string rel = std::filesystem::path(out_abs).lexically_relative(*archive_abs).string();
  // With archive /x/arch, output /x/arch/sub gives "sub" and is rejected, while /x/out gives
  // "../out" and is accepted.
  if (!rel.starts_with("..")) return Err("export directory must be outside the managed archive");

  auto archives = List(dir, q);
  if (!archives) return Err(archives.error());
  if (archives->empty()) return Err("no matching capture");
  // Only captures still being written block the export. Unsealed captures with no active writer
  // are copied as they are.
  for (const auto& a : *archives)
    if (a.active)
      return Err(fmt::format(
          "capture {} is not sealed; close its connection or stop the analyzer first", a.id));
  auto root = OpenArchive(dir);
  if (!root) return Err(root.error());

  // mkdir must create the directory itself, so an existing output fails with EEXIST. EINTR is
  // retried.
  while (::mkdir(out_abs.c_str(), 0700) != 0) {
    if (errno != EINTR) return Err(SysError("mkdir", out_abs, errno));
  }
  // Deletes the whole output tree on any early return. It is disarmed only after the manifest and
  // the directory sync have succeeded.
  struct Cleanup {
    std::string path;
    bool armed = true;
    ~Cleanup() {
      if (!armed) return;
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } cleanup{out_abs};

  // Creates a new file with O_EXCL and O_NOFOLLOW, syncs it, and checks close before returning the
  // file's name, checksum and size.
  auto write_new = [&](const std::string& name, std::string_view data) -> Result<ExportFile> {
    std::string path = out_abs + "/" + name;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return Err(SysError("create", path, errno));
    if (auto st = WriteAll(fd.get(), data, path); !st) return Err(st.error());
    if (::fsync(fd.get()) != 0) return Err(SysError("sync", path, errno));
    if (::close(fd.release()) != 0) return Err(SysError("close", path, errno));
    return ExportFile{name, Sha256Hex(data), static_cast<int64_t>(data.size())};
  };

  Bundle b;
  b.created = RFC3339Now();
  b.uid = ::getuid();
  auto buf = std::make_unique<char[]>(kCopyChunk);
  for (const auto& a : *archives) {
    for (const auto& seg : a.segments) {
      // Cancellation is checked before each segment and again before each chunk.
      if (auto st = ctx.Check(); !st) return Err(st.error());
      auto in = root->PrivateFile(seg.file, O_RDONLY);
      if (!in) return Err(in.error());
      struct stat st;
      if (::fstat(in->get(), &st) != 0) return Err(SysError("stat", dir + "/" + seg.file, errno));
      // The file must still have exactly the size that List recorded. Any growth or shrinking
      // since then, or a negative index size, fails the export.
      if (seg.bytes < 0 || st.st_size != seg.bytes)
        return Err("capture changed or has an inconsistent index: " + seg.file);
      std::string path = out_abs + "/" + seg.file;
      UniqueFd outfd(
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!outfd) return Err(SysError("create", path, errno));
      Sha256Stream sha;
      // Copies exactly seg.bytes bytes and hashes them while copying. An early end of file is an
      // error.
      int64_t left = seg.bytes;
      while (left > 0) {
        if (auto c = ctx.Check(); !c) return Err(c.error());
        size_t want = static_cast<size_t>(std::min<int64_t>(left, kCopyChunk));
        ssize_t n = ::read(in->get(), buf.get(), want);
        if (n < 0) {
          if (errno == EINTR) continue;
          return Err(SysError("read", dir + "/" + seg.file, errno));
        }
        if (n == 0) return Err(dir + "/" + seg.file + ": unexpected EOF");
        sha.Update(buf.get(), static_cast<size_t>(n));
        if (auto w = WriteAll(outfd.get(), std::string_view(buf.get(), n), path); !w)
          return Err(w.error());
        left -= n;
      }
      if (::fsync(outfd.get()) != 0) return Err(SysError("sync", path, errno));
      if (::close(outfd.release()) != 0) return Err(SysError("close", path, errno));
      // files lists each segment followed by its index. The manifest itself is not listed, because
      // it is written after this list is complete.
      b.files.push_back(ExportFile{seg.file, sha.Hex(), seg.bytes});
      // The index written out is the metadata re-encoded by List, including any issues it found,
      // not the archive's original JSON file.
      auto idx = write_new(seg.file + ".json", EncodeMetadata(seg));
      if (!idx) return Err(idx.error());
      b.files.push_back(*idx);
    }
  }
  b.archives = std::move(*archives);
  auto manifest = write_new("manifest.json", PrintOrderedJSON(BundleJSON(b)));
  if (!manifest) return Err(manifest.error());
  // Syncing the directory makes the new entries durable before the cleanup is disarmed.
  if (auto st = SyncDir(out_abs); !st) return Err(st.error());
  cleanup.armed = false;
  return b;
}

namespace {

// Collects output and writes it in large pieces.
class OutBuffer {
 public:
  OutBuffer(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Status Add(std::string_view s) {
    buf_.append(s);
    return buf_.size() >= kCopyChunk ? Flush() : Ok();
  }
  Status Flush() {
    auto st = WriteAll(fd_, buf_, path_);
    buf_.clear();
    return st;
  }

 private:
  int fd_;
  std::string path_;
  std::string buf_;
};

uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }

// Each segment's 24-byte global header gives the byte order and the timestamp unit through its
// magic number. The output gets one header, built from the first segment's link type, and every
// later segment must use the same link type. Each record is then rewritten with a nanosecond
// timestamp.
Status AssemblePcap(const Context& ctx, const Root& root, const Archive& a, OutBuffer& out) {
  bool started = false;
  uint32_t link = 0;
  std::string rec;
  std::vector<char> data;
  for (const auto& seg : a.segments) {
    auto fd = root.PrivateFile(seg.file, O_RDONLY);
    if (!fd) return Err(fd.error());
    const std::string where = root.path() + "/" + seg.file;
    wire::FdReader raw(fd->get());
    wire::BufferedReader in(raw);
    char hdr[24];
    auto n = ReadFull(in, hdr, 24);
    if (!n) return Err(n.error());
    if (*n != 24) return Err(where + ": truncated PCAP header");
    uint32_t magic;
    std::memcpy(&magic, hdr, 4);
    bool swap = false, nanos = true;
    // Magic 0xa1b23c4d marks nanosecond timestamps and 0xa1b2c3d4 marks microseconds. Their
    // byte-swapped forms mean the file uses the other byte order.
    if (magic == 0xa1b23c4d) {
    } else if (magic == Swap32(0xa1b23c4d)) {
      swap = true;
    } else if (magic == 0xa1b2c3d4) {
      nanos = false;
    } else if (magic == Swap32(0xa1b2c3d4)) {
      swap = true;
      nanos = false;
    } else {
      return Err(where + ": not a PCAP file");
    }
    auto u32 = [&](const char* p) {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return swap ? Swap32(v) : v;
    };
    // The link type is the last 32-bit field of the global header, at offset 20.
    uint32_t seg_link = u32(hdr + 20);
    if (!started) {
      link = seg_link;
      started = true;
      if (auto st = out.Add(PcapFileHeader(link)); !st) return st;
    } else if (seg_link != link) {
      return Err("capture link type changed");
    }
    for (;;) {
      if (auto st = ctx.Check(); !st) return st;
      char rh[16];
      auto k = ReadFull(in, rh, 16);
      if (!k) return Err(k.error());
      // Ending exactly at a record boundary means the segment is finished.
      if (*k == 0) break;
      if (*k != 16) return Err(where + ": truncated PCAP record");
      uint32_t sec = u32(rh), frac = u32(rh + 4), caplen = u32(rh + 8), len = u32(rh + 12);
      // caplen is bounded before the buffer is resized, so a corrupt length cannot force a huge
      // allocation.
      if (caplen > kSnapLength) return Err(where + ": PCAP record exceeds the snap length");
      data.resize(caplen);
      auto d = ReadFull(in, data.data(), caplen);
      if (!d) return Err(d.error());
      if (*d != caplen) return Err(where + ": truncated PCAP record");
      // With microseconds, sec 1 and frac 500 give 1000000000 + 500000 ns.
      int64_t ts = static_cast<int64_t>(sec) * 1000000000 + (nanos ? frac : int64_t{frac} * 1000);
      rec.clear();
      AppendPcapRecord(rec, ts, caplen, len,
                       std::span(reinterpret_cast<const uint8_t*>(data.data()), caplen));
      if (auto st = out.Add(rec); !st) return st;
    }
  }
  return Ok();
}

// Copies frames from every segment in order, and each frame must carry the capture's connection
// id. Exactly one OPEN frame may appear. If the first frame is not OPEN, the segment index's OPEN
// frame is written first and marked incomplete.
Status AssembleStream(const Context& ctx, const Root& root, const Archive& a, OutBuffer& out) {
  bool opened = false, any = false;
  wire::Frame f;
  for (const auto& seg : a.segments) {
    auto fd = root.PrivateFile(seg.file, O_RDONLY);
    if (!fd) return Err(fd.error());
    wire::FdReader raw(fd->get());
    wire::BufferedReader in(raw);
    for (;;) {
      if (auto st = ctx.Check(); !st) return st;
      if (auto st = wire::ReadInto(in, f); !st) {
        // The end of one segment moves on to the next segment.
        if (st.error().Is(ErrorKind::kEndOfStream)) break;
        return Err(st.error().Wrap(root.path() + "/" + seg.file + ": "));
      }
      if (f.connection_id() != a.connection_id) return Err("capture connection identity changed");
      if (f.kind() == wire::Frame::OPEN) {
        if (opened) return Err("multiple capture episodes in one replay input");
        // A real OPEN frame is marked incomplete when the listing found gaps or missing indexes
        // for this capture.
        if (a.incomplete) f.set_incomplete(true);
        opened = true;
      } else if (!opened) {
        if (!seg.has_open) return Err("capture has no OPEN context");
        wire::Frame open = seg.open;
        open.set_incomplete(true);
        auto enc = wire::Encode(open);
        if (!enc) return Err(enc.error());
        if (auto st = out.Add(*enc); !st) return st;
        opened = true;
      }
      auto enc = wire::Encode(f);
      if (!enc) return Err(enc.error());
      if (auto st = out.Add(*enc); !st) return st;
      any = true;
    }
  }
  // At least one frame must have been copied.
  if (!any) return Err("empty stream capture");
  return Ok();
}

}  // namespace

// Captures from "network" are rebuilt as pcap, and all others as stream. The output is created
// exclusively and unlinked on any failure before the final close.
Result<std::string> Assemble(const Context& ctx, const std::string& dir, const std::string& out,
                             const Archive& a) {
  auto root = OpenArchive(dir);
  if (!root) return Err(root.error());
  UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Err(SysError("create", out, errno));
  struct Cleanup {
    std::string path;
    bool armed = true;
    ~Cleanup() {
      if (armed) ::unlink(path.c_str());
    }
  } cleanup{out};
  std::string format = a.source == "network" ? "pcap" : "stream";
  OutBuffer buf(fd.get(), out);
  Status st =
      format == "pcap" ? AssemblePcap(ctx, *root, a, buf) : AssembleStream(ctx, *root, a, buf);
  if (!st) return Err(st.error());
  // The flush must come before fsync, or the buffered tail would be missing from the file.
  if (auto f = buf.Flush(); !f) return Err(f.error());
  if (::fsync(fd.get()) != 0) return Err(SysError("sync", out, errno));
  if (::close(fd.release()) != 0) return Err(SysError("close", out, errno));
  cleanup.armed = false;
  return format;
}

}  // namespace vtl::recording
