// Plugin packages: the manifest of one package, its detection signatures and
// capability declarations, and discovery of the packages in the configured
// plugin directories.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vtl::plugin {

// Bounds of a package and of a plugin set.
inline constexpr size_t kMaxManifestBytes = 65536;
inline constexpr size_t kMaxModuleBytes = 8 * 1024 * 1024;
inline constexpr size_t kMaxPlugins = 32;
inline constexpr size_t kMaxProtocols = 16;
inline constexpr size_t kMaxSignatures = 128;
inline constexpr size_t kMaxPortsPerRoute = 64;
inline constexpr uint32_t kMaxHostSchema = 6;

// One detection signature: a byte pattern at an offset of a stream prefix,
// optionally masked and constrained by the ending of the first line.
struct Signature {
  std::string protocol;                            // "protocol"
  bool originator = false;                         // "originator": client bytes
  int64_t offset = 0;                              // "offset"
  std::string hex;                                 // "hex"
  std::string mask;                                // "mask"
  std::vector<std::string> line_suffixes;          // "line_suffixes"
  std::vector<std::string> exclude_line_suffixes;  // "exclude_line_suffixes"

  bool operator==(const Signature&) const = default;
};

// What a package declares it understands of one protocol. Descriptive only.
struct Capability {
  std::string level;                     // "level": metadata|transactions|messages
  std::vector<std::string> features;     // "features"
  std::vector<std::string> unsupported;  // "unsupported"

  bool operator==(const Capability&) const = default;
};

// The manifest.json of one plugin package, plus what discovery adds.
struct Manifest {
  std::vector<Signature> detection;                        // "detection"
  std::map<std::string, Capability> capabilities;          // "capabilities"
  uint32_t host_schema = 0;                                // "host_schema_version"
  std::map<std::string, std::vector<uint16_t>> tcp_ports;  // "tcp_ports"
  std::map<std::string, std::vector<uint16_t>> udp_ports;  // "udp_ports"
  std::string id;                                          // "id"
  std::string version;                                     // "version"
  uint32_t abi = 0;                                        // "abi_version"
  std::string module;                                      // "module"
  std::vector<std::string> protocols;                      // "protocols"
  uint32_t memory_mib = 0;                                 // "memory_mib"
  int64_t timeout_ms = 0;                                  // "call_timeout_ms"
  std::string schema;                                      // "schema"
  std::string sha256;                                      // "sha256"

  // Filled in by Discover; never serialised.
  std::string bytes;        // the module's contents
  std::string path;         // resolved module path
  std::string schema_path;  // resolved schema path; empty without "schema"

  // id + "/" + version + "/" + SHA-256 of the serialised manifest. Any change
  // of the module (through sha256), a limit, a signature or a route changes it.
  std::string Key() const;

  // The signature and capability checks of a manifest.
  Status validateCapabilities() const;
};

// Decodes one manifest document strictly: unknown members are rejected at
// every level and nothing but white space may follow the object ("one
// manifest object required"). No limit checks beyond the types.
Result<Manifest> DecodeManifest(std::string_view text);

// The serialised form used by Key: members in declaration order, map keys
// sorted, optional members omitted when empty, no white space.
std::string EncodeManifest(const Manifest& m);

// Reads and validates every package of the configured directories (each a
// package, a parent of packages, or both), in the order given. Fails as a
// whole with the first error; the result holds 1..32 manifests with sha256,
// bytes, path and schema_path filled in.
Result<std::vector<Manifest>> Discover(const std::vector<std::string>& dirs);

// The file-name rule for "module" and "schema": a clean relative name inside
// the package directory. Returns the joined path.
Result<std::string> ResolvePackageFile(const std::string& package_dir, std::string_view name);

// The built-in manifests of the standard parser set, as embedded at build
// time, in file-name order.
struct BuiltinFile {
  std::string_view name;     // "amqp.json"
  std::string_view content;  // the manifest document
};
const std::vector<BuiltinFile>& BuiltinManifestFiles();

// The detection lists of every built-in manifest, concatenated in file-name
// order. A built-in file that fails to decode contributes nothing.
const std::vector<Signature>& BuiltinSignatures();

}  // namespace vtl::plugin
