// The boundary between the engine, which emits observations while it holds a
// shard lock, and the sender that writes them to the event service's ingest
// socket: a bounded queue of encoded OBSERVATION frames. Send never blocks;
// what does not fit is dropped and counted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "model/record.h"
#include "telemetry/telemetry.h"

namespace vtl::analyzer {

inline constexpr size_t kOutputQueueEntries = 2048;
inline constexpr int64_t kOutputQueueBytes = 4 << 20;

class OutputQueue {
 public:
  // quality: the counters shared with the engine.
  explicit OutputQueue(std::shared_ptr<telemetry::Counters> quality);

  // The engine's emit function. A record whose frame cannot be encoded (its
  // JSON or its frame over 1 MiB) counts "output_encode_rejections" and one
  // drop; past 4 MiB of queued bytes "output_byte_drops"; past 2048 queued
  // frames "output_queue_drops".
  void Send(const model::Record& record);

  // Sender side: the next frame (length prefix included), waiting until one
  // is queued; nullopt once ctx is done or the queue is closed and empty.
  // The frame's bytes stay counted until Done.
  std::optional<std::string> Pop(const Context& ctx);
  // After each attempt to write a popped frame, with its size.
  void Done(size_t frame_bytes);
  // A popped frame could not be written: one drop and
  // "output_write_failures".
  void WriteFailed();

  // Bytes queued or being written.
  int64_t buffered_bytes() const { return bytes_.load(std::memory_order_relaxed); }
  // Drops since the last call (moved into the engine's Drops by the caller).
  uint64_t TakeDrops() { return drops_.exchange(0, std::memory_order_relaxed); }
  // Wakes Pop; queued frames can still be taken.
  void Close();

 private:
  std::shared_ptr<telemetry::Counters> quality_;
  std::atomic<int64_t> bytes_{0};
  std::atomic<uint64_t> drops_{0};
  std::mutex mu_;  // guards queue_ and closed_
  std::condition_variable_any ready_;
  std::deque<std::string> queue_;
  bool closed_ = false;
};

}  // namespace vtl::analyzer
