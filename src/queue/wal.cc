// Open, recovery, commit and close of the queue log.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/hash.h"
#include "queue/queue.h"

namespace vtl::queue {

namespace {

// Sequential reads of the log through a large window, so recovery of a big
// log costs a few hundred reads rather than two per frame.
class WindowReader {
 public:
  // Only a reference to path is kept, so the string must outlive the reader.
  WindowReader(LogEnv* env, int fd, const std::string& path) : env_(env), fd_(fd), path_(path) {}

  // Exactly n bytes at offset, or an error ("unexpected EOF" when the file
  // ends first).
  Result<std::string_view> Read(uint64_t offset, size_t n) {
    // Refills the buffer unless the whole range is already inside it. The refill reads at least 1
    // MiB from offset, so a 24-byte header read at offset 8 loads [8, 8 + 1 MiB) and the following
    // frames come from memory.
    if (offset < start_ || offset + n > start_ + buf_.size()) {
      size_t want = std::max<size_t>(n, kWindow);
      buf_.resize(want);
      auto got = env_->ReadAt(fd_, path_, buf_.data(), want, offset);
      if (!got) return Err(got.error());
      // The buffer shrinks to what was actually read, so the range check sees only real bytes near
      // the end of the file.
      buf_.resize(*got);
      start_ = offset;
      if (*got < n) return Err("unexpected EOF");
    }
    return std::string_view(buf_).substr(offset - start_, n);
  }

 private:
  static constexpr size_t kWindow = 1 << 20;
  LogEnv* env_;
  int fd_;
  const std::string& path_;
  std::string buf_;
  uint64_t start_ = 0;
};

// Saturating helpers keep frame_limit from wrapping when the capacity is large.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  return (b != 0 && a > UINT64_MAX / b) ? UINT64_MAX : a * b;
}

}  // namespace

bool IsFull(const Error& e) { return e.Is(ErrorKind::kFull); }
bool IsTooLarge(const Error& e) { return e.Is(ErrorKind::kTooLarge); }

// Walks up from dir, collecting each missing path deepest first, until an existing one is found.
// For example, if /a exists and dir is /a/b/c, the list is [/a/b/c, /a/b]. MakeDirs then creates
// both, and SyncDir flushes /a/b and then /a.
Status PrepareDirectory(const std::string& dir) {
  std::vector<std::string> created;
  std::string cur = CleanPath(dir);
  for (;;) {
    struct stat st;
    if (::stat(cur.c_str(), &st) == 0) break;
    if (errno != ENOENT) return Err(SysError("stat", cur, errno));
    created.push_back(cur);
    std::string parent = DirName(cur);
    // DirName of the root returns the root itself, which ends the walk.
    if (parent == cur) break;
    cur = parent;
  }
  if (created.empty()) return Ok();
  if (auto s = MakeDirs(created.front(), 0700); !s) return s;
  for (const auto& d : created) {
    if (auto s = SyncDir(DirName(d)); !s) return s;
  }
  return Ok();
}

Result<std::unique_ptr<Queue>> Queue::Open(const std::string& path, int64_t max_bytes,
                                           std::vector<std::string> sinks, int64_t state_budget,
                                           LogEnv* env) {
  // All parameter checks run before any file or directory is touched.
  if (max_bytes < kMinCapacity || sinks.empty() || sinks.size() > wal::kMaxSinks) {
    return Err("queue requires at least 1 MiB and 1\u201316 sinks");
  }
  // A negative budget converts to a huge unsigned value, so it fails this same bound.
  if (static_cast<uint64_t>(state_budget) > kMaxStateBudget)
    return Err("invalid checkpoint budget");
  for (size_t i = 0; i < sinks.size(); ++i) {
    bool bad = sinks[i].empty() || sinks[i].size() > wal::kMaxSinkName;
    for (size_t j = 0; j < i && !bad; ++j) bad = sinks[j] == sinks[i];
    if (bad) return Err("invalid or duplicate sink");
  }
  std::unique_ptr<Queue> q(new Queue());
  q->max_bytes_ = static_cast<uint64_t>(max_bytes);
  q->state_budget_ = static_cast<uint64_t>(state_budget);
  q->sinks_ = std::move(sinks);
  // OpenLocked and the members it sets are handled under mu_, like every other member.
  std::lock_guard lock(q->mu_);
  if (auto s = q->OpenLocked(path, env ? env : LogEnv::Default()); !s) {
    // On failure the descriptor and the lock file are released, so a later Open can succeed.
    // Setting closed_ makes the destructor's Close do nothing.
    if (q->fd_ >= 0) (void)q->env_->Close(q->fd_, q->path_);
    q->fd_ = -1;
    q->lock_.Release();
    q->closed_ = true;
    return Err(s.error());
  }
  return q;
}

Status Queue::OpenLocked(const std::string& path, LogEnv* env) {
  env_ = env;
  path_ = path;
  if (auto s = PrepareDirectory(DirName(path)); !s) return s;
  // An exclusive lock on a sibling ".lock" file makes a second Open of the same log fail.
  auto lock = FileLock::TryExclusive(path + ".lock", 0600);
  if (!lock) return Err(lock.error().Wrap("queue already open: "));
  lock_ = std::move(*lock);

  auto fd = env_->Open(path, O_RDWR | O_CREAT, 0600);
  if (!fd) return Err(fd.error());
  fd_ = *fd;
  // The mode is forced to 0600 even when the file already existed.
  if (auto s = env_->Chmod(fd_, path_, 0600); !s) return s;
  auto size = env_->Size(fd_, path_);
  if (!size) return Err(size.error());
  // A new file gets its header written and synced together with its directory entry before
  // recovery reads it.
  if (*size == 0) {
    if (auto s = env_->WriteAt(fd_, path_, wal::kFileHeader, 0); !s) return s;
    if (auto s = env_->Sync(fd_, path_); !s) return s;
    if (auto s = env_->SyncDirOf(path_); !s) return s;
  }
  if (auto s = Recover(); !s) return s;

  std::vector<std::string> disabled;
  // A sink that still has pending events but is no longer configured blocks the open. The names
  // are sorted so the reported sink does not depend on hash-map order.
  for (const auto& [sink, list] : pending_) {
    if (!list.empty() && std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) {
      disabled.push_back(sink);
    }
  }
  if (!disabled.empty()) {
    std::sort(disabled.begin(), disabled.end());
    return Err("pending events require disabled sink: " + disabled.front());
  }
  // The limits are checked again after recovery, because the log may have been written under
  // larger ones.
  if (bytes_ > max_bytes_ || (state_ && state_->length > state_budget_)) {
    return Err("stored queue/checkpoint exceeds configured budget");
  }
  return env_->Remove(path_ + ".compact");
}

// All index state is reset first, so recovery builds everything from the log alone.
Status Queue::Recover() {
  events_.clear();
  order_.clear();
  pending_.clear();
  receipts_.Clear();
  state_.reset();
  bytes_ = live_bytes_ = 0;
  end_ = wal::kFileHeaderSize;

  auto size_or = env_->Size(fd_, path_);
  if (!size_or) return Err(size_or.error());
  const uint64_t size = *size_or;
  WindowReader reader(env_, fd_, path_);
  auto header = reader.Read(0, wal::kFileHeaderSize);
  if (!header) return Err(header.error().Wrap("invalid WAL header: "));
  if (*header != wal::kFileHeader) {
    // A header that matches the legacy marker gets its own message. Recovery returns before
    // anything is written, so the file stays as it was.
    if (*header == "SQLite f") {
      return Err(
          "legacy SQLite queue: stop service and use tools/migrate_sqlite_queue.py; original file "
          "was not changed");
    }
    return Err("unsupported queue WAL format");
  }

  // For example, a 1 MiB budget and a 64 MiB capacity give 1048576 + 805306368 + 8388608 =
  // 814743552 bytes as the largest acceptable frame body.
  const uint64_t frame_limit =
      SaturatingAdd(SaturatingAdd(state_budget_, SaturatingMul(12, max_bytes_)), 8388608);
  while (end_ < size) {
    const uint64_t left = size - end_;
    // Fewer bytes remain than a frame header needs, so the tail is treated as torn and recovery
    // stops.
    if (left < wal::kFrameHeaderSize) break;  // torn tail
    auto raw = reader.Read(end_, wal::kFrameHeaderSize);
    if (!raw) return Err(raw.error());
    wal::FrameHeader h = wal::DecodeFrameHeader(raw->data());
    const uint64_t room = left - wal::kFrameHeaderSize;
    // A last frame that ends exactly at the end of the file and fails a
    // checksum was being written when the process or machine stopped: its
    // commit never returned, so it is a torn tail like a short one. With data
    // after it, it is damage. A header whose checksum holds but whose magic or
    // reserved word is wrong was written whole, so it is damage wherever it is.
    const bool last = h.body_length == room;
    const std::string at = std::to_string(end_);
    if (!h.valid) {
      if (last && !h.checksum_ok) break;
      return Err("corrupt WAL frame header at " + at);
    }
    // The length is checked against the limit before the body is read, so a damaged length cannot
    // force a huge allocation.
    if (h.body_length > frame_limit) return Err("WAL frame exceeds configured bounds at " + at);
    // A body that runs past the end of the file is a torn tail.
    if (h.body_length > room) break;  // torn tail
    auto body = reader.Read(end_ + wal::kFrameHeaderSize, h.body_length);
    if (!body) return Err(body.error());
    if (Crc32c(*body) != h.body_crc) {
      if (last) break;
      return Err("corrupt WAL checksum at " + at);
    }
    const uint64_t base = end_ + wal::kFrameHeaderSize;
    // ParseBody hands each operation to ApplyOperation. base is the file offset of the body, so
    // payload and checkpoint locations become absolute.
    auto st = wal::ParseBody(*body, state_budget_, [&](wal::Operation&& op) {
      return ApplyOperation(std::move(op), base);
    });
    if (!st) return Err(st.error().Wrap("invalid WAL transaction at " + at + ": "));
    // end_ advances only after the whole frame has been applied.
    end_ = base + h.body_length;
  }
  // Cutting the torn tail makes the file end at end_, where the next commit appends.
  if (size > end_) {
    if (auto s = env_->Truncate(fd_, path_, end_); !s) return s;
    if (auto s = env_->Sync(fd_, path_); !s) return s;
  }
  return Ok();
}

// An estimate of the entry's size, used by Commit's compaction bound. For example, ID "a" with a
// 100-byte payload pending for "file" and "vizarav" gives 1 + 100 + 37 + 8 + 11 = 157.
uint64_t Queue::LiveEstimate(const Entry& e) const {
  uint64_t n = e.id.size() + e.payload.length + 37;
  for (const auto& s : e.sinks) n += s.size() + 4;
  return n;
}

void Queue::AddEvent(wal::Operation&& op, uint64_t base) {
  auto entry = std::make_unique<Entry>();
  entry->id = std::move(op.id);
  entry->payload = Location{base + op.data_offset, op.data_length};
  entry->seq = next_seq_++;
  entry->sinks = std::move(op.sinks);
  Entry* e = entry.get();
  // Sequence numbers only grow: every insertion goes at the end.
  order_.emplace_hint(order_.end(), e->seq, e);
  for (const auto& s : e->sinks) {
    PendingList& list = pending_[s];
    list.emplace_hint(list.end(), e->seq, e);
  }
  bytes_ += e->payload.length + kEventOverhead;
  live_bytes_ += LiveEstimate(*e);
  // The key views the entry's own ID. The string was moved in before the view was taken, and the
  // unique_ptr keeps the Entry at a fixed address, so the view stays valid.
  events_.emplace(std::string_view(e->id), std::move(entry));
}

void Queue::AddReceipt(std::string_view id, std::string_view sink) {
  // IDs longer than kMaxReceiptID are not recorded as receipts.
  if (id.size() > wal::kMaxReceiptID) return;
  receipts_.Add(id, sink);
}

// Unknown IDs and sinks that are not pending are ignored. The estimate is subtracted before the
// sink is erased and added back afterwards, so live_bytes_ follows the shorter sink list. When the
// last sink goes, the event leaves the queue and releases its logical bytes.
void Queue::ApplyAck(const std::string& sink, const std::string& id) {
  auto it = events_.find(id);
  if (it == events_.end()) return;
  Entry* e = it->second.get();
  auto pos = std::find(e->sinks.begin(), e->sinks.end(), sink);
  if (pos == e->sinks.end()) return;
  live_bytes_ -= LiveEstimate(*e);
  e->sinks.erase(pos);
  if (auto p = pending_.find(sink); p != pending_.end()) p->second.erase(e->seq);
  AddReceipt(id, sink);
  if (!e->sinks.empty()) {
    live_bytes_ += LiveEstimate(*e);
    return;
  }
  order_.erase(e->seq);
  bytes_ -= e->payload.length + kEventOverhead;
  // The map entry is erased last, because its key views the Entry's own ID.
  events_.erase(it);
}

Status Queue::ApplyOperation(wal::Operation&& op, uint64_t base) {
  switch (op.kind) {
    case wal::kOpEvent:
      // The same event ID appearing twice in the log fails recovery.
      if (events_.count(op.id) != 0) return Err("duplicate event");
      AddEvent(std::move(op), base);
      break;
    case wal::kOpAck:
      for (const auto& id : op.ids) ApplyAck(op.sink, id);
      break;
    case wal::kOpCheckpoint:
      state_ = Location{base + op.data_offset, op.data_length};
      break;
    case wal::kOpReceipt:
      AddReceipt(op.id, op.sink);
      break;
  }
  return Ok();
}

void Queue::Broadcast() {
  // The generation changes on every wake-up, so waiters can tell a real change from a spurious
  // one.
  ++generation_;
  changed_.notify_all();
}

void Queue::Fail(Error e) {
  // Only the first failure is kept. Every later call reports it through CheckState.
  if (!failed_) failed_ = std::move(e);
  Broadcast();
}

Status Queue::CheckState(const Context& ctx) const {
  if (auto s = ctx.Check(); !s) return s;
  if (closed_) return Err(std::string(kErrClosed));
  if (failed_) return Err(*failed_);
  return Ok();
}

// The log is compacted when this frame would end past 2 × (live + checkpoint + 280 × receipts +
// 29) + 4 MiB. With nothing stored, that bound is 2 × 29 + 4194304 = 4194362 bytes.
Status Queue::Commit(const Context& ctx, wal::Batch& batch, bool sync) {
  if (batch.empty()) return Ok();
  const uint64_t checkpoint = state_ ? state_->length : 0;
  const uint64_t bound =
      2 * (live_bytes_ + checkpoint + 280 * uint64_t{receipts_.size()} + 29) + 4194304;
  if (end_ + wal::kFrameHeaderSize + batch.body_size() > bound) {
    if (auto s = Compact(); !s) return s;
  }
  // The context is checked after compaction and before the write, so a cancelled context writes no
  // frame.
  if (auto s = ctx.Check(); !s) return s;

  std::string_view frame = batch.Seal();
  Status written = env_->WriteAt(fd_, path_, frame, end_);
  if (written && sync) written = env_->Sync(fd_, path_);
  if (!written) {
    // Cut the partial frame off so the next commit starts at a clean end.
    Status undone = env_->Truncate(fd_, path_, end_);
    if (undone) undone = env_->Sync(fd_, path_);
    if (!undone) {
      Fail(Error("WAL rollback failed; reopen required: " + written.error().message() + "; " +
                 undone.error().message()));
    }
    return Err(written.error().Wrap("WAL commit: "));
  }

  const uint64_t base = end_ + wal::kFrameHeaderSize;
  // Whether the frame stores events is worked out before ApplyCommitted moves the operations out
  // of the batch.
  const bool stored = std::any_of(batch.ops().begin(), batch.ops().end(),
                                  [](const wal::Operation& op) { return op.kind == wal::kOpEvent; });
  ApplyCommitted(batch, base);
  end_ = base + batch.body_size();
  if (!sync) unsynced_ = true;
  // Only stored events wake waiters. Acknowledgements and checkpoints do not.
  if (stored) Broadcast();
  return Ok();
}

void Queue::ApplyCommitted(wal::Batch& batch, uint64_t base) {
  // The frame is durable and its operations were checked when admitted:
  // they move into the index as they are.
  for (auto& op : batch.mutable_ops()) {
    if (op.kind == wal::kOpEvent) {
      // Event operations skip ApplyOperation's duplicate check, because admission already checked
      // them.
      AddEvent(std::move(op), base);
    } else {
      (void)ApplyOperation(std::move(op), base);
    }
  }
}

Result<std::string> Queue::ReadLocation(Location loc) {
  std::string out(loc.length, '\0');
  auto got = env_->ReadAt(fd_, path_, out.data(), loc.length, loc.offset);
  if (!got) return Err(got.error());
  // A short read means the recorded location runs past the end of the file.
  if (*got != loc.length) return Err("unexpected EOF");
  return out;
}

Status Queue::CloseLocked() {
  // Calling Close again does nothing. The first call wakes every waiter and releases the lock file
  // even when closing the descriptor fails.
  if (closed_) return Ok();
  closed_ = true;
  Broadcast();
  Status s = Ok();
  if (fd_ >= 0) s = env_->Close(fd_, path_);
  fd_ = -1;
  lock_.Release();
  return s;
}

Status Queue::Close() {
  std::lock_guard lock(mu_);
  return CloseLocked();
}

// The destructor closes the queue and ignores any close error.
Queue::~Queue() { (void)Close(); }

}  // namespace vtl::queue
