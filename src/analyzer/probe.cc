/*
 * Decides which protocol a TCP connection speaks, and which flow a UDP datagram belongs to.
 * ManifestLookup gathers the port routes and every manifest's signatures once. StreamProbe::Add
 * buffers each reassembled chunk, keeps up to kProbePrefixBytes per side, and asks the lookup by
 * port first, then by signature with the first sender's side tried first. Take then hands back the
 * buffered chunks in arrival order, their originator flags flipped when the server sent first, and
 * empties the probe. RouteDatagram turns a datagram into a client-to-server view with a flow key,
 * so both directions of an exchange share one flow.
 */
#include "analyzer/probe.h"

#include <utility>

#include "analyzer/flow_key.h"

namespace vtl::analyzer {

ManifestLookup::ManifestLookup(std::span<const plugin::Manifest> manifests) : routes_(manifests) {
  for (const auto& m : manifests) {
    // Signatures are concatenated in manifest order, and plugin::Detect is handed them in that
    // order.
    signatures_.insert(signatures_.end(), m.detection.begin(), m.detection.end());
  }
}

std::optional<plugin::PortMatch> ManifestLookup::PortProtocol(plugin::Transport transport,
                                                              uint16_t src, uint16_t dst) const {
  return routes_.Lookup(transport, src, dst);
}

Result<plugin::Detection> ManifestLookup::Detect(std::string_view prefix) const {
  return plugin::Detect(signatures_, prefix);
}

ProbeResult StreamProbe::Add(const ProtocolLookup& lookup, bool originator, Bytes data,
                             int64_t ts_ns) {
  ProbeResult r;
  bytes_ += data.size();
  // The limit is checked before buffering with a strict '>', so exactly 65536 bytes still waits
  // and the next byte gives up. Clear does not reset bytes_, so every later Add on this probe
  // returns kOverLimit at once.
  if (bytes_ > kMaxProbeBytes) {
    Clear();
    r.status = ProbeStatus::kOverLimit;
    return r;
  }
  // The chunk is buffered even when this call detects the protocol, so Take returns the deciding
  // chunk too.
  chunks_.push_back(
      PendingChunk{originator, std::vector<uint8_t>(data.begin(), data.end()), ts_ns});
  std::string& prefix = prefix_[originator ? 1 : 0];
  if (prefix.size() < kProbePrefixBytes) {
    // Only the room left in the side's prefix is copied: with 4000 bytes held and a 200-byte
    // chunk, 96 are appended and the rest is never seen by signatures.
    size_t n = std::min(kProbePrefixBytes - prefix.size(), data.size());
    prefix.append(reinterpret_cast<const char*>(data.data()), n);
  }

  // The route is asked on every Add, always with the first packet's ports rather than this
  // chunk's. A match on the source port (destination false) means the first sender was the server,
  // so reverse is set.
  if (auto m = lookup.PortProtocol(plugin::Transport::kTCP, source_port_, destination_port_)) {
    r.status = ProbeStatus::kDetected;
    r.protocol = m->protocol;
    r.reverse = !m->destination;
    return r;
  }
  // The presumed originator's bytes first, then the responder's.
  for (int side : {1, 0}) {
    if (prefix_[side].empty()) continue;
    auto d = lookup.Detect(prefix_[side]);
    // A failed Detect ends the probe as ambiguous without trying the other side.
    if (!d) {
      r.status = ProbeStatus::kAmbiguous;
      return r;
    }
    // An empty protocol means no signature matched this side yet; the loop moves on, and with
    // neither side matching the result stays kWaiting.
    if (!d->protocol.empty()) {
      r.status = ProbeStatus::kDetected;
      r.protocol = d->protocol;
      // Reverse when the signature's side disagrees with the presumed one: a responder signature
      // such as "HTTP/1." matched on side 1 (the first sender) gives false != true, so reverse.
      r.reverse = d->originator != (side == 1);
      return r;
    }
  }
  return r;
}

std::vector<PendingChunk> StreamProbe::Take(bool reverse) {
  // The chunks are moved out before Clear, so the caller owns them and the probe holds none.
  std::vector<PendingChunk> out = std::move(chunks_);
  if (reverse) {
    for (auto& c : out) c.originator = !c.originator;
  }
  Clear();
  return out;
}

void StreamProbe::Clear() {
  chunks_.clear();
  // shrink_to_fit, here and on the prefixes, asks to release the buffers' capacity, not just their
  // contents.
  chunks_.shrink_to_fit();
  prefix_[0].clear();
  prefix_[1].clear();
  prefix_[0].shrink_to_fit();
  prefix_[1].shrink_to_fit();
}

bool NetworkAnalyzes(std::string_view source, std::string_view protocol,
                     bool recorder_records_network) {
  // Any source other than "endpoint" analyzes every protocol from the network.
  if (source != "endpoint" || recorder_records_network) return true;
  return protocol == "tls" || protocol == "dns_tcp";
}

std::optional<UdpRoute> RouteDatagram(const ProtocolLookup& lookup, const PacketMeta& meta,
                                      std::string_view vlan_path) {
  auto m = lookup.PortProtocol(plugin::Transport::kUDP, meta.source, meta.destination);
  if (!m) return std::nullopt;
  UdpRoute r;
  r.protocol = m->protocol;
  r.meta = meta;
  r.originator = m->destination;
  // When the datagram came from the routed port it is the server's, so addresses and ports are
  // swapped to keep the client as source; a query 5000→53 and its answer 53→5000 then yield the
  // same key.
  if (!m->destination) {
    std::swap(r.meta.src, r.meta.dst);
    std::swap(r.meta.source, r.meta.destination);
  }
  r.key = UdpFlowKey(vlan_path, r.meta.src, r.meta.source, r.meta.dst, r.meta.destination);
  return r;
}

}  // namespace vtl::analyzer
