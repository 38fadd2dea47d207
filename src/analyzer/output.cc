#include "analyzer/output.h"

#include <algorithm>
#include <utility>

#include "base/socket.h"
#include "wire/frame.h"
#include "wire/io.h"

namespace vtl::analyzer {

Output::Output(std::string path, RunCounters& counters)
    : path_(std::move(path)), counters_(counters) {}

Output::~Output() { Stop(); }

void Output::Send(const model::Record& record) {
  wire::Frame frame;
  frame.set_version(wire::kStreamVersion);
  frame.set_kind(wire::Frame::OBSERVATION);
  model::EncodeRecord(*frame.mutable_payload(), record);
  // The limit that matters is the frame's: JSON just under 1 MiB still
  // cannot be framed, and would otherwise fail only at the write.
  auto encoded = wire::Encode(frame);
  if (!encoded) {
    drops_.fetch_add(1, std::memory_order_relaxed);
    counters_.Add(RunCounter::kOutputEncodeRejections);
    return;
  }
  const auto size = static_cast<int64_t>(encoded->size());
  if (bytes_.fetch_add(size, std::memory_order_relaxed) + size > kQueueBytes) {
    bytes_.fetch_sub(size, std::memory_order_relaxed);
    counters_.Add(RunCounter::kOutputByteDrops);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (queue_.size() < kQueueEntries) {
      queue_.push_back(std::move(*encoded));
      entries_.store(queue_.size(), std::memory_order_relaxed);
      ready_.notify_one();
      return;
    }
  }
  bytes_.fetch_sub(size, std::memory_order_relaxed);
  counters_.Add(RunCounter::kOutputQueueDrops);
}

void Output::Start() {
  if (sender_.joinable()) return;
  sender_ = std::jthread([this](std::stop_token stop) { SenderLoop(std::move(stop)); });
}

void Output::Drain() {
  const auto deadline = Clock::now() + kDrainLimit;
  std::unique_lock lock(mu_);
  retry_now_ = true;
  retry_.notify_all();
  while (buffered_bytes() > 0) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    drained_.wait_until(lock, std::min(deadline, now + kDrainPoll));
  }
}

void Output::WaitForRoom(const Context& ctx) {
  auto full = [this] {
    return entries_.load(std::memory_order_relaxed) > kQueueEntries / 2 ||
           buffered_bytes() > kQueueBytes / 2;
  };
  if (!full()) return;
  std::unique_lock lock(mu_);
  uint64_t seen = written_.load(std::memory_order_relaxed);
  auto stalled = Clock::now() + kWriteTimeout;
  while (full() && !unreachable_.load(std::memory_order_relaxed) && !ctx.Cancelled()) {
    const auto now = Clock::now();
    if (uint64_t w = written_.load(std::memory_order_relaxed); w != seen) {
      seen = w;
      stalled = now + kWriteTimeout;
    } else if (now >= stalled) {
      return;
    }
    room_.wait_until(lock, std::min(stalled, now + kDrainPoll));
  }
}

void Output::Stop() {
  if (!sender_.joinable()) return;
  sender_.request_stop();
  sender_.join();
}

size_t Output::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::optional<std::string> Output::Pop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!ready_.wait(lock, stop, [this] { return !queue_.empty(); })) return std::nullopt;
  // A stopped sender takes nothing more, even with frames still queued.
  if (stop.stop_requested()) return std::nullopt;
  std::string frame = std::move(queue_.front());
  queue_.pop_front();
  entries_.store(queue_.size(), std::memory_order_relaxed);
  if (queue_.size() == kQueueEntries / 2) room_.notify_all();
  return frame;
}

Status Output::WriteFrame(const std::string& frame) {
  wire::FdWriter writer(conn_.get());
  writer.SetDeadline(Clock::now() + kWriteTimeout);
  const char* p = frame.data();
  size_t left = frame.size();
  while (left > 0) {
    auto n = writer.WriteSome(p, left);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return Err("short write");
    p += *n;
    left -= *n;
  }
  return Ok();
}

void Output::SenderLoop(std::stop_token stop) {
  while (auto frame = Pop(stop)) {
    const auto size = static_cast<int64_t>(frame->size());
    // While the service is away the same frame waits here, so the queue
    // behind it keeps its order.
    bool stopped = false;
    while (!conn_) {
      {
        std::lock_guard lock(mu_);
        retry_now_ = false;
      }
      auto fd = DialUnix(path_, kConnectTimeout);
      if (fd) {
        conn_ = std::move(*fd);
        unreachable_.store(false, std::memory_order_relaxed);
        continue;
      }
      unreachable_.store(true, std::memory_order_relaxed);
      std::unique_lock lock(mu_);
      room_.notify_all();
      retry_.wait_for(lock, stop, kRetryDelay, [this] { return retry_now_; });
      if (stop.stop_requested()) {
        stopped = true;
        break;
      }
    }
    if (!stopped && WriteFrame(*frame)) {
      written_.fetch_add(1, std::memory_order_relaxed);
    } else if (!stopped) {
      // The frame may be partly written, so the connection is unusable; the
      // next frame reconnects.
      conn_.reset();
      drops_.fetch_add(1, std::memory_order_relaxed);
      counters_.Add(RunCounter::kOutputWriteFailures);
    }
    if (bytes_.fetch_sub(size, std::memory_order_relaxed) == size) {
      std::lock_guard lock(mu_);
      drained_.notify_all();
    }
    if (stopped) break;
  }
  conn_.reset();
}

}  // namespace vtl::analyzer
