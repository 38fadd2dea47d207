// The event queue: one append-only write-ahead log of events, delivery
// acknowledgements, receipts and the rule checkpoint, with an in-memory index
// rebuilt from the log at open. An event is stored once its frame is written
// and flushed; it stays until every sink that was enabled when it was stored
// has acknowledged it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "model/record.h"
#include "queue/log_env.h"
#include "queue/receipts.h"
#include "queue/wal_format.h"

namespace vtl::queue {

inline constexpr std::string_view kErrFull = "event queue capacity reached";
inline constexpr std::string_view kErrTooLarge = "event exceeds 1 MiB";
inline constexpr std::string_view kErrClosed = "file already closed";
inline constexpr size_t kMaxBatchEvents = 64;
inline constexpr int64_t kMinCapacity = 1048576;
inline constexpr uint64_t kMaxStateBudget = 2148532224;  // 2 GiB + 1 MiB

// The checkpoint capacity of a queue whose rule engine may hold state_bytes
// of state: a checkpoint encodes the state at most twice over, plus 1 MiB of
// framing. Shared by the service and the offline import.
constexpr int64_t CheckpointBudget(int64_t state_bytes) { return 2 * state_bytes + 1048576; }
// Every stored event counts as its payload plus this much.
inline constexpr uint64_t kEventOverhead = 256;
// Pending stops before this many payload bytes (but returns at least one).
inline constexpr uint64_t kPendingBytes = 1048576;

bool IsFull(const Error& e);
bool IsTooLarge(const Error& e);

// What a delivery loop receives.
struct Item {
  std::string id;
  model::Event event;
};

struct SinkState {
  std::string sink;
  int64_t pending_events = 0;
  int64_t oldest_event_timestamp_ns = 0;  // 0 when nothing is pending
};

struct QueueStats {
  uint64_t events = 0;
  uint64_t bytes = 0;  // logical size: payloads plus 256 per event
};

struct CommitResult {
  size_t committed = 0;
  size_t rejected = 0;
  std::optional<Error> first_rejection;
};

// Creates a directory and its missing parents with mode 0700 and flushes each
// new entry into its parent, deepest first.
Status PrepareDirectory(const std::string& dir);

class Queue {
 public:
  // Opens (creating when missing) the log at path. max_bytes bounds the
  // logical size, sinks are the enabled sink names in configuration order
  // and state_budget bounds the checkpoint. env is for tests.
  static Result<std::unique_ptr<Queue>> Open(const std::string& path, int64_t max_bytes,
                                             std::vector<std::string> sinks,
                                             int64_t state_budget = 0, LogEnv* env = nullptr);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Stores up to 64 events in one transaction, all or nothing.
  Status EnqueueBatch(const Context& ctx, std::span<const model::Event> events);
  // Stores events together with the rule checkpoint that produced them, in one
  // transaction; the checkpoint is written even without events (empty clears
  // it). Strict: the first rejected event fails the call. Otherwise rejected
  // events are skipped and counted.
  Result<CommitResult> CommitState(const Context& ctx, std::span<const model::Event> events,
                                   std::string_view checkpoint, bool strict);
  // The sink's oldest pending events, at most limit (negative: no limit) and
  // about 1 MiB of payload, but always at least one when any is pending.
  Result<std::vector<Item>> Pending(const Context& ctx, std::string_view sink, int limit);
  // Returns at once when the sink has pending events, otherwise after the next
  // commit that stores events, a failure, Close, or the end of ctx.
  Status Wait(const Context& ctx, std::string_view sink);
  // Records that the sink delivered these events. IDs not pending for it are
  // ignored; nothing is written when none is.
  Status Ack(const Context& ctx, std::string_view sink, std::span<const std::string> ids);
  Result<std::vector<SinkState>> SinkStatus(const Context& ctx);
  // Per configured sink: "pending", "acknowledged" or "unconfirmed".
  Result<std::vector<std::pair<std::string, std::string>>> DeliveryState(const Context& ctx,
                                                                         std::string_view id);
  Result<QueueStats> Stats(const Context& ctx);
  // Logical end of the log in bytes.
  Result<uint64_t> WALSize(const Context& ctx);
  // The current checkpoint (empty when none).
  Result<std::string> LoadState(const Context& ctx);
  // Fills an empty queue from an export (see import.h for the format).
  Status Import(const Context& ctx, std::istream& in);
  Status Close();

  // Stores events that are already encoded (payload = the event's JSON) and
  // pending for every configured sink, like EnqueueBatch. For tools and tests
  // that work below the event type.
  struct Encoded {
    std::string id;
    std::string json;
  };
  Status EnqueueEncoded(const Context& ctx, std::span<const Encoded> events);

 private:
  struct Location {
    uint64_t offset = 0;
    uint32_t length = 0;
  };
  struct Entry {
    std::string id;
    Location payload;
    uint64_t seq = 0;                // storage order
    std::vector<std::string> sinks;  // still to deliver it
  };
  using PendingList = std::map<uint64_t, Entry*>;
  // The event IDs of the transaction being admitted, for the duplicate
  // check: open addressing over views, reset per call.
  class IdSet {
   public:
    void Reset(size_t n);
    bool Insert(std::string_view id);  // false when already present

   private:
    std::vector<std::string_view> slots_;
    size_t mask_ = 0;
  };

  Queue() = default;
  Status OpenLocked(const std::string& path, LogEnv* env);
  Status CheckState(const Context& ctx) const;
  Status Recover();
  Status ApplyOperation(wal::Operation&& op, uint64_t base);
  void AddEvent(wal::Operation&& op, uint64_t base);
  void ApplyAck(const std::string& sink, const std::string& id);
  void AddReceipt(std::string_view id, std::string_view sink);
  uint64_t LiveEstimate(const Entry& e) const;
  // Writes and applies one frame. Without sync the frame is left unflushed
  // and unsynced_ is set; the caller flushes before it returns.
  Status Commit(const Context& ctx, wal::Batch& batch, bool sync = true);
  void ApplyCommitted(wal::Batch& batch, uint64_t base);
  Status Compact();
  void Fail(Error e);
  void Broadcast();
  Result<std::string> ReadLocation(Location loc);
  Result<std::string> ReadPayload(const Entry& e) { return ReadLocation(e.payload); }
  Result<CommitResult> Admit(const Context& ctx, std::span<const Encoded> events,
                             std::optional<std::string_view> checkpoint, bool strict);
  Status ImportLocked(const Context& ctx, std::istream& in);
  Status CloseLocked();

  mutable std::mutex mu_;  // guards every member below
  std::condition_variable_any changed_;
  uint64_t generation_ = 0;  // bumped by every wake-up

  LogEnv* env_ = nullptr;
  int fd_ = -1;
  FileLock lock_;
  std::string path_;
  uint64_t max_bytes_ = 0;
  uint64_t state_budget_ = 0;
  uint64_t end_ = wal::kFileHeaderSize;
  uint64_t bytes_ = 0;
  uint64_t live_bytes_ = 0;
  std::vector<std::string> sinks_;
  // Keyed by a view of the entry's own ID, so each ID is stored once.
  std::unordered_map<std::string_view, std::unique_ptr<Entry>> events_;
  std::map<uint64_t, Entry*> order_;
  std::unordered_map<std::string, PendingList> pending_;
  Receipts receipts_;
  std::optional<Location> state_;
  std::optional<Error> failed_;
  bool closed_ = false;
  bool unsynced_ = false;  // frames written by Commit without sync
  uint64_t next_seq_ = 0;
  wal::Batch batch_;  // reused by commits
  IdSet admitted_;     // reused by admissions
};

}  // namespace vtl::queue
