// The packet recorder inside the analyzer. Producers (capture, stream and
// expiry threads, the control socket) only enqueue into a bounded queue; one
// writer thread owns the flows, the segments, the files and the quota.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "recording/config.h"
#include "recording/format.h"
#include "recording/trigger.h"
#include "telemetry/telemetry.h"
#include "wire/frame.h"

namespace vtl::recording {

// Capture information of one packet.
struct PacketMeta {
  int64_t timestamp_ns = 0;
  uint32_t captured_length = 0;
  uint32_t length = 0;
  int32_t link_type = 1;
};

inline constexpr size_t kQueueSlots = 1024;
inline constexpr int kMaxOpenFiles = 32;
inline constexpr size_t kWriterBytes = 64 * 1024;
// From this many files to sync in one tick on, one file-system sync is used.
inline constexpr size_t kBatchSyncFiles = 8;

struct RecorderOptions {
  // Wall clock in ns since the epoch; tests drive time by hand.
  std::function<int64_t()> now;
  // Without the 1 s ticker: tests tick with Tick().
  bool manual_ticks = false;
};

class Recorder {
 public:
  struct Entry;
  struct Flow;
  struct Segment;

  // No recorder (and no error) when recording is disabled.
  static Result<std::unique_ptr<Recorder>> Open(Config cfg, RecorderOptions opts = {});
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Producers: return at once; a full queue drops and counts.
  void OpenConnection(const std::string& id, const wire::Frame& open, std::string_view source);
  void Packet(const std::string& id, std::span<const uint8_t> data, const PacketMeta& info);
  void Frame(const wire::Frame& frame);
  void CloseConnection(const std::string& id, bool incomplete, int64_t timestamp_ns);
  void MarkIncomplete(const std::string& id, std::string_view issue);
  void Trigger(const recording::Trigger& t);
  void Loss();
  void Count(const std::string& name, uint64_t n = 1) { counters_.Add(name, n); }
  void Stop();
  // Drains the queue, finishes every flow and ends the writer.
  void Close();

  bool WantsSource(std::string_view source) const;
  nlohmann::json Snapshot() const;
  std::map<std::string, uint64_t> Counters() const { return counters_.Snapshot(); }

  // Serves the recording control socket; the stop function closes it,
  // waits for its reader and removes the path.
  Result<std::function<void()>> Listen(const Context& ctx, const std::string& path);

  // Tests: waits until everything queued before has been consumed; Tick
  // runs one tick at the clock's current time and waits for it.
  void Drain();
  void Tick();
  // fsync calls on segments, indexes and the directory (benchmarks).
  uint64_t Fsyncs() const { return fsyncs_.load(); }

 private:
  explicit Recorder(Config cfg, RecorderOptions opts);
  Status OpenArchive();
  bool Enqueue(std::unique_ptr<Entry> e);
  void Run();
  void Consume(std::unique_ptr<Entry> e);
  void OnTick(int64_t now);
  void Shutdown();

  void AddIssue(Flow& f, std::string_view issue);
  void Forget(const std::string& id);
  bool Matches(const wire::Frame& open, std::string_view source) const;
  void Remember(Flow& f, std::unique_ptr<Entry> e);
  void TrimRing(Flow& f, int64_t now);
  void FlushRing(Flow& f);
  void DropRing(Flow& f);
  void Write(Flow& f, const Entry& e);
  void WriteRecord(Flow& f, std::string_view record, uint32_t link);
  void DoTrigger(const recording::Trigger& t);

  Status StartSegment(Flow& f, uint32_t link);
  Status Append(Segment& s, std::string_view bytes);
  Status WritePending(Segment& s);
  Status EnsureOpen(Segment& s);
  Status SyncFile(Segment& s);
  Status CloseFile(Segment& s);
  struct IndexWrite {
    Segment* segment;
    UniqueFd fd;
    std::string tmp;
  };
  Result<IndexWrite> WriteIndex(Segment& s);
  Status CommitIndex(IndexWrite& w, bool synced);
  Status Save(Segment& s, bool sync_dir);
  Status ReleaseFileSlot(const Segment* except);
  void Finish(Flow& f);
  void FlushAll();
  Status Room(int64_t bytes, bool new_file);
  Status RemoveSegment(size_t index);
  Status Prune(int64_t now);
  void Publish();
  void FlushCounters();

  Config cfg_;
  RecorderOptions opts_;
  bool event_mode_ = false;
  Root root_;
  UniqueFd lock_;

  // Producers and the writer meet here.
  mutable std::shared_mutex mu_;  // guards closed_
  bool closed_ = false;
  std::mutex qmu_;  // guards queue_ and queue_closed_
  std::condition_variable qcv_;
  std::deque<std::unique_ptr<Entry>> queue_;
  bool queue_closed_ = false;
  std::atomic<int64_t> queued_{0};
  std::atomic<uint64_t> loss_{0};
  telemetry::Counters counters_;
  std::atomic<uint64_t> fsyncs_{0};
  mutable std::mutex stats_mu_;  // guards stats_
  nlohmann::json stats_;
  std::thread writer_;

  // Owned by the writer thread alone.
  std::unordered_map<std::string, std::unique_ptr<Flow>> flows_;
  std::vector<std::unique_ptr<Segment>> segments_;
  int64_t buffered_ = 0;
  int64_t total_ = 0;
  int64_t pending_ = 0;  // bytes held in segment write buffers
  int open_files_ = 0;
  int peak_open_files_ = 0;
  bool stopping_ = false;
  bool dir_dirty_ = false;  // a created name awaits the directory sync
  uint64_t last_loss_ = 0;
  int64_t last_prune_ = 0;
  std::string record_;            // PCAP record scratch buffer
  uint64_t records_written_ = 0;  // not yet added to counters_
  uint64_t bytes_written_ = 0;
  std::vector<std::string> pool_;  // idle write buffers
};

}  // namespace vtl::recording
