// Observations (Record), rule results (Event), their process attribution and
// their JSON form.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/schema.h"
#include "model/value.h"

namespace vtl::model {

// Field values by name. Ordered by bytes, which is also the JSON key order.
using Fields = std::map<std::string, Value, std::less<>>;

// Every observation, the NDJSON line and the frame payload that carries it,
// stays within this size.
inline constexpr size_t kMaxObservationBytes = 1 << 20;
// Longer string field values are cut to this many bytes.
inline constexpr size_t kMaxFieldStringBytes = 65536;

// Attribution of a record or an event to a local process.
struct Process {
  uint64_t pid = 0;
  std::string start_ns;  // decimal unsigned 64-bit process start time
  uint64_t netns = 0;    // network namespace inode
  std::string executable;
  std::string cgroup;
  std::string container_id;
  std::string namespace_;  // Kubernetes namespace
  std::string pod;
  std::string workload;
  std::string node;

  friend bool operator==(const Process&, const Process&) = default;
};

// One observation.
struct Record {
  std::string type;
  int64_t timestamp_ns = 0;
  std::string sensor_id;
  std::string connection_id;
  std::string protocol;
  std::string service;
  bool incomplete = false;
  bool truncated = false;
  Fields fields;
  std::optional<Process> process;

  // The value rules and business metrics see under a field name: the
  // record's own members for the metadata names (and, with a process, the
  // process names), otherwise the entry of fields; nullopt when there is
  // none. The view borrows from the record.
  std::optional<ValueRef> Get(std::string_view name) const;

  friend bool operator==(const Record&, const Record&) = default;
};

// One rule result.
struct Event {
  std::string connection_id;
  std::string alert_key;
  std::string incident_id;
  std::string alert_state;
  std::string alert_reason;
  std::string id;  // "event_id": NewID()
  int64_t timestamp_ns = 0;
  std::string name;
  std::string rule_id;
  std::string rule_version;
  std::string sensor_id;
  std::string service;
  std::string protocol;
  std::string severity;
  std::string message;
  int64_t window_start_ns = 0;
  int64_t window_end_ns = 0;
  Fields fields;
  // Event field name -> the observation field names it was computed from.
  // Read by the privacy policy, then cleared; never serialised.
  std::map<std::string, std::vector<std::string>, std::less<>> sources;
  std::optional<Process> process;

  friend bool operator==(const Event&, const Event&) = default;
};

// 32 lowercase hexadecimal digits from 16 bytes of the kernel's secure random
// source. A failing source aborts the process.
std::string NewID();

// Parses one observation (at most 1 MiB of JSON) and validates it.
Result<Record> DecodeRecord(std::string_view json, const Schema& schema);
// Parses one observation without validating it. Unknown top-level keys are
// ignored; numbers in fields become doubles; strings come out as valid UTF-8.
Result<Record> ParseRecord(std::string_view json);
// Parses one record as a parser plugin emits it: exactly one JSON object
// whose only members are type, fields, incomplete and truncated, with field
// values that are strings, numbers, booleans or null. Only those members of
// the result are set; validation is the caller's.
Result<Record> ParseEmittedRecord(std::string_view json);
// Checks a record against the schema; returns it with over-long strings cut
// and truncated set, or the first failure.
Result<Record> ValidateRecord(Record record, const Schema& schema);

// JSON layer. Appends one object in the declared key order, fields sorted by
// key, without a trailing line feed. NaN and infinities are written as null.
void EncodeRecord(std::string& out, const Record& r);
void EncodeEvent(std::string& out, const Event& e);
// The compact JSON of a field map, keys in byte order.
void EncodeFields(std::string& out, const Fields& fields);
void EncodeProcess(std::string& out, const Process& p);
std::string EncodeRecord(const Record& r);
std::string EncodeEvent(const Event& e);
// Decodes one event object as EncodeEvent writes it; unknown keys are ignored.
Result<Event> DecodeEvent(std::string_view json);

}  // namespace vtl::model
