/*
 * Runs one thread for the notifier's whole life. Send appends to a deque under mu_ and signals
 * cv_. Loop takes the front and sends it outside the lock, so Send never waits on the socket, and
 * each outcome is counted.
 */
#include "service/notifier.h"

#include <chrono>

#include "base/socket.h"

namespace vtl::service {

RecorderNotifier::RecorderNotifier(std::string socket_path, telemetry::Metrics* metrics)
    : path_(std::move(socket_path)), metrics_(metrics), thread_([this] { Loop(); }) {}

RecorderNotifier::~RecorderNotifier() { Stop(); }

void RecorderNotifier::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The joinable check makes the destructor's Stop a no-op after an explicit one.
  if (thread_.joinable()) thread_.join();
}

void RecorderNotifier::Send(std::string datagram) {
  {
    std::lock_guard lock(mu_);
    if (!stop_ && queue_.size() < kQueueSize) {
      queue_.push_back(std::move(datagram));
      cv_.notify_one();
      return;
    }
  }
  metrics_->Add("recording_trigger_drops_total", 1);
}

void RecorderNotifier::Loop() {
  for (;;) {
    std::string next;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // stop_ is checked before the queue, so items still queued at Stop are left unsent.
      if (stop_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    metrics_->Add(
        SendOne(next) ? "recording_triggers_sent_total" : "recording_trigger_failures_total", 1);
  }
}

bool RecorderNotifier::SendOne(const std::string& datagram) {
  // Connect and write each within 20 ms: a datagram socket connects at once
  // or fails, and a full receiver buffer is waited for briefly.
  return SendUnixDatagram(path_, datagram, std::chrono::milliseconds(20));
}

}  // namespace vtl::service
