/*
 * Loads plugin packages: each manifest.json is strictly decoded into a Manifest, checked against
 * fixed limits, and its module read and matched to a SHA-256 digest. Discover takes every
 * directory through Candidates, ReadManifest and DecodeManifest, which builds on the Decode*
 * helpers bound to members by With and With32. It then checks identity, protocols, capabilities
 * and port routes against sets shared by every directory, so ids, protocols and ports stay unique
 * across the whole load. Module and schema names pass through ResolvePackageFile before use.
 * EncodeManifest writes the fixed-order form that Manifest::Key hashes.
 */
#include "plugin/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/file.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/strings.h"

namespace vtl::plugin {
namespace {

using json::Json;

// Signature and capability limits applied by validateCapabilities. Each suffix list holds at most
// 8 entries of 1..64 bytes. A pattern is at most 256 bytes, and offset plus pattern size is at
// most 4096. Each feature list holds at most 64 entries of 1..128 bytes.
constexpr size_t kMaxLineSuffixes = 8;
constexpr size_t kMaxLineSuffixBytes = 64;
constexpr size_t kMaxPatternBytes = 256;
constexpr int64_t kMaxPrefixBytes = 4096;
constexpr size_t kMaxFeatures = 64;
constexpr size_t kMaxFeatureBytes = 128;

// ---------------------------------------------------------------------------
// Strict decoding through json::ObjectReader: members in document order, an
// unknown member names its path. The value decoders keep the manifest's own
// messages ("cannot decode PATH: expected ..."); null leaves the zero value,
// as for an absent member.

std::unexpected<Error> TypeError(std::string_view where, std::string_view want) {
  // Every decode failure has this one shape, with where quoted as the member path.
  return Err("cannot decode " + Quote(where) + ": expected " + std::string(want));
}

Status DecodeString(const Json& v, std::string_view where, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return TypeError(where, "a string");
  out = v.get_ref<const std::string&>();
  return Ok();
}

Status DecodeBool(const Json& v, std::string_view where, bool& out) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return TypeError(where, "a boolean");
  out = v.get<bool>();
  return Ok();
}

// A non-negative integer may be stored as either the unsigned or the signed type, so both are
// accepted. Negative, fractional and non-number values fail, and so does any value above max, with
// want as the message. For ports max is 65535, so 70000 fails as "a list of ports".
Status DecodeUint(const Json& v, std::string_view where, uint64_t max, uint64_t& out,
                  std::string_view want) {
  if (v.is_null()) return Ok();
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > max) return TypeError(where, want);
    out = n;
    return Ok();
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    uint64_t n = static_cast<uint64_t>(v.get<int64_t>());
    if (n > max) return TypeError(where, want);
    out = n;
    return Ok();
  }
  return TypeError(where, want);
}

Status DecodeUint32(const Json& v, std::string_view where, uint32_t& out) {
  // Seeding n with out keeps the current value when v is null, because DecodeUint then leaves n
  // untouched.
  uint64_t n = out;
  if (auto s = DecodeUint(v, where, std::numeric_limits<uint32_t>::max(), n,
                          "an unsigned 32-bit integer");
      !s)
    return s;
  out = static_cast<uint32_t>(n);
  return Ok();
}

// Floats are refused, and an unsigned value above INT64_MAX fails instead of wrapping negative.
Status DecodeInt(const Json& v, std::string_view where, int64_t& out) {
  if (v.is_null()) return Ok();
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return Ok();
  }
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return Ok();
  }
  return TypeError(where, "an integer");
}

Status DecodeStringList(const Json& v, std::string_view where, std::vector<std::string>& out) {
  if (v.is_null()) return Ok();
  if (!v.is_array()) return TypeError(where, "a list of strings");
  // out is cleared only after the array check, so a bad element leaves it partly filled. Every
  // caller here drops the manifest on any error.
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return TypeError(where, "a list of strings");
    out.push_back(e.get_ref<const std::string&>());
  }
  return Ok();
}

Status DecodePorts(const Json& v, std::string_view where,
                   std::map<std::string, std::vector<uint16_t>>& out) {
  // Each key's list is decoded under its own member path. A null list keeps the key with an empty
  // route instead of dropping it.
  if (v.is_null()) return Ok();
  if (!v.is_object()) return TypeError(where, "an object of port lists");
  out.clear();
  for (const auto& [key, list] : v.items()) {
    std::string at = json::MemberPath(where, key);
    std::vector<uint16_t> ports;
    if (!list.is_null()) {
      if (!list.is_array()) return TypeError(at, "a list of ports");
      for (const auto& p : list) {
        uint64_t n = 0;
        // A null element must fail here, because DecodeUint accepts null and would leave n at 0.
        if (p.is_null()) return TypeError(at, "a list of ports");
        if (auto s = DecodeUint(p, at, 65535, n, "a list of ports"); !s) return s;
        ports.push_back(static_cast<uint16_t>(n));
      }
    }
    out[key] = std::move(ports);
  }
  return Ok();
}

// Binds a member to one of the decoders above.
template <typename T>
json::ObjectReader::Decoder With(Status (*decode)(const Json&, std::string_view, T&), T& out) {
  // The lambda holds a reference to out, so the target must outlive the reader. Each caller builds
  // its reader over a local that it returns afterwards.
  return [decode, &out](const Json& v, const std::string& at) { return decode(v, at, out); };
}

json::ObjectReader::Decoder With32(uint32_t& out) {
  return [&out](const Json& v, const std::string& at) { return DecodeUint32(v, at, out); };
}

// Reads the object at where with reader; anything but an object or null is
// the manifest's type error.
Status ReadObject(const json::ObjectReader& reader, const Json& v, const std::string& where) {
  // Null is passed on to reader.Read. Any other non-object fails here with the manifest's own
  // message.
  if (!v.is_null() && !v.is_object()) return TypeError(where, "an object");
  return reader.Read(v, where);
}

Result<Signature> DecodeSignature(const Json& v, const std::string& where) {
  Signature s;
  json::ObjectReader r;
  r.Field("protocol", With(DecodeString, s.protocol))
      .Field("originator", With(DecodeBool, s.originator))
      .Field("offset", With(DecodeInt, s.offset))
      .Field("hex", With(DecodeString, s.hex))
      .Field("mask", With(DecodeString, s.mask))
      .Field("line_suffixes", With(DecodeStringList, s.line_suffixes))
      .Field("exclude_line_suffixes", With(DecodeStringList, s.exclude_line_suffixes));
  VTL_RETURN_IF_ERROR(ReadObject(r, v, where));
  return s;
}

Result<Capability> DecodeCapability(const Json& v, const std::string& where) {
  Capability c;
  json::ObjectReader r;
  r.Field("level", With(DecodeString, c.level))
      .Field("features", With(DecodeStringList, c.features))
      .Field("unsupported", With(DecodeStringList, c.unsupported));
  VTL_RETURN_IF_ERROR(ReadObject(r, v, where));
  return c;
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the object that starts at text[start] ('{'), or npos when the
// text ends first. Strings are skipped with their escapes; everything else is
// left to the parser.
size_t ObjectEnd(std::string_view text, size_t start) {
  // depth counts braces and brackets together, so a mismatched pair still balances here and is
  // left to the parser. For {"a":"}"} the brace inside the string is skipped and the result is the
  // index just past the last brace.
  int depth = 0;
  bool in_string = false;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the character after a backslash, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// ---------------------------------------------------------------------------
// Validation helpers.

bool MatchesName(std::string_view s, bool allow_punct) {
  // Names are 1 to 64 ASCII letters, digits and underscores. Identities (id and version) also
  // allow '.', '+' and '-', while protocols do not.
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || (allow_punct && (c == '.' || c == '+' || c == '-'));
    if (!ok) return false;
  }
  return true;
}

bool ValidIdentity(std::string_view s) { return MatchesName(s, true); }
bool ValidProtocol(std::string_view s) { return MatchesName(s, false); }

// Signatures, capabilities and port routes may name only a protocol the manifest declares, and
// this test backs all three checks.
bool Declares(const Manifest& m, std::string_view protocol) {
  return std::find(m.protocols.begin(), m.protocols.end(), protocol) != m.protocols.end();
}

// ---------------------------------------------------------------------------
// Serialisation.

void WriteStringList(JsonWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// std::map iteration writes routes in key order, so the output does not depend on member order in
// the input.
void WritePorts(JsonWriter& w, const std::map<std::string, std::vector<uint16_t>>& routes) {
  w.BeginObject();
  for (const auto& [protocol, ports] : routes) {
    w.Key(protocol);
    w.BeginArray();
    for (uint16_t p : ports) w.Uint(p);
    w.EndArray();
  }
  w.EndObject();
}

// Directory listing for discovery: a missing directory (or a file in its
// place) contributes nothing; other failures are reported.
Result<std::vector<std::string>> Candidates(const std::string& dir) {
  std::vector<std::string> out;
  struct stat st;
  std::string own = JoinPath(dir, "manifest.json");
  // lstat is used, so a symlink named manifest.json counts here even when its target is missing.
  if (::lstat(own.c_str(), &st) == 0) out.push_back(own);

  // An empty dir means the current directory for opendir.
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return Err(SysError("open", dir, errno));
  }
  while (true) {
    // errno is cleared before each readdir, because a null return means either the end or an
    // error, and only errno tells them apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return Err(SysError("read", dir, err));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Every entry is probed, files included. For a plain file the lstat fails and nothing is
    // added.
    std::string candidate = JoinPath(JoinPath(dir, name), "manifest.json");
    if (::lstat(candidate.c_str(), &st) == 0) out.push_back(std::move(candidate));
  }
  // Sorting fixes the order regardless of readdir, so duplicate errors name the same manifest on
  // every run.
  std::sort(out.begin(), out.end());
  return out;
}

// Reads at most kMaxManifestBytes of a manifest; a longer document is cut
// and then fails to decode. A FIFO or device in a package directory is
// refused without blocking discovery.
Result<std::string> ReadManifest(const std::string& path) {
  return ReadFileLimited(path, kMaxManifestBytes);
}

Result<std::string> ReadModule(const std::string& path) {
  // Every size or file-type refusal returns this one message, including a non-regular file.
  std::unexpected<Error> too_big = Err("plugin module exceeds 8 MiB");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Err(SysError("stat", path, errno));
  // stat follows symlinks, so a link to a regular file under the limit passes this check.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxModuleBytes) return too_big;
  // O_NONBLOCK: should the file be swapped for a FIFO after the check, the
  // open must not hang discovery.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Err(SysError("open", path, errno));
  // fstat checks the opened descriptor again, because the path may have changed since the stat.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return too_big;
  }
  std::string bytes;
  // The buffer is one byte over the limit so that a file which grew after the stat is caught
  // below.
  bytes.resize(kMaxModuleBytes + 1);
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (r < 0) {
      // EINTR repeats the read. Any other error closes the descriptor and fails.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Err(SysError("read", path, err));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (got > kMaxModuleBytes) return too_big;  // grew after the check
  bytes.resize(got);
  return bytes;
}

}  // namespace

// ---------------------------------------------------------------------------

Result<Manifest> DecodeManifest(std::string_view text) {
  // Leading whitespace is skipped to find the opening brace, and the first complete top-level
  // object is parsed alone. Anything but whitespace after it fails with "one manifest object
  // required" instead of a parser error. With no brace, or an object that never closes, the whole
  // text goes to the parser.
  size_t start = 0;
  while (start < text.size() && IsJSONSpace(text[start])) ++start;
  size_t end = text.size();
  if (start < text.size() && text[start] == '{') {
    size_t e = ObjectEnd(text, start);
    if (e != std::string_view::npos) end = e;
  }
  auto doc = json::Parse(text.substr(0, end));
  if (!doc) return Err(doc.error());
  if (!doc->is_object()) return Err("manifest must be a JSON object");
  for (size_t i = end; i < text.size(); ++i) {
    if (!IsJSONSpace(text[i])) return Err("one manifest object required");
  }

  Manifest m;
  auto detection = [&m](const Json& v, const std::string& at) -> Status {
    if (v.is_null()) return Ok();
    if (!v.is_array()) return TypeError(at, "a list of signatures");
    // Each signature is decoded under an indexed path such as detection[2], and the first bad one
    // ends decoding.
    m.detection.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      auto sig = DecodeSignature(v[i], at + "[" + std::to_string(i) + "]");
      if (!sig) return Err(sig.error());
      m.detection.push_back(std::move(*sig));
    }
    return Ok();
  };
  auto capabilities = [&m](const Json& v, const std::string& at) -> Status {
    if (v.is_null()) return Ok();
    if (!v.is_object()) return TypeError(at, "an object of capabilities");
    // Capabilities are keyed by protocol name. Whether each protocol is declared is checked later,
    // in validateCapabilities.
    for (const auto& [protocol, cap] : v.items()) {
      auto c = DecodeCapability(cap, json::MemberPath(at, protocol));
      if (!c) return Err(c.error());
      m.capabilities[protocol] = std::move(*c);
    }
    return Ok();
  };
  json::ObjectReader r;
  r.Field("detection", detection)
      .Field("capabilities", capabilities)
      .Field("host_schema_version", With32(m.host_schema))
      .Field("tcp_ports", With(DecodePorts, m.tcp_ports))
      .Field("udp_ports", With(DecodePorts, m.udp_ports))
      .Field("id", With(DecodeString, m.id))
      .Field("version", With(DecodeString, m.version))
      .Field("abi_version", With32(m.abi))
      .Field("module", With(DecodeString, m.module))
      .Field("protocols", With(DecodeStringList, m.protocols))
      .Field("memory_mib", With32(m.memory_mib))
      .Field("call_timeout_ms", With(DecodeInt, m.timeout_ms))
      .Field("schema", With(DecodeString, m.schema))
      .Field("sha256", With(DecodeString, m.sha256));
  // The root is read with an empty path, so member paths begin at the top-level names.
  VTL_RETURN_IF_ERROR(r.Read(*doc, ""));
  return m;
}

std::string EncodeManifest(const Manifest& m) {
  std::string out;
  out.reserve(512 + m.detection.size() * 96);
  JsonWriter w(out);
  // Members go out in a fixed order. Optional ones are left out at their zero or empty value. id,
  // version, abi_version, module, protocols, memory_mib and call_timeout_ms are always written.
  w.BeginObject();
  if (!m.detection.empty()) {
    w.Key("detection");
    w.BeginArray();
    for (const auto& s : m.detection) {
      w.BeginObject();
      w.Key("protocol");
      w.String(s.protocol);
      w.Key("originator");
      w.Bool(s.originator);
      // Offset 0 and an empty mask are left out, while originator and hex are always written.
      if (s.offset != 0) {
        w.Key("offset");
        w.Int(s.offset);
      }
      w.Key("hex");
      w.String(s.hex);
      if (!s.mask.empty()) {
        w.Key("mask");
        w.String(s.mask);
      }
      if (!s.line_suffixes.empty()) {
        w.Key("line_suffixes");
        WriteStringList(w, s.line_suffixes);
      }
      if (!s.exclude_line_suffixes.empty()) {
        w.Key("exclude_line_suffixes");
        WriteStringList(w, s.exclude_line_suffixes);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  if (!m.capabilities.empty()) {
    w.Key("capabilities");
    w.BeginObject();
    for (const auto& [protocol, c] : m.capabilities) {
      w.Key(protocol);
      w.BeginObject();
      w.Key("level");
      w.String(c.level);
      w.Key("features");
      // features is written even when empty, but unsupported only when it has entries.
      WriteStringList(w, c.features);
      if (!c.unsupported.empty()) {
        w.Key("unsupported");
        WriteStringList(w, c.unsupported);
      }
      w.EndObject();
    }
    w.EndObject();
  }
  if (m.host_schema != 0) {
    w.Key("host_schema_version");
    w.Uint(m.host_schema);
  }
  if (!m.tcp_ports.empty()) {
    w.Key("tcp_ports");
    WritePorts(w, m.tcp_ports);
  }
  if (!m.udp_ports.empty()) {
    w.Key("udp_ports");
    WritePorts(w, m.udp_ports);
  }
  w.Key("id");
  w.String(m.id);
  w.Key("version");
  w.String(m.version);
  w.Key("abi_version");
  w.Uint(m.abi);
  w.Key("module");
  w.String(m.module);
  w.Key("protocols");
  WriteStringList(w, m.protocols);
  w.Key("memory_mib");
  w.Uint(m.memory_mib);
  w.Key("call_timeout_ms");
  w.Int(m.timeout_ms);
  if (!m.schema.empty()) {
    w.Key("schema");
    w.String(m.schema);
  }
  if (!m.sha256.empty()) {
    w.Key("sha256");
    w.String(m.sha256);
  }
  w.EndObject();
  return out;
}

// Joins id, version and the SHA-256 hex of the encoding, so changing any encoded member, a
// filled-in sha256 included, gives a new key. path and bytes are not encoded and do not affect it.
std::string Manifest::Key() const {
  return id + "/" + version + "/" + Sha256Hex(EncodeManifest(*this));
}

Status Manifest::validateCapabilities() const {
  // There can be no more capabilities than protocols. Each capability must also name a declared
  // protocol, which is checked below.
  if (detection.size() > kMaxSignatures || capabilities.size() > protocols.size()) {
    return Err("too many detection signatures or capabilities");
  }
  for (const auto& s : detection) {
    if (s.line_suffixes.size() > kMaxLineSuffixes ||
        s.exclude_line_suffixes.size() > kMaxLineSuffixes) {
      return Err("too many line suffixes");
    }
    for (const auto* list : {&s.line_suffixes, &s.exclude_line_suffixes}) {
      for (const auto& suffix : *list) {
        if (suffix.empty() || suffix.size() > kMaxLineSuffixBytes) {
          return Err("invalid line suffix");
        }
      }
    }
    // hex and mask decode to bytes, and a mask must be either empty or exactly as long as the
    // pattern.
    auto pattern = HexDecode(s.hex);
    auto mask = HexDecode(s.mask);
    // The pattern must be 1..256 bytes and end within 4096 bytes, so a 4-byte pattern allows
    // offsets 0..4092. Its protocol must be one the manifest declares.
    if (!Declares(*this, s.protocol) || !pattern || pattern->empty() ||
        pattern->size() > kMaxPatternBytes || s.offset < 0 ||
        s.offset > kMaxPrefixBytes - static_cast<int64_t>(pattern->size()) || !mask ||
        (!mask->empty() && mask->size() != pattern->size())) {
      return Err("invalid detection signature");
    }
    if (!mask->empty() && std::all_of(mask->begin(), mask->end(), [](char c) { return c == 0; })) {
      return Err("detection mask cannot be zero");
    }
  }
  for (const auto& [protocol, c] : capabilities) {
    // The level must be metadata, transactions or messages.
    if (!Declares(*this, protocol) ||
        (c.level != "metadata" && c.level != "transactions" && c.level != "messages") ||
        c.features.size() > kMaxFeatures || c.unsupported.size() > kMaxFeatures) {
      return Err("invalid protocol capability");
    }
    for (const auto* list : {&c.features, &c.unsupported}) {
      for (const auto& f : *list) {
        if (f.empty() || f.size() > kMaxFeatureBytes) return Err("invalid capability feature");
      }
    }
  }
  return Ok();
}

Result<std::string> ResolvePackageFile(const std::string& package_dir, std::string_view name) {
  // A name that climbs out of the package ("../x") is refused as unclean, so
  // the containment check below is a second line of defence.
  if (name.empty() || name.front() == '/' || CleanPath(name) != name || name == ".." ||
      HasPrefix(name, "../")) {
    return Err("plugin files require clean relative names");
  }
  // joined must start with the cleaned base and go on with '/', so package pkg/ldap does not admit
  // pkg/ldapx. For example "pkg/ldap" with "mod.wasm" gives rel "mod.wasm". For base "/" only the
  // leading slash is removed, and for "." joined is already relative.
  std::string base = CleanPath(package_dir);
  std::string joined = JoinPath(base, name);
  std::string_view rel = joined;
  if (base != ".") {
    if (!HasPrefix(rel, base) ||
        (rel.size() > base.size() && base != "/" && rel[base.size()] != '/')) {
      return Err("plugin file outside package");
    }
    rel.remove_prefix(base == "/" ? 1 : base.size() + 1);
  }
  if (rel == ".." || HasPrefix(rel, "../")) return Err("plugin file outside package");
  return joined;
}

// These sets are shared by every directory, so ids, protocols, TCP ports and UDP ports must each
// be unique across all plugins loaded. The first failure of any kind ends discovery and returns no
// plugins.
Result<std::vector<Manifest>> Discover(const std::vector<std::string>& dirs) {
  std::vector<Manifest> out;
  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> protocols;
  std::unordered_set<uint16_t> tcp_routed;
  std::unordered_set<uint16_t> udp_routed;

  for (const auto& dir : dirs) {
    auto candidates = Candidates(dir);
    if (!candidates) return Err(candidates.error());
    for (const auto& p : *candidates) {
      auto text = ReadManifest(p);
      if (!text) return Err(text.error());
      auto decoded = DecodeManifest(*text);
      if (!decoded) return Err(decoded.error().Wrap(p + ": "));
      Manifest m = std::move(*decoded);

      // abi_version must be 1, memory_mib 1..64 and call_timeout_ms 1..1000. A repeated id fails
      // with the same message as the other identity errors.
      if (!ValidIdentity(m.id) || !ValidIdentity(m.version) || m.abi != 1 ||
          m.host_schema > kMaxHostSchema || m.protocols.empty() ||
          m.protocols.size() > kMaxProtocols || m.memory_mib < 1 || m.memory_mib > 64 ||
          m.timeout_ms < 1 || m.timeout_ms > 1000 || ids.contains(m.id)) {
        return Err(p + ": invalid or duplicate plugin manifest");
      }
      ids.insert(m.id);

      for (const auto& protocol : m.protocols) {
        if (!ValidProtocol(protocol) || protocols.contains(protocol)) {
          return Err(p + ": invalid or duplicate protocol " + Quote(protocol));
        }
        protocols.insert(protocol);
      }

      if (auto st = m.validateCapabilities(); !st) return Err(st.error().Wrap(p + ": "));

      // TCP and UDP keep separate sets, so one port number may be routed once on each. A port is
      // recorded as soon as it is checked, so a repeat inside one plugin's lists also fails, and
      // port 0 is refused.
      for (auto [routes, routed] :
           {std::pair{&m.tcp_ports, &tcp_routed}, std::pair{&m.udp_ports, &udp_routed}}) {
        for (const auto& [protocol, ports] : *routes) {
          if (!Declares(m, protocol) || ports.size() > kMaxPortsPerRoute) {
            return Err(p + ": invalid port route");
          }
          for (uint16_t port : ports) {
            if (port == 0 || routed->contains(port)) {
              return Err(p + ": duplicate or invalid port " + std::to_string(port));
            }
            routed->insert(port);
          }
        }
      }

      // Module and schema names resolve against the directory holding the manifest.
      std::string package_dir = DirName(p);
      auto module_path = ResolvePackageFile(package_dir, m.module);
      if (!module_path) return Err(module_path.error());
      m.path = std::move(*module_path);

      auto bytes = ReadModule(m.path);
      if (!bytes) return Err(bytes.error());
      m.bytes = std::move(*bytes);

      // Without a sha256 in the manifest the computed digest is filled in, and this changes what
      // Key hashes. A given value must match the module bytes.
      std::string digest = Sha256Hex(m.bytes);
      if (m.sha256.empty()) {
        m.sha256 = std::move(digest);
      } else if (m.sha256 != digest) {
        return Err(p + ": module checksum mismatch");
      }

      // The schema path is only resolved and stored here; the file itself is not read.
      if (!m.schema.empty()) {
        auto schema_path = ResolvePackageFile(package_dir, m.schema);
        if (!schema_path) return Err(schema_path.error());
        m.schema_path = std::move(*schema_path);
      }
      out.push_back(std::move(m));
    }
  }
  if (out.empty() || out.size() > kMaxPlugins) {
    return Err("plugin directories require 1..32 plugins");
  }
  return out;
}

}  // namespace vtl::plugin
