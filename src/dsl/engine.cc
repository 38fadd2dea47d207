/*
 * Runs compiled rules over a stream of records and turns matches into events. Process routes each
 * record to the rules for its type and advances that sensor's event-time clock. It then flushes
 * windows and cooldowns that the watermark (clock minus lateness) has passed, filters with where
 * and computes a hashed group key. Each rule then either emits at once through ProcessRule or
 * feeds a tumbling window bucket through AddToWindow. Buckets live per rule in BucketMap, a
 * linear-probing table with backward-shift removal, and state_bytes_ charges every bucket and
 * cooldown entry against one budget.
 */
#include "dsl/engine.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/hash.h"
#include "base/json.h"
#include "dsl/engine_internal.h"

namespace vtl::dsl {

using internal::Bucket;
using internal::RuleState;
using internal::SatAdd;
using internal::SatSub;

namespace internal {

// Builds the text that is hashed into a group key: a JSON array of the sensor id followed by each
// group field's value. Returns false when a field is absent or null, or when a string exceeds
// kMaxGroupValueBytes, which also sets *oversized if it is given. Values that are neither bool nor
// number are written as strings.
bool GroupKeyText(const model::Record& r, const std::vector<std::string>& group, bool* oversized,
                  std::string& text) {
  text.clear();
  text.push_back('[');
  AppendJSONString(text, r.sensor_id);
  for (const auto& name : group) {
    auto v = r.Get(name);
    if (!v || v->is_null()) return false;
    text.push_back(',');
    switch (v->kind()) {
      case model::ValueKind::kBool:
        text.append(v->as_bool() ? "true" : "false");
        break;
      case model::ValueKind::kNumber:
        AppendJSONNumber(text, v->as_number());
        break;
      default:
        if (v->as_string().size() > kMaxGroupValueBytes) {
          if (oversized) *oversized = true;
          return false;
        }
        AppendJSONString(text, v->as_string());
        break;
    }
  }
  text.push_back(']');
  return true;
}

// Returns the SHA-256 hex digest of the group text, or an empty string when GroupKeyText fails.
std::string GroupKeyOf(const model::Record& r, const std::vector<std::string>& group,
                       bool* oversized) {
  std::string text;
  text.reserve(64);
  if (!GroupKeyText(r, group, oversized, text)) return {};
  return Sha256Hex(text);
}

// True only for exactly 64 hex digits of either case, the length of a SHA-256 hex digest.
bool IsDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Deep copy: each node is cloned into the same slot index along with its stored hash, so the probe
// layout matches the source.
BucketMap::BucketMap(const BucketMap& o) : slots_(o.slots_.size()), size_(o.size_) {
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!o.slots_[i].node) continue;
    slots_[i].hash = o.slots_[i].hash;
    slots_[i].node = std::make_unique<value_type>(*o.slots_[i].node);
  }
}

BucketMap& BucketMap::operator=(const BucketMap& o) {
  // Builds the copy first, so self-assignment is skipped and the target is replaced only after the
  // copy exists.
  if (this != &o) *this = BucketMap(o);
  return *this;
}

uint64_t BucketMap::GroupHash(std::string_view group_key) {
  return std::hash<std::string_view>{}(group_key);
}

uint64_t BucketMap::Mix(int64_t start, uint64_t group_hash) {
  // splitmix64 finaliser over both, so windows of one group spread out.
  uint64_t x = group_hash ^ (static_cast<uint64_t>(start) * 0x9e3779b97f4a7c15ull);
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

BucketMap::value_type* BucketMap::Find(int64_t start, uint64_t group_hash,
                                       std::string_view group_key) const {
  // An empty table has no mask. Keys must be full 64-byte digests because the compare reads
  // exactly 64 bytes.
  if (slots_.empty() || group_key.size() != 64) return nullptr;
  uint64_t h = Mix(start, group_hash);
  size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    // Probing ends at the first empty slot. Insert keeps the table at most half full, so an empty
    // slot always exists and the loop terminates.
    if (!s.node) return nullptr;
    // The stored mixed hash rejects most non-matches before the bucket fields are compared.
    if (s.hash != h) continue;
    const Bucket& b = s.node->second;
    if (b.start == start && b.group_hash == group_hash &&
        std::memcmp(b.group.data(), group_key.data(), 64) == 0) {
      return s.node.get();
    }
  }
}

void BucketMap::Grow() {
  std::vector<Slot> old = std::move(slots_);
  // Sizes stay powers of two (16, 32, ...), so masking with size-1 replaces a modulo.
  slots_ = std::vector<Slot>(old.empty() ? 16 : old.size() * 2);
  size_t mask = slots_.size() - 1;
  for (Slot& s : old) {
    if (!s.node) continue;
    // Entries are reinserted from their stored hash, so keys are never rehashed.
    size_t i = s.hash & mask;
    while (slots_[i].node) i = (i + 1) & mask;
    slots_[i] = std::move(s);
  }
}

BucketMap::value_type& BucketMap::Insert(std::string key, Bucket b) {
  // The key must end with the 64-character group digest, as the "start:digest" bucket keys from
  // AddToWindow do. That digest is copied into the bucket for Find's compare.
  std::string_view group = std::string_view(key).substr(key.size() - 64);
  std::memcpy(b.group.data(), group.data(), 64);
  b.group_hash = GroupHash(group);
  b.has_process = b.record.process.has_value();
  // Grows before the table would pass half full; with 16 slots, the ninth insert doubles the table
  // to 32. There is no duplicate check, so AddToWindow calls Find first.
  if ((size_ + 1) * 2 > slots_.size()) Grow();
  uint64_t h = Mix(b.start, b.group_hash);
  size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  while (slots_[i].node) i = (i + 1) & mask;
  slots_[i].hash = h;
  slots_[i].node = std::make_unique<value_type>(std::move(key), std::move(b));
  ++size_;
  return *slots_[i].node;
}

std::unique_ptr<BucketMap::value_type> BucketMap::Extract(const value_type* node) {
  size_t mask = slots_.size() - 1;
  size_t i = Mix(node->second.start, node->second.group_hash) & mask;
  while (slots_[i].node.get() != node) i = (i + 1) & mask;
  std::unique_ptr<value_type> out = std::move(slots_[i].node);
  --size_;
  // Backward shift: pull later entries of the probe run into the gap so
  // lookups never need tombstones.
  size_t gap = i;
  for (size_t j = (i + 1) & mask; slots_[j].node; j = (j + 1) & mask) {
    size_t home = slots_[j].hash & mask;
    // The entry at j may move to gap when its home is not in (gap, j].
    bool movable = gap <= j ? (home <= gap || home > j) : (home <= gap && home > j);
    // Example with 8 slots, gap=2 and j=4: home=3 lies in (2,4], so that entry stays, while home=1
    // would move it to slot 2. The other branch handles probe runs that wrap past the end.
    if (movable) {
      slots_[gap] = std::move(slots_[j]);
      gap = j;
    }
  }
  return out;
}

}  // namespace internal

// Digest of "rule_id:group_key", which identifies one rule's alert for one group.
std::string AlertKey(std::string_view rule_id, std::string_view group_key) {
  std::string text;
  text.reserve(rule_id.size() + 1 + group_key.size());
  text.append(rule_id);
  text.push_back(':');
  text.append(group_key);
  return Sha256Hex(text);
}

// Every rule state starts at now_ns, and FlushRule uses that time to drop windows that began
// earlier unless replaying. by_type_ indexes rules by input type in rule order, and stateful_
// lists the rules that need watermark flushing.
Engine::Engine(std::vector<Rule> rules, Limits limits, int64_t now_ns, bool replay)
    : rules_(std::move(rules)),
      limits_(limits),
      states_(rules_.size()),
      clocks_(std::make_shared<internal::ClockMap>()),
      now_([] {
        // Wall-clock nanoseconds since the epoch, used to stamp record arrival for the idle clock
        // in Advance.
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      }),
      replay_(replay) {
  for (size_t i = 0; i < rules_.size(); ++i) {
    states_[i].started = now_ns;
    by_type_[rules_[i].on].push_back(i);
    // If several rules carry the verification id, the last one's index is kept.
    if (rules_[i].id == kVerificationRuleID) verification_rule_ = static_cast<int>(i);
    if (rules_[i].window > 0 || rules_[i].cooldown > 0) stateful_.push_back(i);
  }
}

// Fills gk from a small direct-mapped cache keyed by group text, so repeated groups skip SHA-256.
// When a field is missing, gk.key is cleared and gk.missing is set.
void Engine::ComputeGroupKey(const Rule& r, const model::Record& rec, GroupKey& gk) {
  gk.oversized = false;
  gk.missing = !internal::GroupKeyText(rec, r.group, &gk.oversized, group_text_);
  if (gk.missing) {
    gk.key.clear();
    return;
  }
  // The cache is allocated on first use, and kGroupKeySlots must be a power of two for the mask.
  if (group_keys_.empty()) group_keys_.resize(kGroupKeySlots);
  GroupKeySlot& slot =
      group_keys_[std::hash<std::string_view>{}(group_text_) & (kGroupKeySlots - 1)];
  // A text that hashes to an occupied slot simply overwrites it.
  if (slot.key.empty() || slot.text != group_text_) {
    slot.text = group_text_;
    slot.key = Sha256Hex(group_text_);
    slot.hash = internal::BucketMap::GroupHash(slot.key);
  }
  gk.key = slot.key;
  gk.hash = slot.hash;
}

std::vector<model::Event> Engine::Process(const model::Record& r) {
  std::vector<model::Event> out;
  auto it = by_type_.find(r.type);
  if (it == by_type_.end()) return out;
  scratch_.clear();
  // Verification records bypass sensor clocks and flushing, and they reach only the verification
  // rule.
  bool verification = r.service == kVerificationService;
  if (!verification) {
    auto cit = clocks_->find(r.sensor_id);
    if (cit == clocks_->end()) {
      // A new sensor beyond kMaxSensorClocks is counted as overflow, and its record is dropped.
      if (clocks_->size() >= kMaxSensorClocks) {
        ++overflow_;
        return out;
      }
      cit = clocks_->emplace(r.sensor_id, internal::SensorClock{}).first;
    }
    internal::SensorClock& c = cit->second;
    // Records older than clock minus lateness are counted late and dropped. With a clock of 100s
    // and lateness of 5s, a record at 94s is dropped and one at 95s is kept.
    if (r.timestamp_ns < SatSub(c.value, limits_.lateness)) {
      ++late_;
      return out;
    }
    // The clock never moves backward. idle_base and arrived restart the idle timer used by
    // Advance.
    c.value = std::max(c.value, r.timestamp_ns);
    c.idle_base = c.value;
    c.arrived = now_();
    // Flushing runs before the rules, so windows closed by the new watermark emit ahead of this
    // record's events.
    Flush(cit->first, SatSub(c.value, limits_.lateness), out);
  }
  GroupKey& gk = gk_;
  const std::vector<std::string>* gk_fields = nullptr;
  current_ = &r;
  // Bumping the generation and resetting the memos discards per-record caches from the previous
  // record.
  ++field_cache_.gen;
  memo_.valid = false;
  json_memo_.entries.clear();
  for (size_t idx : it->second) {
    const Rule& rule = rules_[idx];
    if (verification && rule.id != kVerificationRuleID) continue;
    // Lifecycle rules treat incomplete or truncated records as unknown: the where filter is not
    // applied, and any window they reach is marked invalid.
    bool unknown = rule.lifecycle && (r.incomplete || r.truncated);
    EvalContext ctx = Context(r, nullptr);
    if (rule.where && !unknown && !Eval(*rule.where, ctx).truth()) {
      Trace(rule, kTraceWhereFiltered);
      continue;
    }
    Trace(rule, kTraceMatchedInput);
    const GroupKey* key = nullptr;
    if (rule.window > 0 || rule.cooldown > 0 || !rule.group.empty()) {
      // Consecutive rules with identical group fields reuse one key. The serial increments on each
      // recompute, so AddToWindow's buffers can tell keys apart.
      if (!gk_fields || *gk_fields != rule.group) {
        ComputeGroupKey(rule, r, gk);
        gk.serial = ++gk_serial_;
        gk_fields = &rule.group;
      }
      // An oversized key is counted once for every rule that uses it, even when the key is reused.
      if (gk.oversized) ++overflow_;
      if (gk.missing) {
        Trace(rule, kTraceMissingGroup);
        continue;
      }
      key = &gk;
    }
    // Windowed rules leave when and emission to FlushRule.
    if (rule.window > 0) {
      AddToWindow(idx, r, *key, unknown);
      continue;
    }
    ProcessRule(idx, r, key, out);
  }
  // Clearing current_ stops later Context calls, such as those on bucket snapshots, from attaching
  // this record's caches.
  current_ = nullptr;
  json_memo_.entries.clear();
  return out;
}

// Attaches the field cache and memos only for the record being processed. Any other record, such
// as a window snapshot, is evaluated without them.
EvalContext Engine::Context(const model::Record& rec, const AggregateSlots* aggs) {
  EvalContext ctx{&rec, aggs, &scratch_};
  if (&rec == current_) {
    ctx.fields = &field_cache_;
    ctx.memo = &memo_;
    ctx.json = &json_memo_;
  }
  return ctx;
}

// A rule without a window: when, cooldown, event.
void Engine::ProcessRule(size_t idx, const model::Record& r, const GroupKey* gk,
                         std::vector<model::Event>& out) {
  const Rule& rule = rules_[idx];
  RuleState& st = states_[idx];
  EvalContext ctx = Context(r, nullptr);
  if (!Eval(*rule.when, ctx).truth()) {
    Trace(rule, kTraceWhenFalse);
    return;
  }
  // Cooldown suppresses repeat events per group key until timestamp plus cooldown. With a 60s
  // cooldown, an event at 100s sets until=160s: a record at 159s is suppressed, and one at 160s
  // emits and moves it to 220s. gk is non-null here because Process computes a key for every
  // cooldown rule.
  if (rule.cooldown > 0) {
    const std::string& key = gk->key;
    auto cd = st.cooldown.find(key);
    if (cd != st.cooldown.end() && r.timestamp_ns < cd->second) {
      Trace(rule, kTraceCooldown);
      return;
    }
    int64_t until;
    if (__builtin_add_overflow(r.timestamp_ns, rule.cooldown, &until)) {
      ++overflow_;
      return;
    }
    if (cd == st.cooldown.end()) {
      // At max_groups, expired entries are pruned only once the earliest expiry is due, and the
      // record is dropped as overflow if the table is still full.
      if (st.cooldown.size() >= static_cast<size_t>(limits_.max_groups)) {
        if (st.next_cooldown == 0 || r.timestamp_ns >= st.next_cooldown) {
          PruneCooldown(st, r.timestamp_ns);
        }
        if (st.cooldown.size() >= static_cast<size_t>(limits_.max_groups)) {
          ++overflow_;
          return;
        }
      }
      // Each cooldown entry is charged its key size plus 64 bytes, and PruneCooldown refunds the
      // same amount.
      int64_t cost = static_cast<int64_t>(key.size()) + 64;
      if (state_bytes_ + cost > limits_.max_state_bytes) {
        ++overflow_;
        return;
      }
      state_bytes_ += cost;
      st.cooldown.emplace(key, until);
    } else {
      cd->second = until;
    }
    // next_cooldown only ever decreases here; PruneCooldown recomputes it exactly.
    if (st.next_cooldown == 0 || until < st.next_cooldown) st.next_cooldown = until;
  }
  Trace(rule, kTraceEmitted);
  out.push_back(MakeEvent(rule, r, nullptr, 0, 0));
}

// Encodes the fields only to learn their size.
int64_t Engine::BucketCost(const std::string& bucket_key, const Bucket& b) const {
  std::string fields;
  model::EncodeFields(fields, b.record.fields);
  return BucketCost(bucket_key.size(), fields.size(), b);
}

// Estimated bytes are twice the key, 64 per aggregate slot and twice the encoded fields. Add a
// base of 1152 plus the process string lengths, or 1024 without a process, then each aggregate's
// own bytes. Example: a key of 80, one empty aggregate, fields of 20 and no process give
// 160+64+40+1024 = 1288.
int64_t Engine::BucketCost(size_t key_size, size_t fields_size, const Bucket& b) const {
  int64_t cost = 2 * static_cast<int64_t>(key_size) +
                 64 * static_cast<int64_t>(b.aggregates.size()) +
                 2 * static_cast<int64_t>(fields_size);
  if (b.record.process) {
    const model::Process& p = *b.record.process;
    cost += 1152 + static_cast<int64_t>(p.start_ns.size() + p.executable.size() + p.cgroup.size() +
                                        p.container_id.size() + p.namespace_.size() + p.pod.size() +
                                        p.workload.size() + p.node.size());
  } else {
    cost += 1024;
  }
  for (size_t i = 0; i < b.aggregates.size(); ++i) cost += b.aggregates[i].bytes;
  return cost;
}

void Engine::AddToWindow(size_t idx, const model::Record& r, const GroupKey& gk, bool unknown) {
  const Rule& rule = rules_[idx];
  RuleState& st = states_[idx];
  // Windows are aligned to multiples of the window size: a 60s window and a timestamp of 125s give
  // start 120s and end 180s.
  int64_t start = rule.window * (r.timestamp_ns / rule.window);
  int64_t end;
  if (__builtin_add_overflow(start, rule.window, &end)) {
    ++overflow_;
    return;
  }
  internal::BucketMap::value_type* bit = st.buckets.Find(start, gk.hash, gk.key);
  if (!bit) {
    // A new bucket beyond max_groups for this rule is dropped as overflow.
    if (st.buckets.size() >= static_cast<size_t>(limits_.max_groups)) {
      ++overflow_;
      return;
    }
    // Rules that group alike share the bucket key of one observation.
    if (bkey_serial_ != gk.serial || bkey_start_ != start) {
      bkey_ = std::to_string(start);
      bkey_.push_back(':');
      bkey_.append(gk.key);
      bkey_serial_ = gk.serial;
      bkey_start_ = start;
    }
    // The snapshot keeps the record's header and only its group fields, which is what when and
    // emit see at flush time.
    Bucket b;
    b.start = start;
    b.end = end;
    model::Record& snap = b.record;
    snap.type = r.type;
    snap.timestamp_ns = r.timestamp_ns;
    snap.sensor_id = r.sensor_id;
    snap.connection_id = r.connection_id;
    snap.protocol = r.protocol;
    snap.service = r.service;
    snap.incomplete = r.incomplete;
    snap.truncated = r.truncated;
    snap.process = r.process;
    for (const auto& g : rule.group) {
      if (auto v = r.Get(g)) snap.fields.emplace(g, v->ToValue());
    }
    b.aggregates.resize(rule.aggregates.size());
    // The snapshot fields are the same for every rule of this group key.
    if (fields_serial_ != gk.serial) {
      fields_buf_.clear();
      model::EncodeFields(fields_buf_, snap.fields);
      fields_size_ = fields_buf_.size();
      fields_serial_ = gk.serial;
    }
    // The cost is charged before insertion and stored in b.bytes, so FlushRule can refund exactly
    // that amount.
    int64_t cost = BucketCost(bkey_.size(), fields_size_, b);
    if (state_bytes_ + cost > limits_.max_state_bytes) {
      ++overflow_;
      return;
    }
    b.bytes = cost;
    state_bytes_ += cost;
    // While next_end is unknown, the next flush scans every bucket anyway, so no update is needed.
    if (st.next_end_known) {
      int64_t& next = st.next_end[r.sensor_id];
      if (next == 0 || end < next) next = end;
    }
    // Insert takes a copy of bkey_, leaving the shared buffer for the next rule.
    bit = &st.buckets.Insert(bkey_, std::move(b));
  }
  Bucket& b = bit->second;
  // The snapshot keeps a process only while every record in the window carries the same one.
  if (b.has_process && (!r.process || *r.process != *b.record.process)) {
    b.record.process.reset();
    b.has_process = false;
  }
  // An unknown record poisons the window: it is dropped at flush, and for lifecycle rules its
  // alert is invalidated.
  if (unknown) {
    b.invalid = true;
    return;
  }
  Trace(rule, kTraceWindowBuffered);
  EvalContext ctx = Context(r, nullptr);
  for (size_t i = 0; i < rule.aggregates.size(); ++i) {
    Aggregate& a = b.aggregates[i];
    int64_t before = a.bytes;
    // Each aggregate gets the remaining global byte budget. A failure invalidates the window, and
    // the size change is charged either way.
    if (!AddAggregate(*rule.aggregates[i], a, limits_.max_distinct,
                      limits_.max_state_bytes - state_bytes_, ctx)) {
      b.invalid = true;
      ++overflow_;
    }
    b.bytes += a.bytes - before;
    state_bytes_ += a.bytes - before;
  }
}

void Engine::Flush(std::string_view sensor, int64_t watermark, std::vector<model::Event>& out) {
  // Only rules with windows or cooldowns hold anything a watermark expires.
  for (size_t idx : stateful_) FlushRule(idx, sensor, watermark, out);
}

void Engine::FlushRule(size_t idx, std::string_view sensor, int64_t watermark,
                       std::vector<model::Event>& out) {
  // Closes this rule's windows for one sensor whose end is at or before the watermark, then prunes
  // lifecycle alerts and cooldowns.
  const Rule& rule = rules_[idx];
  RuleState& st = states_[idx];
  bool scan = false;
  if (rule.window > 0 && !st.buckets.empty()) {
    // Scans only when next_end is unknown or this sensor's earliest window end has been reached,
    // so most calls skip the table walk.
    if (!st.next_end_known) {
      scan = true;
    } else {
      auto ne = st.next_end.find(sensor);
      scan = ne != st.next_end.end() && watermark >= ne->second;
    }
  }
  if (scan) {
    // The scan rebuilds next_end for every sensor from the buckets that remain.
    st.next_end.clear();
    st.next_end_known = true;
    // Due entries are collected before any extraction because Extract shifts slots. The nodes keep
    // stable addresses; only their owning pointers move.
    std::vector<const internal::BucketMap::value_type*> due;
    for (const auto& entry : st.buckets) {
      const Bucket& b = entry.second;
      if (b.end <= watermark && b.record.sensor_id == sensor) {
        due.push_back(&entry);
      } else {
        int64_t& next = st.next_end[b.record.sensor_id];
        if (next == 0 || b.end < next) next = b.end;
      }
    }
    // Sorting by bucket key makes the emission order independent of the table layout.
    std::sort(due.begin(), due.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* entry : due) {
      auto node = st.buckets.Extract(entry);
      const std::string& key = node->first;
      Bucket& b = node->second;
      state_bytes_ -= b.bytes;
      // Windows that started before the engine did are partial and dropped unless replaying. Their
      // bytes were already refunded above.
      if (b.invalid || (!replay_ && b.start < st.started)) {
        if (rule.lifecycle) InvalidateAlert(st, key);
        Trace(rule, kTraceInvalidWindow);
        continue;
      }
      if (rule.lifecycle) {
        if (auto ev = CloseAlertWindow(idx, key, b)) out.push_back(std::move(*ev));
        continue;
      }
      // Evaluated against the snapshot and its aggregates, without per-record caches.
      EvalContext ctx{&b.record, &b.aggregates, &scratch_};
      if (Eval(*rule.when, ctx).truth()) {
        Trace(rule, kTraceEmitted);
        out.push_back(MakeEvent(rule, b.record, &b.aggregates, b.start, b.end));
      }
    }
  }
  if (rule.lifecycle) PruneAlerts(idx, watermark);
  if (rule.cooldown > 0) PruneCooldown(st, watermark);
}

void Engine::PruneCooldown(RuleState& st, int64_t limit) {
  // Nothing can expire before the earliest known expiry, so the walk is skipped.
  if (st.next_cooldown != 0 && limit < st.next_cooldown) return;
  // next_cooldown is rebuilt from the surviving entries, and zero means there are none.
  st.next_cooldown = 0;
  for (auto it = st.cooldown.begin(); it != st.cooldown.end();) {
    if (it->second <= limit) {
      state_bytes_ -= static_cast<int64_t>(it->first.size()) + 64;
      it = st.cooldown.erase(it);
    } else {
      if (st.next_cooldown == 0 || it->second < st.next_cooldown) st.next_cooldown = it->second;
      ++it;
    }
  }
}

std::vector<model::Event> Engine::Advance(int64_t now_ns) {
  std::vector<model::Event> out;
  scratch_.clear();
  for (auto& [sensor, c] : *clocks_) {
    // Idle sensors advance with wall time. A clock last set to 1000s by a record that arrived 30s
    // ago moves to 1030s, so its windows close without new data.
    int64_t idle = SatAdd(c.idle_base, SatSub(now_ns, c.arrived));
    if (idle > c.value) c.value = idle;
    Flush(sensor, SatSub(c.value, limits_.lateness), out);
  }
  return out;
}

std::vector<model::Event> Engine::Finish() {
  std::vector<model::Event> out;
  scratch_.clear();
  for (const auto& [sensor, c] : *clocks_) {
    // A watermark at the int64 maximum closes every remaining window of each sensor that has a
    // clock.
    Flush(sensor, std::numeric_limits<int64_t>::max(), out);
  }
  return out;
}

model::Event Engine::MakeEvent(const Rule& r, const model::Record& rec, const AggregateSlots* aggs,
                               int64_t start, int64_t end) {
  model::Event e;
  // Severity defaults to "warning" unless an emit entry named severity overrides it.
  e.severity = "warning";
  e.id = model::NewID();
  // Windowed events are stamped with the window end, others with the record time.
  e.timestamp_ns = end != 0 ? end : rec.timestamp_ns;
  e.name = r.name;
  e.rule_id = r.id;
  e.rule_version = r.version;
  e.sensor_id = rec.sensor_id;
  e.service = rec.service;
  e.protocol = rec.protocol;
  e.process = rec.process;
  e.window_start_ns = start;
  e.window_end_ns = end;
  // Windowed events carry connection_id only when it is a group field, because a window can span
  // connections.
  if ((start == 0 && end == 0) ||
      std::find(r.group.begin(), r.group.end(), "connection_id") != r.group.end()) {
    e.connection_id = rec.connection_id;
  }
  for (const auto& g : r.group) {
    auto v = rec.Get(g);
    // Group fields absent from the record are still present, as null values.
    e.fields[g] = v ? v->ToValue() : model::Value();
    e.sources[g] = {g};
  }
  EvalContext ctx = Context(rec, aggs);
  for (const auto& entry : r.emit) {
    Val v = Eval(*entry.expr, ctx);
    // message and severity become plain strings, empty when the expression is not a string. Other
    // entries go into fields along with their sources.
    if (entry.name == "message") {
      e.message = v.kind == Val::kString ? std::string(v.s) : std::string();
    } else if (entry.name == "severity") {
      e.severity = v.kind == Val::kString ? std::string(v.s) : std::string();
    } else {
      e.fields[entry.name] = v.ToValue();
      e.sources[entry.name] = entry.sources;
    }
  }
  return e;
}

}  // namespace vtl::dsl
