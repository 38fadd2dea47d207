// Alert lifecycles over consecutive windows, rule reloads and the alert
// summary.
#include <algorithm>

#include "base/json.h"
#include "dsl/engine.h"
#include "dsl/engine_internal.h"
#include "privacy/policy.h"

namespace vtl::dsl {

using internal::AlertState;
using internal::RuleState;

namespace internal {

// Fields are written in a fixed order, and the length of this text is what AlertCost charges.
void AppendAlertJSON(std::string& out, const AlertState& a) {
  out.append("{\"Bad\":");
  AppendJSONInt(out, a.bad);
  out.append(",\"Good\":");
  AppendJSONInt(out, a.good);
  out.append(",\"LastEnd\":");
  AppendJSONInt(out, a.last_end);
  out.append(",\"LastEmit\":");
  AppendJSONInt(out, a.last_emit);
  out.append(",\"Firing\":");
  out.append(a.firing ? "true" : "false");
  out.append(",\"Event\":");
  model::EncodeEvent(out, a.event);
  out.push_back('}');
}

}  // namespace internal

// Charges twice the JSON length plus 1024; for example, 300 bytes of JSON costs 1624.
int64_t AlertCost(const AlertState& a) {
  std::string s;
  internal::AppendAlertJSON(s, a);
  return 2 * static_cast<int64_t>(s.size()) + 1024;
}

namespace {

// The group is whatever follows the first colon of the bucket key, and a key with no colon gives
// the empty group.
std::string_view GroupOfBucketKey(std::string_view bucket_key) {
  size_t colon = bucket_key.find(':');
  return colon == std::string_view::npos ? std::string_view() : bucket_key.substr(colon + 1);
}

// Built once on first use (function-local static initialisation is thread-safe) and never freed.
const model::Schema& DefaultSchemaOnce() {
  static const model::Schema* schema = new model::Schema(model::DefaultSchema());
  return *schema;
}

}  // namespace

// Evaluates the rule's when and recover conditions over the closing window. A group with no stored
// alert is created only when the window is bad and not good, and only while fewer than max_groups
// alerts exist; otherwise the window is counted in overflow_. All work happens on a copy, so a
// refused update leaves the stored alert as it was.
std::optional<model::Event> Engine::CloseAlertWindow(size_t idx, const std::string& bucket_key,
                                                     const internal::Bucket& b) {
  const Rule& rule = rules_[idx];
  const Lifecycle& lc = *rule.lifecycle;
  RuleState& st = states_[idx];
  EvalContext ctx{&b.record, &b.aggregates, &scratch_};
  bool bad = Eval(*rule.when, ctx).truth();
  bool good = Eval(*lc.recover, ctx).truth();
  std::string group(GroupOfBucketKey(bucket_key));
  auto it = st.alerts.find(group);
  if (it == st.alerts.end() && (!bad || good)) return std::nullopt;
  AlertState copy;
  int64_t before = 0;
  if (it != st.alerts.end()) {
    copy = it->second;
    before = AlertCost(it->second);
  } else if (st.alerts.size() >= static_cast<size_t>(limits_.max_groups)) {
    ++overflow_;
    return std::nullopt;
  }
  // Counters carry over only when this window starts exactly where the previous one ended; after a
  // gap both restart from zero.
  if (copy.last_end != b.start) {
    copy.bad = 0;
    copy.good = 0;
  }
  copy.last_end = b.end;

  std::string_view state;
  // A window that is both bad and good, or neither, resets both counters. Good windows count up to
  // recovery_windows, and a firing alert resolves when they reach it. Bad windows count up to
  // trigger_windows; with trigger_windows = 3, three adjacent bad windows make the third one fire.
  // A firing alert repeats as "ongoing" once repeat > 0 and at least repeat has passed since the
  // last emit, or when that difference overflows.
  if (bad == good) {
    copy.bad = 0;
    copy.good = 0;
  } else if (good) {
    copy.bad = 0;
    copy.good = std::min(copy.good + 1, lc.recovery_windows);
    if (copy.firing && copy.good >= lc.recovery_windows) state = "resolved";
  } else {
    copy.bad = std::min(copy.bad + 1, lc.trigger_windows);
    copy.good = 0;
    if (copy.firing) {
      int64_t since;
      bool far = __builtin_sub_overflow(b.end, copy.last_emit, &since) || since >= lc.repeat;
      if (lc.repeat > 0 && far) state = "ongoing";
    } else if (copy.bad >= lc.trigger_windows) {
      copy.firing = true;
      state = "firing";
    }
  }

  std::optional<model::Event> ev;
  if (!state.empty()) {
    // The incident id is kept from the stored event, so the firing, ongoing and resolved events of
    // one incident share it. The stored event is the policy-applied version, and the returned
    // event is e itself.
    model::Event e = MakeEvent(rule, b.record, &b.aggregates, b.start, b.end);
    e.alert_key = AlertKey(rule.id, group);
    e.incident_id = copy.event.incident_id.empty() ? model::NewID() : copy.event.incident_id;
    e.alert_state = std::string(state);
    copy.last_emit = b.end;
    copy.event = privacy::Policy{}.Apply(DefaultSchemaOnce(), rule.on, e);
    ev = std::move(e);
  }

  // A resolved alert, or a pending one whose window was not bad, is dropped along with its charged
  // bytes; only a resolution returns an event.
  if (state == "resolved" || (!copy.firing && !bad)) {
    if (it != st.alerts.end()) {
      state_bytes_ -= before;
      st.alerts.erase(it);
    }
    if (state == "resolved") {
      Trace(rule, "alert_resolved");
      return ev;
    }
    return std::nullopt;
  }
  // Only the change in cost is charged. If it would exceed max_state_bytes, the update and its
  // event are dropped, and the stored alert instead has its counters reset, re-costed because its
  // JSON length can change.
  int64_t after = AlertCost(copy);
  if (state_bytes_ + after - before > limits_.max_state_bytes) {
    ++overflow_;
    if (it != st.alerts.end()) {
      it->second.bad = 0;
      it->second.good = 0;
      state_bytes_ += AlertCost(it->second) - before;
    }
    return std::nullopt;
  }
  // A pending alert becomes prunable one window after its last end; a next_prune of 0 means no
  // prune time has been set yet.
  if (!copy.firing) {
    int64_t expiry = internal::SatAdd(copy.last_end, rule.window);
    if (st.next_prune == 0 || expiry < st.next_prune) st.next_prune = expiry;
  }
  if (it != st.alerts.end()) {
    it->second = std::move(copy);
  } else {
    st.alerts.emplace(std::move(group), std::move(copy));
  }
  state_bytes_ += after - before;
  if (ev) Trace(rule, state == "firing" ? "alert_firing" : "alert_ongoing");
  return ev;
}

// Zeroes both counters so the group's next window starts from scratch, and adjusts state_bytes_ by
// the change in cost.
void Engine::InvalidateAlert(RuleState& st, const std::string& bucket_key) {
  auto it = st.alerts.find(std::string(GroupOfBucketKey(bucket_key)));
  if (it == st.alerts.end()) return;
  int64_t before = AlertCost(it->second);
  it->second.bad = 0;
  it->second.good = 0;
  state_bytes_ += AlertCost(it->second) - before;
}

// Returns at once until the watermark reaches next_prune. Otherwise it rescans every alert,
// removes pending ones whose expiry is at or before the watermark, and recomputes next_prune from
// those that remain. Firing alerts are never removed here, and when no pending alert is left,
// next_prune stays at the maximum.
void Engine::PruneAlerts(size_t idx, int64_t watermark) {
  RuleState& st = states_[idx];
  if (st.next_prune != 0 && watermark < st.next_prune) return;
  const Rule& rule = rules_[idx];
  st.next_prune = std::numeric_limits<int64_t>::max();  // nothing pending
  for (auto it = st.alerts.begin(); it != st.alerts.end();) {
    if (!it->second.firing) {
      int64_t expiry = internal::SatAdd(it->second.last_end, rule.window);
      if (expiry <= watermark) {
        state_bytes_ -= AlertCost(it->second);
        it = st.alerts.erase(it);
        continue;
      }
      st.next_prune = std::min(st.next_prune, expiry);
    }
    ++it;
  }
}

// An old rule survives only if the new set has a rule with the same id and state_version. For
// every other old rule, each firing alert yields a "closed" event copied from its stored event,
// with a fresh id and the given timestamp.
std::vector<model::Event> Engine::RetiredAlerts(const std::vector<Rule>& rules,
                                                int64_t now_ns) const {
  std::vector<model::Event> out;
  for (size_t i = 0; i < rules_.size(); ++i) {
    const Rule& old = rules_[i];
    auto same = std::find_if(rules.begin(), rules.end(), [&](const Rule& r) {
      return r.id == old.id && r.state_version == old.state_version;
    });
    if (same != rules.end()) continue;
    for (const auto& [group, a] : states_[i].alerts) {
      if (!a.firing) continue;
      model::Event e = a.event;
      e.id = model::NewID();
      e.timestamp_ns = now_ns;
      e.alert_state = "closed";
      e.alert_reason = "rule_replaced_or_removed";
      out.push_back(std::move(e));
    }
  }
  return out;
}

// The new engine keeps the limits, replay mode, clocks, current time and trace. A rule takes over
// the old state only on an exact id and state_version match, and every other rule starts empty.
// state_bytes_ is then recomputed from the states carried over: bucket bytes, alert costs, and
// each cooldown key's length plus 64.
std::unique_ptr<Engine> Engine::Reload(std::vector<Rule> rules, int64_t now_ns) const {
  auto next = std::make_unique<Engine>(std::move(rules), limits_, now_ns, replay_);
  next->clocks_ = clocks_;
  next->now_ = now_;
  next->trace_ = trace_;
  int64_t bytes = 0;
  for (size_t j = 0; j < next->rules_.size(); ++j) {
    const Rule& r = next->rules_[j];
    for (size_t i = 0; i < rules_.size(); ++i) {
      if (rules_[i].id == r.id && rules_[i].state_version == r.state_version) {
        next->states_[j] = states_[i];
        break;
      }
    }
    const RuleState& st = next->states_[j];
    for (const auto& [k, b] : st.buckets) bytes += b.bytes;
    for (const auto& [k, a] : st.alerts) bytes += AlertCost(a);
    for (const auto& [k, end] : st.cooldown) bytes += static_cast<int64_t>(k.size()) + 64;
  }
  next->state_bytes_ = bytes;
  return next;
}

// Counts every alert as firing or pending but lists at most 100 of them, the first ones met in
// rule order and then in each rule's map order.
nlohmann::json Engine::AlertSummary() const {
  constexpr size_t kSampleLimit = 100;
  int64_t pending = 0, firing = 0;
  nlohmann::json items = nlohmann::json::array();
  for (size_t i = 0; i < rules_.size(); ++i) {
    for (const auto& [group, a] : states_[i].alerts) {
      (a.firing ? firing : pending) += 1;
      if (items.size() >= kSampleLimit) continue;
      items.push_back({{"rule_id", rules_[i].id},
                       {"service", a.event.service},
                       {"alert_key", a.event.alert_key},
                       {"incident_id", a.event.incident_id},
                       {"firing", a.firing},
                       {"bad_windows", a.bad},
                       {"good_windows", a.good},
                       {"last_window_end_ns", a.last_end}});
    }
  }
  return {{"pending", pending},
          {"firing", firing},
          {"items", std::move(items)},
          {"sample_limit", kSampleLimit}};
}

}  // namespace vtl::dsl
