// The rule engine: applies compiled rules to a stream of observations and
// returns events. It keeps per rule the open windows, cooldown deadlines and
// alert states, and per sensor an event-time clock that closes windows and
// refuses observations that arrive too late. No I/O and no lock: one thread
// at a time.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "dsl/expression.h"
#include "dsl/rule.h"
#include "model/record.h"
#include "model/schema.h"

namespace vtl::dsl {

struct Limits {
  int max_groups = 10000;         // per rule: windows, cooldown entries, alert states
  int max_distinct = 10000;       // per aggregate and window
  int64_t lateness = 5000000000;  // ns
  int64_t max_state_bytes = 256ll << 20;
};

// Trace reasons, each reported with the rule's ID.
inline constexpr std::string_view kTraceWhereFiltered = "where_filtered";
inline constexpr std::string_view kTraceMatchedInput = "matched_input";
inline constexpr std::string_view kTraceMissingGroup = "missing_group";
inline constexpr std::string_view kTraceWindowBuffered = "window_buffered";
inline constexpr std::string_view kTraceCooldown = "cooldown";
inline constexpr std::string_view kTraceWhenFalse = "when_false";
inline constexpr std::string_view kTraceEmitted = "emitted";
inline constexpr std::string_view kTraceInvalidWindow = "invalid_or_warming_window";

// Observations of the built-in pipeline check and the one rule that reads them.
inline constexpr std::string_view kVerificationService = "vantorel-verification";
inline constexpr std::string_view kVerificationRuleID = "__vantorel_verification";

inline constexpr size_t kMaxSensorClocks = 256;
inline constexpr size_t kMaxGroupValueBytes = 1024;

namespace internal {

struct SensorClock {
  int64_t value = 0;      // event-time clock
  int64_t idle_base = 0;  // clock value at the last accepted observation
  int64_t arrived = 0;    // wall time of the last accepted observation
};
using ClockMap = std::map<std::string, SensorClock, std::less<>>;

struct Bucket {
  int64_t start = 0;
  int64_t end = 0;
  bool invalid = false;
  int64_t bytes = 0;         // state bytes charged
  bool has_process = false;  // record.process is set; read without touching the record
  // The group key (64 hex digits) and its hash, held in the node so a lookup
  // compares them without reading the key text.
  uint64_t group_hash = 0;
  std::array<char, 64> group{};
  AggregateSlots aggregates;
  model::Record record;  // snapshot: the first observation, group fields only
};

// Open windows of one rule by bucket key "<window start>:<group key>". The
// index is a flat open-addressing table of (start, group hash) -> node, so a
// lookup reads one index entry and the node it points at; the key is
// compared exactly on a hash match. Nodes stay put while the table grows.
class BucketMap {
 public:
  using value_type = std::pair<const std::string, Bucket>;
  struct Slot {
    uint64_t hash = 0;                 // Mix of the node's start and group hash
    std::unique_ptr<value_type> node;  // null: empty
  };

  class iterator {
   public:
    iterator(const Slot* p, const Slot* e) : p_(p), e_(e) { Skip(); }
    value_type& operator*() const { return *p_->node; }
    value_type* operator->() const { return &**this; }
    iterator& operator++() {
      ++p_;
      Skip();
      return *this;
    }
    bool operator==(const iterator& o) const { return p_ == o.p_; }

   private:
    void Skip() {
      while (p_ != e_ && !p_->node) ++p_;
    }
    const Slot* p_;
    const Slot* e_;
  };

  BucketMap() = default;
  BucketMap(const BucketMap& o);
  BucketMap& operator=(const BucketMap& o);
  BucketMap(BucketMap&&) noexcept = default;
  BucketMap& operator=(BucketMap&&) noexcept = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  iterator begin() const { return {slots_.data(), slots_.data() + slots_.size()}; }
  iterator end() const { return {slots_.data() + slots_.size(), slots_.data() + slots_.size()}; }

  // The hash of a group key as the index uses it.
  static uint64_t GroupHash(std::string_view group_key);
  // The window of start and group key (64 hex digits), or null.
  value_type* Find(int64_t start, uint64_t group_hash, std::string_view group_key) const;
  // Adds a window under its bucket key, which must be "<b.start>:<64 hex digits>".
  value_type& Insert(std::string key, Bucket b);
  // Removes a window found in this map and hands it over.
  std::unique_ptr<value_type> Extract(const value_type* node);

 private:
  static uint64_t Mix(int64_t start, uint64_t group_hash);
  void Grow();

  std::vector<Slot> slots_;  // linear probing; a power of two, at most half full
  size_t size_ = 0;
};

struct AlertState {
  int bad = 0;
  int good = 0;
  int64_t last_end = 0;
  int64_t last_emit = 0;
  bool firing = false;
  model::Event event;  // redacted copy of the last alert event; empty while pending
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct RuleState {
  int64_t started = 0;                                // windows that begin before it are incomplete
  BucketMap buckets;                                  // bucket key -> window
  std::unordered_map<std::string, int64_t> cooldown;  // group key -> end (event time)
  std::map<std::string, AlertState> alerts;           // group key -> state
  // Earliest bucket end per sensor, so one sensor's flush never rescans the
  // windows of another sensor whose clock lags behind; valid only while
  // next_end_known (a restored or fresh state rebuilds it on its first flush).
  std::unordered_map<std::string, int64_t, StringHash, std::equal_to<>> next_end;
  bool next_end_known = true;
  int64_t next_cooldown = 0;  // earliest cooldown end; 0 = unknown
  int64_t next_prune = 0;     // earliest expiry of a pending alert; 0 = unknown
};

}  // namespace internal

struct CheckpointResult {
  std::string bytes;
  int skipped_windows = 0;
};

class Engine {
 public:
  using TraceHook = std::function<void(std::string_view rule_id, std::string_view reason)>;
  using WallClock = std::function<int64_t()>;  // Unix ns

  Engine(std::vector<Rule> rules, Limits limits, int64_t now_ns, bool replay);

  // Events of windows closed by the observation's clock advance, then the
  // events of rules without a window, in rule order.
  std::vector<model::Event> Process(const model::Record& r);
  // Advances idle sensor clocks by wall time; returns closed windows' events.
  std::vector<model::Event> Advance(int64_t now_ns);
  // Closes every open window of every sensor with a clock.
  std::vector<model::Event> Finish();

  // The rule checkpoint (JSON) and the number of windows left out of it.
  Result<CheckpointResult> Checkpoint(const model::Schema& schema) const;
  // Restores a checkpoint; returns the number of rules restored. On error
  // the engine is unchanged.
  Result<int> Restore(std::string_view bytes, int64_t now_ns);
  // The "closed" events of open incidents whose rule is gone or changed.
  std::vector<model::Event> RetiredAlerts(const std::vector<Rule>& rules, int64_t now_ns) const;
  // A new engine over the new rules that carries over compatible state.
  std::unique_ptr<Engine> Reload(std::vector<Rule> rules, int64_t now_ns) const;
  // Counts and a sample of alert states for the status page.
  nlohmann::json AlertSummary() const;

  void set_trace(TraceHook hook) { trace_ = std::move(hook); }
  void set_wall_clock(WallClock clock) { now_ = std::move(clock); }
  const std::vector<Rule>& rules() const { return rules_; }
  const Limits& limits() const { return limits_; }
  uint64_t late() const { return late_; }
  uint64_t overflow() const { return overflow_; }
  int64_t state_bytes() const { return state_bytes_; }

 private:
  struct GroupKey {
    std::string key;    // 64 hex digits
    uint64_t hash = 0;  // BucketMap::GroupHash(key)
    bool missing = false;
    bool oversized = false;
    uint64_t serial = 0;  // identifies one computation
  };

  void Trace(const Rule& r, std::string_view reason) const {
    if (trace_) trace_(r.id, reason);
  }
  void ComputeGroupKey(const Rule& r, const model::Record& rec, GroupKey& gk);
  void ProcessRule(size_t idx, const model::Record& r, const GroupKey* gk,
                   std::vector<model::Event>& out);
  void AddToWindow(size_t idx, const model::Record& r, const GroupKey& gk, bool unknown);
  void Flush(std::string_view sensor, int64_t watermark, std::vector<model::Event>& out);
  void FlushRule(size_t idx, std::string_view sensor, int64_t watermark,
                 std::vector<model::Event>& out);
  void PruneCooldown(internal::RuleState& st, int64_t limit);
  model::Event MakeEvent(const Rule& r, const model::Record& rec, const AggregateSlots* aggs,
                         int64_t start, int64_t end);
  int64_t BucketCost(const std::string& bucket_key, const internal::Bucket& b) const;
  int64_t BucketCost(size_t key_size, size_t fields_size, const internal::Bucket& b) const;

  // Alert lifecycle.
  std::optional<model::Event> CloseAlertWindow(size_t idx, const std::string& bucket_key,
                                               const internal::Bucket& b);
  void InvalidateAlert(internal::RuleState& st, const std::string& bucket_key);
  void PruneAlerts(size_t idx, int64_t watermark);

  std::vector<Rule> rules_;
  Limits limits_;
  std::vector<internal::RuleState> states_;
  std::unordered_map<std::string, std::vector<size_t>> by_type_;
  std::vector<size_t> stateful_;  // rules with a window or a cooldown, in rule order
  std::shared_ptr<internal::ClockMap> clocks_;
  WallClock now_;
  bool replay_ = false;
  TraceHook trace_;
  uint64_t late_ = 0;
  uint64_t overflow_ = 0;
  int64_t state_bytes_ = 0;
  EvalContext Context(const model::Record& rec, const AggregateSlots* aggs);

  int verification_rule_ = -1;
  // Per-observation caches (see Process).
  const model::Record* current_ = nullptr;
  FieldCache field_cache_;
  DistinctMemo memo_;
  JsonMemo json_memo_;
  // Recent group keys by their text, direct-mapped: most traffic comes from
  // a few groups, whose digest is then taken once. A slot holds the whole
  // text, so a hit is exact; a miss costs one extra hash over the text.
  struct GroupKeySlot {
    std::string text;
    std::string key;
    uint64_t hash = 0;
  };
  static constexpr size_t kGroupKeySlots = 256;
  std::vector<GroupKeySlot> group_keys_;
  std::string group_text_;
  uint64_t gk_serial_ = 0;
  uint64_t bkey_serial_ = 0;
  int64_t bkey_start_ = 0;
  std::string bkey_;
  GroupKey gk_;  // kept across observations so its text keeps its storage
  // Encoded size of the snapshot fields of the observation's group, shared
  // by the rules that group alike (fields_serial_ is the group key's serial).
  uint64_t fields_serial_ = 0;
  size_t fields_size_ = 0;
  std::string fields_buf_;
  std::deque<std::string> scratch_;  // strings made during one evaluation
};

// An engine over rules whose rule states start at now_ns (windows that begin
// earlier are warming unless replay is set).
inline std::unique_ptr<Engine> NewEngine(std::vector<Rule> rules, Limits limits, int64_t now_ns,
                                         bool replay) {
  return std::make_unique<Engine>(std::move(rules), limits, now_ns, replay);
}

// 2 x the length of the state's JSON encoding + 1024.
int64_t AlertCost(const internal::AlertState& a);
// The alert key of a rule and group: SHA-256 of "<rule ID>:<group key>".
std::string AlertKey(std::string_view rule_id, std::string_view group_key);

}  // namespace vtl::dsl
