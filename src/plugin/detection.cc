#include "plugin/detection.h"

#include <string.h>

#include "base/strings.h"

namespace vtl::plugin {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte at hex[2i..2i+1], or -1 when it is not hexadecimal.
int HexByte(std::string_view hex, size_t i) {
  int hi = HexDigit(hex[2 * i]);
  int lo = HexDigit(hex[2 * i + 1]);
  if (hi < 0 || lo < 0) return -1;
  return hi << 4 | lo;
}

bool ValidHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return false;
  for (char c : hex) {
    if (HexDigit(c) < 0) return false;
  }
  return true;
}

bool EndsWithAny(std::string_view line, const std::vector<std::string>& suffixes) {
  for (const auto& s : suffixes) {
    if (HasSuffix(line, s)) return true;
  }
  return false;
}

// Matches one signature against the prefix. Patterns and masks are read
// straight from their hexadecimal text so that detection allocates nothing.
// The bytes are compared before the first-line constraints because most
// signatures fail on their first byte; every check only ever skips, so the
// order does not change the result. first_line is null when the prefix holds
// no CR LF.
bool Matches(const Signature& s, std::string_view prefix, const std::string_view* first_line) {
  if (s.hex.empty() || s.hex.size() % 2 != 0 || s.offset < 0) return false;
  size_t n = s.hex.size() / 2;
  if (prefix.size() < n || static_cast<uint64_t>(s.offset) > prefix.size() - n) return false;
  // A mask that does not decode to the pattern's length is no mask at all.
  bool masked = !s.mask.empty() && s.mask.size() == s.hex.size() && ValidHex(s.mask);
  const auto* at = reinterpret_cast<const uint8_t*>(prefix.data()) + s.offset;
  for (size_t i = 0; i < n; ++i) {
    int p = HexByte(s.hex, i);
    if (p < 0) return false;
    int m = masked ? HexByte(s.mask, i) : 0xFF;
    if ((at[i] & m) != (p & m)) return false;
  }
  if (!s.line_suffixes.empty() || !s.exclude_line_suffixes.empty()) {
    if (first_line == nullptr) return false;
    if (!s.line_suffixes.empty() && !EndsWithAny(*first_line, s.line_suffixes)) return false;
    if (EndsWithAny(*first_line, s.exclude_line_suffixes)) return false;
  }
  return true;
}

}  // namespace

Result<Detection> Detect(std::span<const Signature> signatures, std::string_view prefix) {
  std::string_view first_line;
  const std::string_view* line = nullptr;
  if (const void* cr = ::memmem(prefix.data(), prefix.size(), "\r\n", 2)) {
    first_line = prefix.substr(0, static_cast<const char*>(cr) - prefix.data());
    line = &first_line;
  }
  Detection result;
  bool matched = false;
  for (const auto& s : signatures) {
    if (!Matches(s, prefix, line)) continue;
    if (matched && (result.protocol != s.protocol || result.originator != s.originator)) {
      return Err("protocol_detection_ambiguous");
    }
    matched = true;
    result.protocol = s.protocol;
    result.originator = s.originator;
  }
  return result;
}

PortRoutes::PortRoutes(std::span<const Manifest> manifests) {
  for (const auto& m : manifests) {
    for (const auto& [protocol, ports] : m.tcp_ports) {
      for (uint16_t p : ports) tcp_.try_emplace(p, protocol);
    }
    for (const auto& [protocol, ports] : m.udp_ports) {
      for (uint16_t p : ports) udp_.try_emplace(p, protocol);
    }
  }
}

std::optional<PortMatch> PortRoutes::Lookup(Transport transport, uint16_t src, uint16_t dst) const {
  const auto& routes = transport == Transport::kTCP ? tcp_ : udp_;
  if (auto it = routes.find(dst); it != routes.end()) return PortMatch{it->second, true};
  if (auto it = routes.find(src); it != routes.end()) return PortMatch{it->second, false};
  return std::nullopt;
}

}  // namespace vtl::plugin
