// Admission, pending lists, acknowledgements, delivery state and statistics.
#include "queue/queue.h"

#include <algorithm>
#include <unordered_set>

namespace vtl::queue {

void Queue::IdSet::Reset(size_t n) {
  size_t cap = 16;
  while (cap < 2 * n) cap <<= 1;
  slots_.assign(cap, std::string_view());
  mask_ = cap - 1;
}

bool Queue::IdSet::Insert(std::string_view id) {
  // A view of a std::string never has a null data pointer: null marks a free slot.
  size_t i = std::hash<std::string_view>{}(id) & mask_;
  // Linear probing from the hash slot. The set stores only views, so the strings must outlive it.
  while (slots_[i].data() != nullptr) {
    if (slots_[i] == id) return false;
    i = (i + 1) & mask_;
  }
  slots_[i] = id;
  return true;
}

Result<CommitResult> Queue::Admit(const Context& ctx, std::span<const Encoded> events,
                                  std::optional<std::string_view> checkpoint, bool strict) {
  CommitResult result;
  // running includes events accepted earlier in this call, so capacity is checked against the
  // batch as a whole.
  uint64_t running = bytes_;
  admitted_.Reset(events.size());
  batch_.Clear();
  for (const auto& ev : events) {
    std::optional<Error> reject;
    if (ev.json.size() > wal::kMaxPayload) {
      reject = Error(std::string(kErrTooLarge), ErrorKind::kTooLarge);
    } else if (running + ev.json.size() + kEventOverhead > max_bytes_) {
      reject = Error(std::string(kErrFull), ErrorKind::kFull);
    }
    // Strict mode returns the first rejection before anything is committed. Otherwise the event is
    // skipped, counted, and only the first error is kept.
    if (reject) {
      if (strict) return Err(*reject);
      ++result.rejected;
      if (!result.first_rejection) result.first_rejection = std::move(reject);
      continue;
    }
    // A duplicate, whether already stored or earlier in this batch, fails the whole call even when
    // not strict, and nothing is committed.
    if (events_.count(ev.id) != 0 || !admitted_.Insert(ev.id)) {
      return Err("duplicate queued event ID");
    }
    // A new event starts pending for every enabled sink.
    batch_.AddEvent(ev.id, sinks_, ev.json);
    running += ev.json.size() + kEventOverhead;
    ++result.committed;
  }
  // The checkpoint goes into the same batch, so events and state are written by one commit.
  if (checkpoint) batch_.AddCheckpoint(*checkpoint);
  if (auto s = Commit(ctx, batch_); !s) return Err(s.error());
  return result;
}

namespace {

// Encodes into storage that is reused by the calling thread, so a commit
// allocates nothing per event once warm; unusually large events do not stay.
std::span<const Queue::Encoded> EncodeAll(std::span<const model::Event> events,
                                          std::vector<Queue::Encoded>& out) {
  // The vector only grows here; entries past events.size() keep stale content but fall outside the
  // returned span.
  if (out.size() < events.size()) out.resize(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    out[i].id.assign(events[i].id);
    out[i].json.clear();
    model::EncodeEvent(out[i].json, events[i]);
  }
  return std::span<const Queue::Encoded>(out.data(), events.size());
}

void TrimEncoded(std::vector<Queue::Encoded>& out) {
  constexpr size_t kKeep = 1 << 16;
  for (auto& e : out) {
    // Buffers over 64 KiB are freed and the vector is capped at four times kMaxBatchEvents,
    // bounding what each thread keeps.
    if (e.json.capacity() > kKeep) std::string().swap(e.json);
  }
  if (out.size() > 4 * kMaxBatchEvents) out.resize(4 * kMaxBatchEvents);
}

// Each thread has its own buffer, so a returned span stays valid until that thread calls EncodeAll
// again.
thread_local std::vector<Queue::Encoded> tl_encoded;

std::string BatchTooLarge() {
  return "queue batch exceeds " + std::to_string(kMaxBatchEvents) + " events";
}

}  // namespace

Status Queue::EnqueueEncoded(const Context& ctx, std::span<const Encoded> events) {
  // The size is checked before the lock is taken.
  if (events.size() > kMaxBatchEvents) return Err(BatchTooLarge());
  std::lock_guard lock(mu_);
  if (auto s = CheckState(ctx); !s) return s;
  auto r = Admit(ctx, events, std::nullopt, true);
  if (!r) return Err(r.error());
  return Ok();
}

Status Queue::EnqueueBatch(const Context& ctx, std::span<const model::Event> events) {
  if (events.size() > kMaxBatchEvents) return Err(BatchTooLarge());
  auto encoded = EncodeAll(events, tl_encoded);
  Status st = EnqueueEncoded(ctx, encoded);
  TrimEncoded(tl_encoded);
  return st;
}

Result<CommitResult> Queue::CommitState(const Context& ctx, std::span<const model::Event> events,
                                        std::string_view checkpoint, bool strict) {
  // Encoding happens outside the lock; the checkpoint budget is checked under it, before
  // admission.
  auto encoded = EncodeAll(events, tl_encoded);
  Result<CommitResult> r = [&]() -> Result<CommitResult> {
    std::lock_guard lock(mu_);
    if (auto s = CheckState(ctx); !s) return Err(s.error());
    if (checkpoint.size() > state_budget_) {
      return Err("rule checkpoint exceeds configured storage budget");
    }
    return Admit(ctx, encoded, checkpoint, strict);
  }();
  TrimEncoded(tl_encoded);
  return r;
}

Result<std::vector<Item>> Queue::Pending(const Context& ctx, std::string_view sink, int limit) {
  std::lock_guard lock(mu_);
  if (auto s = CheckState(ctx); !s) return Err(s.error());
  std::vector<Item> items;
  auto it = pending_.find(std::string(sink));
  if (it == pending_.end()) return items;
  uint64_t total = 0;
  // Walks the sink's entries in map order. It stops at limit, where a negative limit means no
  // limit, or when the next payload would push the total past kPendingBytes. The first item is
  // always taken, so an oversized event cannot stall a sink.
  for (const auto& [seq, e] : it->second) {
    if (limit >= 0 && items.size() >= static_cast<size_t>(limit)) break;
    if (!items.empty() && total + e->payload.length > kPendingBytes) break;
    auto payload = ReadPayload(*e);
    if (!payload) return Err(payload.error());
    auto event = model::DecodeEvent(*payload);
    if (!event) return Err(event.error());
    total += e->payload.length;
    items.push_back(Item{e->id, std::move(*event)});
  }
  return items;
}

Status Queue::Wait(const Context& ctx, std::string_view sink) {
  std::unique_lock lock(mu_);
  if (auto s = CheckState(ctx); !s) return s;
  if (auto it = pending_.find(std::string(sink)); it != pending_.end() && !it->second.empty()) {
    return Ok();
  }
  // Waits for generation_ to change from this snapshot. If the wait ends without a change,
  // ctx.Check reports cancellation or the deadline.
  const uint64_t seen = generation_;
  auto woken = [&] { return generation_ != seen; };
  if (auto deadline = ctx.deadline()) {
    changed_.wait_until(lock, ctx.token(), *deadline, woken);
  } else {
    changed_.wait(lock, ctx.token(), woken);
  }
  if (!woken()) {
    if (auto s = ctx.Check(); !s) return s;
  }
  return Ok();
}

Status Queue::Ack(const Context& ctx, std::string_view sink, std::span<const std::string> ids) {
  std::lock_guard lock(mu_);
  if (auto s = CheckState(ctx); !s) return s;
  std::vector<std::string> keep;
  std::unordered_set<std::string_view> seen;
  const std::string name(sink);
  for (const auto& id : ids) {
    auto it = events_.find(id);
    if (it == events_.end()) continue;
    const auto& pending = it->second->sinks;
    if (std::find(pending.begin(), pending.end(), name) == pending.end()) continue;
    // Repeated IDs are dropped; the views in seen point into ids, which outlives the loop.
    if (!seen.insert(id).second) continue;
    keep.push_back(id);
  }
  // Nothing is written when no ID is still pending for this sink.
  if (keep.empty()) return Ok();
  batch_.Clear();
  batch_.AddAck(name, keep);
  return Commit(ctx, batch_);
}

Result<std::vector<SinkState>> Queue::SinkStatus(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (auto s = CheckState(ctx); !s) return Err(s.error());
  std::vector<SinkState> out;
  for (const auto& sink : sinks_) {
    SinkState st;
    st.sink = sink;
    auto it = pending_.find(sink);
    if (it != pending_.end() && !it->second.empty()) {
      st.pending_events = static_cast<int64_t>(it->second.size());
      // The first map entry is the sink's oldest pending event; its payload is read and decoded to
      // get the timestamp.
      auto payload = ReadPayload(*it->second.begin()->second);
      if (!payload) return Err(payload.error());
      auto event = model::DecodeEvent(*payload);
      if (!event) return Err(event.error());
      st.oldest_event_timestamp_ns = event->timestamp_ns;
    }
    out.push_back(std::move(st));
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> Queue::DeliveryState(const Context& ctx,
                                                                              std::string_view id) {
  if (id.empty() || id.size() > wal::kMaxReceiptID) return Err("invalid receipt event ID");
  std::lock_guard lock(mu_);
  if (auto s = CheckState(ctx); !s) return Err(s.error());
  std::vector<std::pair<std::string, std::string>> out;
  auto it = events_.find(std::string(id));
  for (const auto& sink : sinks_) {
    const char* state = "unconfirmed";
    // "pending" takes precedence over "acknowledged". A sink with neither state is reported as
    // unconfirmed.
    if (it != events_.end() && std::find(it->second->sinks.begin(), it->second->sinks.end(),
                                         sink) != it->second->sinks.end()) {
      state = "pending";
    } else if (receipts_.Has(id, sink)) {
      state = "acknowledged";
    }
    out.emplace_back(sink, state);
  }
  return out;
}

Result<QueueStats> Queue::Stats(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (auto s = CheckState(ctx); !s) return Err(s.error());
  return QueueStats{events_.size(), bytes_};
}

Result<uint64_t> Queue::WALSize(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (auto s = CheckState(ctx); !s) return Err(s.error());
  return end_;
}

Result<std::string> Queue::LoadState(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (auto s = CheckState(ctx); !s) return Err(s.error());
  // No checkpoint or an empty one returns an empty string without reading the log.
  if (!state_ || state_->length == 0) return std::string();
  return ReadLocation(*state_);
}

}  // namespace vtl::queue
