// The client side of the event service's ingest socket. The engine emits
// observations while it holds a shard lock, so Send never blocks: it encodes
// the record into an OBSERVATION frame and queues it (at most 2048 frames and
// 4 MiB), and a sender thread of its own writes the queue to the socket,
// reconnecting while the service is away. What does not fit is dropped and
// counted.
//
//   Output output(cfg.socket, run_counters);
//   output.Start();              // before the engine emits
//   ... engine emits through [&](const model::Record& r) { output.Send(r); }
//   engine->Drops += output.TakeDrops();   // every statistics tick
//   output.Drain();              // at exit, at most one second
//   output.Stop();
//
// Drain wakes the sender for an immediate connection attempt and returns as
// soon as everything is written, or after one second.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "analyzer/run_counters.h"
#include "base/context.h"
#include "base/fd.h"
#include "model/record.h"

namespace vtl::analyzer {

class Output {
 public:
  static constexpr size_t kQueueEntries = 2048;
  static constexpr int64_t kQueueBytes = 4 << 20;
  static constexpr auto kConnectTimeout = std::chrono::milliseconds(200);
  static constexpr auto kRetryDelay = std::chrono::milliseconds(100);
  static constexpr auto kWriteTimeout = std::chrono::seconds(1);
  static constexpr auto kDrainPoll = std::chrono::milliseconds(10);
  static constexpr auto kDrainLimit = std::chrono::seconds(1);

  // path: the ingest socket; counters: where the output's losses are counted
  // (shared with the rest of the run loop, outliving the output).
  Output(std::string path, RunCounters& counters);
  // Stops the sender; what is still queued is lost (call Drain first).
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // The engine's emit function; never blocks. A record whose frame cannot be
  // encoded (over 1 MiB) counts one drop and "output_encode_rejections";
  // past 4 MiB of queued bytes it counts "output_byte_drops", past 2048
  // queued frames "output_queue_drops".
  void Send(const model::Record& record);

  // The length-prefixed OBSERVATION frame of a record, as wire::Encode
  // writes it; nullopt when it would pass the frame limit.
  static std::optional<std::string> EncodeFrame(const model::Record& record);

  // Pacing for a file replay, called between packets (never under a shard
  // lock): while the queue is over half full (entries or bytes), waits for
  // the sender to drain it below that, so that a service slower than the
  // file loses nothing. Returns at once while the service is away (the last
  // connection attempt failed), when ctx ends, or after one write timeout in
  // which nothing was written (a stuck service must not hold the replay).
  void WaitForRoom(const Context& ctx);

  // Starts the sender thread. Its stop token is its own, not the process's,
  // so it can go on delivering while the process shuts down.
  void Start();
  // Waits, waking on every completed write and at least every 10 ms, until
  // nothing is queued or being written, or one second has passed; what is
  // still queued then stays queued until Stop.
  void Drain();
  // Stops the sender (closing its connection) and waits for it. Idempotent.
  void Stop();

  // Bytes of frames queued or being written.
  int64_t buffered_bytes() const { return bytes_.load(std::memory_order_relaxed); }
  // Frames waiting in the queue (not counting one the sender holds).
  size_t queued() const;
  // Observations lost (encode rejections and write failures) since the last
  // call; the caller moves them into the engine's Drops.
  uint64_t TakeDrops() { return drops_.exchange(0, std::memory_order_relaxed); }

 private:
  // The next frame, waiting while the queue is empty; nullopt once stopped.
  std::optional<std::string> Pop(std::stop_token stop);
  void SenderLoop(std::stop_token stop);
  // Writes one frame over conn_ under the write deadline.
  Status WriteFrame(const std::string& frame);

  const std::string path_;
  RunCounters& counters_;
  std::atomic<int64_t> bytes_{0};
  std::atomic<uint64_t> drops_{0};
  std::atomic<size_t> entries_{0};        // queue_.size(), read without the lock
  std::atomic<bool> unreachable_{false};  // the last connection attempt failed
  std::atomic<uint64_t> written_{0};      // frames written completely

  mutable std::mutex mu_;  // guards queue_ and retry_now_
  std::condition_variable_any ready_;
  std::deque<std::string> queue_;
  // Drain's handshake with the sender: retry_now_ cuts the retry delay
  // short.
  std::condition_variable_any retry_;
  std::condition_variable drained_;
  std::condition_variable room_;
  bool retry_now_ = false;

  UniqueFd conn_;  // the sender thread's connection
  std::jthread sender_;
};

}  // namespace vtl::analyzer
