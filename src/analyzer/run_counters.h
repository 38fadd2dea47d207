// The quality counters the analyzer's run loop maintains around the engine:
// stream clients turned away, plugin reloads and the observation output's
// losses. Lock-free, since the output counts from inside the engine's shard
// locks; the engine merges a snapshot of them into its own quality counters.
#pragma once

#include "telemetry/fixed_counters.h"

namespace vtl::analyzer {

enum class RunCounter {
  kStreamClientRejections,
  kReloads,
  kReloadFailures,
  kOutputEncodeRejections,
  kOutputByteDrops,
  kOutputQueueDrops,
  kOutputWriteFailures,
  kCount,
};

inline constexpr telemetry::FixedCounters<RunCounter>::Names kRunCounterNames = {
    "stream_client_rejections", "reloads",           "reload_failures",
    "output_encode_rejections", "output_byte_drops", "output_queue_drops",
    "output_write_failures",
};

class RunCounters : public telemetry::FixedCounters<RunCounter> {
 public:
  RunCounters() : FixedCounters(kRunCounterNames) {}
};

}  // namespace vtl::analyzer
