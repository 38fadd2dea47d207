// Keys that name fragment groups, UDP flows and TCP connections of the
// network input. VLAN-tagged traffic is kept apart per VLAN path, so equal
// address pairs on different VLANs never share state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "analyzer/packet.h"

namespace vtl::analyzer {

// "4/<vlan path>/<src>/<dst>/<identification>/<protocol>" for IPv4 and the
// same with "6/" for IPv6 (identification and next header of the fragment
// header). Call only for packets with a fragment.
std::string FragmentKey(const DecodedPacket& p);

// "<vlan path>/<client>:<port>/<server>:<port>".
std::string UdpFlowKey(std::string_view vlan_path, const IpAddress& client, uint16_t client_port,
                       const IpAddress& server, uint16_t server_port);

// The address the TCP reassembler keys a connection by: the address itself
// without VLAN tags, else the first 16 bytes of SHA-256(vlan path + address
// bytes + one zero byte), taken as an IPv6 address.
IpAddress ReassemblyAddress(std::string_view vlan_path, const IpAddress& address);

}  // namespace vtl::analyzer
