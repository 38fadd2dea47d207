// The analyzer engine: every connection arrives as frames (OPEN, DATA, GAP,
// CLOSE, DATAGRAM, QUIC_STREAM) from the stream socket, the network input or
// a replay. The engine keeps one flow per connection in one of two shards,
// binds it to the current instance of its protocol's plugin, passes the
// bytes through the plugin ABI, validates and completes what the plugin
// emits and hands the finished observations to the emit function. Problems
// are counted and reported as analysis.anomaly observations, never returned.
//
//   auto engine = Engine::New(ctx, dirs, schema, "sensor", "shop",
//                             [&](model::Record r) { output.Send(r); });
//   (*engine)->Handle(ctx, owner, frame, /*network=*/false);
//   (*engine)->EndOwner(ctx, owner, /*incomplete=*/true);
//
// Handle, EndOwner, EndAll, Expire, Stats, StatusDocument, Reload, PortProtocol and
// Detect may be called from any thread. The settings (set_recorder,
// set_source, set_verification, http) are set before frames flow.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/enrichment.h"
#include "analyzer/flow.h"
#include "analyzer/recorder.h"
#include "base/context.h"
#include "base/error.h"
#include "model/record.h"
#include "model/schema.h"
#include "model/schema_index.h"
#include "plugin/detection.h"
#include "plugin/host.h"
#include "plugin/manifest.h"
#include "telemetry/telemetry.h"
#include "wasm/engine.h"
#include "wire/frame.h"

namespace vtl::analyzer {

// Owner of the flows of the analyzer's own packet capture; stream-socket
// clients are 1, 2, 3, ... and a replay is 1.
inline constexpr uint64_t kNetworkOwner = ~uint64_t{0};

// Limits of the input.
inline constexpr size_t kMaxConnectionIDBytes = 512;
inline constexpr int64_t kMaxFlows = 4096;
inline constexpr size_t kMaxBlocked = 4096;  // per shard
inline constexpr size_t kMaxPayloadBytes = 1 << 20;
inline constexpr size_t kMaxQUICPayloadBytes = (1 << 20) - 17;
inline constexpr uint64_t kMaxQUICValue = uint64_t{1} << 62;
inline constexpr uint64_t kMaxProcessID = uint64_t{1} << 32;
inline constexpr std::chrono::seconds kBlockTime{120};
inline constexpr std::chrono::seconds kStreamIdle{120};
// Plugin memory budgets, MiB: the current set (one instance per shard), and
// the current set together with the generations still draining.
inline constexpr uint64_t kCurrentMemoryBudgetMiB = 640;
inline constexpr uint64_t kTotalMemoryBudgetMiB = 1280;

// Values of source().
inline constexpr std::string_view kSourceNetwork = "network";
inline constexpr std::string_view kSourceEndpoint = "endpoint";

// The verification canary's connections.
inline constexpr std::string_view kVerificationService = "vantorel-verification";
inline constexpr std::string_view kVerificationPrefix = "verify_";

// The connection_id of observations that belong to no connection
// (collector.stats).
inline constexpr std::string_view kCollectorConnectionID = "collector";

using EmitFunc = std::function<void(model::Record)>;
// The engine's monotonic clock (tests replace it to step through time).
using NowFunc = std::function<Clock::time_point()>;

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Creates both shards and the compilation cache and loads the plugin set
  // of dirs (Reload). The schema is fixed for the engine's lifetime. emit
  // must not block: it is called with a shard lock held.
  static Result<std::unique_ptr<Engine>> New(const Context& ctx, std::vector<std::string> dirs,
                                             model::Schema schema, std::string sensor,
                                             std::string service, EmitFunc emit);

  // loadDescriptors: builds the gRPC method table from descriptor set
  // files, before any traffic (at start and in check).
  Status LoadDescriptors(const std::vector<std::string>& paths) {
    return enricher_.grpc().Load(paths);
  }

  // Loads the plugin set anew. Unchanged plugins keep their instances and
  // counters; open flows stay on the generation they were opened with. On
  // failure the previous set stays fully in place.
  Status Reload(const Context& ctx);

  // Processes one frame of owner. network: the frame comes from the
  // analyzer's own packet capture.
  void Handle(const Context& ctx, uint64_t owner, const wire::Frame& frame, bool network);
  // Ends every flow of owner (its input went away).
  void EndOwner(const Context& ctx, uint64_t owner, bool incomplete);
  // Ends every flow, complete (shutdown).
  void EndAll(const Context& ctx);
  // Time-based clean-up, every second: idle stream flows, expired blocks.
  void Expire(const Context& ctx);

  // The collector.stats observation; buffered_bytes: the output's.
  model::Record Stats(int64_t buffered_bytes);
  // The status document.
  nlohmann::json StatusDocument();
  // Plugins in the current set.
  size_t PluginCount();

  // Port route of the current plugins; the flag of the match tells that the
  // destination port matched.
  std::optional<plugin::PortMatch> PortProtocol(bool udp, uint16_t src, uint16_t dst);
  // Detection signatures of the current plugins over a stream prefix.
  Result<plugin::Detection> Detect(std::string_view prefix);

  // Reports a problem that belongs to no flow (the network input's own) as
  // an analysis.anomaly observation under id.
  void ReportProblem(const std::string& id, std::string_view reason);
  // Emits an observation that no plugin made (the network input's
  // connection observation of a connection never analyzed): an empty
  // sensor_id or service becomes the engine's; no validation, no source
  // filter.
  void EmitDirect(model::Record r);

  // Closes every instance and forgets every flow. Idempotent.
  void Close();

  // Settings.
  void set_recorder(Recorder* recorder) { recorder_ = recorder; }
  Recorder* recorder() const { return recorder_; }
  void set_source(std::string source) { source_network_ = source == kSourceNetwork; }
  void set_verification(bool on) { verification_ = on; }
  HTTPSettings& http() { return http_; }
  // Shares the quality counters (with the output).
  void set_quality(std::shared_ptr<telemetry::Counters> quality) { quality_ = std::move(quality); }
  const std::shared_ptr<telemetry::Counters>& quality() const { return quality_; }
  void set_clock(NowFunc now) { now_ = std::move(now); }

  // Counters of the input, also updated by the network input and the output.
  std::atomic<uint64_t> Drops{0};        // rejected frames and clients, output drops
  std::atomic<uint64_t> Packets{0};      // packets accepted by the capture filter
  std::atomic<uint64_t> PacketDrops{0};  // capture losses
  int64_t active() const { return active_.load(std::memory_order_relaxed); }

  // Index of the shard of a connection id.
  static int ShardOf(std::string_view connection_id);

 private:
  Engine(std::vector<std::string> dirs, model::Schema schema, std::string sensor,
         std::string service, EmitFunc emit);

  void Reject();
  void HandleOpen(Shard& s, uint64_t owner, const wire::Frame& frame, bool network);
  void HandleStream(Shard& s, uint64_t owner, const wire::Frame& frame, bool network);

  // Calls the flow's instance and processes what it returns.
  void Call(Shard& s, const std::shared_ptr<Flow>& f, int32_t kind, bool originator,
            std::span<const uint8_t> input);
  Result<model::Record> Complete(const Flow& f, std::string_view raw) const;
  bool Wanted(const Flow& f, const model::Record& r) const;
  void Finish(Shard& s, const std::shared_ptr<Flow>& f, bool incomplete);
  void Remove(Shard& s, const std::shared_ptr<Flow>& f);
  void Collect(Shard& s);
  void Reset(Shard& s, const std::shared_ptr<plugin::Instance>& inst, std::string_view reason);
  void Block(Shard& s, const std::string& id);
  void Problem(const Flow* f, const std::string& id, std::string_view reason);
  model::Record HostRecord(const Flow* f, std::string type) const;
  // Sets the host's members and fields of a record of f (or of no flow).
  void FillHost(const Flow* f, model::Record& r) const;
  void RebuildRoutes();  // under shards_[0].mu
  bool Stored(const Shard& s, const std::shared_ptr<Flow>& f) const;
  int64_t WallNanos() const;

  Recorder* recorder_ = nullptr;
  HTTPSettings http_;
  Enricher enricher_{http_};
  Shard shards_[2];
  std::vector<std::string> dirs_;
  wasm::Engine cache_;
  const model::Schema schema_;  // immutable, so readers need no lock
  const model::SchemaIndex index_;  // over schema_
  std::mutex reload_mu_;        // serialises Reload
  EmitFunc emit_;
  std::string sensor_;
  std::string service_;
  bool source_network_ = false;
  bool verification_ = false;
  // Detection signatures and port routes of the loaded set; guarded by
  // shards_[0].mu.
  std::vector<plugin::Signature> detection_;
  plugin::PortRoutes routes_;
  std::atomic<int64_t> active_{0};
  std::atomic<int64_t> expected_routes_{0};
  std::shared_ptr<telemetry::Counters> quality_;
  NowFunc now_;
  bool closed_ = false;  // guarded by both shard locks
};

}  // namespace vtl::analyzer
