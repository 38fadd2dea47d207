// The bounded hand-over from connection tasks to the main loop: at most
// `capacity` payloads and, across channel and main loop, at most `max_bytes`
// bytes received but not yet evaluated.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "telemetry/metrics.h"

namespace vtl::service {

class InputChannel {
 public:
  InputChannel(size_t capacity, int64_t max_bytes, telemetry::Metrics* metrics)
      : capacity_(capacity), max_bytes_(max_bytes), counts_(*metrics) {}

  // Queues one payload, waiting up to room_wait for room. Returns false when
  // the payload was dropped (each reason counted); `cancelled` tells that
  // the wait ended because ctx ended.
  bool Push(const Context& ctx, std::string payload, bool* cancelled = nullptr,
            std::chrono::milliseconds room_wait = std::chrono::seconds(1));

  // Takes a payload without waiting.
  std::optional<std::string> TryPop();
  // Waits up to timeout for a payload; returns early, without one, after Wake.
  std::optional<std::string> Pop(std::chrono::milliseconds timeout);
  // Ends the current (or next) Pop wait early: the main loop has other work.
  void Wake();
  bool Empty() const;

  // Called by the main loop when it starts evaluating a payload.
  void Release(size_t bytes) { bytes_.fetch_sub(static_cast<int64_t>(bytes)); }
  int64_t Bytes() const { return bytes_.load(); }

 private:
  const size_t capacity_;
  const int64_t max_bytes_;
  // The counters a send may touch, looked up once: under back-pressure every
  // send touches five of them.
  struct Counts {
    explicit Counts(telemetry::Metrics& m)
        : dropped(m.At("observations_dropped_total")),
          byte_drops(m.At("input_byte_drops_total")),
          waits(m.At("input_backpressure_waits_total")),
          active(m.At("input_backpressure_active")),
          recovered(m.At("input_backpressure_recovered_total")),
          queue_drops(m.At("input_queue_drops_total")),
          cancelled(m.At("input_cancelled_total")),
          wait_ns(m.At("input_backpressure_nanoseconds_total")) {}
    telemetry::Metrics::Value &dropped, &byte_drops, &waits, &active, &recovered, &queue_drops,
        &cancelled, &wait_ns;
  } counts_;
  std::atomic<int64_t> bytes_{0};
  mutable std::mutex mu_;  // guards items_, woken_ and room_waiters_
  std::condition_variable room_;
  std::condition_variable ready_;
  void NotifyRoom();  // caller holds mu_

  std::deque<std::string> items_;
  bool woken_ = false;
  int room_waiters_ = 0;  // senders waiting for room
};

}  // namespace vtl::service
