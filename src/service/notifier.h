// Hands recording triggers to the analyzer's recorder: a queue of 128
// datagrams with one sending task; handing over never blocks.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "telemetry/metrics.h"

namespace vtl::service {

class RecorderNotifier {
 public:
  static constexpr size_t kQueueSize = 128;

  RecorderNotifier(std::string socket_path, telemetry::Metrics* metrics);
  ~RecorderNotifier();
  RecorderNotifier(const RecorderNotifier&) = delete;
  RecorderNotifier& operator=(const RecorderNotifier&) = delete;

  // Queues one encoded trigger; a full queue drops it (counted).
  void Send(std::string datagram);
  // Stops the sending task; queued triggers that were not sent are dropped.
  void Stop();

 private:
  void Loop();
  bool SendOne(const std::string& datagram);

  const std::string path_;
  telemetry::Metrics* metrics_;
  std::mutex mu_;  // guards queue_ and stop_
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vtl::service
