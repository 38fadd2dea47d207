/*
 * Builds the string keys that name fragment groups and UDP flows, and derives a per-VLAN address
 * for TCP reassembly. A tagged address is replaced by a hash of its VLAN path and bytes, so equal
 * addresses on different VLANs never collide.
 */
#include "analyzer/flow_key.h"

#include <fmt/format.h>

#include <cstring>

#include "base/hash.h"

namespace vtl::analyzer {

std::string FragmentKey(const DecodedPacket& p) {
  // A packet without a fragment header gets identification 0 and its own protocol.
  const uint32_t id = p.fragment ? p.fragment->identification : 0;
  const unsigned protocol = p.fragment ? p.fragment->protocol : p.protocol;
  // Any IP version other than 6 is written as 4.
  return fmt::format("{}/{}/{}/{}/{}/{}", p.ip_version == 6 ? 6 : 4, p.VlanPath(), p.src.ToString(),
                     p.dst.ToString(), id, protocol);
}

std::string UdpFlowKey(std::string_view vlan_path, const IpAddress& client, uint16_t client_port,
                       const IpAddress& server, uint16_t server_port) {
  return fmt::format("{}/{}:{}/{}:{}", vlan_path, client.ToString(), client_port, server.ToString(),
                     server_port);
}

IpAddress ReassemblyAddress(std::string_view vlan_path, const IpAddress& address) {
  // Untagged traffic keeps its real address.
  if (vlan_path.empty()) return address;
  Sha256Hasher h;
  h.Update(vlan_path);
  h.Update(address.view());
  const uint8_t zero = 0;
  h.Update(std::span<const uint8_t>(&zero, 1));
  Sha256Digest d = h.Finish();
  IpAddress a;
  // The result is always 16 bytes long, whatever the size of the input address.
  a.size = 16;
  std::memcpy(a.bytes.data(), d.data(), 16);
  return a;
}

}  // namespace vtl::analyzer
