/*
 * Evaluates compiled expression trees against one observation and keeps the per-window aggregate
 * slots those expressions read. Eval dispatches on the node kind. Literals and fields become a
 * Val, And and Or short-circuit, and comparisons and arithmetic give an absent Val when the kinds
 * do not fit or a result is not finite. Calls go to EvalCall, which reads an aggregate slot by the
 * node's id or runs the string, regex, CIDR and JSON functions. The EvalContext carries caches
 * that are meant to hold only for the current observation: field values by generation, parsed JSON
 * documents and the last distinct digest. AddAggregate folds one observation into a slot, and
 * AggregateValue reads the slot back.
 */
#include "dsl/expression.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/hash.h"
#include "base/json.h"

namespace vtl::dsl {

// Booleans, numbers and strings map one to one; every other record kind becomes absent.
Val Val::From(model::ValueRef v) {
  switch (v.kind()) {
    case model::ValueKind::kBool:
      return Bool(v.as_bool());
    case model::ValueKind::kNumber:
      return Number(v.as_number());
    case model::ValueKind::kString:
      return String(v.as_string());
    default:
      return Val();
  }
}

model::Value Val::ToValue() const {
  switch (kind) {
    case kBool:
      return model::Value(b);
    case kNumber:
      return model::Value(d);
    case kString:
      return model::Value(s);
    default:
      return model::Value();
  }
}

namespace {

bool Finite(double d) { return std::isfinite(d); }

// Values of different kinds are never equal, so the number 1 and the string "1" differ, while two
// absent values are equal; kEq and kNe rely on this, so a missing field compares equal to another
// missing field.
bool Equal(const Val& a, const Val& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Val::kAbsent:
      return true;
    case Val::kBool:
      return a.b == b.b;
    case Val::kNumber:
      return a.d == b.d;
    case Val::kString:
      return a.s == b.s;
  }
  return false;
}

// Only string/string and number/number pairs are ordered; any mixed pair gives absent. The string
// result of compare() is folded to -1, 0 or 1 so the shared switch below can test its sign.
Val Compare(Op op, const Val& a, const Val& b) {
  int c;
  if (a.kind == Val::kString && b.kind == Val::kString) {
    c = a.s.compare(b.s);
    c = c < 0 ? -1 : c > 0 ? 1 : 0;
  } else if (a.kind == Val::kNumber && b.kind == Val::kNumber) {
    switch (op) {
      case Op::kLt:
        return Val::Bool(a.d < b.d);
      case Op::kLe:
        return Val::Bool(a.d <= b.d);
      case Op::kGt:
        return Val::Bool(a.d > b.d);
      default:
        return Val::Bool(a.d >= b.d);
    }
  } else {
    return Val();
  }
  // Reached only for strings; the default arm stands for kGe, since Eval sends only the four
  // ordering operators here.
  switch (op) {
    case Op::kLt:
      return Val::Bool(c < 0);
    case Op::kLe:
      return Val::Bool(c <= 0);
    case Op::kGt:
      return Val::Bool(c > 0);
    default:
      return Val::Bool(c >= 0);
  }
}

// Both operands must be numbers. Division or modulo by zero gives absent, and so does any
// non-finite result; for example 1e308 * 10 overflows to infinity and yields absent. Every
// operator not listed above is computed as fmod.
Val Arith(Op op, const Val& a, const Val& b) {
  if (a.kind != Val::kNumber || b.kind != Val::kNumber) return Val();
  double r;
  switch (op) {
    case Op::kAdd:
      r = a.d + b.d;
      break;
    case Op::kSub:
      r = a.d - b.d;
      break;
    case Op::kMul:
      r = a.d * b.d;
      break;
    case Op::kDiv:
      if (b.d == 0) return Val();
      r = a.d / b.d;
      break;
    default:
      if (b.d == 0) return Val();
      r = std::fmod(a.d, b.d);
      break;
  }
  if (!Finite(r)) return Val();
  return Val::Number(r);
}

// "N" or "N/bits" parts of an IP literal; false for zones and bad forms.
bool ParseAddr(std::string_view s, int& family, uint8_t out[16]) {
  // Rejects empty text, text over 64 bytes and any '%' zone suffix. The text is then copied into a
  // NUL-terminated buffer because inet_pton reads a C string, and 65 bytes holds 64 characters
  // plus the terminator. A colon selects IPv6 (16 bytes written), and anything else is tried as
  // IPv4 (4 bytes).
  if (s.empty() || s.size() > 64 || s.find('%') != std::string_view::npos) return false;
  char buf[65];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  if (s.find(':') != std::string_view::npos) {
    family = 6;
    return inet_pton(AF_INET6, buf, out) == 1;
  }
  family = 4;
  return inet_pton(AF_INET, buf, out) == 1;
}

// Documents over 64 KiB give absent. The memo is keyed by the string's data pointer and size, not
// its content, so a hit means the very same borrowed string; the scan keeps the last matching
// entry.
[[gnu::noinline]] Val JsonExtract(const Expr& e, const Val& doc, EvalContext& ctx) {
  if (doc.kind != Val::kString || doc.s.size() > 65536) return Val();
  std::shared_ptr<const nlohmann::json> parsed;
  JsonMemo::Entry* memo = nullptr;
  if (ctx.json) {
    for (auto& entry : ctx.json->entries) {
      if (entry.data == doc.s.data() && entry.size == doc.s.size()) memo = &entry;
    }
  }
  if (memo) {
    parsed = memo->doc;
  } else {
    // With exceptions disabled, parse returns a discarded value on bad input instead of throwing.
    // The null result is memoised as well, so invalid JSON is not parsed again; once 8 entries
    // exist, further documents are parsed on every call.
    auto j = std::make_shared<nlohmann::json>(nlohmann::json::parse(doc.s, nullptr, false));
    if (!j->is_discarded()) parsed = std::move(j);
    if (ctx.json && ctx.json->entries.size() < 8) {
      ctx.json->entries.push_back({doc.s.data(), doc.s.size(), parsed});
    }
  }
  if (!parsed) return Val();
  const nlohmann::json* cur = parsed.get();
  // Each pointer token selects an object key or an array index. An index must be 1 to 19 decimal
  // digits with no leading zero (so "0" is allowed and "01" is not), must fit uint64_t and must
  // lie within the array. Any other node type along the path gives absent.
  if (!e.json_whole) {
    for (const std::string& tok : e.json_pointer) {
      if (cur->is_object()) {
        auto it = cur->find(tok);
        if (it == cur->end()) return Val();
        cur = &*it;
      } else if (cur->is_array()) {
        if (tok.empty() || tok.size() > 19 || (tok.size() > 1 && tok[0] == '0')) return Val();
        uint64_t idx = 0;
        auto r = std::from_chars(tok.data(), tok.data() + tok.size(), idx);
        if (r.ec != std::errc() || r.ptr != tok.data() + tok.size()) return Val();
        if (idx >= cur->size()) return Val();
        cur = &(*cur)[idx];
      } else {
        return Val();
      }
    }
  }
  switch (e.code) {
    case Op::kJsonString:
      if (!cur->is_string()) return Val();
      // The extracted string is moved into the scratch deque so the returned view stays valid
      // after this call, because push_back on a deque keeps references to its existing elements
      // valid.
      ctx.scratch->push_back(cur->get<std::string>());
      return Val::String(ctx.scratch->back());
    case Op::kJsonNumber: {
      if (!cur->is_number()) return Val();
      double d = cur->get<double>();
      return Finite(d) ? Val::Number(d) : Val();
    }
    default:
      if (!cur->is_boolean()) return Val();
      return Val::Bool(cur->get<bool>());
  }
}

// An aggregate call reads its slot by e.id and gives absent outside a window or when the id is out
// of range. For the other calls the first argument is evaluated up front, and the string functions
// answer false rather than absent when an operand is not a string.
[[gnu::noinline]] Val EvalCall(const Expr& e, EvalContext& ctx) {
  if (IsAggregate(e.code)) {
    if (!ctx.aggs || e.id < 0 || static_cast<size_t>(e.id) >= ctx.aggs->size()) return Val();
    return AggregateValue(e, (*ctx.aggs)[static_cast<size_t>(e.id)]);
  }
  Val a = e.args.empty() ? Val() : Eval(*e.args[0], ctx);
  switch (e.code) {
    case Op::kContains: {
      Val b = Eval(*e.args[1], ctx);
      if (a.kind != Val::kString || b.kind != Val::kString) return Val::Bool(false);
      return Val::Bool(a.s.find(b.s) != std::string_view::npos);
    }
    case Op::kMatches:
      if (a.kind != Val::kString || !e.regex) return Val::Bool(false);
      // The regex is compiled in advance on the node. PartialMatch succeeds when the pattern
      // matches anywhere in the string unless the pattern itself is anchored.
      return Val::Bool(RE2::PartialMatch(a.s, *e.regex));
    case Op::kCidrContains: {
      Val b = Eval(*e.args[1], ctx);
      if (a.kind != Val::kString || b.kind != Val::kString) return Val::Bool(false);
      return Val::Bool(CidrContains(a.s, b.s));
    }
    case Op::kJsonString:
    case Op::kJsonNumber:
    case Op::kJsonBool:
      return JsonExtract(e, a, ctx);
    default:
      return Val();
  }
}

// When a cache and slot exist, an entry is fresh only while its gen equals the cache's gen, so
// bumping cache->gen invalidates every entry at once. The vector grows lazily to slot + 1, and
// missing fields are cached as absent too.
[[gnu::noinline]] Val EvalField(const Expr& e, EvalContext& ctx) {
  FieldCache* cache = ctx.fields;
  if (cache && e.field_slot >= 0) {
    auto slot = static_cast<size_t>(e.field_slot);
    if (slot >= cache->entries.size()) cache->entries.resize(slot + 1);
    FieldCache::Entry& entry = cache->entries[slot];
    if (entry.gen == cache->gen) return entry.v;
    auto v = ctx.rec->Get(e.op);
    entry.gen = cache->gen;
    entry.v = v ? Val::From(*v) : Val();
    return entry.v;
  }
  auto v = ctx.rec->Get(e.op);
  if (!v) return Val();
  return Val::From(*v);
}

// Numbers are compared by their bits, so 0.0 and -0.0 count as different values, and a hit means
// the digest input is identical. An absent value never matches.
bool SameValue(const DistinctMemo& m, const Val& v) {
  if (!m.valid || m.kind != v.kind) return false;
  switch (v.kind) {
    case Val::kString:
      return m.text == v.s;
    case Val::kNumber:
      return std::memcmp(&m.d, &v.d, sizeof m.d) == 0;
    case Val::kBool:
      return m.b == v.b;
    default:
      return false;
  }
}

}  // namespace

// One process-wide name-to-slot table guarded by a mutex and never destroyed. Slots are handed out
// in first-seen order (0, 1, 2, …), and repeating a name returns its earlier slot.
int InternField(std::string_view name) {
  static std::mutex mu;
  static auto* names = new std::unordered_map<std::string, int>();
  std::lock_guard<std::mutex> lock(mu);
  auto it = names->find(std::string(name));
  if (it != names->end()) return it->second;
  int slot = static_cast<int>(names->size());
  names->emplace(std::string(name), slot);
  return slot;
}

bool CidrContains(std::string_view prefix, std::string_view address) {
  size_t slash = prefix.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view bits_text = prefix.substr(slash + 1);
  if (bits_text.empty() || bits_text.size() > 3 || (bits_text.size() > 1 && bits_text[0] == '0')) {
    return false;
  }
  int bits = 0;
  auto r = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (r.ec != std::errc() || r.ptr != bits_text.data() + bits_text.size()) return false;
  uint8_t p[16], a[16];
  int pf, af;
  if (!ParseAddr(prefix.substr(0, slash), pf, p) || !ParseAddr(address, af, a)) return false;
  if (pf != af) return false;
  int max_bits = pf == 4 ? 32 : 128;
  if (bits > max_bits) return false;
  for (int i = 0; i < bits / 8; ++i) {
    if (p[i] != a[i]) return false;
  }
  if (bits % 8) {
    // Keeps the top bits % 8 bits of the partial byte; 12 bits leaves 4, so the mask is 0xF0.
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - bits % 8));
    if ((p[bits / 8] & mask) != (a[bits / 8] & mask)) return false;
  }
  return true;
}

// Absent passes through unary operators. Not of a non-boolean is true, because truth() is false
// for every value except a true Bool, and negation needs a number. And and Or always return a
// Bool, treat absent as false and evaluate the right side only when it decides the result. Eq and
// Ne accept absent operands, but ordering comparisons give absent if either side is absent.
Val Eval(const Expr& e, EvalContext& ctx) {
  switch (e.kind) {
    case ExprKind::kLiteral:
      return Val::From(e.value.ref());
    case ExprKind::kField:
      return EvalField(e, ctx);
    case ExprKind::kUnary: {
      Val x = Eval(*e.args[0], ctx);
      if (x.kind == Val::kAbsent) return x;
      if (e.code == Op::kNot) return Val::Bool(!x.truth());
      if (x.kind != Val::kNumber) return Val();
      return Val::Number(-x.d);
    }
    case ExprKind::kBinary: {
      if (e.code == Op::kAnd) {
        if (!Eval(*e.args[0], ctx).truth()) return Val::Bool(false);
        return Val::Bool(Eval(*e.args[1], ctx).truth());
      }
      if (e.code == Op::kOr) {
        if (Eval(*e.args[0], ctx).truth()) return Val::Bool(true);
        return Val::Bool(Eval(*e.args[1], ctx).truth());
      }
      Val a = Eval(*e.args[0], ctx);
      Val b = Eval(*e.args[1], ctx);
      switch (e.code) {
        case Op::kEq:
          return Val::Bool(Equal(a, b));
        case Op::kNe:
          return Val::Bool(!Equal(a, b));
        case Op::kLt:
        case Op::kLe:
        case Op::kGt:
        case Op::kGe:
          if (a.kind == Val::kAbsent || b.kind == Val::kAbsent) return Val();
          return Compare(e.code, a, b);
        default:
          return Arith(e.code, a, b);
      }
    }
    case ExprKind::kCall:
      return EvalCall(e, ctx);
  }
  return Val();
}

// The type prefix keeps values of different kinds apart, so the string "1" and the number 1 hash
// differently. AddAggregate never passes an absent value here, because it skips those before
// digesting.
DistinctKey DistinctDigest(const Val& v) {
  std::string text;
  switch (v.kind) {
    case Val::kString:
      text.reserve(7 + v.s.size());
      text.append("string:");
      text.append(v.s);
      break;
    case Val::kNumber:
      text.append("float64:");
      AppendJSONNumber(text, v.d);
      break;
    case Val::kBool:
      text.append(v.b ? "bool:true" : "bool:false");
      break;
    default:
      break;
  }
  return Sha256(text);
}

// Count increments n without evaluating anything. For every other aggregate an absent argument is
// skipped entirely and leaves n unchanged, and each present value increments n before its
// kind-specific step.
bool AddAggregate(const Expr& call, Aggregate& a, int max_distinct, int64_t budget,
                  EvalContext& ctx) {
  if (call.code == Op::kCount) {
    ++a.n;
    return true;
  }
  Val v = Eval(*call.args[0], ctx);
  if (v.kind == Val::kAbsent) return true;
  ++a.n;
  switch (call.code) {
    case Op::kCountIf:
    case Op::kRatio:
      if (v.truth()) ++a.yes;
      return true;
    case Op::kDistinctCount: {
      DistinctKey k;
      if (ctx.memo && SameValue(*ctx.memo, v)) {
        k = ctx.memo->key;
      } else {
        k = DistinctDigest(v);
        if (ctx.memo) {
          DistinctMemo& m = *ctx.memo;
          m.valid = true;
          m.kind = v.kind;
          // The memo keeps its own copy of the string, so later comparisons do not depend on the
          // borrowed view.
          m.text.assign(v.kind == Val::kString ? v.s : std::string_view());
          m.d = v.d;
          m.b = v.b;
          m.key = k;
        }
      }
      // A key already in the set is accepted free of charge. A new key is refused once the set
      // holds max_distinct keys or when budget is below kDistinctCost; otherwise it is inserted
      // and charged.
      if (a.distinct.contains(k)) return true;
      if (a.distinct.size() >= static_cast<size_t>(max_distinct) || budget < kDistinctCost) {
        return false;
      }
      a.distinct.insert(k);
      a.bytes += kDistinctCost;
      return true;
    }
    default: {  // sum, avg, max
      // Sum, avg and max refuse non-numbers. A sum that overflows to a non-finite value is reset
      // to 0 and refused. Because n was already incremented, the first counted value (n == 1) sets
      // max whatever the old max held.
      if (v.kind != Val::kNumber) return false;
      a.sum += v.d;
      if (!Finite(a.sum)) {
        a.sum = 0;
        return false;
      }
      if (a.n == 1 || v.d > a.max) a.max = v.d;
      return true;
    }
  }
}

// Ratio is yes / n, so 3 true values out of 4 gives 0.75, and an empty slot gives absent; avg and
// max are absent on an empty slot too, while count, count_if and distinct report 0.
Val AggregateValue(const Expr& call, const Aggregate& a) {
  switch (call.code) {
    case Op::kCount:
      return Val::Number(static_cast<double>(a.n));
    case Op::kCountIf:
      return Val::Number(static_cast<double>(a.yes));
    case Op::kRatio:
      if (a.n == 0) return Val();
      return Val::Number(static_cast<double>(a.yes) / static_cast<double>(a.n));
    case Op::kDistinctCount:
      return Val::Number(static_cast<double>(a.distinct.size()));
    case Op::kSum:
      return Finite(a.sum) ? Val::Number(a.sum) : Val();
    case Op::kAvg: {
      if (a.n <= 0) return Val();
      double q = a.sum / static_cast<double>(a.n);
      return Finite(q) ? Val::Number(q) : Val();
    }
    case Op::kMax:
      if (a.n <= 0) return Val();
      return Val::Number(a.max);
    default:
      return Val();
  }
}

}  // namespace vtl::dsl
