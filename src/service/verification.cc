/*
 * Keeps a fixed ring of recent pipeline observations and stored events and serves them as JSON
 * from a given sequence on. Sequences start at 1 and only grow. RecordObservation and RecordStored
 * build each record, capping the type length, the event-name length and the event list, and hand
 * it to Put under mu_. Put stamps the next sequence and overwrites the slot of the record
 * kCapacity older. Snapshot reads under the same lock and returns only sequences still held in the
 * ring.
 */
#include "service/verification.h"

#include <chrono>

namespace vtl::service {

namespace {
// Wall-clock time in nanoseconds since the system clock's epoch, stamped on each record as
// observed_at_ns.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

nlohmann::json VerifiedObservation::ToJSON() const {
  nlohmann::json evs = nlohmann::json::array();
  for (const auto& e : events) evs.push_back({{"event_id", e.event_id}, {"name", e.name}});
  return {{"sequence", sequence},
          {"service", service},
          {"type", type},
          {"connection_id", connection_id},
          {"timestamp_ns", timestamp_ns},
          {"observed_at_ns", observed_at_ns},
          {"incomplete", incomplete},
          {"truncated", truncated},
          {"late", late},
          {"rules_evaluated", rules_evaluated},
          {"events", evs}};
}

// Sequences start at 1, so sequence s lives in slot (s - 1) % kCapacity. For example, the 257th
// record reuses slot 0 and overwrites sequence 1.
void VerificationLog::Put(VerifiedObservation rec) {
  ++next_;
  rec.sequence = next_;
  ring_[(next_ - 1) % kCapacity] = std::move(rec);
}

void VerificationLog::RecordObservation(
    const model::Record& r, const std::vector<model::Event>& events, bool late,
    const std::vector<std::pair<std::string, std::string>>& rule_types) {
  // Collector statistics records are never logged.
  if (r.type == "collector.stats") return;
  VerifiedObservation rec;
  rec.service = r.service;
  rec.type = r.type.size() > 128 ? "oversize_type" : r.type;
  rec.connection_id = r.connection_id;
  rec.timestamp_ns = r.timestamp_ns;
  rec.observed_at_ns = NowNanos();
  rec.incomplete = r.incomplete;
  rec.truncated = r.truncated;
  rec.late = late;
  // Late records count no rules. The verification rule counts only for records of the verification
  // service, and any other rule counts when its on-type equals the record's type.
  if (!late) {
    for (const auto& [id, on] : rule_types) {
      if (on != r.type) continue;
      if (id == kVerificationRuleID && r.service != kVerificationService) continue;
      ++rec.rules_evaluated;
    }
  }
  // At most 16 events are kept, and only those from the record's own service and sensor.
  for (const auto& e : events) {
    if (rec.events.size() >= 16) break;
    if (e.service != r.service || e.sensor_id != r.sensor_id) continue;
    rec.events.push_back({e.id, e.name.size() > 256 ? "oversize_event_name" : e.name});
  }
  // The record is built without the lock, since only Put touches shared state.
  std::lock_guard lock(mu_);
  Put(std::move(rec));
}

void VerificationLog::RecordStored(const std::vector<model::Event>& events) {
  int64_t now = NowNanos();
  // The lock spans the loop, so the events of one call get consecutive sequences.
  std::lock_guard lock(mu_);
  for (const auto& e : events) {
    VerifiedObservation rec;
    rec.service = e.service;
    rec.type = "analysis.event";
    rec.timestamp_ns = e.timestamp_ns;
    rec.observed_at_ns = now;
    rec.events.push_back({e.id, e.name.size() > 256 ? "oversize_event_name" : e.name});
    Put(std::move(rec));
  }
}

nlohmann::json VerificationLog::Snapshot(uint64_t after,
                                         std::optional<std::string_view> service) const {
  std::lock_guard lock(mu_);
  uint64_t cursor = next_;
  // With cursor 300, oldest is 45. after 0 gives from 45, after 100 gives 101, and any after of
  // 300 or more gives 301, so the list is empty.
  uint64_t oldest = cursor <= kCapacity ? 1 : cursor - (kCapacity - 1);
  uint64_t from = std::max(oldest, std::min(after, cursor) + 1);
  nlohmann::json obs = nlohmann::json::array();
  for (uint64_t seq = from; seq <= cursor; ++seq) {
    const auto& rec = ring_[(seq - 1) % kCapacity];
    if (service && rec.service != *service) continue;
    obs.push_back(rec.ToJSON());
  }
  return {{"epoch", epoch_},
          {"cursor", cursor},
          {"oldest_sequence", oldest},
          {"observations", obs},
          {"observation_capacity", kCapacity}};
}

}  // namespace vtl::service
