// libFuzzer target: arbitrary bytes as one packet of every link type, as a
// PCAP file whose packets go through decoding, fragment reassembly, the
// capture filter and protocol probing, and as capture filter text.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "analyzer/filter.h"
#include "analyzer/flow_key.h"
#include "analyzer/fragments.h"
#include "analyzer/packet.h"
#include "analyzer/pcap_reader.h"
#include "analyzer/probe.h"
#include "plugin/manifest.h"

namespace {

using namespace vtl::analyzer;

// Built once from every built-in manifest that decodes; manifests that fail to decode are skipped
// without error. The object is never freed, so it stays valid across all inputs.
const ProtocolLookup& Lookup() {
  static const auto* lookup = [] {
    std::vector<vtl::plugin::Manifest> manifests;
    for (const auto& f : vtl::plugin::BuiltinManifestFiles()) {
      if (auto m = vtl::plugin::DecodeManifest(f.content)) manifests.push_back(std::move(*m));
    }
    return new ManifestLookup(manifests);
  }();
  return *lookup;
}

const CaptureFilter& Filter() {
  // Parsed once. Dereferencing the ParseFilter result relies on this fixed text parsing.
  static const auto* filter = new CaptureFilter(*ParseFilter("tcp or udp and not port 9"));
  return *filter;
}

// Runs the transport-level consumers on one decoded packet and discards each result.
void Transport(const DecodedPacket& p) {
  PacketMeta meta = p.Meta();
  (void)Filter().Matches(meta);
  if (p.tcp) {
    (void)ParseTcpOptions(p.tcp->options);
    // A fresh probe for each packet. It gets the TCP payload with the originator flag set and a
    // fixed 1.
    StreamProbe probe(meta.source, meta.destination);
    (void)probe.Add(Lookup(), true, p.tcp->payload, 1);
    (void)ReassemblyAddress(p.VlanPath(), meta.src);
  } else if (p.udp) {
    (void)RouteDatagram(Lookup(), meta, p.VlanPath());
  }
}

// Returns early on any decode error. A fragment is only carried on to Transport once Add completes
// a datagram, which is then decoded again into the same p.
void Packet(Bytes data, LinkType link, std::optional<uint16_t> tci, Fragments* frags, int64_t ts) {
  DecodedPacket p;
  if (Decode(data, link, tci, &p) != DecodeError::kNone) return;
  if (p.fragment) {
    auto r = frags->Add(FragmentKey(p), p.fragment->offset, p.fragment->more, p.ip_payload, ts);
    // An empty result is an error from Add. An empty inner optional means the datagram still
    // awaits fragments.
    if (!r || !r->has_value()) return;
    std::vector<uint8_t> datagram = std::move(**r);
    if (DecodeReassembled(datagram, &p) != DecodeError::kNone) return;
  }
  Transport(p);
}

}  // namespace

// One Fragments object is shared by every call for this input. Fragments from the different
// link-type passes and from the PCAP packets can therefore complete each other's datagrams.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes bytes(data, size);
  Fragments frags;
  for (LinkType link : {LinkType::kEthernet, LinkType::kRaw, LinkType::kLinuxSll,
                        LinkType::kLinuxSll2, LinkType::kNull}) {
    Packet(bytes, link, std::nullopt, &frags, 1);
  }
  // Ethernet once more, this time with a fixed tci value supplied.
  Packet(bytes, LinkType::kEthernet, uint16_t{0x0123}, &frags, 1);

  if (auto reader = PcapReader::FromMemory(bytes, "fuzz")) {
    PcapPacket pkt;
    for (;;) {
      auto more = reader->Next(&pkt);
      if (!more || !*more) break;
      Packet(pkt.data, reader->link_type(), std::nullopt, &frags, pkt.ci.timestamp_ns);
    }
    // Expiring at the largest timestamp drops every pending fragment set.
    frags.Expire(INT64_MAX);
  }

  (void)ParseFilter(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
