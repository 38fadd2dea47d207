/*
 * Names and encodes the files of a recording archive and guards access to its directory. Segments
 * are named "vtl-<32 hex identity>-<6-digit sequence>" with .pcap or .stream. Keep markers are
 * ".keep-<identity>.json". Metadata goes to and from ordered JSON, with the open frame mapped
 * field by field through protobuf reflection. Root holds a directory descriptor, and every entry
 * is reached by name through the *at calls, so later changes to the path do not redirect them.
 * Durable writes go through a temporary file, fsync, rename and a directory sync. IsProtected
 * joins a keep marker with the index's own protection time.
 */
#include "recording/format.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/json.h"

namespace vtl::recording {

namespace {

// Uppercase is rejected, so an identity has only one spelling. An empty view passes, so callers
// check the length themselves.
bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void PutLE32(std::string& out, uint32_t v) {
  // Host byte order: readers tell the order from the magic number.
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

// Uses the same host order as PutLE32.
void PutLE16(std::string& out, uint16_t v) {
  char b[2];
  std::memcpy(b, &v, 2);
  out.append(b, 2);
}

}  // namespace

bool IsCaptureIdentity(std::string_view id) { return id.size() == 32 && IsLowerHex(id); }

bool IsSegmentName(std::string_view name) {
  // vtl- (4) + 32 + - (1) + 6 + .pcap | .stream
  if (name.size() < 4 + 32 + 1 + 6 + 5 || !name.starts_with("vtl-")) return false;
  // For "vtl-<id>-000007.pcap", the identity takes bytes 4..35, the dash is at 36 and the digits
  // are at 37..42. The extension starts at 43 and must match exactly.
  if (!IsCaptureIdentity(name.substr(4, 32)) || name[36] != '-') return false;
  if (!IsDigits(name.substr(37, 6))) return false;
  std::string_view ext = name.substr(43);
  return ext == ".pcap" || ext == ".stream";
}

// The name must be exactly 43 bytes: the 6-byte ".keep-" prefix, the 32-byte identity and the
// 5-byte ".json" suffix.
bool IsKeepName(std::string_view name) {
  return name.size() == 6 + 32 + 5 && name.starts_with(".keep-") && name.ends_with(".json") &&
         IsCaptureIdentity(name.substr(6, 32));
}

// The caller must pass a name that IsSegmentName accepted, because the identity is cut at fixed
// offsets.
std::string SegmentIdentity(std::string_view segment_name) {
  return std::string(segment_name.substr(4, 32));
}

std::string SegmentName(std::string_view identity, int64_t sequence, std::string_view source) {
  // {:06d} zero-pads, so sequence 7 becomes "000007". The "network" source gets .pcap and any
  // other source gets .stream.
  return fmt::format("vtl-{}-{:06d}.{}", identity, sequence,
                     source == "network" ? "pcap" : "stream");
}

std::string KeepName(std::string_view identity) {
  return ".keep-" + std::string(identity) + ".json";
}

bool Metadata::AddIssue(std::string_view issue) {
  // The metadata is marked incomplete on every call, even when the issue is a duplicate or the
  // list is already at kMaxIssues. The return value is true only when the issue was stored.
  incomplete = true;
  if (std::find(issues.begin(), issues.end(), issue) != issues.end()) return false;
  if (issues.size() >= kMaxIssues) return false;
  issues.emplace_back(issue);
  return true;
}

bool Metadata::HasEvent(std::string_view event_id) const {
  return std::any_of(events.begin(), events.end(),
                     [&](const Trigger& t) { return t.event_id == event_id; });
}

nlohmann::ordered_json FrameJSON(const wire::Frame& f) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  const auto* d = f.GetDescriptor();
  const auto* r = f.GetReflection();
  using FD = google::protobuf::FieldDescriptor;
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* fd = d->field(i);
    // The payload is never written. Unset fields are skipped, so FrameFromJSON leaves them at
    // their defaults on the way back.
    if (fd->name() == "payload" || !r->HasField(f, fd)) continue;
    switch (fd->cpp_type()) {
      case FD::CPPTYPE_UINT32:
        j[fd->name()] = r->GetUInt32(f, fd);
        break;
      case FD::CPPTYPE_INT32:
        j[fd->name()] = r->GetInt32(f, fd);
        break;
      case FD::CPPTYPE_UINT64:
        j[fd->name()] = r->GetUInt64(f, fd);
        break;
      case FD::CPPTYPE_INT64:
        j[fd->name()] = r->GetInt64(f, fd);
        break;
      case FD::CPPTYPE_BOOL:
        j[fd->name()] = r->GetBool(f, fd);
        break;
      case FD::CPPTYPE_ENUM:
        j[fd->name()] = r->GetEnumValue(f, fd);
        break;
      case FD::CPPTYPE_STRING:
        j[fd->name()] = r->GetString(f, fd);
        break;
      // Fields of other kinds, such as messages or floating point, are dropped.
      default:
        break;
    }
  }
  return j;
}

Status FrameFromJSON(const nlohmann::json& j, wire::Frame& f) {
  if (!j.is_object()) return Err("open frame must be an object");
  const auto* d = f.GetDescriptor();
  const auto* r = f.GetReflection();
  using FD = google::protobuf::FieldDescriptor;
  for (const auto& [key, v] : j.items()) {
    const FD* fd = d->FindFieldByName(key);
    if (fd == nullptr) continue;  // a later layout's field
    // A frame that names the payload is refused, not ignored.
    if (fd->name() == "payload") return Err("open frame carries a payload");
    bool ok = true;
    switch (fd->cpp_type()) {
      case FD::CPPTYPE_UINT32:
        // Only non-negative integers that fit in 32 bits are accepted, so -1 and 4294967296 are
        // both refused.
        ok = v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX;
        if (ok) r->SetUInt32(&f, fd, static_cast<uint32_t>(v.get<uint64_t>()));
        break;
      case FD::CPPTYPE_UINT64:
        ok = v.is_number_unsigned();
        if (ok) r->SetUInt64(&f, fd, v.get<uint64_t>());
        break;
      case FD::CPPTYPE_INT64:
        ok = v.is_number_integer();
        if (ok) r->SetInt64(&f, fd, v.get<int64_t>());
        break;
      case FD::CPPTYPE_INT32:
        ok = v.is_number_integer();
        if (ok) r->SetInt32(&f, fd, static_cast<int32_t>(v.get<int64_t>()));
        break;
      case FD::CPPTYPE_BOOL:
        ok = v.is_boolean();
        if (ok) r->SetBool(&f, fd, v.get<bool>());
        break;
      case FD::CPPTYPE_ENUM:
        // Enum values are accepted only as integers in 0..1000.
        ok = v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= 1000;
        if (ok) r->SetEnumValue(&f, fd, static_cast<int>(v.get<int64_t>()));
        break;
      case FD::CPPTYPE_STRING:
        ok = v.is_string();
        if (ok) r->SetString(&f, fd, v.get<std::string>());
        break;
      default:
        ok = false;
    }
    // The first bad field ends the decode, and the fields set before it stay in f.
    if (!ok) return Err("open frame field " + key + " has the wrong type");
  }
  return Ok();
}

nlohmann::ordered_json MetadataJSON(const Metadata& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Keys are written in this fixed order because the JSON is ordered.
  j["version"] = m.version;
  j["source"] = m.source;
  j["open"] = FrameJSON(m.open);
  j["file"] = m.file;
  j["sequence"] = m.sequence;
  j["continuation"] = m.continuation;
  j["incomplete"] = m.incomplete;
  if (!m.issues.empty()) j["issues"] = m.issues;
  if (!m.events.empty()) {
    auto events = nlohmann::ordered_json::array();
    for (const Trigger& t : m.events) {
      nlohmann::ordered_json e;
      e["event_id"] = t.event_id;
      e["name"] = t.name;
      e["sensor_id"] = t.sensor_id;
      e["service"] = t.service;
      e["protocol"] = t.protocol;
      if (!t.connection_id.empty()) e["connection_id"] = t.connection_id;
      events.push_back(std::move(e));
    }
    j["events"] = std::move(events);
  }
  j["records"] = m.records;
  j["bytes"] = m.bytes;
  j["closed"] = m.closed;
  // Zero values are left out. DecodeMetadata leaves absent keys as they were, so they read back as
  // zero only into a zero-initialized Metadata.
  if (m.episode != 0) j["episode"] = m.episode;
  if (m.episode_start != 0) j["episode_start"] = m.episode_start;
  if (m.started_ns != 0) j["started_ns"] = m.started_ns;
  if (m.ended_ns != 0) j["ended_ns"] = m.ended_ns;
  if (m.protected_until_ns != 0) j["protected_until_ns"] = m.protected_until_ns;
  return j;
}

std::string EncodeMetadata(const Metadata& m) { return PrintOrderedJSON(MetadataJSON(m)); }

// Fills m key by key. Unknown keys are skipped, and keys that are absent leave m's earlier values
// in place.
Status DecodeMetadata(std::string_view text, Metadata& m) {
  auto doc = ParseJSON(text);
  if (!doc) return Err(doc.error());
  if (!doc->is_object()) return Err("index must be a JSON object");
  auto bad = [](std::string_view key) {
    return Err("index key " + std::string(key) + " is invalid");
  };
  for (const auto& [key, v] : doc->items()) {
    if (key == "version" || key == "sequence" || key == "bytes" || key == "episode" ||
        key == "episode_start" || key == "started_ns" || key == "ended_ns" ||
        key == "protected_until_ns") {
      if (!v.is_number_integer()) return bad(key);
      int64_t n = v.get<int64_t>();
      if (key == "version")
        m.version = n;
      else if (key == "sequence")
        m.sequence = n;
      else if (key == "bytes")
        m.bytes = n;
      else if (key == "episode")
        m.episode = n;
      else if (key == "episode_start")
        m.episode_start = n;
      else if (key == "started_ns")
        m.started_ns = n;
      else if (key == "ended_ns")
        m.ended_ns = n;
      else
        m.protected_until_ns = n;
    } else if (key == "records") {
      // Records must be non-negative, so -1 is rejected here while the other counters accept it.
      if (!v.is_number_unsigned()) return bad(key);
      m.records = v.get<uint64_t>();
    } else if (key == "source" || key == "file") {
      if (!v.is_string()) return bad(key);
      (key == "source" ? m.source : m.file) = v.get<std::string>();
    } else if (key == "continuation" || key == "incomplete" || key == "closed") {
      if (!v.is_boolean()) return bad(key);
      (key == "continuation" ? m.continuation
       : key == "incomplete" ? m.incomplete
                             : m.closed) = v.get<bool>();
    } else if (key == "open") {
      // The frame is decoded into a local so that a failure leaves m.open unchanged. has_open is
      // set only on success.
      wire::Frame f;
      if (auto st = FrameFromJSON(v, f); !st) return st;
      m.open = std::move(f);
      m.has_open = true;
    } else if (key == "issues") {
      if (!v.is_array()) return bad(key);
      // The list is cleared so that the decoded list replaces it rather than adding to it.
      m.issues.clear();
      for (const auto& i : v) {
        if (!i.is_string()) return bad(key);
        m.issues.push_back(i.get<std::string>());
      }
    } else if (key == "events") {
      if (!v.is_array()) return bad(key);
      m.events.clear();
      for (const auto& e : v) {
        // Each event is serialized again and passed to DecodeTrigger, so any bad element rejects
        // the whole events key.
        auto t = DecodeTrigger(EncodeJSON(e));
        if (!t) return bad(key);
        m.events.push_back(std::move(*t));
      }
    }
  }
  return Ok();
}

std::string PcapFileHeader(uint32_t link_type) {
  std::string out;
  PutLE32(out, kPcapMagicNanos);
  PutLE16(out, 2);
  PutLE16(out, 4);
  PutLE32(out, 0);  // this zone
  PutLE32(out, 0);  // sigfigs
  PutLE32(out, kSnapLength);
  PutLE32(out, link_type);
  return out;
}

// Writes one record header in host order, followed by data as given. The caller supplies both
// lengths.
void AppendPcapRecord(std::string& out, int64_t timestamp_ns, uint32_t captured_length,
                      uint32_t length, std::span<const uint8_t> data) {
  int64_t sec = timestamp_ns / 1000000000;
  int64_t nsec = timestamp_ns % 1000000000;
  // The nanosecond part is kept in 0..999999999. For -1 ns, division gives sec 0 and nsec -1,
  // which becomes sec -1 and nsec 999999999.
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  PutLE32(out, static_cast<uint32_t>(sec));
  PutLE32(out, static_cast<uint32_t>(nsec));
  PutLE32(out, captured_length);
  PutLE32(out, length);
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
}

// Uses wall-clock time, which can jump if the system clock is set.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- Root ----

Result<Root> Root::Open(const std::string& dir) {
  Root r;
  r.path_ = dir;
  // O_NOFOLLOW refuses a symbolic link as the directory itself. The descriptor is then the base of
  // every later call.
  r.fd_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!r.fd_) return Err(SysError("open", dir, errno));
  return r;
}

// Used only in messages. The operations go through fd_.
std::string Root::Where(std::string_view name) const { return path_ + "/" + std::string(name); }

Result<UniqueFd> Root::PrivateFile(std::string_view name, int flags) const {
  std::string n(name);
  // A name with '/' or a dot entry is refused, so openat stays inside this directory.
  if (n.empty() || n.find('/') != std::string::npos || n == "." || n == "..")
    return Err("invalid archive entry name");
  // O_TRUNC is held back until the checks pass, so a file that is refused is never emptied. New
  // files get mode 0600.
  int open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(::openat(fd_.get(), n.c_str(), open_flags, 0600));
  if (!fd) return Err(SysError("open", Where(n), errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Err(SysError("stat", Where(n), errno));
  // The file is refused if any group or other permission bit is set.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0)
    return Err("archive entry must be a private regular file");
  // A file with a second hard link is refused.
  if (st.st_nlink != 1) return Err("archive entry must have one link");
  // When running as root, a file whose owner differs from the directory's owner is given the
  // directory's owner and group.
  if ((flags & O_CREAT) && ::geteuid() == 0) {
    struct stat dst;
    if (::fstat(fd_.get(), &dst) == 0 && dst.st_uid != st.st_uid) {
      if (::fchown(fd.get(), dst.st_uid, dst.st_gid) != 0)
        return Err(SysError("chown", Where(n), errno));
    }
  }
  if (flags & O_TRUNC) {
    if (::ftruncate(fd.get(), 0) != 0) return Err(SysError("truncate", Where(n), errno));
  }
  // The file was opened without blocking only so that a FIFO planted in the
  // archive cannot hang us; regular files are used blocking.
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<struct stat> Root::Lstat(std::string_view name) const {
  struct stat st;
  std::string n(name);
  if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Err(SysError("stat", Where(n), errno));
  return st;
}

Status Root::Remove(std::string_view name) const {
  std::string n(name);
  // Flag 0 removes only entries that are not directories.
  if (::unlinkat(fd_.get(), n.c_str(), 0) != 0) return Err(SysError("remove", Where(n), errno));
  return Ok();
}

Status Root::Sync() const {
  if (::fsync(fd_.get()) != 0) return Err(SysError("sync", path_, errno));
  return Ok();
}

Status Root::Rename(std::string_view from, std::string_view to) const {
  std::string f(from), t(to);
  if (::renameat(fd_.get(), f.c_str(), fd_.get(), t.c_str()) != 0)
    return Err(SysError("rename", Where(f), errno));
  // The directory is synced so the new name survives a crash. A sync error is reported even though
  // the rename happened.
  return Sync();
}

Result<std::vector<std::string>> Root::Names(size_t max) const {
  // A second descriptor is opened because fdopendir takes ownership of it and closedir closes it,
  // which leaves fd_ open.
  int dup = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return Err(SysError("open", path_, errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int e = errno;
    ::close(dup);
    return Err(SysError("open", path_, e));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, so errno is cleared first to tell the two
  // apart.
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
    // Stops after max + 1 names, so a result longer than max shows the listing was cut short.
    if (names.size() > max) break;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return Err(SysError("read", path_, e));
  return names;
}

Status Root::WriteDurable(std::string_view name, std::string_view data) const {
  // The new content reaches name only by rename after an fsync, so a crash leaves the old file or
  // the new one, and at most a stale ".tmp". O_TRUNC clears a leftover temp file.
  std::string tmp = std::string(name) + ".tmp";
  auto fd = PrivateFile(tmp, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return Err(fd.error());
  if (auto st = WriteAll(fd->get(), data, Where(tmp)); !st) return st;
  if (::fsync(fd->get()) != 0) return Err(SysError("sync", Where(tmp), errno));
  // release() hands the descriptor to close so its close error can be checked and it is not closed
  // twice.
  if (::close(fd->release()) != 0) return Err(SysError("close", Where(tmp), errno));
  return Rename(tmp, name);
}

Result<std::string> Root::ReadPrivate(std::string_view name, size_t max) const {
  auto fd = PrivateFile(name, O_RDONLY);
  if (!fd) return Err(fd.error());
  // Goes through the same private-file checks. max is passed on to ReadAll.
  return ReadAll(fd->get(), max, Where(name));
}

Result<RetentionLock> RetentionLock::Take(const Root& root) {
  // The lock file is created if absent, with the same private-file checks.
  auto fd = root.PrivateFile(kRetentionLockName, O_RDWR | O_CREAT);
  if (!fd) return Err(fd.error());
  // Blocks until the exclusive lock is held and retries when a signal interrupts the wait. The
  // lock lasts as long as the returned object holds the descriptor.
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Err(SysError("lock", root.path() + "/.retention.lock", errno));
  }
  RetentionLock l;
  l.fd_ = std::move(*fd);
  return l;
}

Result<int64_t> PinUntil(const Root& root, std::string_view identity) {
  auto text = root.ReadPrivate(KeepName(identity), kMaxKeepBytes);
  if (!text) {
    // A missing marker reads as 0, meaning no pin. Other read errors are passed on.
    if (text.error().Is(ErrorKind::kNotFound)) return int64_t{0};
    return Err(text.error());
  }
  if (text->size() > kMaxKeepBytes) return Err("invalid archive protection marker");
  auto doc = ParseJSON(*text);
  if (!doc || !doc->is_object()) return Err("invalid archive protection marker");
  auto it = doc->find("until_ns");
  // The marker must be a JSON object whose until_ns is a positive integer.
  if (it == doc->end() || !it->is_number_integer() || it->get<int64_t>() <= 0)
    return Err("invalid archive protection marker");
  return it->get<int64_t>();
}

Result<bool> IsProtected(const Root& root, std::string_view segment_name,
                         int64_t protected_until_ns, int64_t now_ns) {
  auto pin = PinUntil(root, SegmentIdentity(segment_name));
  if (!pin) return Err(pin.error());
  // The later of the marker's time and the index time counts. With pin 0, protected_until_ns 100
  // and now 50, the segment is protected. At now 100 it is not, because the test is strict. A bad
  // marker returns an error rather than false.
  return now_ns < std::max(*pin, protected_until_ns);
}

}  // namespace vtl::recording
