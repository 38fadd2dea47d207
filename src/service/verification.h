// The verification log: a ring of the last 256 observations and stored
// events, so the verify command can follow one controlled request through
// the pipeline.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/record.h"

namespace vtl::service {

inline constexpr const char* kVerificationRuleID = "__vantorel_verification";
inline constexpr const char* kVerificationService = "vantorel-verification";

struct VerifiedEvent {
  std::string event_id;
  std::string name;
};

struct VerifiedObservation {
  uint64_t sequence = 0;
  std::string service;
  std::string type;
  std::string connection_id;
  int64_t timestamp_ns = 0;
  int64_t observed_at_ns = 0;
  bool incomplete = false;
  bool truncated = false;
  bool late = false;
  int64_t rules_evaluated = 0;
  std::vector<VerifiedEvent> events;

  nlohmann::json ToJSON() const;
};

class VerificationLog {
 public:
  static constexpr size_t kCapacity = 256;

  explicit VerificationLog(std::string epoch) : epoch_(std::move(epoch)) {}

  // Records one evaluated observation. rule_types lists (rule ID, on type)
  // of the loaded rules.
  void RecordObservation(const model::Record& r, const std::vector<model::Event>& events, bool late,
                         const std::vector<std::pair<std::string, std::string>>& rule_types);
  // Records events just stored, one record each.
  void RecordStored(const std::vector<model::Event>& events);

  // The records after `after` (0: from the oldest kept), optionally of one
  // service, with epoch, cursor and oldest_sequence.
  nlohmann::json Snapshot(uint64_t after, std::optional<std::string_view> service) const;

  const std::string& epoch() const { return epoch_; }

 private:
  void Put(VerifiedObservation rec);  // caller holds mu_

  const std::string epoch_;
  mutable std::mutex mu_;  // guards next_ and ring_
  uint64_t next_ = 0;
  std::array<VerifiedObservation, kCapacity> ring_;
};

}  // namespace vtl::service
