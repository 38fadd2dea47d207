// Protocol detection over the first bytes of a stream, and port routes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "plugin/manifest.h"

namespace vtl::plugin {

struct Detection {
  std::string protocol;  // empty: nothing matched
  bool originator = false;
};

// Matches the signatures in list order against prefix (the first bytes of one
// direction of a stream). Signatures that agree on protocol and direction may
// all match; a disagreement fails with "protocol_detection_ambiguous".
Result<Detection> Detect(std::span<const Signature> signatures, std::string_view prefix);

enum class Transport { kTCP, kUDP };

struct PortMatch {
  std::string protocol;
  bool destination = false;  // the destination port matched: the source is the client
};

// The port routes of a loaded plugin set. Discovery makes every routed port
// unique per transport; should two manifests still share one, the first wins.
class PortRoutes {
 public:
  PortRoutes() = default;
  explicit PortRoutes(std::span<const Manifest> manifests);

  // Destination port first, then source port.
  std::optional<PortMatch> Lookup(Transport transport, uint16_t src, uint16_t dst) const;
  bool empty() const { return tcp_.empty() && udp_.empty(); }

 private:
  std::unordered_map<uint16_t, std::string> tcp_;
  std::unordered_map<uint16_t, std::string> udp_;
};

}  // namespace vtl::plugin
