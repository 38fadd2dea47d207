/*
 * Records connections into an archive directory, with any number of producer threads and a single
 * writer thread. Producers turn opens, packets, stream frames, closes, issues and triggers into
 * Entry objects, charge them against a byte budget and queue them. The writer takes the queue in
 * batches and keeps one Flow per connection id: a pre-trigger ring while nothing may be written
 * yet, and otherwise a current Segment (a PCAP or stream file plus a JSON index). About once a
 * second, OnTick gathers buffered writes, syncs data before renaming indexes, expires flows,
 * prunes old segments and keep markers under the retention lock, and publishes stats. Open must
 * succeed before any producer call, and Close drains the queue, joins the writer and finishes
 * every flow.
 */
#include "recording/recorder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>

#include "base/file.h"
#include "base/log.h"
#include "base/random.h"
#include "base/socket.h"
#include "wire/io.h"

namespace vtl::recording {

namespace {

constexpr int64_t kSecond = 1000000000;
// Fixed overhead added per ring entry on top of its data size when counting buffered_ against
// buffer_bytes.
constexpr int64_t kRingCharge = 256;
// Fixed overhead added per queued entry on top of its data, id, OPEN frame and trigger strings.
constexpr int64_t kEntryCharge = 512;
// A flow that has had entries but no OPEN for this long is dropped by OnTick.
constexpr int64_t kNeverOpenedNanos = 125 * kSecond;
constexpr int64_t kPruneEveryNanos = 60 * kSecond;
constexpr int64_t kCountsRefreshNanos = 5 * kSecond;

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A trigger for "dns" also matches flows whose protocol is "dns_tcp", but not the reverse.
bool ProtocolMatches(std::string_view want, std::string_view have) {
  return want == have || (want == "dns" && have == "dns_tcp");
}

}  // namespace

// One queued producer event; kind decides which fields are used. cost is what Enqueue reserved in
// queued_. done points at a promise on the stack of a waiting Drain or Tick caller, and that
// caller blocks until the writer sets the promise.
struct Recorder::Entry {
  enum Kind : uint8_t { kOpen, kPacket, kData, kClose, kIssue, kTrigger, kStop, kBarrier, kTick };
  Kind kind = kData;
  std::string id;
  std::unique_ptr<wire::Frame> open;
  std::string source;
  std::string data;
  PacketMeta packet;
  std::unique_ptr<recording::Trigger> trigger;
  std::string issue;
  bool incomplete = false;
  int64_t close_ts = 0;
  int64_t at = 0;
  uint64_t loss = 0;
  int64_t cost = 0;
  std::promise<void>* done = nullptr;
};

// Writer-thread state of one connection id. ring holds entries that may not be written yet, and
// bytes is their charge toward buffered_. lost records that some of its data was dropped. until is
// the end of an event window, or 0 for none. sequence counts the segments started, and identity is
// the random part of its segment names.
struct Recorder::Flow {
  std::string id;
  Metadata meta;
  bool opened = false;
  std::deque<std::unique_ptr<Entry>> ring;
  int64_t bytes = 0;
  bool lost = false;
  int64_t last = 0;
  bool ignored = false;
  bool ended = false;
  int64_t until = 0;
  Segment* segment = nullptr;
  int64_t sequence = 0;
  std::string identity;
  int64_t episode = 0;
  int64_t episode_start = 0;
};

// One archive segment, either still being written (active, with owner set) or finished and kept
// only for quota, retention and later trigger tagging.
struct Recorder::Segment {
  std::string name;
  int64_t size = 0;       // including bytes still in `pending`
  int64_t disk_size = 0;  // bytes handed to the file
  uint32_t link = 1;
  UniqueFd file;
  std::string pending;  // the segment's write buffer
  Metadata meta;
  bool active = false;
  Flow* owner = nullptr;
  int64_t modified = 0;
  bool dirty = false;         // the index must be rewritten
  bool counts_dirty = false;  // only its size and record count changed
  int64_t index_written = 0;
  bool data_dirty = false;
};

Recorder::Recorder(Config cfg, RecorderOptions opts)
    : cfg_(std::move(cfg)), opts_(std::move(opts)) {
  // The clock defaults to NowNanos, so a test can inject its own time source.
  if (!opts_.now) opts_.now = NowNanos;
  event_mode_ = cfg_.mode == kModeEvent;
}

Recorder::~Recorder() { Close(); }

Result<std::unique_ptr<Recorder>> Recorder::Open(Config cfg, RecorderOptions opts) {
  // A disabled configuration gives a null recorder, not an error.
  if (!cfg.enabled) return std::unique_ptr<Recorder>();
  if (auto st = cfg.Validate("."); !st) return Err(st.error());
  std::unique_ptr<Recorder> r(new Recorder(std::move(cfg), std::move(opts)));
  if (auto st = r->OpenArchive(); !st) {
    // The lock and root are released here, and closed_ is set so the destructor's Close returns at
    // once without a writer thread to join.
    r->lock_.reset();
    r->root_.Close();
    r->closed_ = true;
    return Err(st.error());
  }
  r->Publish();
  r->writer_ = std::thread([p = r.get()] { p->Run(); });
  return r;
}

Status Recorder::OpenArchive() {
  const std::string& dir = cfg_.directory;
  if (auto st = MakeDirs(dir, 0700); !st) return st;
  struct stat st;
  // lstat, so a symlink at the configured path is not accepted as the directory.
  if (::lstat(dir.c_str(), &st) != 0) return Err(SysError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0)
    return Err("recording directory must be a private directory (0700)");
  auto root = Root::Open(dir);
  if (!root) return Err(root.error());
  root_ = std::move(*root);

  lock_.reset(::openat(root_.fd(), std::string(kRecordingLockName).c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!lock_) return Err("recording lock must be private and owned by current user");
  struct stat lst;
  if (::fstat(lock_.get(), &lst) != 0 || !S_ISREG(lst.st_mode) || lst.st_uid != ::getuid() ||
      (lst.st_mode & 077) != 0)
    return Err("recording lock must be private and owned by current user");
  // A non-blocking exclusive flock makes a second recorder on the same directory fail at once
  // instead of waiting.
  if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0)
    return Err("recording directory already in use: " +
               SysError("lock", dir + "/.recording.lock", errno).message());
  struct stat dst;
  if (::fstat(root_.fd(), &dst) != 0 || dst.st_uid != ::getuid() || (dst.st_mode & 077) != 0)
    return Err("recording directory must be owned by current user");

  // Names returns at most max + 1 entries, so this effectively lists everything.
  auto names = root_.Names(SIZE_MAX - 1);
  if (!names) return Err(names.error());
  std::vector<std::string> indexes;
  for (const std::string& name : *names) {
    if (name == kRecordingLockName || name == kRetentionLockName || IsKeepName(name)) continue;
    std::string_view n = name;
    // Leftover temporary files from interrupted durable writes are removed. For example,
    // "vtl-<id>-000001.pcap.json.tmp" with its nine-character suffix cut is a segment name.
    if ((n.ends_with(".tmp") && IsKeepName(n.substr(0, n.size() - 4))) ||
        (n.ends_with(".json.tmp") && IsSegmentName(n.substr(0, n.size() - 9)))) {
      if (auto r = root_.Remove(name); !r && !r.error().Is(ErrorKind::kNotFound)) return r;
      continue;
    }
    // Every other entry must be a segment or its index; any other entry stops the open.
    bool index = n.ends_with(".json");
    std::string_view base = index ? n.substr(0, n.size() - 5) : n;
    auto ls = root_.Lstat(name);
    if (!ls) return Err(ls.error());
    if (!IsSegmentName(base) || S_ISLNK(ls->st_mode) || S_ISDIR(ls->st_mode))
      return Err("recording directory contains an unrecognized entry");
    if (index) {
      if (!S_ISREG(ls->st_mode) || (ls->st_mode & 077) != 0 || ls->st_nlink != 1 ||
          ls->st_size > static_cast<off_t>(kMaxIndexBytes))
        return Err("archive indexes must be bounded private regular files");
      indexes.push_back(name);
      continue;
    }
    if (!S_ISREG(ls->st_mode) || (ls->st_mode & 077) != 0 || ls->st_nlink != 1)
      return Err("archive files must be private regular files");
    auto s = std::make_unique<Segment>();
    s->name = name;
    s->size = s->disk_size = ls->st_size;
    s->modified = static_cast<int64_t>(ls->st_mtim.tv_sec) * kSecond + ls->st_mtim.tv_nsec;
    s->meta.file = name;
    // A missing, oversized or malformed index is tolerated: the segment keeps whatever fields
    // decoded, and file holds its own name.
    if (auto text = root_.ReadPrivate(name + ".json", kMaxIndexBytes);
        text && text->size() <= kMaxIndexBytes) {
      (void)DecodeMetadata(*text, s->meta);  // what parsed stays
    }
    // Each segment is charged its size plus a fixed index reservation, the same sum RemoveSegment
    // subtracts.
    total_ += s->size + kIndexReserveBytes;
    segments_.push_back(std::move(s));
  }
  // Indexes whose segment file is gone are deleted.
  for (const std::string& idx : indexes) {
    std::string seg = idx.substr(0, idx.size() - 5);
    if (std::none_of(segments_.begin(), segments_.end(),
                     [&](const auto& s) { return s->name == seg; })) {
      if (auto r = root_.Remove(idx); !r && !r.error().Is(ErrorKind::kNotFound)) return r;
    }
  }
  // Sorted oldest-modified first because Room evicts from the front; the stable sort keeps listing
  // order for equal times.
  std::stable_sort(segments_.begin(), segments_.end(),
                   [](const auto& a, const auto& b) { return a->modified < b->modified; });
  const int64_t now = opts_.now();
  // The existing archive is expired and then brought within quota before writing starts, which may
  // evict old segments.
  if (auto st = Prune(now); !st) return st;
  last_prune_ = now;
  return Room(0, false);
}

// ---- Producers ----

bool Recorder::Enqueue(std::unique_ptr<Entry> e) {
  // The shared lock lets producers enqueue in parallel while Close's unique lock waits for them;
  // checking closed_ under it means no entry slips in after Close.
  std::shared_lock lock(mu_);
  if (closed_) return false;
  // A cost set beforehand is kept and added to. For example, a 100-byte packet with a 2-byte id
  // costs 100 + 2 + 512 = 614.
  e->cost += static_cast<int64_t>(e->data.size() + e->id.size()) + kEntryCharge;
  if (e->open) e->cost += static_cast<int64_t>(e->open->ByteSizeLong());
  if (e->trigger) {
    const auto& t = *e->trigger;
    e->cost += static_cast<int64_t>(t.event_id.size() + t.name.size() + t.sensor_id.size() +
                                    t.service.size() + t.protocol.size() + t.connection_id.size());
  }
  const bool control = e->kind == Entry::kBarrier || e->kind == Entry::kTick;
  // The cost is reserved first and given back on overflow. A drop bumps loss_, which the writer
  // later turns into a queue-gap issue on every flow. Barrier and Tick entries skip both limits
  // and cost 0, so they are never dropped while the recorder is open.
  if (!control && queued_.fetch_add(e->cost) + e->cost > cfg_.buffer_bytes) {
    queued_.fetch_sub(e->cost);
    loss_.fetch_add(1);
    counters_.Add("queue_drops", 1);
    return false;
  }
  if (control) e->cost = 0;
  // The arrival time and the current loss count are stamped now, on the producer thread, before
  // the entry waits in the queue.
  e->at = opts_.now();
  e->loss = loss_.load();
  {
    std::lock_guard q(qmu_);
    if (!control && queue_.size() >= kQueueSlots) {
      queued_.fetch_sub(e->cost);
      loss_.fetch_add(1);
      counters_.Add("queue_drops", 1);
      return false;
    }
    queue_.push_back(std::move(e));
  }
  qcv_.notify_one();
  return true;
}

void Recorder::OpenConnection(const std::string& id, const wire::Frame& open,
                              std::string_view source) {
  auto e = std::make_unique<Entry>();
  e->kind = Entry::kOpen;
  e->id = id;
  e->open = std::make_unique<wire::Frame>(open);
  // The payload is cleared, so the stored OPEN frame and its index carry only header fields.
  e->open->clear_payload();
  e->source = source;
  (void)Enqueue(std::move(e));
}

void Recorder::Packet(const std::string& id, std::span<const uint8_t> data,
                      const PacketMeta& info) {
  auto e = std::make_unique<Entry>();
  e->kind = Entry::kPacket;
  e->id = id;
  e->data.assign(reinterpret_cast<const char*>(data.data()), data.size());
  e->packet = info;
  (void)Enqueue(std::move(e));
}

void Recorder::Frame(const wire::Frame& frame) {
  // Stream frames are encoded on the producer thread, and only when the endpoint source is
  // recorded.
  if (!WantsSource(kSourceEndpoint)) return;
  auto enc = wire::Encode(frame);
  if (!enc) {
    counters_.Add("encode_errors", 1);
    return;
  }
  auto e = std::make_unique<Entry>();
  e->kind = Entry::kData;
  e->id = frame.connection_id();
  e->data = std::move(*enc);
  (void)Enqueue(std::move(e));
}

void Recorder::CloseConnection(const std::string& id, bool incomplete, int64_t timestamp_ns) {
  auto e = std::make_unique<Entry>();
  e->kind = Entry::kClose;
  e->id = id;
  e->incomplete = incomplete;
  e->close_ts = timestamp_ns;
  // A close carries no data, so it is charged 8 bytes on top of the fixed entry charge.
  e->cost = 8;
  (void)Enqueue(std::move(e));
}

void Recorder::MarkIncomplete(const std::string& id, std::string_view issue) {
  auto e = std::make_unique<Entry>();
  e->kind = Entry::kIssue;
  e->id = id;
  e->issue = issue;
  (void)Enqueue(std::move(e));
}

void Recorder::Trigger(const recording::Trigger& t) {
  auto e = std::make_unique<Entry>();
  e->kind = Entry::kTrigger;
  e->trigger = std::make_unique<recording::Trigger>(t);
  (void)Enqueue(std::move(e));
}

// Only counted here; the writer notices the change on its next Consume and marks every flow.
void Recorder::Loss() { loss_.fetch_add(1); }

void Recorder::Stop() {
  auto e = std::make_unique<Entry>();
  e->kind = Entry::kStop;
  (void)Enqueue(std::move(e));
}

void Recorder::Drain() {
  std::promise<void> p;
  auto f = p.get_future();
  auto e = std::make_unique<Entry>();
  e->kind = Entry::kBarrier;
  e->done = &p;
  // The promise lives on this stack, so the call waits only if the barrier was queued. After Close
  // it returns at once.
  if (Enqueue(std::move(e))) f.wait();
}

void Recorder::Tick() {
  std::promise<void> p;
  auto f = p.get_future();
  auto e = std::make_unique<Entry>();
  e->kind = Entry::kTick;
  e->done = &p;
  // With manual_ticks, this is the only way OnTick runs; the caller waits until it has finished on
  // the writer thread.
  if (Enqueue(std::move(e))) f.wait();
}

void Recorder::Close() {
  {
    std::unique_lock lock(mu_);
    // Idempotent. queue_closed_ is set under qmu_ so the writer's wait sees it, and the join
    // happens after mu_ is released.
    if (closed_) return;
    closed_ = true;
    {
      std::lock_guard q(qmu_);
      queue_closed_ = true;
    }
    qcv_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
}

bool Recorder::WantsSource(std::string_view source) const {
  // "*" in sources accepts every source.
  return Contains(cfg_.sources, source) || Contains(cfg_.sources, "*");
}

nlohmann::json Recorder::Snapshot() const {
  nlohmann::json s;
  {
    std::lock_guard l(stats_mu_);
    // stats_ is what the writer last published, while queued bytes and counters are read live.
    s = stats_;
  }
  s["queued_bytes"] = queued_.load();
  s["counters"] = counters_.Snapshot();
  return s;
}

// ---- Writer thread ----

void Recorder::Run() {
  // Without manual ticks, the writer wakes at least once a second to run OnTick.
  int64_t next_tick = opts_.now() + kSecond;
  std::deque<std::unique_ptr<Entry>> batch;
  for (;;) {
    bool closing = false;
    {
      std::unique_lock q(qmu_);
      if (opts_.manual_ticks) {
        qcv_.wait(q, [&] { return !queue_.empty() || queue_closed_; });
      } else {
        int64_t wait = std::max<int64_t>(0, next_tick - opts_.now());
        qcv_.wait_for(q, std::chrono::nanoseconds(wait),
                      [&] { return !queue_.empty() || queue_closed_; });
      }
      // The whole queue is taken in one swap, and the batch is then processed without qmu_, so
      // producers are not held up by disk I/O.
      batch.swap(queue_);
      // Read with the same swap, so entries queued before Close are still consumed before the loop
      // ends.
      closing = queue_closed_;
    }
    for (auto& e : batch) {
      if (e->kind == Entry::kBarrier) {
        FlushCounters();
        // The promise is set only after the work is done, so a Drain or Tick caller sees its
        // effects.
        e->done->set_value();
        continue;
      }
      if (e->kind == Entry::kTick) {
        OnTick(opts_.now());
        e->done->set_value();
        continue;
      }
      const int64_t cost = e->cost;
      Consume(std::move(e));
      // The reservation is released only after consumption, so bytes being written still count
      // against buffer_bytes.
      queued_.fetch_sub(cost);
    }
    batch.clear();
    FlushCounters();
    if (closing) break;
    // Checked after every batch, so a busy queue cannot put ticks off.
    if (!opts_.manual_ticks && opts_.now() >= next_tick) {
      OnTick(opts_.now());
      next_tick = opts_.now() + kSecond;
    }
  }
  Shutdown();
}

void Recorder::AddIssue(Flow& f, std::string_view issue) {
  f.meta.AddIssue(issue);
  // An issue on a flow with an open segment makes that segment's index due for rewriting.
  if (f.segment != nullptr) f.segment->dirty = true;
}

bool Recorder::Matches(const wire::Frame& open, std::string_view source) const {
  const std::string& p = open.protocol();
  // A "dns" entry in protocols also admits "dns_tcp". Empty services or connection_ids admit every
  // value.
  bool protocol = Contains(cfg_.protocols, p) || Contains(cfg_.protocols, "*") ||
                  (p == "dns_tcp" && Contains(cfg_.protocols, "dns"));
  return protocol && (Contains(cfg_.sources, source) || Contains(cfg_.sources, "*")) &&
         (cfg_.services.empty() || Contains(cfg_.services, open.service())) &&
         (cfg_.connection_ids.empty() || Contains(cfg_.connection_ids, open.connection_id()));
}

void Recorder::Consume(std::unique_ptr<Entry> e) {
  // A drop cannot be traced to one flow, so any change in the loss counter marks every live flow
  // as lost.
  if (uint64_t loss = loss_.load(); loss != last_loss_) {
    for (auto& [id, f] : flows_) {
      f->lost = true;
      AddIssue(*f, "recording_queue_gap");
    }
    last_loss_ = loss;
  }
  switch (e->kind) {
    case Entry::kStop:
      // stopping_ also makes flows whose OPEN arrives later carry analyzer_stopped.
      stopping_ = true;
      for (auto& [id, f] : flows_)
        if (!f->ended) AddIssue(*f, "analyzer_stopped");
      return;
    case Entry::kTrigger:
      DoTrigger(*e->trigger);
      return;
    case Entry::kIssue:
      if (auto it = flows_.find(e->id); it != flows_.end()) AddIssue(*it->second, e->issue);
      return;
    default:
      break;
  }

  auto it = flows_.find(e->id);
  if (it == flows_.end()) {
    // A close for a flow that is not tracked has nothing to finish.
    if (e->kind == Entry::kClose) return;  // nothing of it was kept
    if (flows_.size() >= static_cast<size_t>(cfg_.max_flows)) {
      // At the flow cap, the first ignored, never-opened or ended flow in the map is finished and
      // dropped; if there is none, the entry is lost.
      auto victim = std::find_if(flows_.begin(), flows_.end(), [](const auto& kv) {
        return kv.second->ignored || !kv.second->opened || kv.second->ended;
      });
      if (victim == flows_.end()) {
        counters_.Add("flow_limit_drops", 1);
        return;
      }
      Finish(*victim->second);
      DropRing(*victim->second);
      flows_.erase(victim);
    }
    auto f = std::make_unique<Flow>();
    f->id = e->id;
    f->identity = RandomHex(16);
    f->last = e->at;
    // The new flow is marked lost if entries were dropped after this one was queued.
    f->lost = loss_.load() != e->loss;
    it = flows_.emplace(e->id, std::move(f)).first;
  }
  Flow& f = *it->second;
  f.last = e->at;
  if (f.ignored) {
    // Ignored flows swallow their entries until their close removes them.
    if (e->kind == Entry::kClose) flows_.erase(it);
    return;
  }

  if (e->kind == Entry::kOpen) {
    Metadata m;
    m.version = 2;
    m.source = e->source;
    m.open = *e->open;
    m.has_open = true;
    m.incomplete = e->open->incomplete();
    // In continuous mode every flow is a single episode that starts at sequence 1.
    if (!event_mode_) {
      m.episode = 1;
      m.episode_start = 1;
      f.episode = 1;
      f.episode_start = 1;
    }
    f.meta = std::move(m);
    f.opened = true;
    if (stopping_) AddIssue(f, "analyzer_stopped");
    // A flow that the filters reject keeps no ring and is ignored from now on.
    if (!Matches(f.meta.open, f.meta.source)) {
      DropRing(f);
      f.ignored = true;
      return;
    }
    // In continuous mode writing starts at once, and data buffered before the OPEN follows the
    // stream OPEN record. In event mode the ring waits for a trigger.
    if (!event_mode_) {
      // A stream segment must begin with its OPEN frame, ahead of anything
      // that arrived before it.
      if (f.meta.source != kSourceNetwork) {
        if (auto enc = wire::Encode(f.meta.open); enc)
          WriteRecord(f, *enc, 1);
        else
          counters_.Add("encode_errors", 1);
      }
      FlushRing(f);
    }
    return;
  }

  // In event mode, the first entry at or after the window's end closes the segment, so that entry
  // and later ones go to the ring.
  if (event_mode_ && f.segment != nullptr && f.until != 0 && e->at >= f.until) {
    AddIssue(f, "post_window_ended");
    Finish(f);
    f.until = 0;
  }
  const bool close = e->kind == Entry::kClose;
  if (close) {
    f.ended = true;
    if (e->incomplete) AddIssue(f, "capture_incomplete");
    // Stream flows get an encoded CLOSE frame as the entry's data, so it is written or buffered
    // like any other record; if encoding fails, nothing is added.
    if (f.opened && f.meta.source != kSourceNetwork) {
      wire::Frame c;
      c.set_version(wire::kStreamVersion);
      c.set_kind(wire::Frame::CLOSE);
      c.set_connection_id(f.id);
      c.set_timestamp_ns(e->close_ts);
      c.set_incomplete(e->incomplete || f.meta.incomplete);
      if (auto enc = wire::Encode(c); enc) e->data = std::move(*enc);
    }
  }
  if (!e->data.empty()) {
    // In event mode with no window (until 0), e->at < 0 is false, so data goes to the ring.
    if (f.opened && (!event_mode_ || e->at < f.until))
      Write(f, *e);
    else
      Remember(f, std::move(e));
  }
  // Continuous mode forgets the flow at close. Event mode keeps the ended flow so a later trigger
  // can still flush its ring, and OnTick removes it later.
  if (close) {
    Finish(f);
    if (!event_mode_) {
      DropRing(f);
      flows_.erase(it);
    }
  }
}

// ---- Pre-trigger ring ----

void Recorder::Remember(Flow& f, std::unique_ptr<Entry> e) {
  const int64_t charge = static_cast<int64_t>(e->data.size()) + kRingCharge;
  // An entry larger than the whole buffer can never fit, so it is dropped and the flow marked
  // lost.
  if (charge > cfg_.buffer_bytes) {
    f.lost = true;
    counters_.Add("buffer_drops", 1);
    return;
  }
  // Whole-buffer overflow evicts the oldest ring head across all flows, one entry per scan of
  // flows_, and marks the flow that lost it.
  while (buffered_ + charge > cfg_.buffer_bytes) {
    Flow* oldest = nullptr;
    for (auto& [id, g] : flows_)
      if (!g->ring.empty() && (oldest == nullptr || g->ring.front()->at < oldest->ring.front()->at))
        oldest = g.get();
    if (oldest == nullptr) break;
    const int64_t c = static_cast<int64_t>(oldest->ring.front()->data.size()) + kRingCharge;
    oldest->ring.pop_front();
    oldest->bytes -= c;
    buffered_ -= c;
    oldest->lost = true;
    counters_.Add("buffer_drops", 1);
  }
  const int64_t at = e->at;
  f.ring.push_back(std::move(e));
  f.bytes += charge;
  buffered_ += charge;
  // Trimmed against the new entry's arrival time.
  TrimRing(f, at);
}

void Recorder::TrimRing(Flow& f, int64_t now) {
  // The window is pre_seconds in event mode and 5 s otherwise. For example, with 10 s and now at
  // 20 s, an entry from 9 s (11 s old) is dropped, while one from 10 s (exactly 10 s old) is kept.
  const int64_t window = (event_mode_ ? cfg_.pre_seconds : 5) * kSecond;
  while (!f.ring.empty() && now - f.ring.front()->at > window) {
    const int64_t c = static_cast<int64_t>(f.ring.front()->data.size()) + kRingCharge;
    f.ring.pop_front();
    f.bytes -= c;
    buffered_ -= c;
    f.lost = true;
  }
}

void Recorder::DropRing(Flow& f) {
  // The flow's charge is returned to the shared buffered_ total.
  buffered_ -= f.bytes;
  f.bytes = 0;
  f.ring.clear();
}

void Recorder::FlushRing(Flow& f) {
  // Any eviction from the ring is recorded before the rest is written.
  if (f.lost) AddIssue(f, "prehistory_evicted");
  for (auto& e : f.ring) Write(f, *e);
  DropRing(f);
}

// ---- Writing ----

void Recorder::Write(Flow& f, const Entry& e) {
  // Nothing is written before the OPEN; such entries stay in the ring.
  if (!f.opened) return;
  if (e.kind == Entry::kPacket) {
    const PacketMeta& p = e.packet;
    // The captured bytes must match the data and not exceed the original length, or the record is
    // refused.
    if (p.captured_length != e.data.size() || p.captured_length > p.length) {
      AddIssue(f, "packet_encoding_failed");
      counters_.Add("encode_errors", 1);
      return;
    }
    record_.clear();
    AppendPcapRecord(record_, p.timestamp_ns, p.captured_length, p.length,
                     std::span(reinterpret_cast<const uint8_t*>(e.data.data()), e.data.size()));
    // The packet's link type picks the segment. Stream records pass 1, which only matters for
    // rotation.
    WriteRecord(f, record_, static_cast<uint32_t>(p.link_type));
    return;
  }
  WriteRecord(f, e.data, 1);
}

void Recorder::WriteRecord(Flow& f, std::string_view record, uint32_t link) {
  const int64_t n = static_cast<int64_t>(record.size());
  // A record that could not fit even in an empty file after the 24-byte header is refused. For
  // example, with a 1000-byte limit, a 980-byte record needs 1004.
  if (n + static_cast<int64_t>(kPcapHeaderBytes) > cfg_.max_file_bytes) {
    AddIssue(f, "record_exceeds_file_limit");
    counters_.Add("storage_drops", 1);
    return;
  }
  // The segment rotates when the record would push it past the limit, or when the link type
  // changes, since a PCAP file has a single link type in its header.
  if (f.segment != nullptr &&
      (f.segment->size + n > cfg_.max_file_bytes || f.segment->link != link))
    Finish(f);
  if (f.segment == nullptr) {
    if (auto st = StartSegment(f, link); !st) {
      AddIssue(f, "storage_unavailable");
      counters_.Add("storage_drops", 1);
      Finish(f);
      return;
    }
  }
  if (auto st = Append(*f.segment, record); !st) {
    AddIssue(f, "write_failed");
    counters_.Add("write_errors", 1);
    Finish(f);
    return;
  }
  // Records and bytes are counted locally and moved into counters_ by FlushCounters.
  f.segment->meta.records++;
  records_written_++;
  bytes_written_ += static_cast<uint64_t>(n);
}

Status Recorder::StartSegment(Flow& f, uint32_t link) {
  // Sequences are six digits in segment names.
  if (f.sequence >= kMaxSequence) return Err("segment sequence limit");
  // Room for the index reservation and a PCAP header is checked with new_file set, so the
  // file-count limit also applies.
  if (auto st = Room(kIndexReserveBytes + static_cast<int64_t>(kPcapHeaderBytes), true); !st)
    return st;
  const int64_t now = opts_.now();
  f.sequence++;
  auto s = std::make_unique<Segment>();
  s->name = SegmentName(f.identity, f.sequence, f.meta.source);
  s->link = link;
  // The segment starts from a copy of the flow's metadata with its own file name, sequence and
  // times, and counts reset.
  s->meta = f.meta;
  s->meta.file = s->name;
  s->meta.episode = f.episode;
  s->meta.episode_start = f.episode_start;
  s->meta.started_ns = now;
  s->meta.ended_ns = 0;
  s->meta.sequence = f.sequence;
  s->meta.continuation = f.sequence > 1;
  s->meta.closed = false;
  s->meta.records = 0;
  s->active = true;
  s->owner = &f;
  s->modified = now;
  // A slot under the open-file cap is freed before the new file is created.
  if (auto st = ReleaseFileSlot(nullptr); !st) return st;
  // O_EXCL means a file already present under this name is never reused.
  s->file.reset(::openat(root_.fd(), s->name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!s->file) return Err(SysError("create", root_.path() + "/" + s->name, errno));
  // A pooled buffer brings back its earlier capacity.
  if (!pool_.empty()) {
    s->pending = std::move(pool_.back());
    pool_.pop_back();
  } else {
    // Room for a full buffer and the record that fills it, without regrowth.
    s->pending.reserve(kWriterBytes + 2048);
  }
  open_files_++;
  peak_open_files_ = std::max(peak_open_files_, open_files_);
  total_ += kIndexReserveBytes;
  Segment* seg = s.get();
  segments_.push_back(std::move(s));
  f.segment = seg;
  // Network segments begin with the PCAP header in the write buffer, and that header counts toward
  // the segment's size and the quota.
  if (f.meta.source == kSourceNetwork) {
    std::string header = PcapFileHeader(link);
    seg->pending.append(header);
    pending_ += static_cast<int64_t>(header.size());
    seg->size = static_cast<int64_t>(header.size());
    total_ += seg->size;
  }
  // The index is written with the tick's batch (at most a second later),
  // so that a burst of new connections does not cost one sync each; until
  // then a crash leaves a segment that lists as "index_unavailable".
  seg->dirty = true;
  dir_dirty_ = true;
  return Ok();
}

Status Recorder::Append(Segment& s, std::string_view bytes) {
  // Every appended byte is first made room for, which may evict old segments.
  if (auto st = Room(static_cast<int64_t>(bytes.size()), false); !st) return st;
  // Writes are gathered per segment and handed to the file when the buffer
  // fills or at the next tick, so that many interleaved flows under the
  // open-file cap cost one open, write and sync per segment and second
  // rather than one per packet.
  s.pending.append(bytes);
  pending_ += static_cast<int64_t>(bytes.size());
  s.size += static_cast<int64_t>(bytes.size());
  total_ += static_cast<int64_t>(bytes.size());
  s.modified = opts_.now();
  // Sizes and record counts alone refresh the index every few seconds: a
  // reader of an unsealed segment takes the file's size anyway, and
  // rewriting hundreds of indexes every second would cost more than the data.
  if (!bytes.empty()) s.counts_dirty = true;
  // Written out when this segment's buffer is full, or when all buffered writes together exceed
  // buffer_bytes.
  if (s.pending.size() >= kWriterBytes || pending_ > cfg_.buffer_bytes) return WritePending(s);
  return Ok();
}

Status Recorder::EnsureOpen(Segment& s) {
  // The file may have been closed under the open-file cap. It is reopened in append mode through
  // the private-file routine.
  if (s.file) return Ok();
  if (auto st = ReleaseFileSlot(&s); !st) return st;
  auto fd = root_.PrivateFile(s.name, O_WRONLY | O_APPEND);
  if (!fd) return Err(fd.error());
  struct stat st;
  // The size must equal what this recorder wrote. For example, 4096 bytes on disk against a
  // disk_size of 4000 means something else touched the file.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != s.disk_size)
    return Err("archive segment changed externally");
  s.file = std::move(*fd);
  open_files_++;
  peak_open_files_ = std::max(peak_open_files_, open_files_);
  return Ok();
}

Status Recorder::ReleaseFileSlot(const Segment* except) {
  // Other segments' files are closed from the front of segments_ until the count drops below
  // kMaxOpenFiles; the one excepted is skipped.
  for (auto it = segments_.begin(); open_files_ >= kMaxOpenFiles && it != segments_.end(); ++it) {
    Segment& other = **it;
    if (&other == except || !other.file) continue;
    // Its data reaches the disk with the next tick's sync; closing it here
    // must not cost a sync per packet when flows interleave.
    Status st = WritePending(other);
    if (::close(other.file.release()) != 0 && st)
      st = Err(SysError("close", root_.path() + "/" + other.name, errno));
    open_files_--;
    if (!st) {
      // The first failure stops the loop, is recorded on the owning flow and is returned.
      if (other.owner != nullptr) AddIssue(*other.owner, "flush_failed");
      return st;
    }
  }
  return Ok();
}

Status Recorder::WritePending(Segment& s) {
  if (s.pending.empty()) return Ok();
  if (auto st = EnsureOpen(s); !st) return st;
  const std::string where = root_.path() + "/" + s.name;
  if (auto st = WriteAll(s.file.get(), s.pending, where); !st) {
    // What reached the file is unknown; the size check on reopening tells.
    struct stat fs;
    // After a failed write, disk_size takes the file's actual size, and the buffer is discarded so
    // it is not retried.
    if (::fstat(s.file.get(), &fs) == 0) s.disk_size = fs.st_size;
    pending_ -= static_cast<int64_t>(s.pending.size());
    s.pending.clear();
    return st;
  }
  s.disk_size += static_cast<int64_t>(s.pending.size());
  pending_ -= static_cast<int64_t>(s.pending.size());
  s.pending.clear();
  // The data now needs a sync, which SyncFile or FlushAll provides.
  s.data_dirty = true;
  return Ok();
}

Status Recorder::SyncFile(Segment& s) {
  if (auto st = WritePending(s); !st) return st;
  if (s.file && s.data_dirty) {
    if (::fsync(s.file.get()) != 0)
      return Err(SysError("sync", root_.path() + "/" + s.name, errno));
    fsyncs_.fetch_add(1, std::memory_order_relaxed);
    s.data_dirty = false;
  }
  return Ok();
}

Status Recorder::CloseFile(Segment& s) {
  // The first error is kept; a close failure is reported only when the sync succeeded.
  Status first = SyncFile(s);
  if (s.file) {
    if (::close(s.file.release()) != 0 && first)
      first = Err(SysError("close", root_.path() + "/" + s.name, errno));
    open_files_--;
  }
  if (!first && s.owner != nullptr) AddIssue(*s.owner, "flush_failed");
  return first;
}

Result<Recorder::IndexWrite> Recorder::WriteIndex(Segment& s) {
  // Issues, events and protection are updated on the flow, so an active segment copies them before
  // encoding.
  if (s.active && s.owner != nullptr) {
    s.meta.incomplete = s.owner->meta.incomplete;
    s.meta.issues = s.owner->meta.issues;
    s.meta.events = s.owner->meta.events;
    s.meta.protected_until_ns = s.owner->meta.protected_until_ns;
  }
  // bytes includes data still in the write buffer.
  s.meta.bytes = s.size;
  std::string text = EncodeMetadata(s.meta);
  if (text.size() > kMaxIndexBytes) return Err("recording metadata exceeds reservation");
  // The text goes to name + ".json.tmp" and is neither synced nor renamed here, so FlushAll can
  // batch the syncs.
  IndexWrite w{&s, UniqueFd(), s.name + ".json.tmp"};
  auto fd = root_.PrivateFile(w.tmp, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return Err(fd.error());
  if (auto st = WriteAll(fd->get(), text, root_.path() + "/" + w.tmp); !st) return Err(st.error());
  w.fd = std::move(*fd);
  return w;
}

Status Recorder::CommitIndex(IndexWrite& w, bool synced) {
  const std::string where = root_.path() + "/" + w.tmp;
  // synced is true when a syncfs already covered the temporary file.
  if (!synced) {
    if (::fsync(w.fd.get()) != 0) return Err(SysError("sync", where, errno));
    fsyncs_.fetch_add(1, std::memory_order_relaxed);
  }
  if (::close(w.fd.release()) != 0) return Err(SysError("close", where, errno));
  const std::string name = w.segment->name + ".json";
  // renameat replaces the old index in one step, so readers see either the old text or the new
  // text.
  if (::renameat(root_.fd(), w.tmp.c_str(), root_.fd(), name.c_str()) != 0)
    return Err(SysError("rename", where, errno));
  w.segment->dirty = false;
  w.segment->counts_dirty = false;
  // The refresh period for count-only changes is measured from this time.
  w.segment->index_written = opts_.now();
  return Ok();
}

Status Recorder::Save(Segment& s, bool sync_dir) {
  auto w = WriteIndex(s);
  if (!w) return Err(w.error());
  if (auto st = CommitIndex(*w, false); !st) return st;
  // A rewritten index must survive a power loss: flush the directory entry
  // (FlushAll does it once for the whole tick).
  if (sync_dir) {
    if (auto st = root_.Sync(); !st) return st;
    fsyncs_.fetch_add(1, std::memory_order_relaxed);
  }
  return Ok();
}

void Recorder::Finish(Flow& f) {
  Segment* s = f.segment;
  if (s == nullptr) return;
  if (auto st = CloseFile(*s); !st) {
    AddIssue(f, "flush_failed");
    counters_.Add("write_errors", 1);
  }
  const int64_t now = opts_.now();
  // The segment stays in segments_ for quota, retention and later triggers, marked closed with its
  // end time.
  s->meta.closed = true;
  s->meta.ended_ns = now;
  s->modified = now;
  s->dirty = true;
  if (auto st = Save(*s, true); !st) counters_.Add("write_errors", 1);
  s->active = false;
  s->owner = nullptr;
  // Up to kMaxOpenFiles write buffers are pooled for reuse by StartSegment.
  if (pool_.size() < static_cast<size_t>(kMaxOpenFiles) && s->pending.capacity() > 0) {
    pool_.push_back(std::move(s->pending));
    pool_.back().clear();
  }
  // A finished segment keeps no buffer capacity.
  s->pending = std::string();
  f.segment = nullptr;
}

void Recorder::FlushAll() {
  std::vector<Segment*> unsynced;
  bool closed_unsynced = false;
  // The first pass writes every buffer; a segment whose write fails is closed and its owner
  // flagged.
  for (auto& s : segments_) {
    if (auto st = WritePending(*s); !st) {
      (void)CloseFile(*s);
      if (s->owner != nullptr) AddIssue(*s->owner, "flush_failed");
      counters_.Add("write_errors", 1);
    }
    if (s->data_dirty) {
      unsynced.push_back(s.get());
      // A file already closed under the cap cannot be fsynced through its descriptor, so one
      // unsynced closed file forces the filesystem-wide sync.
      if (!s->file) closed_unsynced = true;
    }
  }
  std::vector<IndexWrite> indexes;
  const int64_t now = opts_.now();
  for (auto& s : segments_) {
    // Indexes are rewritten when dirty, or when only counts changed and 5 s have passed since the
    // last write. For example, written at 10 s and counts changed at 12 s means a rewrite at the
    // first tick at or after 15 s.
    if (!s->dirty && !(s->counts_dirty && now - s->index_written >= kCountsRefreshNanos)) continue;
    auto w = WriteIndex(*s);
    if (!w)
      counters_.Add("write_errors", 1);
    else
      indexes.push_back(std::move(*w));
  }
  // Many segments with new data (or data of files closed under the cap) are
  // made durable by one sync of the archive's file system instead of one
  // sync per file: the cost of a tick stays flat as flows multiply.
  const bool batch = closed_unsynced || unsynced.size() + indexes.size() >= kBatchSyncFiles;
  if (batch) {
    fsyncs_.fetch_add(1, std::memory_order_relaxed);
    if (::syncfs(root_.fd()) != 0) {
      counters_.Add("write_errors", 1);
      for (Segment* s : unsynced)
        if (s->owner != nullptr) AddIssue(*s->owner, "flush_failed");
    } else {
      // data_dirty is cleared only when syncfs succeeds, so failed data is retried on the next
      // tick.
      for (Segment* s : unsynced) s->data_dirty = false;
    }
  } else {
    for (Segment* s : unsynced) {
      if (auto st = SyncFile(*s); !st) {
        (void)CloseFile(*s);
        if (s->owner != nullptr) AddIssue(*s->owner, "flush_failed");
        counters_.Add("write_errors", 1);
      }
    }
  }
  bool saved = false;
  // Indexes are renamed into place only after the data sync step, and they skip their own fsync
  // when the batch sync covered them.
  for (IndexWrite& w : indexes) {
    if (auto st = CommitIndex(w, batch); !st)
      counters_.Add("write_errors", 1);
    else
      saved = true;
  }
  // The directory is synced once for every rename and new file of this tick.
  if (saved || dir_dirty_) {
    dir_dirty_ = false;
    if (auto st = root_.Sync(); !st)
      counters_.Add("write_errors", 1);
    else
      fsyncs_.fetch_add(1, std::memory_order_relaxed);
  }
}

// ---- Quota and retention ----

Status Recorder::Room(int64_t bytes, bool new_file) {
  auto fits = [&] {
    // The file count may equal max_files for data, but a new file needs a free slot. For example,
    // with max_files 3 and 3 segments, data fits but a new segment does not.
    const int64_t count = static_cast<int64_t>(segments_.size());
    return total_ + bytes <= cfg_.max_total_bytes && count <= cfg_.max_files &&
           (!new_file || count < cfg_.max_files);
  };
  if (fits()) return Ok();
  // The retention lock is taken only when eviction is needed, and held until return.
  auto lock = RetentionLock::Take(root_);
  if (!lock) return Err(lock.error());
  const int64_t now = opts_.now();
  while (!fits()) {
    bool removed = false;
    // Each pass removes the first inactive, unprotected segment from the front of segments_, then
    // checks again.
    for (size_t i = 0; i < segments_.size(); ++i) {
      const Segment& s = *segments_[i];
      if (s.active) continue;
      auto prot = IsProtected(root_, s.name, s.meta.protected_until_ns, now);
      if (!prot) return Err(prot.error());
      if (*prot) continue;
      if (auto st = RemoveSegment(i); !st) return st;
      removed = true;
      break;
    }
    // A pass that removes nothing means the quota cannot be met.
    if (!removed) return Err("archive quota is occupied by active or protected segments");
  }
  return Ok();
}

Status Recorder::RemoveSegment(size_t index) {
  Segment& s = *segments_[index];
  // The data file must be removable; a missing index is tolerated.
  if (auto st = root_.Remove(s.name); !st) return st;
  if (auto st = root_.Remove(s.name + ".json"); !st && !st.error().Is(ErrorKind::kNotFound))
    return st;
  if (s.file) {
    s.file.reset();
    open_files_--;
  }
  pending_ -= static_cast<int64_t>(s.pending.size());
  // Undoes the charge made when the segment was counted or created.
  total_ -= s.size + kIndexReserveBytes;
  segments_.erase(segments_.begin() + static_cast<std::ptrdiff_t>(index));
  counters_.Add("files_evicted", 1);
  return Ok();
}

Status Recorder::Prune(int64_t now) {
  auto lock = RetentionLock::Take(root_);
  if (!lock) return Err(lock.error());
  for (size_t i = 0; i < segments_.size();) {
    const Segment& s = *segments_[i];
    auto prot = IsProtected(root_, s.name, s.meta.protected_until_ns, now);
    if (!prot) return Err(prot.error());
    const int64_t end = s.meta.ended_ns > 0 ? s.meta.ended_ns : s.modified;
    // Age counts from ended_ns, or the file's modification time when it never ended.
    // retention_hours below 1 disables expiry. For example, with 24 h, a segment ended at hour 0
    // is removed at hour 24.
    if (cfg_.retention_hours >= 1 && !s.active && !*prot &&
        now - end >= cfg_.retention_hours * kNanosPerHour) {
      if (auto st = RemoveSegment(i); !st) return st;
      counters_.Add("files_expired", 1);
      continue;
    }
    ++i;
  }
  auto names = root_.Names(kMaxDirEntries);
  if (!names) return Err(names.error());
  if (names->size() > kMaxDirEntries) return Err("archive directory entry limit");
  for (const std::string& n : *names) {
    if (!IsKeepName(n)) continue;
    // The 32 characters after ".keep-" are the capture identity. A marker is removed once now
    // reaches its until_ns.
    auto until = PinUntil(root_, n.substr(6, 32));
    if (!until) return Err(until.error());
    if (now >= *until) {
      if (auto st = root_.Remove(n); !st && !st.error().Is(ErrorKind::kNotFound)) return st;
    }
  }
  return Ok();
}

// ---- Triggers ----

void Recorder::DoTrigger(const recording::Trigger& t) {
  // An empty event_names list accepts every trigger name.
  if (!cfg_.event_names.empty() && !Contains(cfg_.event_names, t.name) &&
      !Contains(cfg_.event_names, "*"))
    return;
  const int64_t now = opts_.now();
  auto matches = [&](const wire::Frame& open) {
    // Sensor and service must match. A connection id then matches exactly; otherwise an empty
    // protocol matches any protocol.
    if (open.sensor_id() != t.sensor_id || open.service() != t.service) return false;
    if (!t.connection_id.empty()) return open.connection_id() == t.connection_id;
    return t.protocol.empty() || ProtocolMatches(t.protocol, open.protocol());
  };
  const int64_t protect_until =
      cfg_.event_retention_hours > 0 ? now + cfg_.event_retention_hours * kNanosPerHour : 0;
  // Returns false for an event already listed. A full list records event_index_limit instead of
  // the event.
  auto add_event = [&](Metadata& m) -> bool {
    if (m.HasEvent(t.event_id)) return false;
    if (m.events.size() >= kMaxEvents) {
      m.AddIssue("event_index_limit");
    } else {
      m.events.push_back(t);
    }
    return true;
  };
  bool matched = false;
  for (auto& sp : segments_) {
    Segment& s = *sp;
    // Finished segments are tagged too. In event mode, only those whose flow is still inside a
    // live window of the same episode are tagged.
    if (s.active || !matches(s.meta.open)) continue;
    auto it = flows_.find(s.meta.open.connection_id());
    Flow* f = it == flows_.end() ? nullptr : it->second.get();
    if (event_mode_ &&
        (f == nullptr || f->until == 0 || now > f->until || s.meta.episode != f->episode))
      continue;
    // Without a connection id, only segments of a live, non-ignored flow are tagged.
    if (t.connection_id.empty() && (f == nullptr || f->ignored)) continue;
    add_event(s.meta);
    s.dirty = true;
    if (protect_until > s.meta.protected_until_ns) s.meta.protected_until_ns = protect_until;
    matched = true;
  }
  for (auto& [id, fp] : flows_) {
    Flow& f = *fp;
    if (!f.opened || f.ignored || !matches(f.meta.open)) continue;
    // In event mode, a trigger after the window has expired starts a new episode, whose first
    // segment will be the next sequence number.
    if (event_mode_ && f.segment == nullptr && (f.until == 0 || f.until < now)) {
      f.episode++;
      f.episode_start = f.sequence + 1;
      f.meta.episode = f.episode;
      f.meta.episode_start = f.episode_start;
      f.meta.events.clear();
    }
    if (protect_until > f.meta.protected_until_ns) f.meta.protected_until_ns = protect_until;
    add_event(f.meta);
    if (f.segment != nullptr) f.segment->dirty = true;
    matched = true;
    // In continuous mode a trigger only tags metadata and protection.
    if (!event_mode_) continue;
    if (f.segment == nullptr) {
      // Nothing to write when the ring is empty and no more data can follow, because the flow
      // ended or there is no post window.
      if (f.ring.empty() && (f.ended || cfg_.post_seconds == 0)) continue;
      if (f.meta.source != kSourceNetwork) {
        wire::Frame open = f.meta.open;
        // A stream segment starts with a copy of the OPEN, marked incomplete when history was lost
        // or earlier segments exist.
        if (f.lost || f.sequence > 0) open.set_incomplete(true);
        if (auto enc = wire::Encode(open); enc)
          WriteRecord(f, *enc, 1);
        else
          counters_.Add("encode_errors", 1);
      }
    }
    FlushRing(f);
    // Each trigger restarts the post window from now.
    f.until = now + cfg_.post_seconds * kSecond;
    // An ended flow gets no more data, so its segment is finished at once.
    if (f.ended) Finish(f);
  }
  counters_.Add(matched ? "triggers" : "trigger_misses", 1);
}

// ---- Ticks and shutdown ----

void Recorder::OnTick(int64_t now) {
  for (auto it = flows_.begin(); it != flows_.end();) {
    Flow& f = *it->second;
    TrimRing(f, now);
    // A window that has run out closes the segment; the issue is added only when the flow was
    // still running.
    if (event_mode_ && f.until != 0 && now > f.until) {
      if (!f.ended) AddIssue(f, "post_window_ended");
      Finish(f);
      f.until = 0;
    }
    // Ended flows are kept pre_seconds + 5 s after their last entry so a late trigger can still
    // reach their ring; never-opened flows go after 125 s.
    if ((f.ended && now - f.last > (cfg_.pre_seconds + 5) * kSecond) ||
        (!f.opened && now - f.last > kNeverOpenedNanos)) {
      Finish(f);
      DropRing(f);
      it = flows_.erase(it);
      continue;
    }
    ++it;
  }
  FlushAll();
  // Retention runs every 60 s, and a failure is only counted.
  if (now - last_prune_ >= kPruneEveryNanos) {
    if (auto st = Prune(now); !st) counters_.Add("retention_errors", 1);
    last_prune_ = now;
  }
  Publish();
}

void Recorder::Shutdown() {
  for (auto& [id, f] : flows_)
    if (!f->ended) AddIssue(*f, "analyzer_stopped");
  // Every segment is finished and flushed before the lock is released and the root closed.
  for (auto& [id, f] : flows_) Finish(*f);
  FlushAll();
  Publish();
  for (auto& [id, f] : flows_) DropRing(*f);
  flows_.clear();
  lock_.reset();
  root_.Close();
}

void Recorder::FlushCounters() {
  // Counts gathered on the writer thread are moved into the shared counters in one step.
  if (records_written_ != 0) counters_.Add("records_written", std::exchange(records_written_, 0));
  if (bytes_written_ != 0) counters_.Add("bytes_written", std::exchange(bytes_written_, 0));
}

void Recorder::Publish() {
  FlushCounters();
  nlohmann::json s{
      {"enabled", true},
      {"mode", cfg_.mode},
      {"directory", cfg_.directory},
      {"retention_hours", cfg_.retention_hours},
      {"event_retention_hours", cfg_.event_retention_hours},
      {"flows", flows_.size()},
      {"buffered_bytes", buffered_},
      {"reserved_bytes", total_},
      {"files", segments_.size()},
      {"open_files", open_files_},
      {"peak_open_files", peak_open_files_},
  };
  // Published under stats_mu_ for Snapshot on other threads.
  std::lock_guard l(stats_mu_);
  stats_ = std::move(s);
}

// ---- Control socket ----

Result<std::function<void()>> Recorder::Listen(const Context& ctx, const std::string& path) {
  // The length is checked before the address is built.
  if (path.size() > 100) return Err("recording control socket path exceeds 100 bytes");
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Err("recording control path is not a socket");
    auto addr = UnixAddress(path, "connect");
    if (!addr) return Err(addr.error());
    UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // A socket that accepts a connection still has a live listener. A stale one is removed so bind
    // can reuse the path.
    if (probe &&
        ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0)
      return Err("recording control socket already in use");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(SysError("remove", path, errno));
  }
  auto addr = UnixAddress(path, "listen");
  if (!addr) return Err(addr.error());
  UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return Err(SysError("socket", path, errno));
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return Err(SysError("bind", path, errno));
  // Permissions are narrowed right after bind; if that fails, the socket is closed and its file
  // removed.
  if (::chmod(path.c_str(), 0600) != 0) {
    int e = errno;
    sock.reset();
    ::unlink(path.c_str());
    return Err(SysError("chmod", path, e));
  }
  struct Server {
    UniqueFd sock;
    std::jthread reader;
  };
  auto server = std::make_shared<Server>();
  server->sock = std::move(sock);
  Context task_ctx = ctx;
  // The reader polls with a 100 ms timeout so stop requests and cancellation are seen promptly. It
  // calls Trigger on this recorder, so the returned stop function must run before the recorder
  // goes away.
  server->reader = std::jthread([this, srv = server.get(), task_ctx](std::stop_token stop) {
    std::vector<char> buf(4097);
    while (!stop.stop_requested() && !task_ctx.Cancelled()) {
      pollfd p{srv->sock.get(), POLLIN, 0};
      int r = ::poll(&p, 1, 100);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return;
      if (r == 0) continue;
      ssize_t n = ::recv(srv->sock.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      // A datagram that fills all 4097 bytes may have been cut off, so it is counted as invalid.
      if (static_cast<size_t>(n) >= buf.size()) {
        Count("invalid_triggers");
        continue;
      }
      auto t = DecodeTrigger(std::string_view(buf.data(), static_cast<size_t>(n)));
      if (!t) {
        Count("invalid_triggers");
        continue;
      }
      if (task_ctx.Cancelled()) return;
      Trigger(*t);
    }
  });
  // The shared Server keeps the socket alive until the reader is stopped and joined, and then the
  // socket file is removed.
  return std::function<void()>([server, path] {
    server->reader.request_stop();
    if (server->reader.joinable()) server->reader.join();
    server->sock.reset();
    ::unlink(path.c_str());
  });
}

}  // namespace vtl::recording
