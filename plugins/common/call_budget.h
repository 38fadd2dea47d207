// What one call of the host may emit, as the messaging packages keep it:
// within the host's limits a call's records go out; past them one anomaly
// says so and the rest are dropped; a record the host refuses gives the
// connection up (call_refused). The package resets the state at each call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vtl_plugin.h"

namespace call_budget {

inline constexpr size_t kCallRecords = 500;
inline constexpr size_t kCallBytes = (4u << 20) - 4096;
inline size_t call_records = 0;
inline size_t call_bytes = 0;
inline bool call_limit_reported = false;
inline bool call_refused = false;  // the host refused a record: the connection is given up

// limit_reason: the anomaly reason said once when a call goes over the limits.
inline void Send(uint64_t handle, vtl_sdk::Record& r, const char* limit_reason) {
  size_t size = 0;
  r.Finish(&size);
  if (call_records >= kCallRecords || call_bytes + size > kCallBytes) {
    if (call_limit_reported) return;
    call_limit_reported = true;
    vtl_sdk::Record a("analysis.anomaly");
    a.String("analysis.reason", limit_reason).Incomplete();
    if (a.Emit(handle) != vtl_sdk::kOk) call_refused = true;
    return;
  }
  ++call_records;
  call_bytes += size;
  if (r.Emit(handle) != vtl_sdk::kOk) call_refused = true;
}

}  // namespace call_budget
