/*
 * Pairs a byte budget kept in an atomic counter with a deque guarded by mu_. Push reserves a
 * payload's bytes before locking, then queues it or waits in 10 ms slices on room_ for a slot.
 * TryPop and Pop take from the front and wake waiting senders through NotifyRoom. Bytes stay
 * counted after a pop until the main loop calls Release, and Wake leaves woken_ set for the next
 * Pop to consume.
 */
#include "service/input.h"

namespace vtl::service {

bool InputChannel::Push(const Context& ctx, std::string payload, bool* cancelled,
                        std::chrono::milliseconds room_wait) {
  if (cancelled) *cancelled = false;
  int64_t len = static_cast<int64_t>(payload.size());
  // fetch_add returns the count before this payload: with 6 bytes held, a budget of 10 and a
  // 5-byte payload the sum is 11, so the reservation is undone at once.
  if (bytes_.fetch_add(len) + len > max_bytes_) {
    bytes_.fetch_sub(len);
    counts_.dropped.Add(1);
    counts_.byte_drops.Add(1);
    return false;
  }
  std::unique_lock lock(mu_);
  if (items_.size() < capacity_) {
    items_.push_back(std::move(payload));
    ready_.notify_one();
    return true;
  }
  counts_.waits.Add(1);
  counts_.active.Add(1);
  auto start = Clock::now();
  auto deadline = start + room_wait;
  bool room = false;
  bool ended = false;
  while (true) {
    if (items_.size() < capacity_) {
      room = true;
      break;
    }
    if (ctx.Cancelled()) {
      ended = true;
      break;
    }
    auto now = Clock::now();
    if (now >= deadline) break;
    // Wake at least every 10 ms to notice cancellation.
    ++room_waiters_;
    room_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(10)));
    --room_waiters_;
  }
  if (room) {
    items_.push_back(std::move(payload));
    ready_.notify_one();
    counts_.recovered.Add(1);
  } else {
    (ended ? counts_.cancelled : counts_.queue_drops).Add(1);
    // A dropped payload gives its reserved bytes back, since no Release will follow for it.
    bytes_.fetch_sub(len);
    counts_.dropped.Add(1);
    if (cancelled) *cancelled = ended;
  }
  counts_.active.Add(-1);
  counts_.wait_ns.Add(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  return room;
}

std::optional<std::string> InputChannel::TryPop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  std::string p = std::move(items_.front());
  items_.pop_front();
  NotifyRoom();
  return p;
}

std::optional<std::string> InputChannel::Pop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // woken_ is cleared on every path, also when a payload is taken, so one Wake ends at most one
  // Pop wait.
  if (!ready_.wait_for(lock, timeout, [&] { return !items_.empty() || woken_; }) ||
      items_.empty()) {
    woken_ = false;
    return std::nullopt;
  }
  woken_ = false;
  std::string p = std::move(items_.front());
  items_.pop_front();
  NotifyRoom();
  return p;
}

void InputChannel::NotifyRoom() {
  // Senders blocked on a full channel are woken once it has drained to half,
  // not at every payload taken: otherwise the reader and the main loop take
  // turns, one payload and two context switches at a time.
  if (room_waiters_ > 0 && items_.size() <= capacity_ / 2) room_.notify_all();
}

void InputChannel::Wake() {
  std::lock_guard lock(mu_);
  woken_ = true;
  ready_.notify_all();
}

bool InputChannel::Empty() const {
  std::lock_guard lock(mu_);
  return items_.empty();
}

}  // namespace vtl::service
