// Evaluation of one observation, step by step.
#include <algorithm>

#include "service/service.h"

namespace vtl::service {

namespace {

// Sixty seconds in nanoseconds: how far ahead of the local clock an observation's timestamp may be
// before it is refused.
constexpr int64_t kFutureSkewNanos = 60'000'000'000;

}  // namespace

// Only admitted records reach the counters. After admission the order is fixed: collector gauges
// and business aggregation, the per-observation totals, the rule run, verification of that run,
// then rule metrics. The events returned are the ones the rule engine produced for this record.
Result<std::vector<model::Event>> Service::Evaluate(std::string_view bytes) {
  auto rec = Admit(bytes);
  if (!rec) return Err(rec.error());
  ObserveCollectorStats(*rec);
  ObserveBusiness(*rec);
  per_observation_.total.Add(1);
  if (rec->incomplete) per_observation_.incomplete.Add(1);
  RuleRun run = RunRules(*rec);
  VerifyObservation(*rec, run);
  RecordRuleMetrics(run);
  if (rec->type == "analysis.anomaly") per_observation_.anomalies.Add(1);
  return std::move(run.events);
}

// Decode failures and both refusals outside replay count as invalid, and nothing else about the
// record is recorded.
Result<model::Record> Service::Admit(std::string_view bytes) {
  auto rec = model::DecodeRecord(bytes, schema_);
  if (!rec) {
    per_observation_.invalid.Add(1);
    return Err(rec.error());
  }
  // A replay feeds recorded observations, from any sensor and any time.
  if (!replay_) {
    if (rec->timestamp_ns > NowNanos() + kFutureSkewNanos) {
      per_observation_.invalid.Add(1);
      return Err("observation timestamp is in the future");
    }
    if (rec->sensor_id != cfg_.sensor_id) {
      per_observation_.invalid.Add(1);
      return Err("observation sensor does not match this service");
    }
  }
  return rec;
}

void Service::ObserveCollectorStats(const model::Record& rec) {
  if (rec.type != "collector.stats") return;
  // Wall-clock seconds at which the latest collector.stats record was seen.
  metrics_.Set("collector_last_seen_seconds", NowNanos() / 1'000'000'000);
  // A missing or non-numeric field leaves its gauge unchanged. Dots become underscores, so
  // collector.drops is stored as collector_drops.
  auto set = [&](const std::string& field) {
    auto v = rec.Get(field);
    if (!v || !v->is_number()) return;
    std::string name = field;
    std::replace(name.begin(), name.end(), '.', '_');
    metrics_.Set(name, telemetry::SaturatingInt(v->as_number()));
  };
  for (const char* f : {"collector.packets", "collector.drops", "collector.bridge_drops",
                        "collector.bridge_buffered_bytes", "collector.connections"})
    set(f);
  for (auto name : model::CollectorCounters()) set("collector." + std::string(name));
}

void Service::ObserveBusiness(const model::Record& rec) {
  if (rec.type == "http.transaction" || rec.type == "db.transaction")
    per_observation_.transactions.Add(1);
  // Verification traffic is the sensor testing itself, not the business.
  if (rec.service != kVerificationService) business_->Observe(rec);
}

Service::RuleRun Service::RunRules(const model::Record& rec) {
  // The counters are read before Process so that the differences below are this record's share
  // alone.
  uint64_t late = engine_->late();
  uint64_t overflow = engine_->overflow();
  RuleRun run;
  run.events = engine_->Process(rec);
  // Only growth counts: a counter that did not grow adds nothing.
  run.late = engine_->late() > late ? engine_->late() - late : 0;
  run.overflow = engine_->overflow() > overflow ? engine_->overflow() - overflow : 0;
  return run;
}

void Service::VerifyObservation(const model::Record& rec, const RuleRun& run) {
  if (verification_) verification_->RecordObservation(rec, run.events, run.late > 0, rule_types_);
}

void Service::RecordRuleMetrics(const RuleRun& run) {
  if (run.late > 0) metrics_.Add("observations_late_total", static_cast<int64_t>(run.late));
  if (run.overflow > 0)
    metrics_.Add("rule_state_overflows_total", static_cast<int64_t>(run.overflow));
  // A gauge, overwritten with the engine's current state size after every observation.
  per_observation_.rule_state_bytes.Set(engine_->state_bytes());
}

}  // namespace vtl::service
