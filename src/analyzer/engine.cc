/*
 * Routes validated stream frames from endpoint bridges and the network input to WebAssembly-style
 * plugin instances, and emits the records they return once host fields are added and the schema
 * has checked them. Flows live in two shards chosen by a hash of the connection id. Each shard has
 * its own mutex, flow table, instances by manifest key, protocol-to-instance map ("current") and a
 * table of blocked ids. Reload builds two instances per manifest outside the shard locks, then
 * swaps them in under both locks. Older generations stay alive while any flow uses them (Users)
 * and are closed by Collect once idle. Every path that takes both shard locks takes shard 0 first,
 * then shard 1.
 */
#include "analyzer/engine.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_set>
#include <utility>

#include "analyzer/status.h"
#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"

namespace vtl::analyzer {

namespace {

// Upper bound, 1 MiB, on how much of a plugin's schema file is read.
constexpr size_t kMaxSchemaFileBytes = 1 << 20;

// Limits of the string fields of an OPEN frame.
struct StringLimit {
  // A pointer to a getter member, so that HandleOpen can check every limited field with one loop
  // over this table.
  const std::string& (wire::Frame::*get)() const;
  size_t max;
};
// Maximum sizes in bytes, compared with size(). For example, a kubernetes_namespace of 64 bytes
// rejects the whole OPEN.
constexpr StringLimit kOpenLimits[] = {
    {&wire::Frame::sensor_id, 128},           {&wire::Frame::service, 256},
    {&wire::Frame::process_executable, 4096}, {&wire::Frame::process_cgroup, 4096},
    {&wire::Frame::container_id, 128},        {&wire::Frame::kubernetes_namespace, 63},
    {&wire::Frame::kubernetes_pod, 253},      {&wire::Frame::kubernetes_workload, 256},
    {&wire::Frame::kubernetes_node, 253},
};

// Accepts only a literal IPv4 or IPv6 address, so host names are rejected. The 16-byte buffer fits
// an IPv6 address.
bool ParsesAsIP(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Field names the host fills in; a plugin may not set them. Every emitted
// field is checked, so the first byte picks the few names to compare.
bool ReservedField(std::string_view name) {
  if (name.empty()) return false;
  switch (name[0]) {
    case 's':
      return name == "sensor_id" || name == "service" || HasPrefix(name, "source.");
    case 'c':
      return name == "connection_id";
    case 'p':
      return name == "protocol" || HasPrefix(name, "process.");
    case 'k':
      return HasPrefix(name, "kubernetes.");
    case 'd':
      return HasPrefix(name, "destination.");
    default:
      return false;
  }
}

// Types that pass the source filter whatever the flow's origin.
bool AlwaysEmitted(std::string_view type) {
  return type == "analysis.anomaly" || type == "dns.transaction" || type == "tls.handshake";
}

void PutBigEndian64(std::string& out, uint64_t v) {
  // Writes the most significant byte first, always eight bytes. For example, 1 becomes seven zero
  // bytes followed by 0x01.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// A view over the same memory, so it is valid only while the viewed string lives.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A plugin's schema file may only restate what the engine's schema already
// holds: the schema of running services cannot change under them.
Status CheckPluginSchema(const plugin::Manifest& m, const model::Schema& schema) {
  auto text = ReadFileLimited(m.schema_path, kMaxSchemaFileBytes);
  if (!text) return Err(text.error());
  auto fragment = model::DecodeSchema(*text);
  if (!fragment) return Err(fragment.error().Wrap(m.schema_path + ": "));
  // A fragment may not touch the common type at all, not even to restate it.
  if (fragment->contains(model::kCommonType)) return Err("plugin cannot change common fields");
  const model::FieldMap* common = nullptr;
  // Without a common type in the engine schema, a field must be found in its own type.
  if (auto c = schema.find(model::kCommonType); c != schema.end()) common = &c->second;
  for (const auto& [type, fields] : *fragment) {
    auto own = schema.find(type);
    // A type the engine schema lacks cannot be added by a plugin.
    if (own == schema.end()) return Err("schema change requires coordinated restart: " + type);
    for (const auto& [name, field] : fields) {
      const model::Field* have = nullptr;
      // The field is looked up in its own type first, then among the common fields. It must exist
      // and compare equal in one of them.
      if (auto f = own->second.find(name); f != own->second.end()) {
        have = &f->second;
      } else if (common) {
        if (auto g = common->find(name); g != common->end()) have = &g->second;
      }
      if (!have || *have != field) {
        return Err("schema change requires coordinated restart: " + name);
      }
    }
  }
  return Ok();
}

}  // namespace

int Engine::ShardOf(std::string_view connection_id) {
  // The lowest bit of the 32-bit FNV-1a hash depends only on the low bytes
  // of its offset basis and prime.
  uint8_t h = 0xC5;
  // Only the low byte of the hash is kept, which keeps the low bit exact. For example, an empty id
  // leaves h at 0xC5 and maps to shard 1.
  for (char c : connection_id) h = static_cast<uint8_t>((h ^ static_cast<uint8_t>(c)) * 0x93);
  return h & 1;
}

// index_ is built from the member schema_, which already holds the moved schema, not from the
// moved-from parameter.
Engine::Engine(std::vector<std::string> dirs, model::Schema schema, std::string sensor,
               std::string service, EmitFunc emit)
    : dirs_(std::move(dirs)),
      schema_(std::move(schema)),
      index_(schema_),
      emit_(std::move(emit)),
      sensor_(std::move(sensor)),
      service_(std::move(service)),
      quality_(std::make_shared<telemetry::Counters>()),
      now_([] { return Clock::now(); }) {}

Engine::~Engine() { Close(); }

Result<std::unique_ptr<Engine>> Engine::New(const Context& ctx, std::vector<std::string> dirs,
                                            model::Schema schema, std::string sensor,
                                            std::string service, EmitFunc emit) {
  std::unique_ptr<Engine> e(new Engine(std::move(dirs), std::move(schema), std::move(sensor),
                                       std::move(service), std::move(emit)));
  // The first load runs as a Reload. On failure, Close releases whatever instances were already
  // swapped in.
  if (auto st = e->Reload(ctx); !st) {
    e->Close();
    return Err(st.error());
  }
  return e;
}

// Locks shard 0, then shard 1, the same order as Reload and StatusDocument.
void Engine::Close() {
  std::lock_guard l0(shards_[0].mu);
  std::lock_guard l1(shards_[1].mu);
  // Makes Close idempotent, so the destructor after an explicit Close does nothing more.
  if (closed_) return;
  closed_ = true;
  for (Shard& s : shards_) {
    // Closes every instance in each shard, including old generations still serving flows.
    for (auto& [key, inst] : s.instances) inst->Close();
    s.flows.clear();
    s.instances.clear();
    s.current.clear();
    s.blocked.clear();
  }
  active_.store(0);
  expected_routes_.store(0);
  detection_.clear();
  routes_ = plugin::PortRoutes();
  cache_.ClearCache();
}

// Wall-clock time, used to stamp records that have no flow.
int64_t Engine::WallNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// --- Reload ---

Status Engine::Reload(const Context& ctx) {
  // Serializes reloads only. Discovery and instance building run without the shard locks, so
  // frames keep flowing meanwhile.
  std::lock_guard reload(reload_mu_);
  auto manifests = plugin::Discover(dirs_);
  if (!manifests) return Err(manifests.error());
  for (const auto& m : *manifests) {
    if (m.schema_path.empty()) continue;
    if (auto st = CheckPluginSchema(m, schema_); !st) return st;
  }
  uint64_t new_mib = 0;
  // Each manifest is counted twice because it gets one instance per shard. For example, three
  // plugins of 64 MiB count 384 MiB.
  for (const auto& m : *manifests) new_mib += 2 * uint64_t{m.memory_mib};
  if (new_mib > kCurrentMemoryBudgetMiB) {
    return Err("current plugins exceed 640 MiB linear memory budget");
  }

  struct Built {
    std::string key;
    const plugin::Manifest* manifest;
    std::shared_ptr<plugin::Instance> instance[2];
  };
  std::vector<Built> built;
  built.reserve(manifests->size());
  // Closes every instance built so far. It runs on every failure path after building starts, so a
  // failed reload leaves nothing open.
  auto close_built = [&built] {
    for (auto& b : built) {
      for (auto& inst : b.instance) {
        if (inst) inst->Close();
      }
    }
  };
  for (const auto& m : *manifests) {
    built.push_back(Built{m.Key(), &m, {}});
    for (auto& slot : built.back().instance) {
      auto inst = plugin::New(ctx, cache_, m);
      if (!inst) {
        close_built();
        return Err(inst.error());
      }
      slot = std::move(*inst);
    }
  }

  std::lock_guard l0(shards_[0].mu);
  std::lock_guard l1(shards_[1].mu);
  // Close may have run while instances were being built, so the built ones are closed and the
  // reload is refused.
  if (closed_) {
    close_built();
    return Err("analyzer engine closed");
  }
  std::set<std::string> keys;
  for (const auto& b : built) keys.insert(b.key);
  // Counts old instances that still serve flows and whose key is not reloaded, once per shard
  // instance. An old 100 MiB plugin in use in both shards counts 200.
  uint64_t retained = 0;
  for (Shard& s : shards_) {
    for (const auto& [key, inst] : s.instances) {
      if (inst->Users > 0 && !keys.contains(key)) retained += inst->manifest().memory_mib;
    }
  }
  if (retained + new_mib > kTotalMemoryBudgetMiB) {
    close_built();
    return Err(
        "active plugin generations exceed 1280 MiB budget; drain old connections before "
        "reloading");
  }

  int64_t protocols = 0;
  std::vector<plugin::Signature> detection;
  // Builds each shard's new protocol map. When two manifests claim a protocol, the later one wins.
  for (int i = 0; i < 2; ++i) {
    Shard& s = shards_[i];
    std::unordered_map<std::string, std::shared_ptr<plugin::Instance>> current;
    for (auto& b : built) {
      std::shared_ptr<plugin::Instance> inst = b.instance[i];
      // The same manifest key is already loaded. The just-built duplicate is closed, and the
      // running instance is reused so its state and counters survive.
      if (auto it = s.instances.find(b.key); it != s.instances.end()) {
        // Unchanged plugin: its instance keeps its state and counters.
        inst->Close();
        inst = it->second;
      } else {
        s.instances.emplace(b.key, inst);
      }
      for (const auto& p : b.manifest->protocols) current[p] = inst;
    }
    s.current = std::move(current);
    // Closes instances that no flow uses and that are no longer current in this shard.
    Collect(s);
  }
  for (const auto& b : built) {
    protocols += static_cast<int64_t>(b.manifest->protocols.size());
    detection.insert(detection.end(), b.manifest->detection.begin(), b.manifest->detection.end());
  }
  // StatusDocument reports ready only when both shards' maps hold this many entries. Protocols
  // claimed by more than one manifest collapse in the maps, so ready then stays false.
  expected_routes_.store(2 * protocols);
  detection_ = std::move(detection);
  // Routes come from shard 0 alone, since both shards get the same manifests.
  RebuildRoutes();
  return Ok();
}

void Engine::RebuildRoutes() {
  // Only the routes matter here; the manifests' module bytes are not copied.
  std::vector<plugin::Manifest> routes;
  std::unordered_set<const plugin::Instance*> seen;
  for (const auto& [protocol, inst] : shards_[0].current) {
    // Several protocols may share one instance, and its ports are added only once.
    if (!seen.insert(inst.get()).second) continue;
    plugin::Manifest m;
    m.tcp_ports = inst->manifest().tcp_ports;
    m.udp_ports = inst->manifest().udp_ports;
    routes.push_back(std::move(m));
  }
  routes_ = plugin::PortRoutes(routes);
}

std::optional<plugin::PortMatch> Engine::PortProtocol(bool udp, uint16_t src, uint16_t dst) {
  // routes_ and detection_ are guarded by shard 0's mutex. Reload writes them under both locks,
  // and Reset rebuilds them only while holding shard 0.
  std::lock_guard lock(shards_[0].mu);
  return routes_.Lookup(udp ? plugin::Transport::kUDP : plugin::Transport::kTCP, src, dst);
}

Result<plugin::Detection> Engine::Detect(std::string_view prefix) {
  std::lock_guard lock(shards_[0].mu);
  return plugin::Detect(detection_, prefix);
}

// --- Frames ---

void Engine::Reject() {
  // Relaxed ordering suffices for a count that is only read for reporting.
  Drops.fetch_add(1, std::memory_order_relaxed);
  quality_->Add("analysis_input_rejections", 1);
}

void Engine::Handle(const Context& ctx, uint64_t owner, const wire::Frame& frame, bool network) {
  (void)ctx;  // plugin calls are bounded by their manifests' deadlines only
  const std::string& id = frame.connection_id();
  // Frames of another stream version, with an empty or oversized id, or without a positive
  // timestamp are dropped before any shard is locked.
  if (frame.version() != wire::kStreamVersion || id.empty() || id.size() > kMaxConnectionIDBytes ||
      frame.timestamp_ns() <= 0) {
    Reject();
    return;
  }
  switch (frame.kind()) {
    case wire::Frame::OPEN:
    case wire::Frame::DATA:
    case wire::Frame::GAP:
    case wire::Frame::CLOSE:
    case wire::Frame::DATAGRAM:
    case wire::Frame::QUIC_STREAM:
      break;
    default:
      Reject();
      return;
  }
  // The shard lock is held for the whole frame, including every plugin call it causes.
  Shard& s = shards_[ShardOf(id)];
  std::lock_guard lock(s.mu);
  if (frame.kind() == wire::Frame::OPEN) {
    HandleOpen(s, owner, frame, network);
  } else {
    HandleStream(s, owner, frame, network);
  }
}

void Engine::HandleOpen(Shard& s, uint64_t owner, const wire::Frame& frame, bool network) {
  const std::string& id = frame.connection_id();
  // A second OPEN for a live id is rejected, and the running flow is left untouched.
  if (s.flows.contains(id)) return Reject();
  // An id blocked after a gap or reset cannot reopen until its block time passes.
  if (auto b = s.blocked.find(id); b != s.blocked.end() && b->second > now_()) return Reject();
  // While the blocked table is full, every new OPEN is rejected, whatever its id.
  if (s.blocked.size() >= kMaxBlocked) return Reject();
  // Process details are optional, but a nonzero process id needs a start time and a network
  // namespace.
  if (frame.process_id() != 0 && (frame.process_id() > kMaxProcessID ||
                                  frame.process_start() == 0 || frame.network_namespace() == 0)) {
    return Reject();
  }
  if (!ParsesAsIP(frame.source_ip()) || !ParsesAsIP(frame.destination_ip()) ||
      frame.source_port() > 65535 || frame.destination_port() > 65535) {
    return Reject();
  }
  for (const auto& limit : kOpenLimits) {
    if ((frame.*limit.get)().size() > limit.max) return Reject();
  }
  // Rejected and also reported as an anomaly, so an operator sees the missing plugin.
  auto cur = s.current.find(frame.protocol());
  if (cur == s.current.end()) {
    Reject();
    Problem(nullptr, id, "unsupported_protocol");
    return;
  }
  // active_ counts flows across both shards. The increment is undone when it passes the limit.
  if (active_.fetch_add(1) + 1 > kMaxFlows) {
    active_.fetch_sub(1);
    Reject();
    Problem(nullptr, id, "connection_limit");
    return;
  }

  auto f = std::make_shared<Flow>();
  f->open = frame;
  // Free the buffer, not just empty it: 4,096 flows must not each keep an
  // ignored OPEN payload (or unknown fields) of up to 1 MiB.
  std::string().swap(*f->open.mutable_payload());
  f->open.DiscardUnknownFields();
  f->owner = owner;
  // Per-shard handles increase, so sorting by handle gives the order the flows were opened in.
  f->handle = ++s.next;
  f->instance = cur->second;
  f->last = now_();
  f->timestamp = f->started = frame.timestamp_ns();
  f->incomplete = frame.incomplete();
  f->network = network;
  s.flows.emplace(id, f);
  // Pins this instance, so a later reload does not collect it while this flow is still open.
  f->instance->Users++;

  // The recorder gets a copy with the engine's sensor and service filled in where the OPEN left
  // them empty.
  if (recorder_) {
    wire::Frame open = f->open;
    if (open.sensor_id().empty()) open.set_sensor_id(sensor_);
    if (open.service().empty()) open.set_service(service_);
    recorder_->Open(id, open, network ? kSourceNetwork : kSourceEndpoint);
  }
  // The open call passes the protocol name as its input and always counts as the originator's
  // side.
  Call(s, f, plugin::kOpen, true, Bytes(frame.protocol()));
}

void Engine::HandleStream(Shard& s, uint64_t owner, const wire::Frame& frame, bool network) {
  const std::string& id = frame.connection_id();
  auto it = s.flows.find(id);
  // An unknown id is ignored without counting a rejection. The one exception is a GAP whose reason
  // is 10 to 64 bytes starting with "endpoint_" (for example "endpoint_drop", 13 bytes), which is
  // reported as an anomaly.
  if (it == s.flows.end()) {
    // Endpoint bridges report their own problems as GAPs of no connection.
    const std::string& reason = frame.protocol();
    if (frame.kind() == wire::Frame::GAP && reason.size() >= 10 && reason.size() <= 64 &&
        HasPrefix(reason, "endpoint_")) {
      Problem(nullptr, id, reason);
    }
    return;
  }
  std::shared_ptr<Flow> f = it->second;
  // Only the input that opened a flow may feed it.
  if (owner != f->owner) return Reject();
  f->last = now_();
  // Out-of-order timestamps never move the flow's time backwards.
  f->timestamp = std::max(f->timestamp, frame.timestamp_ns());

  if (frame.kind() == wire::Frame::CLOSE) {
    Finish(s, f, frame.incomplete());
    return;
  }
  int dir = frame.originator() ? 0 : 1;
  const std::string& payload = frame.payload();
  // A DATA frame must start exactly where the previous one in its direction ended. With offset[0]
  // at 100, an originator DATA at offset 120 counts as a gap.
  if (frame.kind() == wire::Frame::GAP || frame.incomplete() || payload.size() > kMaxPayloadBytes ||
      (frame.kind() == wire::Frame::DATA && frame.offset() != f->offset[dir])) {
    f->incomplete = true;
    Call(s, f, plugin::kGap, frame.originator(), {});
    // The gap call may have reset the instance and removed the flow, so Finish runs only if the
    // flow is still stored.
    if (Stored(s, f)) Finish(s, f, true);
    // The id is blocked after the flow is removed, so any reuse of it is rejected for the block
    // time.
    Block(s, id);
    Problem(f.get(), id, "stream_gap");
    return;
  }
  if (frame.kind() == wire::Frame::QUIC_STREAM) {
    if (f->open.protocol() != "http3" || frame.stream_id() >= kMaxQUICValue ||
        frame.offset() >= kMaxQUICValue || payload.size() > kMaxQUICPayloadBytes ||
        frame.offset() + payload.size() > kMaxQUICValue) {
      return Reject();
    }
    // Plugin input is an 8-byte big-endian stream id, an 8-byte offset and a flag byte (1 for FIN,
    // 2 for reset), then the payload: 17 header bytes.
    std::string input;
    input.reserve(17 + payload.size());
    PutBigEndian64(input, frame.stream_id());
    PutBigEndian64(input, frame.offset());
    input.push_back(
        static_cast<char>((frame.stream_fin() ? 1 : 0) | (frame.stream_reset() ? 2 : 0)));
    input.append(payload);
    if (!network && recorder_) recorder_->Frame(frame);
    Call(s, f, plugin::kQUICStream, frame.originator(), Bytes(input));
    // QUIC stream data neither checks nor advances the per-direction offsets.
    return;
  }
  // DATA and DATAGRAM.
  f->offset[dir] += payload.size();
  if (!network && recorder_) recorder_->Frame(frame);
  Call(s, f, frame.kind() == wire::Frame::DATA ? plugin::kData : plugin::kDatagram,
       frame.originator(), Bytes(payload));
}

// --- Plugin calls ---

void Engine::Call(Shard& s, const std::shared_ptr<Flow>& f, int32_t kind, bool originator,
                  std::span<const uint8_t> input) {
  // A local copy keeps the instance alive even if Reset erases it from the shard maps during this
  // call.
  std::shared_ptr<plugin::Instance> inst = f->instance;
  inst->Calls++;
  // The shard's buffers keep their capacity from call to call. Finish below
  // calls in again, but only once nothing here uses them any more.
  std::vector<std::string>& raw = s.raw;
  std::vector<model::Record>& records = s.records;
  // The shard's buffers are reused across calls, so this starts from an empty batch.
  records.clear();
  auto start = Clock::now();
  // Only the manifest's deadline limits a call.
  Status st = inst->Call(Context(), kind, f->handle, originator, f->timestamp, input, raw);
  inst->CallNS += static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  inst->Records += raw.size();
  bool retire = false;
  if (!st) {
    // A retire error is the plugin ending the flow, not a failure. Any other error resets the
    // instance and every flow bound to it.
    if (!plugin::IsRetire(st.error())) {
      inst->Failures++;
      quality_->Add("plugin_failures", 1);
      LogWarn("plugin execution failed", {{"plugin", inst->manifest().id},
                                          {"version", inst->manifest().version},
                                          {"error", st.error().message()}});
      Reset(s, inst, "plugin_execution_failed");
      return;
    }
    retire = true;
  }

  records.reserve(raw.size());
  // One invalid record discards the whole batch and resets the instance, so no partial output is
  // emitted.
  for (const auto& r : raw) {
    auto rec = Complete(*f, r);
    if (!rec) {
      records.clear();
      Reset(s, inst, "plugin_invalid_record");
      return;
    }
    records.push_back(std::move(*rec));
  }
  for (auto& r : records) {
    // HTTP request events are dropped unless they are enabled, before the source filter is
    // consulted.
    if (r.type == "http.request" && !http_.request_events) continue;
    if (r.type == "analysis.anomaly") {
      auto reason = r.fields.find("analysis.reason");
      LogWarn("protocol analysis anomaly",
              {{"plugin", inst->manifest().id},
               {"connection_id", r.connection_id},
               {"reason", reason == r.fields.end() ? std::string() : reason->second.as_string()}});
    }
    if (Wanted(*f, r)) emit_(std::move(r));
  }
  records.clear();
  // A retiring plugin finishes its flow as incomplete. A close call is not finished again, because
  // Finish already runs it.
  if (retire) {
    f->incomplete = true;
    if (kind != plugin::kClose) Finish(s, f, true);
  }
}

Result<model::Record> Engine::Complete(const Flow& f, std::string_view raw) const {
  // The emitted record becomes the observation: only its type, fields and
  // flags are set, and the host's members and fields are added to it.
  auto emitted = model::ParseEmittedRecord(raw);
  if (!emitted) return Err(emitted.error());
  model::Record& r = *emitted;
  // Host-only types cannot be emitted by a plugin.
  if (r.type == "collector.stats" || r.type == "connection") {
    return Err("reserved observation type " + Quote(r.type));
  }
  for (const auto& [name, value] : r.fields) {
    if (ReservedField(name)) return Err("reserved field " + Quote(name));
  }
  // Saved because FillHost overwrites r.incomplete with the flow's flag. The record keeps either
  // flag.
  bool incomplete = r.incomplete;
  // The host's fields all have reserved names, so nothing collides.
  FillHost(&f, r);
  r.incomplete = f.incomplete || incomplete;
  // Enrichment runs before validation, so the fields it adds are checked against the schema too.
  enricher_.Enrich(r);
  if (auto v = index_.Validate(r); !v) return Err(v.error());
  return emitted;
}

bool Engine::Wanted(const Flow& f, const model::Record& r) const {
  if (AlwaysEmitted(r.type)) return true;
  // A record passes when the flow's origin, network or endpoint, matches the selected source.
  if (f.network == source_network_) return true;
  return verification_ && f.open.service() == kVerificationService &&
         HasPrefix(f.open.connection_id(), kVerificationPrefix);
}

model::Record Engine::HostRecord(const Flow* f, std::string type) const {
  model::Record r;
  r.type = std::move(type);
  FillHost(f, r);
  return r;
}

void Engine::FillHost(const Flow* f, model::Record& r) const {
  // Without a flow, the record gets wall-clock time and the engine's own sensor and service.
  if (!f) {
    r.timestamp_ns = WallNanos();
    r.sensor_id = sensor_;
    r.service = service_;
    return;
  }
  const wire::Frame& o = f->open;
  r.timestamp_ns = f->timestamp;
  r.sensor_id = o.sensor_id().empty() ? sensor_ : o.sensor_id();
  r.service = o.service().empty() ? service_ : o.service();
  r.connection_id = o.connection_id();
  // DNS over TCP is reported under "dns", like DNS over UDP.
  if (o.protocol() == "dns_tcp") {
    r.protocol = "dns";
  } else {
    r.protocol = o.protocol();
  }
  r.incomplete = f->incomplete;
  r.fields.emplace("source.ip", o.source_ip());
  r.fields.emplace("destination.ip", o.destination_ip());
  r.fields.emplace("source.port", o.source_port());
  r.fields.emplace("destination.port", o.destination_port());
  if (o.process_id() != 0) {
    model::Process& p = r.process.emplace();
    p.pid = o.process_id();
    p.start_ns = std::to_string(o.process_start());
    p.netns = o.network_namespace();
    p.executable = o.process_executable();
    p.cgroup = o.process_cgroup();
    p.container_id = o.container_id();
    p.namespace_ = o.kubernetes_namespace();
    p.pod = o.kubernetes_pod();
    p.workload = o.kubernetes_workload();
    p.node = o.kubernetes_node();
  }
}

// --- Flow ends ---

bool Engine::Stored(const Shard& s, const std::shared_ptr<Flow>& f) const {
  // Compares pointers as well as ids, so a newer flow that reused the id does not count as this
  // one.
  auto it = s.flows.find(f->open.connection_id());
  return it != s.flows.end() && it->second == f;
}

void Engine::Finish(Shard& s, const std::shared_ptr<Flow>& f, bool incomplete) {
  if (!Stored(s, f)) return;
  f->incomplete = f->incomplete || incomplete;
  // The plugin sees the close before the connection record is emitted and the flow is removed.
  Call(s, f, plugin::kClose, false, {});
  if (!Stored(s, f)) return;  // the call reset the instance
  if (f->network) {
    model::Record r = HostRecord(f.get(), "connection");
    r.fields.emplace("bytes_sent", f->offset[0]);
    r.fields.emplace("bytes_received", f->offset[1]);
    // Nanoseconds to milliseconds. For example, 2,140,000 ns becomes 2.14.
    r.fields.emplace("duration_ms", static_cast<double>(f->timestamp - f->started) / 1e6);
    r.fields.emplace("error", f->incomplete);
    emit_(std::move(r));
  }
  Remove(s, f);
  // Removing the last user may free an old-generation instance.
  Collect(s);
}

void Engine::Remove(Shard& s, const std::shared_ptr<Flow>& f) {
  if (!Stored(s, f)) return;
  s.flows.erase(f->open.connection_id());
  if (recorder_) recorder_->Close(f->open.connection_id(), f->incomplete, f->timestamp);
  // Keeps Users matched with the increment in HandleOpen, because Remove is the only place it
  // drops.
  f->instance->Users--;
  active_.fetch_sub(1);
}

void Engine::Collect(Shard& s) {
  std::unordered_set<const plugin::Instance*> current;
  for (const auto& [protocol, inst] : s.current) current.insert(inst.get());
  for (auto it = s.instances.begin(); it != s.instances.end();) {
    // An instance survives while it has users or still serves some protocol in this shard.
    if (it->second->Users <= 0 && !current.contains(it->second.get())) {
      it->second->Close();
      it = s.instances.erase(it);
    } else {
      ++it;
    }
  }
}

void Engine::Reset(Shard& s, const std::shared_ptr<plugin::Instance>& inst,
                   std::string_view reason) {
  // Collected first because Remove changes s.flows, which cannot be erased from while it is
  // iterated.
  std::vector<std::shared_ptr<Flow>> bound;
  for (const auto& [id, f] : s.flows) {
    if (f->instance == inst) bound.push_back(f);
  }
  // Handles are increasing, so this is the order the flows were opened in.
  std::sort(bound.begin(), bound.end(),
            [](const auto& a, const auto& b) { return a->handle < b->handle; });
  for (const auto& f : bound) {
    f->incomplete = true;
    Problem(f.get(), f->open.connection_id(), reason);
    Block(s, f->open.connection_id());
    Remove(s, f);
  }
  inst->Close();
  // Erases only the first entry for this instance, since each instance sits under one key.
  for (auto it = s.instances.begin(); it != s.instances.end(); ++it) {
    if (it->second == inst) {
      s.instances.erase(it);
      break;
    }
  }
  bool was_current = false;
  for (auto it = s.current.begin(); it != s.current.end();) {
    if (it->second == inst) {
      was_current = true;
      it = s.current.erase(it);
    } else {
      ++it;
    }
  }
  if (was_current) {
    // A fresh instance of the same manifest takes over; without one the
    // protocols stay unsupported until the next reload.
    auto fresh = plugin::New(Context(), cache_, inst->manifest());
    if (fresh) {
      std::shared_ptr<plugin::Instance> next = std::move(*fresh);
      next->Calls = inst->Calls;
      next->Records = inst->Records;
      next->Failures = inst->Failures;
      next->CallNS = inst->CallNS;
      quality_->Add("plugin_rebuilds", 1);
      for (const auto& p : next->manifest().protocols) s.current[p] = next;
      s.instances[next->manifest().Key()] = next;
    }
  }
  // The routes derive from shard 0 only, so a reset in shard 1 leaves them as they are.
  if (&s == &shards_[0]) RebuildRoutes();
}

void Engine::Block(Shard& s, const std::string& id) {
  // While the table is full, nothing is added or refreshed, not even an id already present.
  if (s.blocked.size() > kMaxBlocked - 1) return;
  s.blocked[id] = now_() + kBlockTime;
}

void Engine::Problem(const Flow* f, const std::string& id, std::string_view reason) {
  if (reason == "unsupported_protocol") quality_->Add("unsupported_protocol", 1);
  LogWarn("analysis anomaly", {{"connection_id", id}, {"reason", reason}});
  model::Record r = HostRecord(f, "analysis.anomaly");
  // insert_or_assign, so the reason always replaces whatever HostRecord set.
  r.fields.insert_or_assign("analysis.reason", std::string(reason));
  r.connection_id = id;
  r.incomplete = true;
  emit_(std::move(r));
}

void Engine::ReportProblem(const std::string& id, std::string_view reason) {
  Problem(nullptr, id, reason);
}

void Engine::EmitDirect(model::Record r) {
  if (r.sensor_id.empty()) r.sensor_id = sensor_;
  if (r.service.empty()) r.service = service_;
  emit_(std::move(r));
}

// --- Owners, shutdown, expiry ---

void Engine::EndOwner(const Context& ctx, uint64_t owner, bool incomplete) {
  (void)ctx;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    std::vector<std::shared_ptr<Flow>> owned;
    for (const auto& [id, f] : s.flows) {
      if (f->owner == owner) owned.push_back(f);
    }
    std::sort(owned.begin(), owned.end(),
              [](const auto& a, const auto& b) { return a->handle < b->handle; });
    for (const auto& f : owned) {
      if (!Stored(s, f)) continue;
      if (recorder_) {
        // Each owned flow is marked in the recording before it is finished.
        recorder_->MarkIncomplete(f->open.connection_id(), "input_closed_without_connection_end");
      }
      Finish(s, f, incomplete);
    }
  }
}

void Engine::EndAll(const Context& ctx) {
  (void)ctx;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    std::vector<std::shared_ptr<Flow>> all;
    for (const auto& [id, f] : s.flows) all.push_back(f);
    std::sort(all.begin(), all.end(),
              [](const auto& a, const auto& b) { return a->handle < b->handle; });
    // Finish itself skips flows a previous Finish already removed.
    for (const auto& f : all) Finish(s, f, false);
  }
}

void Engine::Expire(const Context& ctx) {
  (void)ctx;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    Clock::time_point now = now_();
    std::vector<std::shared_ptr<Flow>> idle;
    for (const auto& [id, f] : s.flows) {
      // Only endpoint flows expire on idleness. Network flows end only by CLOSE, gap, reset, owner
      // end or EndAll.
      if (!f->network && now - f->last > kStreamIdle) idle.push_back(f);
    }
    std::sort(idle.begin(), idle.end(),
              [](const auto& a, const auto& b) { return a->handle < b->handle; });
    for (const auto& f : idle) {
      if (!Stored(s, f)) continue;
      Problem(f.get(), f->open.connection_id(), "stream_timeout");
      Finish(s, f, true);
    }
    // Expired blocks are pruned on each pass, which frees room in the blocked table.
    std::erase_if(s.blocked, [now](const auto& entry) { return entry.second <= now; });
  }
}

// --- Reports ---

model::Record Engine::Stats(int64_t buffered_bytes) {
  model::Record r = HostRecord(nullptr, "collector.stats");
  r.connection_id = std::string(kCollectorConnectionID);
  r.fields.emplace("collector.packets", Packets.load(std::memory_order_relaxed));
  r.fields.emplace("collector.drops", PacketDrops.load(std::memory_order_relaxed));
  r.fields.emplace("collector.bridge_drops", Drops.load(std::memory_order_relaxed));
  r.fields.emplace("collector.bridge_buffered_bytes", buffered_bytes);
  r.fields.emplace("collector.connections", active_.load(std::memory_order_relaxed));
  // Quality counters are added after the fixed fields and overwrite any field with the same name.
  for (const auto& [name, value] : quality_->Snapshot()) {
    r.fields.insert_or_assign("collector." + name, value);
  }
  if (recorder_) {
    for (const auto& [name, value] : recorder_->Counters()) {
      r.fields.insert_or_assign("collector.recording_" + name, value);
    }
  }
  return r;
}

size_t Engine::PluginCount() {
  // Both shards hold an instance of every current plugin.
  std::lock_guard lock(shards_[0].mu);
  std::unordered_set<const plugin::Instance*> current;
  for (const auto& [protocol, inst] : shards_[0].current) current.insert(inst.get());
  return current.size();
}

nlohmann::json Engine::StatusDocument() {
  std::lock_guard l0(shards_[0].mu);
  std::lock_guard l1(shards_[1].mu);
  int64_t routes = 0;
  nlohmann::json plugins = nlohmann::json::array();
  for (int i = 0; i < 2; ++i) {
    const Shard& s = shards_[i];
    // Counts both shards' maps, to compare with the 2 × protocols stored by Reload.
    routes += static_cast<int64_t>(s.current.size());
    std::unordered_set<const plugin::Instance*> current;
    for (const auto& [protocol, inst] : s.current) current.insert(inst.get());
    // One entry per shard instance, so every plugin appears at least twice, once per shard, plus
    // any old generation still in use.
    for (const auto& [key, inst] : s.instances) {
      const plugin::Manifest& m = inst->manifest();
      PluginStatus ps;
      ps.id = m.id;
      ps.version = m.version;
      ps.sha256 = m.sha256;
      ps.shard = i;
      ps.current = current.contains(inst.get());
      ps.connections = inst->Users;
      ps.memory_mib = m.memory_mib;
      ps.calls = inst->Calls;
      ps.records = inst->Records;
      ps.failures = inst->Failures;
      ps.call_ns = inst->CallNS;
      ps.capabilities = m.capabilities;
      plugins.push_back(ToJSON(ps));
    }
  }
  nlohmann::json counters = nlohmann::json::object();
  for (const auto& [name, value] : quality_->Snapshot()) counters[name] = value;
  int64_t pid = getpid();
  nlohmann::json process = nlohmann::json::object();
  for (const auto& [name, value] : telemetry::ProcessStats(pid)) process[name] = value;
  return {
      {"recording", recorder_ ? recorder_->Snapshot() : NullRecorder::DisabledSnapshot()},
      {"pid", pid},
      {"process", std::move(process)},
      {"binary_sha256", telemetry::ExecutableSHA256()},
      {"ready", expected_routes_.load() == routes},
      {"updated_at", std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count()},
      {"connections", active_.load()},
      {"counters", std::move(counters)},
      {"plugins", std::move(plugins)},
  };
}

}  // namespace vtl::analyzer
