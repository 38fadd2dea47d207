// Compiled rules: expressions, lifecycles and the rule itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dsl/lexer.h"
#include "model/value.h"

namespace re2 {
class RE2;
}

namespace vtl::dsl {

enum class ExprKind : uint8_t { kLiteral, kField, kUnary, kBinary, kCall };

// Static types of expressions.
enum class Type : uint8_t { kNil, kString, kNumber, kBool };
std::string_view TypeName(Type t);

// Operators and functions, resolved once at parse/check time so evaluation
// never compares names.
enum class Op : uint8_t {
  kNone,
  // unary
  kNot, kNeg,
  // binary
  kOr, kAnd, kEq, kNe, kLt, kLe, kGt, kGe, kAdd, kSub, kMul, kDiv, kMod,
  // functions
  kContains, kCidrContains, kMatches, kJsonString, kJsonNumber, kJsonBool,
  // aggregates
  kCount, kCountIf, kRatio, kDistinctCount, kSum, kAvg, kMax,
  kUnknownCall,
};

bool IsAggregate(Op op);

struct Expr {
  ExprKind kind = ExprKind::kLiteral;
  std::string op;  // field name, operator text or function name; empty for literals
  Op code = Op::kNone;
  Type type = Type::kNil;
  model::Value value;  // literal value
  std::shared_ptr<const re2::RE2> regex;   // matches: the compiled pattern
  std::vector<std::string> json_pointer;   // json_*: the unescaped reference tokens
  bool json_whole = false;                 // json_*: the empty pointer
  std::vector<std::shared_ptr<Expr>> args;
  Token pos;     // the token at which the node starts
  int id = -1;   // aggregate slot, -1 for other nodes
  int field_slot = -1;  // field nodes: the name's process-wide index (InternField)
};

// A small process-wide index per field name, so evaluation can cache field
// lookups per observation whatever engine or rule file the node came from.
int InternField(std::string_view name);

using ExprPtr = std::shared_ptr<const Expr>;

// The names of the fields an expression reads outside aggregate calls, left
// to right, repeats included.
std::vector<std::string> Sources(const Expr& e);

struct Lifecycle {
  int trigger_windows = 1;
  int recovery_windows = 1;
  ExprPtr recover;
  int64_t repeat = 0;  // ns; 0 = never
};

struct EmitEntry {
  std::string name;
  ExprPtr expr;
  std::vector<std::string> sources;  // Sources(*expr), for the privacy policy
};

struct Rule {
  std::string id;
  std::string on;
  std::string name;
  std::string version;        // 16 hex digits, shared by a file's rules
  std::string state_version;  // 64 hex digits
  std::vector<std::string> group;
  int64_t window = 0;    // ns
  int64_t cooldown = 0;  // ns
  ExprPtr where;         // may be null
  ExprPtr when;
  std::vector<EmitEntry> emit;  // source order; names unique
  std::vector<ExprPtr> aggregates;  // slot order
  std::shared_ptr<const Lifecycle> lifecycle;  // null without one
};

inline constexpr int kMaxRulesPerFile = 256;
inline constexpr int kMaxOutputFields = 64;
inline constexpr int kMaxGroupKeys = 8;
inline constexpr int kMaxExprDepth = 64;
inline constexpr int kMaxExprNodes = 4096;
inline constexpr int64_t kMaxDuration = 3600000000000;  // 1h

}  // namespace vtl::dsl
