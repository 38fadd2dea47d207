// The event service: ingest, evaluation, durable storage with the rule
// checkpoint, delivery and the loopback HTTP endpoints. `run` serves the
// ingest socket; `replay` feeds it a file and drains it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "dsl/engine.h"
#include "dsl/rule.h"
#include "model/record.h"
#include "model/schema.h"
#include "output/sink.h"
#include "queue/queue.h"
#include "service/business.h"
#include "service/input.h"
#include "service/notifier.h"
#include "service/verification.h"
#include "telemetry/metrics.h"

namespace vtl::service {

// Compiles the configured rule files (and the built-in verification rule
// when verification is enabled).
Result<std::vector<dsl::Rule>> LoadRules(const model::Schema& schema, const config::Config& cfg);

// The built-in rule that turns a controlled HTTP exchange into a
// "vantorel.verification" event.
extern const char* const kVerificationRuleSource;

// A reload request with room for one pending signal: a request that arrives
// while one is pending is dropped.
class ReloadSignal {
 public:
  void Request() { pending_.store(true); }
  bool Take() { return pending_.exchange(false); }

 private:
  std::atomic<bool> pending_{false};
};

class Service {
 public:
  static Result<std::unique_ptr<Service>> New(model::Schema schema, bool replay,
                                              config::Config cfg);
  ~Service();

  // Serves the ingest socket until ctx ends; errors only on start-up.
  Status Run(const Context& ctx, ReloadSignal* reload);
  // Feeds NDJSON observations, then flushes every window.
  Status Replay(const Context& ctx, std::istream& in);
  // Evaluates one observation and stores its events.
  Status Accept(const Context& ctx, std::string_view bytes);
  Status Store(const Context& ctx, std::vector<model::Event> events);
  Status Reload(const Context& ctx);
  // One delivery loop per enabled sink; with once, each delivers what is
  // pending and returns.
  void Deliver(const Context& ctx, bool once);

  queue::Queue& queue() { return *queue_; }
  telemetry::Metrics& metrics() { return metrics_; }
  Status Close();

  // The documents of the HTTP endpoints.
  nlohmann::json StatusDocument();
  std::string MetricsText();
  Business& business() { return *business_; }
  VerificationLog* verification() { return verification_.get(); }

 private:
  Service() = default;
  // Evaluates one observation: the steps below, in this order.
  Result<std::vector<model::Event>> Evaluate(std::string_view bytes);
  // What one observation did to the rule engine.
  struct RuleRun {
    std::vector<model::Event> events;
    uint64_t late = 0;      // observations the engine newly counted as late
    uint64_t overflow = 0;  // newly counted state overflows
  };
  // Decodes the observation and refuses what this service must not take.
  Result<model::Record> Admit(std::string_view bytes);
  // The collector's own statistics, carried by "collector.stats" records.
  void ObserveCollectorStats(const model::Record& rec);
  // Transaction count and the per-operation business metrics.
  void ObserveBusiness(const model::Record& rec);
  RuleRun RunRules(const model::Record& rec);
  // The verification log's record of the observation and its events.
  void VerifyObservation(const model::Record& rec, const RuleRun& run);
  // Late observations, state overflows and state size after a run.
  void RecordRuleMetrics(const RuleRun& run);
  Status StoreWithCheckpoint(const Context& ctx, std::vector<model::Event> events, bool strict,
                             bool skip_unchanged = false);
  // What follows a checkpoint transaction: counters, logs, alert summary,
  // verification log and recording triggers.
  Status AfterCommit(const Context& ctx, const Result<queue::CommitResult>& res,
                     const std::vector<model::Event>& events, std::string checkpoint,
                     int skipped_windows, nlohmann::json alerts);

  // Group commit of the live loop: input batches hand their events and
  // checkpoint to one committer thread and go on evaluating. Batches that
  // arrive while a commit is being flushed are merged into the next one (one
  // transaction: all their events with the newest checkpoint), so one flush
  // covers them all and nothing becomes pending before it is durable.
  // While the committer is busy, a merged batch does not take a checkpoint
  // of its own (the next one would replace it unread): the group is marked
  // stale and the main loop takes one checkpoint for all of it once the
  // committer is free. The committer never takes a stale group.
  struct GroupCommit {
    std::vector<model::Event> events;  // redacted
    size_t covered = 0;                // events the checkpoint below covers
    bool has_checkpoint = false;
    bool stale = false;  // batches were merged after the checkpoint was taken
    std::string checkpoint;
    int skipped_windows = 0;
    nlohmann::json alerts;  // the engine's alert summary after the newest batch
  };
  void StartCommitter();
  // Waits until everything handed over is committed (or failed).
  void DrainCommitter();
  void StopCommitter();
  void CommitLoop();
  // Non-strict store with checkpoint through the committer.
  void SubmitWithCheckpoint(std::vector<model::Event> events);
  // Main loop: takes the checkpoint of a stale waiting group when the
  // committer is free (or always, with force), so the committer can take it.
  void FinalizeWaiting(bool force);
  // Checkpoint and alert summary into the waiting group; caller holds lock
  // on commit_mu_, which is released while the engine is read.
  void CheckpointWaiting(std::unique_lock<std::mutex>& lock);
  void Redact(std::vector<model::Event>& events) const;
  Status StoreReplayed(const Context& ctx, std::vector<model::Event> events,
                       const std::vector<int64_t>& lines);
  void SendTriggers(const Context& ctx, const std::vector<model::Event>& events);
  void RecordRules();
  void ProcessBatch(const Context& ctx, std::string first);
  void Tick(const Context& ctx);
  void ServeIngest(const Context& ctx, int listen_fd);
  void ServeConnection(const Context& ctx, int fd);
  void DeliveryLoop(const Context& ctx, const output::ConfiguredSink& sink, bool once);
  int64_t NowNanos() const;

  model::Schema schema_;
  config::Config cfg_;
  bool replay_ = false;
  std::vector<output::ConfiguredSink> sinks_;  // the enabled sinks, in table order
  std::unique_ptr<queue::Queue> queue_;
  std::unique_ptr<dsl::Engine> engine_;
  std::unique_ptr<Business> business_;
  std::unique_ptr<VerificationLog> verification_;
  std::unique_ptr<InputChannel> input_;
  std::unique_ptr<RecorderNotifier> notifier_;
  telemetry::Metrics metrics_;
  // The values every observation updates, looked up once.
  struct PerObservation {
    explicit PerObservation(telemetry::Metrics& m)
        : total(m.At("observations_total")),
          incomplete(m.At("observations_incomplete_total")),
          invalid(m.At("observations_invalid_total")),
          transactions(m.At("observations_transactions_total")),
          anomalies(m.At("analysis_anomalies_total")),
          rule_state_bytes(m.At("rule_state_bytes")) {}
    telemetry::Metrics::Value& total;
    telemetry::Metrics::Value& incomplete;
    telemetry::Metrics::Value& invalid;
    telemetry::Metrics::Value& transactions;
    telemetry::Metrics::Value& anomalies;
    telemetry::Metrics::Value& rule_state_bytes;
  } per_observation_{metrics_};
  std::map<std::string, std::string> kinds_;                // rule ID -> on type
  std::map<std::string, std::vector<std::string>> groups_;  // rule ID -> group_by
  std::vector<std::pair<std::string, std::string>> rule_types_;
  std::string last_checkpoint_;  // the checkpoint of the last commit

  std::mutex commit_mu_;  // guards the four members below (and last_checkpoint_ while running)
  std::condition_variable commit_cv_;
  std::optional<GroupCommit> waiting_;  // merged batches not yet taken
  bool committing_ = false;
  bool commit_stop_ = false;
  std::thread committer_;

  mutable std::mutex info_mu_;  // guards rule_info_ and alert_info_
  nlohmann::json rule_info_ = nlohmann::json::array();
  nlohmann::json alert_info_ = nlohmann::json::object();
};

}  // namespace vtl::service
