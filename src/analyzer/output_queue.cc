/*
 * A bounded queue of encoded OBSERVATION frames between the engine and a sender thread. Send
 * encodes a record, reserves its bytes in bytes_ without the lock, then appends it under mu_ if
 * the entry cap allows and the queue is open. The sender takes frames with Pop, tries to write
 * them, and then calls Done to release their bytes. Close wakes a waiting Pop.
 */
#include "analyzer/output_queue.h"

#include "wire/io.h"

namespace vtl::analyzer {

OutputQueue::OutputQueue(std::shared_ptr<telemetry::Counters> quality)
    : quality_(std::move(quality)) {
  // With no shared counters a private set is made, so quality_ is never null in Add.
  if (!quality_) quality_ = std::make_shared<telemetry::Counters>();
}

void OutputQueue::Send(const model::Record& record) {
  wire::Frame frame;
  frame.set_version(wire::kStreamVersion);
  frame.set_kind(wire::Frame::OBSERVATION);
  std::string* payload = frame.mutable_payload();
  model::EncodeRecord(*payload, record);
  // The frame is checked, not only the JSON: a record that cannot be framed
  // is refused here instead of failing later as a write error.
  Result<std::string> encoded = payload->size() > model::kMaxObservationBytes
                                    ? Result<std::string>(Err("observation exceeds 1 MiB"))
                                    : wire::Encode(frame);
  if (!encoded) {
    drops_.fetch_add(1, std::memory_order_relaxed);
    quality_->Add("output_encode_rejections", 1);
    return;
  }
  auto size = static_cast<int64_t>(encoded->size());
  // Adding before checking means concurrent Sends cannot together pass the byte cap. With 100
  // bytes of room, a 200-byte frame is added, overshoots, and is taken back.
  if (bytes_.fetch_add(size, std::memory_order_relaxed) + size > kOutputQueueBytes) {
    bytes_.fetch_sub(size, std::memory_order_relaxed);
    quality_->Add("output_byte_drops", 1);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (queue_.size() < kOutputQueueEntries && !closed_) {
      queue_.push_back(std::move(*encoded));
      ready_.notify_one();
      return;
    }
  }
  bytes_.fetch_sub(size, std::memory_order_relaxed);
  quality_->Add("output_queue_drops", 1);
}

std::optional<std::string> OutputQueue::Pop(const Context& ctx) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return !queue_.empty() || closed_; };
  if (auto deadline = ctx.deadline()) {
    std::stop_token token = ctx.token();
    ready_.wait_until(lock, token, *deadline, ready);
  } else {
    std::stop_token token = ctx.token();
    ready_.wait(lock, token, ready);
  }
  // A wait that ends by timeout, cancellation or Close with nothing queued yields nullopt. A
  // cancelled ctx yields nullopt even with frames queued.
  if (queue_.empty() || ctx.Cancelled()) return std::nullopt;
  std::string frame = std::move(queue_.front());
  queue_.pop_front();
  // The frame's bytes stay in bytes_ until the sender calls Done.
  return frame;
}

void OutputQueue::Done(size_t frame_bytes) {
  bytes_.fetch_sub(static_cast<int64_t>(frame_bytes), std::memory_order_relaxed);
}

void OutputQueue::WriteFailed() {
  drops_.fetch_add(1, std::memory_order_relaxed);
  quality_->Add("output_write_failures", 1);
}

void OutputQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  ready_.notify_all();
}

}  // namespace vtl::analyzer
