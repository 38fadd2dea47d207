// Evaluation of compiled expressions over one observation, and the window
// aggregates they read.
#pragma once

#include <algorithm>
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

  static Val Bool(bool v) {
    Val r;
    r.kind = kBool;
    r.b = v;
    return r;
  }
  static Val Number(double v) {
    Val r;
    r.kind = kNumber;
    r.d = v;
    return r;
  }
  static Val String(std::string_view v) {
    Val r;
    r.kind = kString;
    r.s = v;
    return r;
  }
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

// The distinct-value digests of one slot: absent until first used, then a
// flat open-addressing table (linear probing on the digest's first word, at
// most three quarters full) kept out of line so a window's slots stay one
// cache line each. An all-zero slot is empty; the all-zero digest itself is
// held by a flag.
class DistinctSet {
 public:
  DistinctSet() = default;
  DistinctSet(const DistinctSet& o)
      : slots_(o.cap_ ? std::make_unique<DistinctKey[]>(o.cap_) : nullptr),
        cap_(o.cap_),
        size_(o.size_),
        used_(o.used_),
        zero_(o.zero_) {
    if (cap_) std::copy(o.slots_.get(), o.slots_.get() + cap_, slots_.get());
  }
  DistinctSet& operator=(const DistinctSet& o) {
    if (this != &o) *this = DistinctSet(o);
    return *this;
  }
  DistinctSet(DistinctSet&&) noexcept = default;
  DistinctSet& operator=(DistinctSet&&) noexcept = default;

  bool used() const { return used_; }
  size_t size() const { return size_; }
  void use() { used_ = true; }
  bool contains(const DistinctKey& k) const {
    if (IsZero(k)) return zero_;
    if (!cap_) return false;
    const DistinctKey* s = Probe(slots_.get(), cap_, k);
    return !IsZero(*s);
  }
  // Adds k (marks the set used); false when it was there.
  bool insert(const DistinctKey& k) {
    used_ = true;
    if (IsZero(k)) {
      if (zero_) return false;
      zero_ = true;
      ++size_;
      return true;
    }
    if ((size_ + 1) * 4 > static_cast<size_t>(cap_) * 3) Grow();
    DistinctKey* s = Probe(slots_.get(), cap_, k);
    if (!IsZero(*s)) return false;
    *s = k;
    ++size_;
    return true;
  }
  template <class F>
  void ForEach(F&& f) const {
    if (zero_) f(DistinctKey{});
    for (uint32_t i = 0; i < cap_; ++i) {
      if (!IsZero(slots_[i])) f(slots_[i]);
    }
  }

  friend bool operator==(const DistinctSet& a, const DistinctSet& b) {
    if (a.used_ != b.used_ || a.size_ != b.size_ || a.zero_ != b.zero_) return false;
    for (uint32_t i = 0; i < a.cap_; ++i) {
      if (!IsZero(a.slots_[i]) && !b.contains(a.slots_[i])) return false;
    }
    return true;
  }

 private:
  static bool IsZero(const DistinctKey& k) {
    uint64_t w[4];
    __builtin_memcpy(w, k.data(), sizeof w);
    return (w[0] | w[1] | w[2] | w[3]) == 0;
  }
  // The slot holding k, or the empty slot where it would go.
  static DistinctKey* Probe(DistinctKey* slots, uint32_t cap, const DistinctKey& k) {
    size_t mask = cap - 1;
    for (size_t i = DistinctKeyHash{}(k)&mask;; i = (i + 1) & mask) {
      if (IsZero(slots[i]) || slots[i] == k) return &slots[i];
    }
  }
  void Grow() {
    uint32_t cap = cap_ ? cap_ * 2 : 8;
    auto slots = std::make_unique<DistinctKey[]>(cap);  // zeroed: all empty
    for (uint32_t i = 0; i < cap_; ++i) {
      if (!IsZero(slots_[i])) *Probe(slots.get(), cap, slots_[i]) = slots_[i];
    }
    slots_ = std::move(slots);
    cap_ = cap;
  }

  std::unique_ptr<DistinctKey[]> slots_;
  uint32_t cap_ = 0;
  uint32_t size_ = 0;
  bool used_ = false;
  bool zero_ = false;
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

// The aggregate slots of one window: a few held inline, so a window's node
// and its slots share cache lines; more go to the heap.
class AggregateSlots {
 public:
  static constexpr size_t kInline = 3;
  AggregateSlots() = default;
  AggregateSlots(const AggregateSlots& o) { *this = o; }
  AggregateSlots& operator=(const AggregateSlots& o) {
    if (this == &o) return *this;
    heap_.clear();
    for (size_t i = 0; i < kInline; ++i) inline_[i] = o.inline_[i];
    heap_ = o.heap_;
    n_ = o.n_;
    return *this;
  }
  AggregateSlots(AggregateSlots&&) noexcept = default;
  AggregateSlots& operator=(AggregateSlots&&) noexcept = default;

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  // Grows to n default slots (never shrinks).
  void resize(size_t n) {
    while (n_ < n) push_back(Aggregate());
  }
  void push_back(Aggregate a) {
    if (n_ < kInline) {
      inline_[n_] = std::move(a);
    } else {
      heap_.push_back(std::move(a));
    }
    ++n_;
  }
  Aggregate& operator[](size_t i) { return i < kInline ? inline_[i] : heap_[i - kInline]; }
  const Aggregate& operator[](size_t i) const {
    return i < kInline ? inline_[i] : heap_[i - kInline];
  }

 private:
  std::array<Aggregate, kInline> inline_{};
  std::vector<Aggregate> heap_;
  size_t n_ = 0;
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
  const AggregateSlots* aggs = nullptr;        // null outside windows
  std::deque<std::string>* scratch = nullptr;  // owns extracted JSON strings
  FieldCache* fields = nullptr;                // only for the current observation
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
