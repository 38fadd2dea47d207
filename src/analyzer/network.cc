/*
 * Turns captured packets into frames for the engine. Process decodes each packet, rebuilds IP
 * fragments, applies the capture filter, then sends TCP segments through the assembler and UDP
 * datagrams to Datagram. For TCP, Network::New creates a TcpStream that reads the packet's
 * PacketMeta through current_; that stream probes the protocol with the engine's lookup, then
 * emits OPEN, DATA, GAP and CLOSE frames, or a plain connection record if it never opened. Streams
 * that finish during an assembler call wait in ended_ until Reap runs after that call returns.
 * When the recorder wants the network source, raw_ holds views of the current packet (or of every
 * fragment of a rebuilt datagram), and each stream or flow touched passes them to the recorder.
 */
#include "analyzer/network.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "analyzer/flow_key.h"
#include "model/record.h"

namespace vtl::analyzer {

namespace {

// Used by Feed when a packet carries no capture time.
int64_t WallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

wire::Frame NewFrame(wire::Frame::Kind kind, const std::string& id, int64_t ts_ns) {
  wire::Frame f;
  f.set_version(wire::kStreamVersion);
  f.set_kind(kind);
  f.set_connection_id(id);
  f.set_timestamp_ns(ts_ns);
  return f;
}

// The endpoints go into the frame in the order given, so a TCP caller must swap them first when
// the server spoke first.
wire::Frame OpenFrame(const std::string& id, const std::string& protocol, int64_t ts_ns,
                      const PacketMeta& m, bool incomplete) {
  wire::Frame f = NewFrame(wire::Frame::OPEN, id, ts_ns);
  f.set_protocol(protocol);
  f.set_source_ip(m.src.ToString());
  f.set_source_port(m.source);
  f.set_destination_ip(m.dst.ToString());
  f.set_destination_port(m.destination);
  f.set_incomplete(incomplete);
  return f;
}

}  // namespace

// The engine's port routes and signatures, as the probe asks for them.
class Network::EngineLookup final : public ProtocolLookup {
 public:
  explicit EngineLookup(Engine* engine) : engine_(engine) {}
  std::optional<plugin::PortMatch> PortProtocol(plugin::Transport transport, uint16_t src,
                                                uint16_t dst) const override {
    // Only UDP is told apart; every other transport is looked up as TCP.
    return engine_->PortProtocol(transport == plugin::Transport::kUDP, src, dst);
  }
  Result<plugin::Detection> Detect(std::string_view prefix) const override {
    return engine_->Detect(prefix);
  }

 private:
  Engine* engine_;
};

// Built on the stack for each TCP packet; New reads meta through current_, and streams read ci
// back through GetCaptureInfo.
class Network::PacketContext final : public reassembly::AssemblerContext {
 public:
  reassembly::CaptureInfo GetCaptureInfo() const override { return ci; }

  reassembly::CaptureInfo ci;
  PacketMeta meta;
  std::string_view vlan;
};

// One TCP connection: probes its protocol, then passes its bytes on.
class Network::TcpStream final : public reassembly::Stream {
 public:
  TcpStream(Network* n, const PacketMeta& meta, int64_t ts_ns)
      : n_(n),
        id_(model::NewID()),
        meta_(meta),
        ts_(ts_ns),
        start_(ts_ns),
        probe_(meta.source, meta.destination) {}

  const std::string& id() const { return id_; }

  // Accepts every segment. It marks FIN, RST and SYN per reassembler direction, and a RST alone
  // makes the connection incomplete.
  bool Accept(const reassembly::TcpSegment& tcp, const reassembly::CaptureInfo& ci,
              reassembly::FlowDirection dir, reassembly::Sequence, bool*,
              const reassembly::AssemblerContext&) override {
    // raw_ is filled only when the recorder wants network packets, so this hands over the raw
    // packets of each segment only in that case.
    if (!n_->raw_.empty()) n_->GiveRaw(id_);
    const int d = static_cast<int>(dir);
    if (tcp.fin || tcp.rst) ended_[d] = true;
    if (tcp.rst) incomplete_ = true;
    if (tcp.syn) syn_[d] = true;
    ts_ = std::max(ts_, ci.timestamp_ns);
    return true;
  }

  void ReassembledSG(reassembly::ScatterGather& sg,
                     const reassembly::AssemblerContext& ac) override {
    const auto info = sg.Info();
    const int d = static_cast<int>(info.direction);
    // A server-first connection (reverse_) flips the mapping, so kClientToServer bytes then count
    // as the responder's.
    const bool originator =
        (info.direction == reassembly::FlowDirection::kClientToServer) != reverse_;
    // A nonzero skip means bytes are missing; Gap then blocks the stream for the rest of its life.
    if (info.skip != 0) Gap(originator);
    const size_t available = sg.Lengths().available;
    if (available == 0) return;
    Bytes data = sg.Fetch(available);
    // Bytes and times are counted even for a blocked stream, because the connection record reports
    // them.
    bytes_[d] += available;
    auto first = sg.CaptureInfoAt(0);
    // Uses the capture time of the chunk's first byte if known, otherwise the time of the packet
    // being assembled.
    const int64_t at = first ? first->timestamp_ns : ac.GetCaptureInfo().timestamp_ns;
    ts_ = std::max(ts_, at);
    if (blocked_) return;
    if (opened_) {
      SendData(originator, data, at);
      return;
    }
    Probe(originator, data, at);
  }

  bool ReassemblyComplete() override {
    // Counts as complete only when each direction ended with FIN or RST and no RST or gap was
    // seen.
    const bool incomplete = incomplete_ || !ended_[0] || !ended_[1];
    if (Recorder* r = n_->engine_->recorder()) r->Close(id_, incomplete, ts_);
    if (opened_) {
      wire::Frame f = NewFrame(wire::Frame::CLOSE, id_, ts_);
      f.set_incomplete(incomplete);
      n_->Send(f);
    } else {
      // Never analyzed: the connection is still worth an observation.
      model::Record r;
      r.type = "connection";
      r.timestamp_ns = ts_;
      r.connection_id = id_;
      // Here incompleteness means a missing SYN in either direction, not a missing FIN.
      r.incomplete = incomplete_ || !syn_[0] || !syn_[1];
      r.fields.emplace("source.ip", meta_.src.ToString());
      r.fields.emplace("destination.ip", meta_.dst.ToString());
      r.fields.emplace("source.port", meta_.source);
      r.fields.emplace("destination.port", meta_.destination);
      // Indexed by reassembler direction, and never swapped as meta_ may be.
      r.fields.emplace("bytes_sent", bytes_[0]);
      r.fields.emplace("bytes_received", bytes_[1]);
      r.fields.emplace("duration_ms", static_cast<double>(ts_ - start_) / 1e6);
      r.fields.emplace("error", r.incomplete);
      n_->engine_->EmitDirect(std::move(r));
    }
    auto it = n_->streams_.find(id_);
    if (it != n_->streams_.end()) {
      // The assembler may still hold the pointer for the rest of its call.
      n_->ended_.push_back(std::move(it->second));
      n_->streams_.erase(it);
    }
    return true;
  }

  // The stream's bytes cannot be trusted any more: ignore the rest.
  void Gap(bool originator) {
    if (blocked_) return;
    blocked_ = true;
    incomplete_ = true;
    probe_.Clear();
    if (opened_) {
      wire::Frame f = NewFrame(wire::Frame::GAP, id_, ts_);
      f.set_originator(originator);
      n_->Send(f);
    }
  }

 private:
  void Probe(bool originator, Bytes data, int64_t at) {
    // Chunks are buffered by the probe until it settles. kOverLimit blocks the stream without
    // reporting a problem, and kAmbiguous blocks it and reports one.
    ProbeResult r = probe_.Add(*n_->lookup_, originator, data, at);
    switch (r.status) {
      case ProbeStatus::kWaiting:
        return;
      case ProbeStatus::kOverLimit:
        blocked_ = true;
        return;
      case ProbeStatus::kAmbiguous:
        Gap(originator);
        n_->ProblemWithID(id_, kProtocolDetectionAmbiguous);
        return;
      case ProbeStatus::kDetected:
        break;
    }
    const bool records = n_->Records();
    // A protocol that NetworkAnalyzes refuses for this source, given whether the network source is
    // recorded, leaves the stream blocked with its buffer dropped.
    if (!NetworkAnalyzes(n_->source_, r.protocol, records)) {
      blocked_ = true;
      probe_.Clear();
      return;
    }
    reverse_ = r.reverse;
    if (reverse_) {
      std::swap(meta_.src, meta_.dst);
      std::swap(meta_.source, meta_.destination);
    }
    opened_ = true;
    // Stamped with the first packet's time. A SYN missing in either direction means the capture
    // joined mid-connection, so the OPEN is marked incomplete.
    wire::Frame open = OpenFrame(id_, r.protocol, start_, meta_, !syn_[0] || !syn_[1]);
    n_->Send(open);
    // The buffered chunks are sent only after the OPEN frame, so the engine never gets data for a
    // connection it has not opened.
    for (const PendingChunk& c : probe_.Take(reverse_)) {
      SendData(c.originator, Bytes(c.data.data(), c.data.size()), c.ts);
    }
  }

  void SendData(bool originator, Bytes data, int64_t at) {
    // One running offset per side. For example, 2.5 frame limits of bytes go out as three frames
    // at offsets 0, L and 2L, and the next call continues at 2.5L.
    uint64_t& offset = offsets_[originator ? 0 : 1];
    while (!data.empty()) {
      const size_t n = std::min(data.size(), kMaxDataFrameBytes);
      wire::Frame f = NewFrame(wire::Frame::DATA, id_, at);
      f.set_originator(originator);
      f.set_offset(offset);
      f.set_payload(reinterpret_cast<const char*>(data.data()), n);
      n_->Send(f);
      offset += n;
      data = data.subspan(n);
    }
  }

  Network* n_;
  std::string id_;
  PacketMeta meta_;  // of the first packet; swapped when its sender is the server
  int64_t ts_;       // latest capture time
  int64_t start_;    // capture time of the first packet
  bool opened_ = false;
  bool blocked_ = false;
  bool incomplete_ = false;
  bool reverse_ = false;
  bool syn_[2] = {false, false};    // per reassembler direction
  bool ended_[2] = {false, false};  // FIN or RST, per reassembler direction
  // Indexed by originator, unlike the per-direction arrays.
  uint64_t offsets_[2] = {0, 0};    // sent to the engine: [0] originator, [1] responder
  uint64_t bytes_[2] = {0, 0};      // reassembled, per reassembler direction
  StreamProbe probe_;
};

Result<std::unique_ptr<Network>> Network::New(Engine* engine, std::string source,
                                              std::string_view filter) {
  auto compiled = ParseFilter(filter);
  // An unparsable filter fails creation, and no Network is built.
  if (!compiled) return Err(compiled.error());
  return std::unique_ptr<Network>(new Network(engine, std::move(source), std::move(*compiled)));
}

Network::Network(Engine* engine, std::string source, CaptureFilter filter)
    : engine_(engine),
      source_(std::move(source)),
      filter_(std::move(filter)),
      lookup_(std::make_unique<EngineLookup>(engine)),
      pool_(this),
      assembler_(&pool_,
                 reassembly::AssemblerOptions{kAssemblerPagesTotal, kAssemblerPagesPerConnection}) {
}

Network::~Network() = default;

bool Network::Records() const {
  Recorder* r = engine_->recorder();
  // A recorder that wants "*" counts as wanting the network source.
  return r != nullptr && (r->WantsSource(kSourceNetwork) || r->WantsSource("*"));
}

void Network::Send(wire::Frame& frame) { engine_->Handle(Context(), kNetworkOwner, frame, true); }

void Network::GiveRaw(const std::string& id) {
  Recorder* r = engine_->recorder();
  if (r == nullptr) return;
  for (const RawView& v : raw_) r->Packet(id, v.data, v.info);
}

// Each problem counts as one packet drop and one decode gap before it is reported.
void Network::ProblemWithID(const std::string& id, std::string_view reason) {
  engine_->PacketDrops.fetch_add(1, std::memory_order_relaxed);
  engine_->quality()->Add("network_decode_gaps", 1);
  engine_->ReportProblem(id, reason);
}

void Network::Problem(std::string_view reason) {
  // A problem tied to no connection gets a fresh id so it can still be reported.
  ProblemWithID("network-" + model::NewID(), reason);
}

reassembly::Stream* Network::New(const reassembly::NetworkFlow&, const reassembly::TransportFlow&,
                                 const reassembly::TcpSegment& tcp,
                                 const reassembly::AssemblerContext& ac) {
  // The last ACK of every orderly close, and a RST or FIN repeated after
  // it, arrive when the connection has already ended: a segment with
  // neither SYN nor bytes starts nothing worth an observation.
  if (!tcp.syn && tcp.payload.empty()) return nullptr;
  const reassembly::CaptureInfo ci = ac.GetCaptureInfo();
  // current_ is set only while Process runs AssembleWithContext, so this is valid only within that
  // call. streams_ owns the stream, keyed by its id.
  auto stream = std::make_unique<TcpStream>(this, current_->meta, ci.timestamp_ns);
  TcpStream* s = stream.get();
  streams_.emplace(s->id(), std::move(stream));
  return s;
}

void Network::Feed(Bytes packet, CaptureInfo ci, LinkType link, std::optional<uint16_t> vlan_tci) {
  if (closed_) return;
  // A zero capture time means none was given, so the wall clock stands in and the capture clock
  // still moves.
  if (ci.timestamp_ns == 0) ci.timestamp_ns = WallNanos();
  // clock_ never goes backwards, even when packets arrive out of time order.
  clock_ = std::max(clock_, ci.timestamp_ns);
  if (last_flush_ == 0) last_flush_ = clock_;
  Process(packet, ci, link, vlan_tci);
  // The raw views point into this call's packet and held fragment copies, so they must not outlive
  // the call.
  raw_.clear();
  raw_held_.clear();
  // Every packet moves the capture clock, whatever became of it, so that a
  // replay also gives up on what waited too long.
  if (clock_ - last_flush_ >= kNetworkFlushIntervalNs) {
    Flush(clock_);
    last_flush_ = clock_;
  }
}

void Network::Process(Bytes packet, const CaptureInfo& ci, LinkType link,
                      std::optional<uint16_t> vlan_tci) {
  DecodedPacket p;
  // Undecodable packets are dropped without counting or reporting.
  if (Decode(packet, link, vlan_tci, &p) != DecodeError::kNone) return;
  raw_.clear();
  raw_held_.clear();
  const bool records = Records();
  const PacketInfo info{ci.timestamp_ns, ci.captured, ci.length, static_cast<int32_t>(link)};
  if (records) raw_.push_back(RawView{packet, info});
  const std::string vlan = p.VlanPath();

  std::vector<uint8_t> datagram;  // a reassembled datagram the views of p point into
  if (p.fragment) {
    const std::string key = FragmentKey(p);
    if (records) {
      RawPacket copy{std::vector<uint8_t>(packet.begin(), packet.end()), ci, link};
      // When the raw fragment buffer refuses a copy, the recorder counts a drop, but IP reassembly
      // still goes on.
      if (!raw_fragments_.Add(key, copy, ci.timestamp_ns))
        engine_->recorder()->FragmentBufferDrop();
    }
    auto done =
        frags_.Add(key, p.fragment->offset, p.fragment->more, p.ip_payload, ci.timestamp_ns);
    // A fragment the reassembler rejects is treated as loss. A group that is still incomplete just
    // waits for more fragments.
    if (!done) {
      raw_fragments_.Drop(key);
      Loss();
      Problem(done.error().message());
      return;
    }
    if (!done->has_value()) return;
    // After DecodeReassembled, the views of p point into datagram, so it must live until the end
    // of this call.
    datagram = std::move(**done);
    if (records) {
      // The recorder then receives every fragment of the datagram, not only the last one.
      raw_held_ = raw_fragments_.Take(key);
      raw_.clear();
      for (const RawPacket& r : raw_held_) {
        raw_.push_back(RawView{Bytes(r.data.data(), r.data.size()),
                               PacketInfo{r.ci.timestamp_ns, r.ci.captured, r.ci.length,
                                          static_cast<int32_t>(r.link)}});
      }
    }
    if (DecodeReassembled(Bytes(datagram.data(), datagram.size()), &p) != DecodeError::kNone) {
      return;
    }
  }
  if (!p.tcp && !p.udp) return;
  const PacketMeta meta = p.Meta();
  // The filter runs after reassembly, so fragments are matched on the ports of the rebuilt
  // datagram. Only matching packets are counted.
  if (!filter_.Matches(meta)) return;
  engine_->Packets.fetch_add(1, std::memory_order_relaxed);
  // A packet cut short by the snap length breaks every stream, so the loss is handled as a gap
  // everywhere.
  if (ci.captured < ci.length) {
    Loss();
    Problem(kPacketTruncated);
    return;
  }

  PacketContext ctx;
  ctx.ci = reassembly::CaptureInfo{ci.timestamp_ns, static_cast<int>(ci.captured),
                                   static_cast<int>(ci.length), ci.ifindex};
  ctx.meta = meta;
  ctx.vlan = vlan;
  if (p.tcp) {
    // At the limit, Loss gaps and flushes every stream, and this segment is still assembled
    // afterwards.
    if (streams_.size() >= kMaxNetworkStreams) {
      Loss();
      Problem(kNetworkConnectionLimit);
    }
    const IpAddress src = ReassemblyAddress(vlan, p.src);
    const IpAddress dst = ReassemblyAddress(vlan, p.dst);
    const auto type =
        src.size == 4 ? reassembly::AddressType::kIPv4 : reassembly::AddressType::kIPv6;
    const auto net = reassembly::NetworkFlow::Make(type, src.view(), dst.view());
    reassembly::TcpSegment seg;
    seg.src_port = p.tcp->source;
    seg.dst_port = p.tcp->destination;
    seg.seq = p.tcp->seq;
    seg.ack = p.tcp->ack;
    seg.syn = p.tcp->syn();
    seg.fin = p.tcp->fin();
    seg.rst = p.tcp->rst();
    seg.ack_flag = p.tcp->ack_flag();
    seg.payload = p.tcp->payload;
    current_ = &ctx;
    assembler_.AssembleWithContext(net, seg, ctx);
    current_ = nullptr;
    // Releases the streams that completed during the assembler call, now that it no longer holds
    // their pointers.
    Reap();
  } else {
    Datagram(p, ci.timestamp_ns);
  }
}

void Network::Datagram(const DecodedPacket& p, int64_t ts_ns) {
  auto route = RouteDatagram(*lookup_, p.Meta(), p.VlanPath());
  // A datagram the lookup cannot route is dropped silently.
  if (!route) return;
  auto it = udp_.find(route->key);
  if (it == udp_.end()) {
    if (udp_.size() >= kMaxUdpFlows) {
      Problem(kUdpFlowLimit);
      return;
    }
    // A new flow gets its OPEN frame before its first datagram. At kMaxUdpFlows, new flows are
    // refused with a problem while existing flows still pass.
    it = udp_.emplace(route->key, UdpFlow{model::NewID(), ts_ns}).first;
    wire::Frame open = OpenFrame(it->second.id, route->protocol, ts_ns, route->meta, false);
    Send(open);
  }
  UdpFlow& flow = it->second;
  flow.last = ts_ns;
  GiveRaw(flow.id);
  wire::Frame f = NewFrame(wire::Frame::DATAGRAM, flow.id, ts_ns);
  f.set_originator(route->originator);
  f.set_payload(reinterpret_cast<const char*>(p.udp->payload.data()), p.udp->payload.size());
  Send(f);
}

void Network::Flush(int64_t now_ns) {
  if (closed_) return;
  raw_fragments_.Expire(now_ns);
  // Hands the assembler the idle cutoff, so TCP streams idle longer than kNetworkIdleNs are
  // flushed.
  assembler_.FlushWithOptions(now_ns - kNetworkIdleNs, now_ns - kNetworkIdleNs);
  Reap();
  for (auto it = udp_.begin(); it != udp_.end();) {
    // UDP has no end of connection, so idleness longer than kNetworkIdleNs closes the flow.
    if (now_ns - it->second.last > kNetworkIdleNs) {
      wire::Frame f = NewFrame(wire::Frame::CLOSE, it->second.id, now_ns);
      Send(f);
      it = udp_.erase(it);
    } else {
      ++it;
    }
  }
  // A single problem is reported per flush, however many fragment groups expired.
  if (frags_.Expire(now_ns) > 0) Problem(kFragmentTimeout);
}

void Network::Close() {
  if (closed_) return;
  assembler_.FlushAll();
  Reap();
  for (auto& [key, flow] : udp_) {
    // Never stamps a CLOSE earlier than the flow's last datagram.
    wire::Frame f = NewFrame(wire::Frame::CLOSE, flow.id, std::max(clock_, flow.last));
    Send(f);
  }
  udp_.clear();
  if (frags_.groups() > 0) Problem(kFragmentIncomplete);
  frags_.Clear();
  raw_fragments_.Clear();
  // After this, Feed and Flush do nothing and a second Close returns at once.
  closed_ = true;
}

void Network::Loss() {
  // Every stream is gapped as if the originator lost bytes. UDP flows are forgotten, so the next
  // datagram opens a new flow under a new id.
  for (auto& [id, stream] : streams_) stream->Gap(true);
  assembler_.FlushAll();
  Reap();
  for (auto& [key, flow] : udp_) {
    wire::Frame f = NewFrame(wire::Frame::GAP, flow.id, clock_);
    f.set_originator(true);
    Send(f);
  }
  udp_.clear();
  frags_.Clear();
  raw_fragments_.Clear();
}

// Destroys the streams parked by ReassemblyComplete.
void Network::Reap() { ended_.clear(); }

}  // namespace vtl::analyzer
