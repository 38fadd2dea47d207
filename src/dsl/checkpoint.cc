// The rule checkpoint: every window, cooldown, alert state and sensor clock
// as one JSON document, and its validated restore.
#include <algorithm>

#include "base/hash.h"
#include "base/json.h"
#include "dsl/engine.h"
#include "dsl/engine_internal.h"
#include "privacy/policy.h"

namespace vtl::dsl {

using internal::AlertState;
using internal::Bucket;
using internal::RuleState;

namespace {

// How far past the caller's now_ns a saved clock's arrival time may lie before Restore refuses the
// checkpoint.
constexpr int64_t kMaxClockSkew = 60000000000;  // 60 s
// Cap on entries under Rules, counted after decoding, so null rule entries count toward it too.
constexpr size_t kMaxCheckpointRules = 256;
// Longest bucket key Restore accepts, in bytes; a valid key is the window start, a colon and the
// group key.
constexpr size_t kMaxBucketKeyBytes = 100;

// Byte cap shared by Checkpoint and Restore: twice the live state budget plus 1 MiB. With
// max_state_bytes of 1 << 20 the cap is 3145728 bytes, so text of that size that Checkpoint writes
// is not refused by Restore for its size.
int64_t CheckpointLimit(int64_t max_state_bytes) {
  return internal::SatAdd(internal::SatAdd(max_state_bytes, max_state_bytes), 1048576);
}

// Writes one aggregate as a JSON object. Distinct is null when the set was never put in use, which
// Restore keeps apart from an empty object; otherwise each key is hex-encoded, sorted so the same
// set always yields the same bytes, and mapped to an empty object.
void AppendAggregate(std::string& out, const Aggregate& a) {
  out.append("{\"N\":");
  AppendJSONInt(out, a.n);
  out.append(",\"Yes\":");
  AppendJSONInt(out, a.yes);
  out.append(",\"Sum\":");
  AppendJSONNumber(out, a.sum);
  out.append(",\"Max\":");
  AppendJSONNumber(out, a.max);
  out.append(",\"Distinct\":");
  if (!a.distinct.used()) {
    out.append("null");
  } else {
    std::vector<std::string> keys;
    keys.reserve(a.distinct.size());
    a.distinct.ForEach([&](const DistinctKey& k) { keys.push_back(HexEncode(k)); });
    std::sort(keys.begin(), keys.end());
    out.push_back('{');
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i) out.push_back(',');
      out.push_back('"');
      out.append(keys[i]);
      out.append("\":{}");
    }
    out.push_back('}');
  }
  out.append(",\"Bytes\":");
  AppendJSONInt(out, a.bytes);
  out.push_back('}');
}

// True when any field name, or any string field value, in the window's group record is flagged by
// privacy::ContainsCredentials; such windows are left out of the checkpoint.
bool WindowHoldsCredentials(const Bucket& b) {
  for (const auto& [name, v] : b.record.fields) {
    if (privacy::ContainsCredentials(name)) return true;
    if (v.is_string() && privacy::ContainsCredentials(v.as_string())) return true;
  }
  return false;
}

// Returns pointers to the map's entries ordered by key, giving a fixed output order; the pointers
// are only valid while the map is unchanged.
template <typename Map>
std::vector<const typename Map::value_type*> Sorted(const Map& m) {
  std::vector<const typename Map::value_type*> v;
  v.reserve(m.size());
  for (const auto& e : m) v.push_back(&e);
  std::sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return v;
}

// --- Decoding -------------------------------------------------------------

struct ShapeError {};

// Looks up a key in a JSON object; a missing key yields a shared null, so every reader below
// treats absent and null alike.
const nlohmann::json& Member(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// Reads an integer, with null as 0. Floats, strings and unsigned values above INT64_MAX throw
// ShapeError, so 1.0 or 9223372036854775808 are refused rather than truncated.
int64_t Int(const nlohmann::json& v) {
  if (v.is_null()) return 0;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      throw ShapeError{};
    }
    return v.get<int64_t>();
  }
  throw ShapeError{};
}

// Accepts any JSON number, integer or float; null reads as 0.
double Float(const nlohmann::json& v) {
  if (v.is_null()) return 0;
  if (!v.is_number()) throw ShapeError{};
  return v.get<double>();
}

// Null reads as false; any non-boolean throws.
bool Bool(const nlohmann::json& v) {
  if (v.is_null()) return false;
  if (!v.is_boolean()) throw ShapeError{};
  return v.get<bool>();
}

// Null reads as the empty string; any non-string throws.
std::string Str(const nlohmann::json& v) {
  if (v.is_null()) return {};
  if (!v.is_string()) throw ShapeError{};
  return v.get<std::string>();
}

// Returns the object itself, or a shared empty object for null, so loops over members need no null
// check.
const nlohmann::json& Obj(const nlohmann::json& v) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  if (v.is_null()) return kEmpty;
  if (!v.is_object()) throw ShapeError{};
  return v;
}

// Decoded aggregate before validation; has_distinct records whether Distinct was an object, even
// an empty one, rather than null.
struct SavedAggregate {
  int64_t n = 0, yes = 0, bytes = 0;
  double sum = 0, max = 0;
  bool has_distinct = false;
  std::vector<std::string> distinct;
};

// Decoded window; present stays false for a null entry, which Restore then rejects as an invalid
// window.
struct SavedBucket {
  bool present = false;
  int64_t start = 0, end = 0;
  model::Record record;
  std::vector<SavedAggregate> aggregates;
  bool invalid = false;
};

// Decoded per-rule state; a null alert value is kept as nullopt so ValidAlert can refuse it.
struct SavedRule {
  std::string version;
  int64_t started = 0;
  std::map<std::string, SavedBucket> buckets;
  std::map<std::string, int64_t> cooldown;
  std::map<std::string, std::optional<AlertState>> alerts;
};

// Decoded sensor clock; Restore checks arrived and value against idle_base before using it.
struct SavedClock {
  int64_t value = 0, idle_base = 0, arrived = 0;
};

struct Saved {
  int64_t version = 0;
  std::map<std::string, SavedRule> rules;
  std::map<std::string, SavedClock> clocks;
};

// Turns a Record object back into a model::Record by re-serialising it and running
// model::ParseRecord on the text; null gives an empty record.
model::Record DecodeSnapshot(const nlohmann::json& j) {
  if (j.is_null()) return {};
  if (!j.is_object()) throw ShapeError{};
  auto r = model::ParseRecord(j.dump());
  if (!r) throw ShapeError{};
  return std::move(*r);
}

// Rebuilds one alert. Bad and Good are read as 64-bit values and range-checked before narrowing to
// int, so 4294967296 is refused instead of wrapping. Missing members read as zero, which
// ValidAlert then rejects for LastEnd.
std::optional<AlertState> DecodeAlert(const nlohmann::json& j) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) throw ShapeError{};
  AlertState a;
  int64_t bad = Int(Member(j, "Bad")), good = Int(Member(j, "Good"));
  if (bad < INT32_MIN || bad > INT32_MAX || good < INT32_MIN || good > INT32_MAX) {
    throw ShapeError{};
  }
  a.bad = static_cast<int>(bad);
  a.good = static_cast<int>(good);
  a.last_end = Int(Member(j, "LastEnd"));
  a.last_emit = Int(Member(j, "LastEmit"));
  a.firing = Bool(Member(j, "Firing"));
  const nlohmann::json& ev = Member(j, "Event");
  if (!ev.is_null()) {
    if (!ev.is_object()) throw ShapeError{};
    auto e = model::DecodeEvent(ev.dump());
    if (!e) throw ShapeError{};
    a.event = std::move(*e);
  }
  return a;
}

// Checks only JSON shape and types, throwing ShapeError on the first mismatch; value ranges and
// cross-checks against the compiled rules are left to Restore.
Saved Decode(const nlohmann::json& doc) {
  if (!doc.is_object()) throw ShapeError{};
  Saved s;
  s.version = Int(Member(doc, "Version"));
  for (const auto& [id, rj] : Obj(Member(doc, "Rules")).items()) {
    // The entry is created before the null check, so a null rule still counts toward
    // kMaxCheckpointRules and is kept with an empty version.
    SavedRule& r = s.rules[id];
    if (rj.is_null()) continue;
    if (!rj.is_object()) throw ShapeError{};
    r.version = Str(Member(rj, "Version"));
    r.started = Int(Member(rj, "Started"));
    for (const auto& [key, bj] : Obj(Member(rj, "Buckets")).items()) {
      // A null bucket is kept with present false, so Restore refuses it instead of silently
      // dropping it.
      SavedBucket& b = r.buckets[key];
      if (bj.is_null()) continue;
      if (!bj.is_object()) throw ShapeError{};
      b.present = true;
      b.start = Int(Member(bj, "Start"));
      b.end = Int(Member(bj, "End"));
      b.record = DecodeSnapshot(Member(bj, "Record"));
      b.invalid = Bool(Member(bj, "Invalid"));
      const nlohmann::json& aggs = Member(bj, "Aggregates");
      if (!aggs.is_null()) {
        if (!aggs.is_array()) throw ShapeError{};
        for (const auto& aj : aggs) {
          if (!aj.is_object()) throw ShapeError{};
          SavedAggregate a;
          a.n = Int(Member(aj, "N"));
          a.yes = Int(Member(aj, "Yes"));
          a.sum = Float(Member(aj, "Sum"));
          a.max = Float(Member(aj, "Max"));
          a.bytes = Int(Member(aj, "Bytes"));
          const nlohmann::json& d = Member(aj, "Distinct");
          if (!d.is_null()) {
            if (!d.is_object()) throw ShapeError{};
            a.has_distinct = true;
            for (const auto& [k, v] : d.items()) {
              // Each distinct value must be an object or null; only the key itself carries data.
              if (!v.is_object() && !v.is_null()) throw ShapeError{};
              a.distinct.push_back(k);
            }
          }
          b.aggregates.push_back(std::move(a));
        }
      }
    }
    for (const auto& [key, cj] : Obj(Member(rj, "Cooldown")).items()) r.cooldown[key] = Int(cj);
    for (const auto& [key, aj] : Obj(Member(rj, "Alerts")).items()) {
      r.alerts[key] = DecodeAlert(aj);
    }
  }
  for (const auto& [sensor, cj] : Obj(Member(doc, "Clocks")).items()) {
    SavedClock& c = s.clocks[sensor];
    if (cj.is_null()) continue;
    if (!cj.is_object()) throw ShapeError{};
    c.value = Int(Member(cj, "Value"));
    c.idle_base = Int(Member(cj, "IdleBase"));
    c.arrived = Int(Member(cj, "Arrived"));
  }
  return s;
}

// Checks a restored alert against its rule: the key is a digest, LastEnd is a positive multiple of
// the window (with a 1m window 180000000000 passes, 0 or 90000000000 fail), and the bad and good
// counts lie within the lifecycle's trigger and recovery windows. Callers must ensure
// rule.lifecycle is set, since it is dereferenced.
bool ValidAlert(const std::string& key, const std::optional<AlertState>& state, const Rule& rule,
                const internal::ClockMap& clocks) {
  if (!state || !internal::IsDigest(key)) return false;
  const AlertState& a = *state;
  const Lifecycle& lc = *rule.lifecycle;
  if (a.last_end <= 0 || a.last_end % rule.window != 0) return false;
  if (a.bad < 0 || a.bad > lc.trigger_windows || a.good < 0 || a.good > lc.recovery_windows) {
    return false;
  }
  const model::Event& e = a.event;
  // An alert that is not firing must carry no event; a firing one needs an event tied to this rule
  // and to a sensor with a restored clock, 32-character IDs, a digest alert key, a firing or
  // ongoing state, and bounded service and field sizes.
  if (!a.firing) return e.id.empty();
  return clocks.count(e.sensor_id) && e.id.size() == 32 && e.incident_id.size() == 32 &&
         internal::IsDigest(e.alert_key) && e.rule_id == rule.id &&
         (e.alert_state == "firing" || e.alert_state == "ongoing") && e.service.size() <= 256 &&
         e.fields.size() <= 72;
}

}  // namespace

// Serialises all rule state into one JSON text, rules in ID order and buckets and cooldowns in key
// order via Sorted. When the result exceeds CheckpointLimit an error is returned instead.
Result<CheckpointResult> Engine::Checkpoint(const model::Schema& schema) const {
  CheckpointResult res;
  std::string& out = res.bytes;
  out.append("{\"Version\":1,\"Rules\":{");
  // Indices are sorted rather than rules, so rules_[idx] and states_[idx] stay paired.
  std::vector<size_t> order(rules_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return rules_[a].id < rules_[b].id; });
  bool first_rule = true;
  for (size_t idx : order) {
    const Rule& rule = rules_[idx];
    const RuleState& st = states_[idx];
    if (!first_rule) out.push_back(',');
    first_rule = false;
    AppendJSONString(out, rule.id);
    out.append(":{\"Version\":");
    AppendJSONString(out, rule.state_version);

    // Windows whose grouping is no longer safe to store are left out; the
    // rule then restarts as warming so no partial window is judged.
    bool drop_all = false;
    // A group key that the schema no longer has for rule.on, or now marks sensitive, drops every
    // window of the rule.
    for (const auto& g : rule.group) {
      const model::Field* f = model::LookupField(schema, rule.on, g);
      if (!f || f->sensitive) drop_all = true;
    }
    int skipped = 0;
    // Windows are written into their own string first because Started, which precedes them in the
    // output, depends on how many were skipped.
    std::string buckets;
    bool first = true;
    for (const auto* entry : Sorted(st.buckets)) {
      const Bucket& b = entry->second;
      if (drop_all || WindowHoldsCredentials(b)) {
        ++skipped;
        continue;
      }
      if (!first) buckets.push_back(',');
      first = false;
      AppendJSONString(buckets, entry->first);
      buckets.append(":{\"Start\":");
      AppendJSONInt(buckets, b.start);
      buckets.append(",\"End\":");
      AppendJSONInt(buckets, b.end);
      buckets.append(",\"Record\":");
      model::EncodeRecord(buckets, b.record);
      buckets.append(",\"Aggregates\":[");
      for (size_t i = 0; i < b.aggregates.size(); ++i) {
        if (i) buckets.push_back(',');
        AppendAggregate(buckets, b.aggregates[i]);
      }
      buckets.append("],\"Invalid\":");
      buckets.append(b.invalid ? "true" : "false");
      buckets.push_back('}');
    }
    res.skipped_windows += skipped;
    out.append(",\"Started\":");
    AppendJSONInt(out, drop_all || skipped > 0 ? 0 : st.started);
    out.append(",\"Buckets\":{");
    out.append(buckets);
    out.append("},\"Cooldown\":{");
    first = true;
    for (const auto* entry : Sorted(st.cooldown)) {
      if (!first) out.push_back(',');
      first = false;
      AppendJSONString(out, entry->first);
      out.push_back(':');
      AppendJSONInt(out, entry->second);
    }
    out.append("},\"Alerts\":{");
    first = true;
    for (const auto& [group, a] : st.alerts) {
      if (!first) out.push_back(',');
      first = false;
      AppendJSONString(out, group);
      out.push_back(':');
      internal::AppendAlertJSON(out, a);
    }
    out.append("}}");
  }
  out.append("},\"Clocks\":{");
  bool first = true;
  for (const auto& [sensor, c] : *clocks_) {
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, sensor);
    out.append(":{\"Value\":");
    AppendJSONInt(out, c.value);
    out.append(",\"IdleBase\":");
    AppendJSONInt(out, c.idle_base);
    out.append(",\"Arrived\":");
    AppendJSONInt(out, c.arrived);
    out.push_back('}');
  }
  out.append("}}");
  // The size check runs on the finished text, so an oversized checkpoint costs a full
  // serialisation before it is refused.
  if (static_cast<int64_t>(out.size()) > CheckpointLimit(limits_.max_state_bytes)) {
    return Err("rule checkpoint exceeds state budget");
  }
  return res;
}

// Replaces rule state with a checkpoint and returns how many rules took saved state. Everything is
// built in a fresh Engine and moved in only at the end, so any refusal leaves states_, clocks_ and
// state_bytes_ untouched.
Result<int> Engine::Restore(std::string_view bytes, int64_t now_ns) {
  // Empty input restores nothing and is not an error.
  if (bytes.empty()) return 0;
  // Size is checked before parsing, so oversized input is never parsed.
  if (static_cast<int64_t>(bytes.size()) > CheckpointLimit(limits_.max_state_bytes)) {
    return Err("rule checkpoint exceeds state budget");
  }
  Saved saved;
  {
    // Parsing without exceptions yields a discarded value on syntax errors.
    nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
    if (doc.is_discarded()) return Err("invalid rule checkpoint");
    try {
      saved = Decode(doc);
    } catch (const ShapeError&) {
      return Err("invalid rule checkpoint");
    } catch (const nlohmann::json::exception&) {
      return Err("invalid rule checkpoint");
    }
  }
  if (saved.version != 1 || saved.rules.size() > kMaxCheckpointRules ||
      saved.clocks.size() > kMaxSensorClocks) {
    return Err("unsupported or oversized rule checkpoint");
  }

  // The fresh engine is built from the same rules, limits and replay flag at now_ns; restored
  // state is written into it.
  Engine fresh(rules_, limits_, now_ns, replay_);
  internal::ClockMap& clocks = *fresh.clocks_;
  // Clocks are restored first because ValidAlert and the window checks require the sensor to have
  // a clock. A clock is refused when its sensor name exceeds 128 bytes, arrived is not positive or
  // lies more than kMaxClockSkew beyond now_ns, or value is below idle_base.
  for (const auto& [sensor, c] : saved.clocks) {
    if (sensor.size() > 128 || c.arrived <= 0 ||
        c.arrived > internal::SatAdd(now_ns, kMaxClockSkew) || c.value < c.idle_base) {
      return Err("invalid checkpoint clock");
    }
    clocks[sensor] = internal::SensorClock{c.value, c.idle_base, c.arrived};
  }
  int restored = 0;
  int64_t charged = 0;
  const auto max_groups = static_cast<size_t>(limits_.max_groups);
  // Walks the compiled rules, not the saved ones: saved rules with unknown IDs are ignored, and a
  // rule with no entry or a different state_version keeps the fresh state and is not counted.
  for (size_t idx = 0; idx < rules_.size(); ++idx) {
    const Rule& rule = rules_[idx];
    auto sit = saved.rules.find(rule.id);
    if (sit == saved.rules.end() || sit->second.version != rule.state_version) continue;
    const SavedRule& sr = sit->second;
    RuleState& st = fresh.states_[idx];
    // Each map is capped at max_groups, and a start time after now_ns is refused.
    if (sr.buckets.size() > max_groups || sr.cooldown.size() > max_groups ||
        sr.alerts.size() > max_groups || sr.started > now_ns) {
      return Err("invalid checkpoint rule limits");
    }
    // A saved Started of 0 leaves the fresh engine's value in place.
    if (sr.started != 0) st.started = sr.started;
    // Alerts are accepted only on rules with a lifecycle; each one's AlertCost adds to charged.
    for (const auto& [key, a] : sr.alerts) {
      if (!rule.lifecycle || !ValidAlert(key, a, rule, clocks)) {
        return Err("invalid checkpoint alert");
      }
      charged += AlertCost(*a);
      st.alerts.emplace(key, *a);
    }
    // Cooldown end times are copied as they are; only the key is checked. Each entry costs its key
    // length plus 64 bytes.
    for (const auto& [key, end] : sr.cooldown) {
      if (!internal::IsDigest(key)) return Err("invalid checkpoint cooldown key");
      charged += static_cast<int64_t>(key.size()) + 64;
      st.cooldown.emplace(key, end);
    }
    for (const auto& [key, sb] : sr.buckets) {
      int64_t span;
      // A window must span exactly one rule window and start on a multiple of it: with a 1m
      // window, start 120000000000 and end 180000000000 pass, start 90000000000 fails. The
      // subtraction is overflow-checked so extreme values cannot wrap into a match.
      if (!sb.present || rule.window == 0 || __builtin_sub_overflow(sb.end, sb.start, &span) ||
          span != rule.window || sb.start % rule.window != 0 || sb.record.type != rule.on ||
          sb.aggregates.size() != rule.aggregates.size() || key.size() > kMaxBucketKeyBytes) {
        return Err("invalid checkpoint window");
      }
      // The record holds only the group fields, one per group key.
      if (sb.record.fields.size() != rule.group.size()) {
        return Err("invalid checkpoint grouping");
      }
      // The key must match one rebuilt from the record: start 120000000000 with group key G must
      // be stored as "120000000000:G", so a key and its contents cannot disagree.
      std::string group = internal::GroupKeyOf(sb.record, rule.group, nullptr);
      if (group.empty()) return Err("missing checkpoint grouping");
      if (key != std::to_string(sb.start) + ":" + group) {
        return Err("invalid checkpoint window key");
      }
      if (!clocks.count(sb.record.sensor_id)) return Err("checkpoint window has no clock");
      Bucket b;
      b.start = sb.start;
      b.end = sb.end;
      b.record = sb.record;
      b.invalid = sb.invalid;
      for (const auto& sa : sb.aggregates) {
        // Counts must satisfy 0 <= yes <= n, and the distinct set must fit within max_distinct.
        if (sa.n < 0 || sa.yes < 0 || sa.n < sa.yes || sa.bytes < 0 ||
            sa.distinct.size() > static_cast<size_t>(limits_.max_distinct)) {
          return Err("invalid checkpoint aggregate");
        }
        // The saved byte count must equal kDistinctCost per distinct key; for example 3 keys need
        // exactly 3 * kDistinctCost.
        if (sa.bytes != kDistinctCost * static_cast<int64_t>(sa.distinct.size())) {
          return Err("invalid checkpoint distinct budget");
        }
        Aggregate a;
        a.n = sa.n;
        a.yes = sa.yes;
        a.sum = sa.sum;
        a.max = sa.max;
        a.bytes = sa.bytes;
        // use() runs even for an empty set, so a Distinct of {} restores differently from null.
        if (sa.has_distinct) a.distinct.use();
        for (const auto& k : sa.distinct) {
          // Keys must be digests that hex-decode to exactly 32 bytes, the size copied into
          // DistinctKey.
          auto raw = internal::IsDigest(k) ? HexDecode(k) : std::nullopt;
          if (!raw || raw->size() != 32) return Err("invalid checkpoint distinct key");
          DistinctKey dk;
          std::copy(raw->begin(), raw->end(), dk.begin());
          a.distinct.insert(dk);
        }
        b.aggregates.push_back(std::move(a));
      }
      // The bucket's cost is recomputed by BucketCost rather than read from the checkpoint.
      b.bytes = fresh.BucketCost(key, b);
      charged += b.bytes;
      st.buckets.Insert(key, std::move(b));
    }
    ++restored;
  }
  // The total charge is checked once, after all rules, against the current state limit.
  if (charged > limits_.max_state_bytes) {
    return Err("checkpoint exceeds current rule state limits");
  }
  // Scheduling fields on every rule state, restored or not, are reset to empty, unknown or zero.
  for (auto& st : fresh.states_) {
    st.next_end.clear();
    st.next_end_known = false;
    st.next_cooldown = 0;
    st.next_prune = 0;
  }
  // Only here does the engine change; state_bytes_ becomes the charge summed above.
  states_ = std::move(fresh.states_);
  clocks_ = std::move(fresh.clocks_);
  state_bytes_ = charged;
  return restored;
}

}  // namespace vtl::dsl
