// Evaluation of compiled expressions over one observation, and the window
// aggregates they read.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dsl/rule.h"
#include "model/record.h"

namespace vtl::dsl {

// The result of an expression: absent (a missing field, nil, an undefined
// operation), a boolean, a number or a string. Strings borrow from the
// observation, the rule or the evaluation's scratch space.
struct Val {
  enum Kind : uint8_t { kAbsent, kBool, kNumber, kString };
  Kind kind = kAbsent;
  bool b = false;
  double d = 0;
  std::string_view s;

  static Val Bool(bool v) { Val r; r.kind = kBool; r.b = v; return r; }
  static Val Number(double v) { Val r; r.kind = kNumber; r.d = v; return r; }
  static Val String(std::string_view v) { Val r; r.kind = kString; r.s = v; return r; }
  static Val From(model::ValueRef v);
  bool truth() const { return kind == kBool && b; }
  model::Value ToValue() const;
};

using DistinctKey = std::array<uint8_t, 32>;
struct DistinctKeyHash {
  size_t operator()(const DistinctKey& k) const {
    size_t h;
    static_assert(sizeof h <= sizeof(DistinctKey));
    __builtin_memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

// The distinct-value digests of one slot: absent until first used, and kept
// out of line so a window's slots stay a few cache lines.
class DistinctSet {
 public:
  using Set = std::unordered_set<DistinctKey, DistinctKeyHash>;
  DistinctSet() = default;
  DistinctSet(const DistinctSet& o) : set_(o.set_ ? std::make_unique<Set>(*o.set_) : nullptr) {}
  DistinctSet& operator=(const DistinctSet& o) {
    set_ = o.set_ ? std::make_unique<Set>(*o.set_) : nullptr;
    return *this;
  }
  DistinctSet(DistinctSet&&) noexcept = default;
  DistinctSet& operator=(DistinctSet&&) noexcept = default;

  bool used() const { return set_ != nullptr; }
  size_t size() const { return set_ ? set_->size() : 0; }
  bool contains(const DistinctKey& k) const { return set_ && set_->count(k); }
  Set& use() {
    if (!set_) set_ = std::make_unique<Set>();
    return *set_;
  }
  const Set* get() const { return set_.get(); }

  friend bool operator==(const DistinctSet& a, const DistinctSet& b) {
    if (!a.set_ || !b.set_) return a.used() == b.used();
    return *a.set_ == *b.set_;
  }

 private:
  std::unique_ptr<Set> set_;
};

// One aggregate slot of one window.
struct Aggregate {
  int64_t n = 0;
  int64_t yes = 0;
  double sum = 0;
  double max = 0;
  DistinctSet distinct;
  int64_t bytes = 0;  // state bytes charged for distinct

  friend bool operator==(const Aggregate&, const Aggregate&) = default;
};

inline constexpr int64_t kDistinctCost = 64 + 64;  // digest text + overhead

// Field lookups of the current observation, by InternField slot; an entry
// is valid while its generation matches.
struct FieldCache {
  struct Entry {
    uint64_t gen = 0;
    Val v;
  };
  uint64_t gen = 1;
  std::vector<Entry> entries;
};

// The digest of the last distinct value of the current observation: rules
// that count the same field's distinct values hash it once.
struct DistinctMemo {
  bool valid = false;
  Val::Kind kind = Val::kAbsent;
  std::string text;
  double d = 0;
  bool b = false;
  DistinctKey key{};
};

// JSON documents parsed from the current observation's strings, so several
// json_* calls over one field parse it once.
struct JsonMemo {
  struct Entry {
    const char* data = nullptr;
    size_t size = 0;
    std::shared_ptr<const nlohmann::json> doc;  // null: not valid JSON
  };
  std::vector<Entry> entries;  // cleared per observation; a few at most
};

struct EvalContext {
  const model::Record* rec = nullptr;
  const std::vector<Aggregate>* aggs = nullptr;  // null outside windows
  std::deque<std::string>* scratch = nullptr;    // owns extracted JSON strings
  FieldCache* fields = nullptr;                  // only for the current observation
  DistinctMemo* memo = nullptr;
  JsonMemo* json = nullptr;
};

Val Eval(const Expr& e, EvalContext& ctx);

// Adds one observation to a slot; false when a limit or the budget refuses
// it (the window is then invalid).
bool AddAggregate(const Expr& call, Aggregate& a, int max_distinct, int64_t budget,
                  EvalContext& ctx);
Val AggregateValue(const Expr& call, const Aggregate& a);

// The digest a distinct value is known by: SHA-256 of "<type>:<text>".
DistinctKey DistinctDigest(const Val& v);

// True when prefix (an IP prefix) contains address; false when either does
// not parse, the families differ or the address carries a zone.
bool CidrContains(std::string_view prefix, std::string_view address);

}  // namespace vtl::dsl
