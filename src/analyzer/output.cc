#include "analyzer/output.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/socket.h"
#include "wire/frame.h"
#include "wire/io.h"

namespace vtl::analyzer {

Output::Output(std::string path, RunCounters& counters)
    : path_(std::move(path)), counters_(counters) {}

Output::~Output() { Stop(); }

namespace {

// A sending thread keeps a JSON buffer of at most this capacity.
constexpr size_t kMaxRetainedJSON = 128 << 10;

// The OBSERVATION frame of one encoded record, byte for byte what
// wire::Encode writes for a Frame holding only version, kind and payload
// (fields in number order), built without the message object: the length
// prefix, version (field 1), kind (field 2), then the payload (field 9) with
// its length. nullopt when the frame would pass the frame limit.
std::optional<std::string> FrameOf(std::string_view json) {
  uint8_t len[10];
  size_t len_bytes = 0;
  for (uint64_t n = json.size(); ; n >>= 7) {
    len[len_bytes++] = static_cast<uint8_t>(n >= 0x80 ? (n & 0x7F) | 0x80 : n);
    if (n < 0x80) break;
  }
  const uint8_t head[] = {0x08, static_cast<uint8_t>(wire::kStreamVersion), 0x10,
                          static_cast<uint8_t>(wire::Frame::OBSERVATION), 0x4A};
  static_assert(wire::kStreamVersion < 0x80 && wire::Frame::OBSERVATION < 0x80);
  const size_t size = sizeof head + len_bytes + json.size();
  if (size < wire::kMinFrameBytes || size > wire::kMaxFrameBytes) return std::nullopt;
  std::string out;
  out.resize_and_overwrite(wire::kLengthPrefixBytes + size, [&](char* p, size_t n) {
    p[0] = static_cast<char>(size >> 24);
    p[1] = static_cast<char>(size >> 16);
    p[2] = static_cast<char>(size >> 8);
    p[3] = static_cast<char>(size);
    char* q = p + wire::kLengthPrefixBytes;
    std::memcpy(q, head, sizeof head);
    q += sizeof head;
    std::memcpy(q, len, len_bytes);
    q += len_bytes;
    std::memcpy(q, json.data(), json.size());
    return n;
  });
  return out;
}

}  // namespace

std::optional<std::string> Output::EncodeFrame(const model::Record& record) {
  // The JSON is written into a buffer of the calling thread that keeps its
  // capacity, then copied once into the frame. The engine's two shards send
  // from their own threads.
  thread_local std::string json;
  json.clear();
  model::EncodeRecord(json, record);
  auto frame = FrameOf(json);
  if (json.capacity() > kMaxRetainedJSON) {
    json.clear();
    json.shrink_to_fit();
  }
  return frame;
}

void Output::Send(const model::Record& record) {
  // The limit that matters is the frame's: JSON just under 1 MiB still
  // cannot be framed, and would otherwise fail only at the write.
  auto encoded = EncodeFrame(record);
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
