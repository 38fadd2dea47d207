/*
 * Replays a pcap file through a new Network, feeding each record with the file's link type after a
 * cancellation check and calling the optional pace callback after it. The network is closed on
 * every path once created, and the status returned is the first context or reader error.
 */
#include "analyzer/pcap_replay.h"

#include "analyzer/network.h"
#include "analyzer/pcap_reader.h"

namespace vtl::analyzer {

Status ReadPCAP(const Context& ctx, Engine* engine, const std::string& path,
                std::string_view source, std::string_view filter,
                const std::function<void()>& pace) {
  auto reader = PcapReader::Open(path);
  if (!reader) return Err(reader.error());
  auto net = Network::New(engine, std::string(source), filter);
  if (!net) return Err(net.error());
  Status result = Ok();
  PcapPacket packet;
  for (;;) {
    if (auto st = ctx.Check(); !st) {
      result = st;
      break;
    }
    auto more = reader->Next(&packet);
    if (!more) {
      result = Err(more.error());
      break;
    }
    if (!*more) break;
    (*net)->Feed(packet.data, packet.ci, reader->link_type());
    if (pace) pace();
  }
  (*net)->Close();
  return result;
}

}  // namespace vtl::analyzer
