/*
 * Builds the event service and moves each observation's events into the durable queue together
 * with the rule engine's checkpoint. Live intake (Accept→Evaluate→Store) commits events and
 * checkpoint in one queue transaction. Batches can also be handed to a committer thread:
 * SubmitWithCheckpoint merges them into one waiting group, CheckpointWaiting attaches a
 * checkpoint, CommitLoop commits it, and AfterCommit updates metrics, alert summary, verification
 * log and recording triggers. Replay enqueues events in transactions of up to 64 without a
 * checkpoint. commit_mu_ and commit_cv_ coordinate the main loop with the committer; info_mu_
 * guards the rule and alert documents.
 */
#include "service/service.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/log.h"
#include "dsl/compile.h"
#include "dsl/lexer.h"
#include "recording/trigger.h"
#include "telemetry/telemetry.h"
#include "wire/io.h"

namespace vtl::service {

using namespace std::chrono_literals;

// Compiled by LoadRules only when verification is enabled, after every configured rule file.
const char* const kVerificationRuleSource =
    "rule \"__vantorel_verification\" do on \"http.transaction\" where "
    "service==\"vantorel-verification\" and matches(connection_id,\"^verify_[a-f0-9]{32}$\") "
    "when not incomplete and http.method==\"GET\" and http.path==\"/__vantorel_verify__\" and "
    "http.status==\"200\" emit \"vantorel.verification\" do message=\"Controlled parser pipeline "
    "verification\" verification_id=http.host end end";

namespace {

// Events per queue transaction in replay; a slice that fails is retried one event at a time.
constexpr size_t kStoreSlice = 64;
// Five seconds in nanoseconds, the engine's lateness allowance; it is fixed here rather than taken
// from the config.
constexpr int64_t kLatenessNanos = 5'000'000'000;

// Wall-clock nanoseconds since the Unix epoch; system_clock can step backwards or forwards.
int64_t WallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

dsl::Limits EngineLimits(const config::Config& cfg) {
  dsl::Limits l;
  l.max_groups = static_cast<int>(cfg.limits.groups_per_rule);
  l.max_distinct = static_cast<int>(cfg.limits.distinct_per_aggregate);
  l.lateness = kLatenessNanos;
  l.max_state_bytes = cfg.limits.state_bytes;
  return l;
}

}  // namespace

// Files are read and compiled in config order, and the first read, compile or duplicate-ID error
// ends the load. IDs must be unique across all files, not just within one. The 256-rule cap counts
// the verification rule: 256 configured rules plus verification is 257 and fails.
Result<std::vector<dsl::Rule>> LoadRules(const model::Schema& schema, const config::Config& cfg) {
  std::vector<dsl::Rule> rules;
  std::set<std::string> seen;
  for (const auto& path : cfg.rules) {
    // One byte past the limit is enough for the compiler to refuse the file.
    auto text = ReadFileLimited(path, dsl::kMaxRuleFileBytes + 1);
    if (!text) return Err(text.error());
    auto compiled = dsl::Compile(path, *text, schema);
    if (!compiled) return Err(compiled.error());
    for (auto& r : *compiled) {
      // insert reports false on the second occurrence of an ID, which names the duplicate.
      if (!seen.insert(r.id).second) return Err("duplicate rule ID " + r.id);
      rules.push_back(std::move(r));
    }
  }
  if (cfg.verification.enabled) {
    auto compiled = dsl::Compile("<verification>", kVerificationRuleSource, schema);
    if (!compiled) return Err(compiled.error());
    // Only configured rules are checked against the reserved ID, so the built-in rule cannot
    // collide with itself.
    if (seen.count(kVerificationRuleID)) return Err("reserved verification rule ID");
    for (auto& r : *compiled) rules.push_back(std::move(r));
  }
  if (rules.size() > 256) return Err("maximum 256 rules");
  return rules;
}

// Rules are compiled before anything is opened, so a bad rule file fails without touching the
// queue. An error return after the queue opens destroys s, whose destructor closes the queue.
Result<std::unique_ptr<Service>> Service::New(model::Schema schema, bool replay,
                                              config::Config cfg) {
  auto rules = LoadRules(schema, cfg);
  if (!rules) return Err(rules.error());
  std::unique_ptr<Service> s(new Service());
  s->schema_ = std::move(schema);
  s->cfg_ = std::move(cfg);
  s->replay_ = replay;
  const auto& c = s->cfg_;
  auto sinks = output::ConfiguredSinks(c);
  if (!sinks) return Err(sinks.error());
  s->sinks_ = std::move(*sinks);
  std::vector<std::string> sink_names;
  for (const auto& sink : s->sinks_) sink_names.emplace_back(sink.name);
  auto business = Business::New(c.business);
  if (!business) return Err(business.error());
  s->business_ = std::move(*business);
  // Sink names are passed so the queue can track delivery per sink; the checkpoint budget follows
  // the engine's state byte limit.
  auto q = queue::Queue::Open(c.queue.path, c.queue.max_bytes, sink_names,
                              queue::CheckpointBudget(c.limits.state_bytes));
  if (!q) return Err(q.error());
  s->queue_ = std::move(*q);
  // The queue's directory holds the service's private state.
  if (auto st = MakePrivateDir(DirName(c.queue.path)); !st) return Err(st.error());
  s->engine_ =
      std::make_unique<dsl::Engine>(std::move(*rules), EngineLimits(c), WallNanos(), replay);
  // Each service instance gets a fresh verification ID.
  if (c.verification.enabled) s->verification_ = std::make_unique<VerificationLog>(model::NewID());
  s->input_ = std::make_unique<InputChannel>(static_cast<size_t>(c.limits.input_buffer),
                                             c.limits.input_bytes, &s->metrics_);
  // Fills the per-rule lookups that Redact and SendTriggers use before any event is stored.
  s->RecordRules();
  if (!replay) {
    // Only a live service restores rule state; replay always starts from an empty engine.
    auto state = s->queue_->LoadState(Context());
    if (!state) {
      (void)s->queue_->Close();
      return Err(state.error());
    }
    int64_t restored_rules = 0;  // reported on a first start too
    if (!state->empty()) {
      auto restored = s->engine_->Restore(*state, WallNanos());
      if (!restored) {
        (void)s->queue_->Close();
        return Err(restored.error().Wrap("restore rule state: "));
      }
      restored_rules = *restored;
    }
    s->metrics_.Set("rule_state_restored_rules", restored_rules);
    // Seeds the comparison for skip_unchanged, so an idle tick right after start commits nothing
    // when the state has not changed; on a first start the value is empty.
    s->last_checkpoint_ = *state;
  }
  {
    std::lock_guard lock(s->info_mu_);
    // The status document has an alert summary before the first commit.
    s->alert_info_ = s->engine_->AlertSummary();
  }
  return s;
}

Service::~Service() { (void)Close(); }

// The committer is stopped first so any group already handed over is committed before the queue
// closes. The destructor calls Close again, and StopCommitter then returns at once because the
// thread is no longer joinable.
Status Service::Close() {
  StopCommitter();
  if (notifier_) notifier_->Stop();
  if (queue_) return queue_->Close();
  return Ok();
}

int64_t Service::NowNanos() const { return WallNanos(); }

// Rebuilds every per-rule lookup from the engine's current rules; Reload calls it only after the
// new engine is committed.
void Service::RecordRules() {
  kinds_.clear();
  groups_.clear();
  rule_types_.clear();
  nlohmann::json info = nlohmann::json::array();
  for (const auto& r : engine_->rules()) {
    kinds_[r.id] = r.on;
    groups_[r.id] = r.group;
    rule_types_.emplace_back(r.id, r.on);
    info.push_back({{"id", r.id}, {"version", r.version}, {"on", r.on}});
  }
  std::lock_guard lock(info_mu_);
  rule_info_ = std::move(info);
}

// An event whose rule ID is unknown is redacted with an empty observation type.
void Service::Redact(std::vector<model::Event>& events) const {
  for (auto& ev : events) {
    auto it = kinds_.find(ev.rule_id);
    std::string_view on = it == kinds_.end() ? std::string_view() : std::string_view(it->second);
    ev = cfg_.privacy.Apply(schema_, on, std::move(ev));
  }
}

Status Service::Accept(const Context& ctx, std::string_view bytes) {
  auto events = Evaluate(bytes);
  if (!events) return Err(events.error());
  return Store(ctx, std::move(*events));
}

// Live mode stores through StoreWithCheckpoint, non-strict. Replay splits events into slices, for
// example 130 events into 64, 64 and 2. A failed slice is retried one event at a time so one bad
// event does not lose its neighbours, and the first error is returned after every event has been
// tried.
Status Service::Store(const Context& ctx, std::vector<model::Event> events) {
  if (!replay_) return StoreWithCheckpoint(ctx, std::move(events), false);
  Redact(events);
  std::optional<Error> first;
  for (size_t off = 0; off < events.size(); off += kStoreSlice) {
    size_t n = std::min(kStoreSlice, events.size() - off);
    std::span<const model::Event> slice(events.data() + off, n);
    if (queue_->EnqueueBatch(ctx, slice)) {
      metrics_.Add("events_committed_total", static_cast<int64_t>(n));
      SendTriggers(ctx, std::vector<model::Event>(slice.begin(), slice.end()));
      continue;
    }
    for (const auto& ev : slice) {
      auto st = queue_->EnqueueBatch(ctx, std::span<const model::Event>(&ev, 1));
      if (!st) {
        metrics_.Add("events_rejected_total", 1);
        LogError("event persistence failed", {{"error", st.error().message()}});
        if (!first) first = st.error();
      } else {
        metrics_.Add("events_committed_total", 1);
        SendTriggers(ctx, {ev});
      }
    }
  }
  if (first) return Err(*first);
  return Ok();
}

// The checkpoint is taken before redaction and the commit, so it reflects the engine after exactly
// these events. If it cannot be taken, every event is counted as rejected and nothing is written.
Status Service::StoreWithCheckpoint(const Context& ctx, std::vector<model::Event> events,
                                    bool strict, bool skip_unchanged) {
  auto cp = engine_->Checkpoint(schema_);
  if (!cp) {
    // The events cannot be stored without the state that produced them.
    metrics_.Add("rule_checkpoint_failures_total", 1);
    metrics_.Add("events_rejected_total", static_cast<int64_t>(events.size()));
    LogError("rule checkpoint transaction failed", {{"error", cp.error().message()}});
    return Err(cp.error());
  }
  // An idle tick whose checkpoint is unchanged has nothing to commit.
  if (skip_unchanged && events.empty()) {
    std::lock_guard lock(commit_mu_);
    if (cp->bytes == last_checkpoint_) return Ok();
  }
  Redact(events);
  // Events and checkpoint go to the queue in one call; the alert summary is read only when that
  // call succeeds.
  auto res = queue_->CommitState(ctx, events, cp->bytes, strict);
  nlohmann::json alerts = res ? engine_->AlertSummary() : nlohmann::json();
  return AfterCommit(ctx, res, events, std::move(cp->bytes), cp->skipped_windows,
                     std::move(alerts));
}

// On failure every event counts as rejected. On success the checkpoint becomes last_checkpoint_
// even if some events were rejected, in which case the first rejection is returned after the
// counters are updated.
Status Service::AfterCommit(const Context& ctx, const Result<queue::CommitResult>& res,
                            const std::vector<model::Event>& events, std::string checkpoint,
                            int skipped_windows, nlohmann::json alerts) {
  if (!res) {
    metrics_.Add("rule_checkpoint_failures_total", 1);
    metrics_.Add("events_rejected_total", static_cast<int64_t>(events.size()));
    LogError("rule checkpoint transaction failed", {{"error", res.error().message()}});
    return Err(res.error());
  }
  const int64_t checkpoint_bytes = static_cast<int64_t>(checkpoint.size());
  {
    std::lock_guard lock(commit_mu_);
    last_checkpoint_ = std::move(checkpoint);
  }
  {
    std::lock_guard lock(info_mu_);
    alert_info_ = std::move(alerts);
  }
  if (verification_) verification_->RecordStored(events);
  SendTriggers(ctx, events);
  metrics_.Add("events_committed_total", static_cast<int64_t>(res->committed));
  metrics_.Add("events_rejected_total", static_cast<int64_t>(res->rejected));
  metrics_.Set("rule_checkpoint_bytes", checkpoint_bytes);
  metrics_.Set("rule_checkpoint_skipped_windows", skipped_windows);
  if (res->rejected > 0 && res->first_rejection) {
    LogError("event admission rejected", {{"error", res->first_rejection->message()},
                                          {"count", static_cast<int64_t>(res->rejected)}});
    return Err(*res->first_rejection);
  }
  return Ok();
}

namespace {

// Bounds what waits in memory for the disk; beyond it evaluation waits.
constexpr size_t kMaxMergedEvents = 1024;

}  // namespace

void Service::CheckpointWaiting(std::unique_lock<std::mutex>& lock) {
  // Only the main loop adds to the waiting group and reads the engine, so
  // both stay as they are while the lock is let go; the committer only takes
  // groups that are not stale.
  const size_t covered = waiting_->events.size();
  lock.unlock();
  auto cp = engine_->Checkpoint(schema_);
  nlohmann::json alerts = cp ? engine_->AlertSummary() : nlohmann::json();
  lock.lock();
  GroupCommit& g = *waiting_;
  g.stale = false;
  // Example: the previous checkpoint covered 10 events and 25 are waiting. The 15 newer events are
  // counted as rejected and dropped, and the group keeps its old checkpoint; with no earlier
  // checkpoint the whole group is discarded.
  if (!cp) {
    // The events merged since the last checkpoint cannot be stored without
    // the state that produced them; the earlier ones keep theirs.
    const size_t lost = g.events.size() - g.covered;
    metrics_.Add("rule_checkpoint_failures_total", 1);
    metrics_.Add("events_rejected_total", static_cast<int64_t>(lost));
    LogError("rule checkpoint transaction failed", {{"error", cp.error().message()}});
    g.events.resize(g.covered);
    if (!g.has_checkpoint) waiting_.reset();
  } else {
    g.covered = covered;
    g.has_checkpoint = true;
    g.checkpoint = std::move(cp->bytes);
    g.skipped_windows = cp->skipped_windows;
    g.alerts = std::move(alerts);
  }
  // Wakes the committer (the group is no longer stale) and any submitter waiting for the group to
  // be taken.
  commit_cv_.notify_all();
}

void Service::SubmitWithCheckpoint(std::vector<model::Event> events) {
  // Redaction runs before the lock is taken, so the committer is not held up by it.
  Redact(events);
  std::unique_lock lock(commit_mu_);
  if (!waiting_) waiting_.emplace();
  for (auto& e : events) waiting_->events.push_back(std::move(e));
  waiting_->stale = true;
  // Example: the committer is busy and 1000 events wait; a batch of 50 makes 1050, which is over
  // 1024, so the group is checkpointed now and the caller blocks until it is taken.
  if (committing_ && waiting_->events.size() <= kMaxMergedEvents) return;
  // The committer is free (or the merged group is full): checkpoint now,
  // then, when full, wait until the committer has taken the group.
  CheckpointWaiting(lock);
  if (waiting_ && waiting_->events.size() > kMaxMergedEvents) {
    // waiting_ is emptied either by the committer taking the group or by a failed checkpoint that
    // leaves no checkpointed events.
    commit_cv_.wait(lock, [&] { return !waiting_; });
  }
}

void Service::FinalizeWaiting(bool force) {
  std::unique_lock lock(commit_mu_);
  // Nothing to do without a group, when its checkpoint is current, or while a commit runs unless
  // forced.
  if (!waiting_ || !waiting_->stale || (committing_ && !force)) return;
  CheckpointWaiting(lock);
}

// The loop exits only when stop is set and no checkpointed group is waiting, so a group handed
// over before the stop is still committed.
void Service::CommitLoop() {
  std::unique_lock lock(commit_mu_);
  for (;;) {
    commit_cv_.wait(lock, [&] { return (waiting_ && !waiting_->stale) || commit_stop_; });
    if (!waiting_ || waiting_->stale) return;
    GroupCommit g = std::move(*waiting_);
    // Clearing waiting_ lets the main loop start a new group that merges batches while this one is
    // flushed unlocked.
    waiting_.reset();
    committing_ = true;
    // Releases a SubmitWithCheckpoint that is blocked on a full group.
    commit_cv_.notify_all();
    lock.unlock();
    // Not the run context: what was handed over is committed even while
    // the service shuts down (StopCommitter waits for it).
    Context ctx;
    auto res = queue_->CommitState(ctx, g.events, g.checkpoint, false);
    (void)AfterCommit(ctx, res, g.events, std::move(g.checkpoint), g.skipped_windows,
                      std::move(g.alerts));
    lock.lock();
    committing_ = false;
    // Lets DrainCommitter see that the commit has finished.
    commit_cv_.notify_all();
    // Batches merged during the flush wait for the main loop's checkpoint.
    if (waiting_ && waiting_->stale) input_->Wake();
  }
}

void Service::StartCommitter() {
  // Calling it again is a no-op; after StopCommitter joins the thread it can be started anew,
  // which is why the stop flag is reset.
  if (committer_.joinable()) return;
  {
    std::lock_guard lock(commit_mu_);
    commit_stop_ = false;
  }
  committer_ = std::thread([this] { CommitLoop(); });
}

// Forces a checkpoint of any stale group, then waits until nothing is waiting or committing.
// Reload relies on this before swapping engines.
void Service::DrainCommitter() {
  FinalizeWaiting(/*force=*/true);
  std::unique_lock lock(commit_mu_);
  commit_cv_.wait(lock, [&] { return !waiting_ && !committing_; });
}

void Service::StopCommitter() {
  if (!committer_.joinable()) return;
  // Merged batches that are still stale get their checkpoint here, so the committer takes them
  // before it sees the stop.
  FinalizeWaiting(/*force=*/true);
  {
    std::lock_guard lock(commit_mu_);
    commit_stop_ = true;
  }
  commit_cv_.notify_all();
  committer_.join();
}

// Trigger events are sent only once the queue reports at least one sink state other than
// "unconfirmed". If the delivery state cannot be read, the event is counted and skipped.
void Service::SendTriggers(const Context& ctx, const std::vector<model::Event>& events) {
  if (!notifier_ || replay_ || !cfg_.recording.enabled) return;
  for (const auto& ev : events) {
    if (!cfg_.recording.TriggersEvent(ev.name)) continue;
    auto state = queue_->DeliveryState(ctx, ev.id);
    if (!state) {
      metrics_.Add("recording_trigger_failures_total", 1);
      continue;
    }
    bool stored = std::any_of(state->begin(), state->end(),
                              [](const auto& s) { return s.second != "unconfirmed"; });
    if (!stored) continue;
    recording::Trigger t{ev.id, ev.name, ev.sensor_id, ev.service, ev.protocol, ev.connection_id};
    // A windowed aggregate with no connection is sent only if its rule groups by "service"; its
    // protocol is cleared so the trigger is scoped to the service.
    if (ev.window_end_ns != 0 && ev.connection_id.empty()) {
      auto group = groups_.find(ev.rule_id);
      if (group == groups_.end() ||
          std::find(group->second.begin(), group->second.end(), "service") == group->second.end()) {
        metrics_.Add("recording_trigger_unscoped_total", 1);
        continue;
      }
      t.protocol.clear();
    }
    notifier_->Send(recording::EncodeTrigger(t));
  }
}

Status Service::Reload(const Context& ctx) {
  // Empties the group commit so that no handed-over checkpoint still comes from the engine about
  // to be replaced.
  DrainCommitter();
  auto rules = LoadRules(schema_, cfg_);
  if (!rules) {
    metrics_.Add("rule_reload_failures_total", 1);
    return Err(rules.error());
  }
  int64_t now = NowNanos();
  // Alerts retired by the new rule set are computed from the old engine, before it is replaced.
  auto retired = engine_->RetiredAlerts(*rules, now);
  auto next = engine_->Reload(std::move(*rules), now);
  // The old engine is kept alive until the retired events are stored, so a failed store can put it
  // back.
  std::unique_ptr<dsl::Engine> previous = std::move(engine_);
  engine_ = std::move(next);
  Status st =
      replay_ ? Store(ctx, std::move(retired)) : StoreWithCheckpoint(ctx, std::move(retired), true);
  if (!st) {
    engine_ = std::move(previous);
    metrics_.Add("rule_reload_failures_total", 1);
    return st;
  }
  // Runs only after the new engine is committed, so the lookups never describe rules that were
  // rolled back.
  RecordRules();
  metrics_.Add("rule_reloads_total", 1);
  return Ok();
}

Status Service::Replay(const Context& ctx, std::istream& in) {
  // A line of 1 MiB or more ends the replay with the "too long" error.
  constexpr size_t kMaxLine = 1 << 20;
  LineReader lines(in, kMaxLine, "observation line too long", "read input: i/o error");
  std::vector<model::Event> pending;
  std::vector<int64_t> pending_lines;  // the line of each pending event
  while (true) {
    auto next = lines.Next(/*strip_cr=*/false);
    if (!next) return Err(next.error());
    if (!next->has_value()) break;
    std::string_view line = **next;
    const int64_t number = lines.number();
    // Whitespace-only lines are skipped, but they still count toward line numbers.
    if (line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) continue;
    // Events are committed in groups of up to 64, as in live intake; what
    // the lines before a failure produced is stored before it is reported,
    // and a storing failure of an earlier line is the one reported.
    auto events = Evaluate(line);
    if (!events) {
      if (auto st = StoreReplayed(ctx, std::move(pending), pending_lines); !st) return st;
      return Err(events.error().Wrap("observation line " + std::to_string(number) + ": "));
    }
    for (auto& e : *events) {
      pending.push_back(std::move(e));
      pending_lines.push_back(number);
    }
    // A single line can produce more than 64 events; StoreReplayed splits them into slices.
    if (pending.size() >= kStoreSlice) {
      if (auto st = StoreReplayed(ctx, std::move(pending), pending_lines); !st) return st;
      pending.clear();
      pending_lines.clear();
    }
  }
  for (auto& e : engine_->Finish()) {
    pending.push_back(std::move(e));
    pending_lines.push_back(0);  // closed by the end of the input, not by a line
  }
  return StoreReplayed(ctx, std::move(pending), pending_lines);
}

// Stores replayed events in transactions of up to 64. When one fails, its
// events are stored one by one up to the first that fails: that failure ends
// the replay naming the event's line, and nothing after it is stored.
Status Service::StoreReplayed(const Context& ctx, std::vector<model::Event> events,
                              const std::vector<int64_t>& lines) {
  Redact(events);
  for (size_t off = 0; off < events.size(); off += kStoreSlice) {
    size_t n = std::min(kStoreSlice, events.size() - off);
    if (queue_->EnqueueBatch(ctx, std::span<const model::Event>(events.data() + off, n))) {
      metrics_.Add("events_committed_total", static_cast<int64_t>(n));
      continue;
    }
    for (size_t i = off; i < off + n; ++i) {
      auto st = queue_->EnqueueBatch(ctx, std::span<const model::Event>(&events[i], 1));
      if (!st) {
        metrics_.Add("events_rejected_total", 1);
        LogError("event persistence failed", {{"error", st.error().message()}});
        if (lines[i] == 0) return st;
        return Err(st.error().Wrap("observation line " + std::to_string(lines[i]) + ": "));
      }
      metrics_.Add("events_committed_total", 1);
    }
  }
  return Ok();
}

}  // namespace vtl::service
