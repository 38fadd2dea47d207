// Parser, type checker and the compile entry point.
#include <charconv>
#include <set>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/hash.h"
#include "dsl/compile.h"

namespace vtl::dsl {

// Maps each Type to its DSL spelling. Any value outside the four listed cases falls through the
// switch and is reported as "nil".
std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kNil: return "nil";
    case Type::kString: return "string";
    case Type::kNumber: return "number";
    case Type::kBool: return "bool";
  }
  return "nil";
}

// A range test on the enum values. Whether an op counts as an aggregate therefore depends on the
// order of Op's declarations: any enumerator that lies between kCount and kMax counts.
bool IsAggregate(Op op) { return op >= Op::kCount && op <= Op::kMax; }

namespace {

// Appends the field names that e reads directly, in tree order, keeping duplicates. It does not
// descend into aggregate calls, so a field used only inside count_if(...) or sum(...) is not
// reported. ParseRule relies on this to check the non-aggregate parts of window expressions.
void CollectSources(const Expr& e, std::vector<std::string>& out) {
  if (e.kind == ExprKind::kField) {
    out.push_back(e.op);
    return;
  }
  if (e.kind == ExprKind::kCall && IsAggregate(e.code)) return;
  for (const auto& a : e.args) CollectSources(*a, out);
}

// Higher levels bind tighter, so "a or b and c" groups as a or (b and c). A result of 0 means the
// token is not a binary operator and ends the expression. All comparisons share level 3, so "a < b
// < c" parses as (a < b) < c, which CheckNode then rejects because it compares a bool with a
// number.
int Precedence(std::string_view op) {
  if (op == "or") return 1;
  if (op == "and") return 2;
  if (op == "==" || op == "~=" || op == "<" || op == "<=" || op == ">" || op == ">=") return 3;
  if (op == "+" || op == "-") return 4;
  if (op == "*" || op == "/" || op == "%") return 5;
  return 0;
}

// Unlisted text yields kNone, which CheckNode's binary switch reports as "invalid expression".
Op BinaryOp(std::string_view op) {
  static const std::unordered_map<std::string_view, Op> kOps = {
      {"or", Op::kOr},  {"and", Op::kAnd}, {"==", Op::kEq}, {"~=", Op::kNe},
      {"<", Op::kLt},   {"<=", Op::kLe},   {">", Op::kGt},  {">=", Op::kGe},
      {"+", Op::kAdd},  {"-", Op::kSub},   {"*", Op::kMul}, {"/", Op::kDiv},
      {"%", Op::kMod}};
  auto it = kOps.find(op);
  return it == kOps.end() ? Op::kNone : it->second;
}

// Unlisted names yield kUnknownCall. CheckNode reports these as an unknown function, or with the
// JSON extraction message when the name starts with "json_".
Op CallOp(std::string_view name) {
  static const std::unordered_map<std::string_view, Op> kCalls = {
      {"contains", Op::kContains},
      {"cidr_contains", Op::kCidrContains},
      {"matches", Op::kMatches},
      {"json_string", Op::kJsonString},
      {"json_number", Op::kJsonNumber},
      {"json_bool", Op::kJsonBool},
      {"count", Op::kCount},
      {"count_if", Op::kCountIf},
      {"ratio", Op::kRatio},
      {"distinct_count", Op::kDistinctCount},
      {"sum", Op::kSum},
      {"avg", Op::kAvg},
      {"max", Op::kMax}};
  auto it = kCalls.find(name);
  return it == kCalls.end() ? Op::kUnknownCall : it->second;
}

// Per-pattern memory budget handed to RE2::Options::set_max_mem; a pattern whose compiled form
// needs more fails to compile. The total limit on the next line sums ProgramSize over every
// matches() pattern in the file.
constexpr int64_t kRegexMaxMem = 1 << 20;
constexpr int64_t kMaxRegexProgramTotal = 1 << 20;  // RE2 program instructions
// Larger programs can exhaust the DFA's cache on a 64 KiB value, and RE2 then
// falls back to its NFA: seconds per observation instead of well under a
// millisecond. Measured cliffs start near 530 instructions; this keeps a margin.
constexpr int64_t kMaxRegexProgram = 300;

// Each clause may appear at most once per block, in any order. A word outside the set is rejected
// before its argument is read.
const std::set<std::string_view> kRuleClauses = {"on",     "where",    "when",      "group_by",
                                                 "window", "cooldown", "lifecycle", "emit"};
const std::set<std::string_view> kLifecycleClauses = {"trigger_windows", "recovery_windows",
                                                      "recover_when", "repeat"};
// Allowed values of the emitted severity literal. They are checked only after type checking has
// confirmed that the value is a string literal.
const std::set<std::string_view> kSeverities = {"debug", "info", "warning", "error",
                                                "critical"};

// One Parser walks a whole file's tokens across successive ParseRule calls. The token index and
// regex_program_total_ carry over between rules, while rule_, nodes_ and depth_ are reset per
// rule. toks_ and schema_ are references and must outlive the parser. The loops stop on kEof, and
// Take never moves past it, so the token vector is expected to end with a kEof token.
class Parser {
 public:
  Parser(std::string_view file, const std::vector<Token>& toks, const model::Schema& schema)
      : file_(file), toks_(toks), schema_(schema) {}

  size_t index() const { return i_; }
  const Token& Peek() const { return toks_[i_]; }

  // The returned std::unexpected converts to both Status and any Result<T>, so every parsing step
  // can return it directly.
  std::unexpected<Error> Fail(const Token& t, std::string_view msg) const {
    return std::unexpected(PositionedError(file_, t.line, t.col, msg));
  }

  // Parses one "rule <id> do ... end" block and then validates it. The id, on, group, window,
  // cooldown and name are written into r while parsing, so a failed call can leave r partly
  // filled. The where, when, lifecycle and emit parts are held in locals and committed only after
  // every check passes. Check annotates the trees in place and appends aggregate slots to
  // r.aggregates.
  Status ParseRule(Rule& r) {
    // Check reads rule_->on and rule_->window and appends aggregates through rule_. Resetting the
    // counters makes the expression limits apply per rule, not per file.
    rule_ = &r;
    nodes_ = 0;
    depth_ = 0;
    if (auto s = Need("rule"); !s) return s;
    auto id = String();
    if (!id) return std::unexpected(id.error());
    // The id must be 1 to 128 bytes long. The error points at the token after the string.
    if (id->empty() || id->size() > 128) return Fail(Peek(), "invalid rule ID");
    r.id = std::move(*id);
    if (auto s = Need("do"); !s) return s;

    std::set<std::string> used;
    std::shared_ptr<Expr> where, when;
    std::shared_ptr<Lifecycle> lifecycle;
    std::shared_ptr<Expr> recover;
    std::vector<std::pair<std::string, std::shared_ptr<Expr>>> emit;
    bool has_on = false, has_emit = false;
    // A missing closing "end" ends the loop at kEof and then fails in Need("end") below.
    while (Peek().kind != TokenKind::kEof && Peek().text != "end") {
      const Token& w = Take();
      if (used.count(w.text)) return Fail(w, "duplicate " + w.text);
      if (!kRuleClauses.count(w.text)) return Fail(w, "unknown rule clause " + w.text);
      used.insert(w.text);
      if (w.text == "on") {
        auto s = String();
        if (!s) return std::unexpected(s.error());
        r.on = std::move(*s);
        has_on = true;
      } else if (w.text == "where" || w.text == "when") {
        // Only parsed here. Type checking waits until the whole block is read, because a window
        // clause may come after when, and Check needs r.window to decide whether aggregates are
        // allowed.
        auto e = ParseExpr(0);
        if (!e) return std::unexpected(e.error());
        (w.text == "where" ? where : when) = std::move(*e);
      } else if (w.text == "group_by") {
        // Comma-separated dotted names, for example "group_by host, src.ip". Each name is checked
        // against the schema after the block.
        for (;;) {
          auto f = FieldName();
          if (!f) return std::unexpected(f.error());
          r.group.push_back(std::move(*f));
          if (!Accept(",")) break;
        }
      } else if (w.text == "window" || w.text == "cooldown") {
        auto d = Duration();
        if (!d) return std::unexpected(d.error());
        (w.text == "window" ? r.window : r.cooldown) = *d;
      } else if (w.text == "lifecycle") {
        // recover_when is returned through the separate recover local and attached to the
        // lifecycle only at commit time.
        lifecycle = std::make_shared<Lifecycle>();
        if (auto s = ParseLifecycle(*lifecycle, recover); !s) return s;
      } else {  // emit
        has_emit = true;
        auto name = String();
        if (!name) return std::unexpected(name.error());
        r.name = std::move(*name);
        if (auto s = Need("do"); !s) return s;
        // Output names must be unique within emit. The error points at the token after the
        // repeated name. The size check runs after each append, so the output past
        // kMaxOutputFields is the one that fails.
        std::set<std::string> names;
        while (Peek().kind != TokenKind::kEof && Peek().text != "end") {
          auto f = FieldName();
          if (!f) return std::unexpected(f.error());
          if (names.count(*f)) return Fail(Peek(), "duplicate output field " + *f);
          names.insert(*f);
          if (auto s = Need("="); !s) return s;
          auto e = ParseExpr(0);
          if (!e) return std::unexpected(e.error());
          emit.emplace_back(std::move(*f), std::move(*e));
          if (emit.size() > static_cast<size_t>(kMaxOutputFields)) {
            return Fail(w, "too many output fields");
          }
        }
        if (auto s = Need("end"); !s) return s;
      }
    }
    if (auto s = Need("end"); !s) return s;
    // The token after the rule's closing "end" serves as the position for every rule-level error
    // below.
    const Token& after = Peek();

    // Rule checks.
    if (!has_on || r.on == model::kCommonType || !schema_.count(r.on)) {
      return Fail(after, "unknown observation type " + r.on);
    }
    // A rule without when or emit fails here even when its other clauses are valid.
    if (!when || !has_emit) return Fail(after, "rule requires when and emit");
    for (const auto& g : r.group) {
      const model::Field* f = model::LookupField(schema_, r.on, g);
      if (!f) return Fail(after, "unknown group field " + g);
      if (f->sensitive) return Fail(after, "sensitive content cannot be a group key");
    }
    // The count check comes after the per-key lookups, so an unknown or sensitive key is reported
    // first.
    if (r.group.size() > static_cast<size_t>(kMaxGroupKeys)) {
      return Fail(after, "maximum eight group keys");
    }
    // window and cooldown exclude each other, and group_by needs one of them. For example,
    // group_by host with window "1m" passes, but group_by host alone fails. A lifecycle
    // additionally needs a window.
    if (r.window > 0 && r.cooldown > 0) {
      return Fail(after, "cooldown only applies to rules without a window");
    }
    if (!r.group.empty() && r.window == 0 && r.cooldown == 0) {
      return Fail(after, "group_by requires window or cooldown");
    }
    if (lifecycle && (r.window == 0 || r.cooldown > 0)) {
      return Fail(after, "lifecycle requires a window and no cooldown");
    }

    // where is checked with allow_agg false, so aggregates there are rejected. when and recover
    // may use them when the rule has a window. Because aggregate ids are handed out in check
    // order, when's aggregates are numbered before recover's, and both before emit's.
    for (auto* cond : {&where, &when, &recover}) {
      if (!*cond) continue;
      if (auto s = Check(**cond, cond != &where); !s) return s;
      if ((*cond)->type != Type::kBool) return Fail((*cond)->pos, "condition requires bool");
    }
    for (auto& [name, e] : emit) {
      if (auto s = Check(*e, true); !s) return s;
      // severity and message must be fixed string literals, not computed values.
      if ((name == "severity" || name == "message") &&
          !(e->kind == ExprKind::kLiteral && e->type == Type::kString)) {
        return Fail(e->pos, name + " must be a string literal");
      }
    }
    // In window rules, the parts of when, recover and emit outside aggregates may read only group
    // keys or sensor_id, service and protocol. With group_by host, "count() > 5 and user == \"x\""
    // fails on user, while "count_if(user == \"x\") > 5" passes because Sources skips aggregate
    // arguments.
    if (r.window > 0) {
      std::set<std::string_view> plain = {"sensor_id", "service", "protocol"};
      for (const auto& g : r.group) plain.insert(g);
      std::vector<const Expr*> exprs;
      if (recover) exprs.push_back(recover.get());
      exprs.push_back(when.get());
      for (auto& [name, e] : emit) exprs.push_back(e.get());
      for (const Expr* e : exprs) {
        for (const auto& s : Sources(*e)) {
          if (!plain.count(s)) {
            return Fail(e->pos, "window expression requires a group key or aggregate: " + s);
          }
        }
      }
    }
    // Runs after the literal check above, so the as_string call on a severity value always sees a
    // string literal.
    for (auto& [name, e] : emit) {
      if (name == "severity" && !kSeverities.count(e->value.as_string())) {
        return Fail(e->pos, "invalid severity");
      }
    }

    // Commit point: everything below follows the checks. Each emit entry also keeps its list of
    // direct field sources.
    r.where = where;
    r.when = when;
    if (lifecycle) {
      lifecycle->recover = recover;
      r.lifecycle = lifecycle;
    }
    for (auto& [name, e] : emit) r.emit.push_back({name, e, Sources(*e)});
    return {};
  }

 private:
  // At kEof the index stays put, so repeated Take calls keep returning the same end token.
  const Token& Take() {
    const Token& t = toks_[i_];
    if (t.kind != TokenKind::kEof) ++i_;
    return t;
  }
  bool Accept(std::string_view text) {
    if (Peek().kind == TokenKind::kEof || Peek().text != text) return false;
    ++i_;
    return true;
  }
  Status Need(std::string_view text) {
    if (!Accept(text)) return Fail(Peek(), fmt::format("expected {}", text));
    return {};
  }
  Result<std::string> String() {
    if (Peek().kind != TokenKind::kString) return Fail(Peek(), "expected string");
    return Take().text;
  }
  // Joins dotted identifiers: the tokens a . b . c give "a.b.c". A dot followed by a
  // non-identifier fails.
  Result<std::string> FieldName() {
    if (Peek().kind != TokenKind::kIdent) return Fail(Peek(), "expected field name");
    std::string name = Take().text;
    while (Accept(".")) {
      if (Peek().kind != TokenKind::kIdent) return Fail(Peek(), "expected field name");
      name += '.';
      name += Take().text;
    }
    return name;
  }
  // The string's text goes through ParseDuration. It must parse, be greater than 0, and be at most
  // kMaxDuration.
  Result<int64_t> Duration() {
    if (Peek().kind != TokenKind::kString) return Fail(Peek(), "expected string");
    const Token& t = Take();
    auto d = ParseDuration(t.text);
    if (!d || *d <= 0 || *d > kMaxDuration) {
      return Fail(t, "duration must be positive and at most 1h");
    }
    return *d;
  }

  // Fills lc and returns recover_when separately through recover. Every clause is optional except
  // recover_when, which is required after the closing "end".
  Status ParseLifecycle(Lifecycle& lc, std::shared_ptr<Expr>& recover) {
    if (auto s = Need("do"); !s) return s;
    std::set<std::string> used;
    while (Peek().kind != TokenKind::kEof && Peek().text != "end") {
      const Token& w = Take();
      if (used.count(w.text)) return Fail(w, "duplicate lifecycle clause");
      if (!kLifecycleClauses.count(w.text)) return Fail(w, "unknown lifecycle clause " + w.text);
      used.insert(w.text);
      if (w.text == "trigger_windows" || w.text == "recovery_windows") {
        const Token& n = Take();
        // Accepts only number tokens of 1 to 6 characters with no '.', which keeps std::stoi
        // within int before the range check. For example, "3" passes, "2.0" is rejected, and "0"
        // and "121" fail the 1..120 range.
        bool ok = n.kind == TokenKind::kNumber && !n.text.empty() && n.text.size() <= 6 &&
                  n.text.find('.') == std::string::npos;
        int v = ok ? std::stoi(n.text) : 0;
        if (!ok || v < 1 || v > 120) {
          return Fail(n, "consecutive windows must be an integer 1..120");
        }
        (w.text == "trigger_windows" ? lc.trigger_windows : lc.recovery_windows) = v;
      } else if (w.text == "recover_when") {
        auto e = ParseExpr(0);
        if (!e) return std::unexpected(e.error());
        recover = std::move(*e);
      } else {
        // The only clause left in kLifecycleClauses is repeat.
        auto d = Duration();
        if (!d) return std::unexpected(d.error());
        lc.repeat = *d;
      }
    }
    if (auto s = Need("end"); !s) return s;
    if (!recover) return Fail(Peek(), "lifecycle requires explicit recover_when");
    return {};
  }

  // Precedence climbing; the depth and node counters bound the recursion
  // and the tree a hostile file can build.
  Result<std::shared_ptr<Expr>> ParseExpr(int min_level) {
    // nodes_ counts every ParseExpr call in the rule, including those for parentheses and
    // operands. depth_ counts the current nesting.
    ++nodes_;
    ++depth_;
    // Restores depth_ on every return path, including early error returns, so sibling subtrees do
    // not add to each other's depth.
    struct DepthGuard {
      int& d;
      ~DepthGuard() { --d; }
    } guard{depth_};
    if (depth_ > kMaxExprDepth || nodes_ > kMaxExprNodes) {
      return Fail(Peek(), "expression complexity limit exceeded");
    }
    auto node = std::make_shared<Expr>();
    const Token& t = Take();
    node->pos = t;
    if (t.kind == TokenKind::kString) {
      node->kind = ExprKind::kLiteral;
      node->type = Type::kString;
      node->value = model::Value(t.text);
    } else if (t.kind == TokenKind::kNumber) {
      node->kind = ExprKind::kLiteral;
      node->type = Type::kNumber;
      double v = 0;
      std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
      node->value = model::Value(v);
    } else if (t.text == "true" || t.text == "false") {
      node->kind = ExprKind::kLiteral;
      node->type = Type::kBool;
      node->value = model::Value(t.text == "true");
    } else if (t.text == "nil") {
      node->kind = ExprKind::kLiteral;
      node->type = Type::kNil;
    } else if (t.text == "not" || t.text == "-") {
      node->kind = ExprKind::kUnary;
      node->op = t.text;
      node->code = t.text == "not" ? Op::kNot : Op::kNeg;
      auto arg = ParseExpr(6);
      if (!arg) return arg;
      node->args.push_back(std::move(*arg));
    } else if (t.text == "(") {
      auto inner = ParseExpr(0);
      if (!inner) return inner;
      if (auto s = Need(")"); !s) return std::unexpected(s.error());
      node = std::move(*inner);
    } else if (t.kind == TokenKind::kIdent) {
      node->kind = ExprKind::kField;
      node->op = t.text;
      while (Accept(".")) {
        if (Peek().kind != TokenKind::kIdent) return Fail(Peek(), "expected field name");
        node->op += '.';
        node->op += Take().text;
      }
      if (Accept("(")) {
        node->kind = ExprKind::kCall;
        node->code = CallOp(node->op);
        // "f()" gives a call with no arguments. Otherwise, arguments are full expressions
        // separated by commas.
        if (!Accept(")")) {
          for (;;) {
            auto arg = ParseExpr(0);
            if (!arg) return arg;
            node->args.push_back(std::move(*arg));
            if (!Accept(",")) break;
          }
          if (auto s = Need(")"); !s) return std::unexpected(s.error());
        }
      }
    } else {
      return Fail(t, "expected expression");
    }

    // Precedence climbing. Because the right operand is parsed with level + 1, operators of equal
    // level associate to the left. For "a - b - c": a is parsed, then "-" (level 4) parses b with
    // a floor of 5, which stops at the second "-", giving a-b. The loop then sees "-" again and
    // builds (a-b)-c.
    for (;;) {
      const Token& op = Peek();
      if (op.kind == TokenKind::kEof) break;
      int level = Precedence(op.text);
      // Stops at a non-operator (level 0) or at an operator weaker than the floor the caller set.
      if (level == 0 || level < min_level) break;
      Take();
      auto right = ParseExpr(level + 1);
      if (!right) return right;
      auto bin = std::make_shared<Expr>();
      bin->kind = ExprKind::kBinary;
      bin->op = op.text;
      bin->code = BinaryOp(op.text);
      bin->pos = op;
      bin->args.push_back(std::move(node));
      bin->args.push_back(std::move(*right));
      node = std::move(bin);
    }
    return node;
  }

  // Checks the literal JSON pointer in args[1]. It must be empty or start with '/', be at most 512
  // bytes with at most 32 slashes, and have every '~' followed by '0' or '1'. The method then
  // stores the unescaped reference tokens on the call.
  Status CheckJsonPointer(Expr& call) {
    const Expr& p = *call.args[1];
    const std::string& ptr = p.value.as_string();
    size_t slashes = 0;
    for (char c : ptr) slashes += c == '/';
    if (ptr.size() > 512 || (!ptr.empty() && ptr[0] != '/') || slashes > 32) {
      return Fail(call.pos, "invalid or excessive JSON pointer");
    }
    for (size_t i = 0; i < ptr.size(); ++i) {
      if (ptr[i] == '~' && (i + 1 >= ptr.size() || (ptr[i + 1] != '0' && ptr[i + 1] != '1'))) {
        return Fail(call.pos, "invalid JSON pointer escape");
      }
    }
    // An empty pointer selects the whole value and leaves json_pointer empty.
    call.json_whole = ptr.empty();
    if (!ptr.empty()) {
      // Splits on '/' after the leading slash. "/a~1b/c~0" yields "a/b" and "c~", and a trailing
      // slash in "/a/" yields "a" and "".
      size_t start = 1;
      for (;;) {
        size_t end = ptr.find('/', start);
        std::string tok = ptr.substr(start, end == std::string::npos ? std::string::npos
                                                                      : end - start);
        std::string un;
        for (size_t i = 0; i < tok.size(); ++i) {
          // The escape scan above guarantees that '~' is followed by '0' or '1', so anything other
          // than '1' decodes to '~'.
          if (tok[i] == '~' && i + 1 < tok.size()) {
            un += tok[i + 1] == '1' ? '/' : '~';
            ++i;
          } else {
            un += tok[i];
          }
        }
        call.json_pointer.push_back(std::move(un));
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
    return {};
  }

  // The walk recurses once per tree level, and left-associative chains make
  // trees as deep as the node limit, so the recursive part keeps a small
  // frame and the per-node work lives in the helpers.
  Status Check(Expr& e, bool allow_agg) {
    if (e.kind == ExprKind::kLiteral) return {};
    if (e.kind == ExprKind::kField) return CheckField(e);
    bool agg = e.kind == ExprKind::kCall && IsAggregate(e.code);
    if (agg && (!allow_agg || rule_->window == 0)) return AggregateNotAllowed(e);
    for (auto& a : e.args) {
      if (auto s = Check(*a, allow_agg && !agg); !s) return s;
    }
    return agg ? CheckAggregate(e) : CheckNode(e);
  }

  // Resolves the dotted name against the rule's on type and stores the slot from InternField. A
  // schema type other than string, number or bool becomes kNil.
  [[gnu::noinline]] Status CheckField(Expr& e) {
    const model::Field* f = model::LookupField(schema_, rule_->on, e.op);
    if (!f) return Fail(e.pos, "unknown field " + e.op);
    e.field_slot = InternField(e.op);
    e.type = f->type == "string"   ? Type::kString
             : f->type == "number" ? Type::kNumber
             : f->type == "bool"   ? Type::kBool
                                   : Type::kNil;
    return {};
  }

  [[gnu::noinline]] Status AggregateNotAllowed(const Expr& e) {
    return Fail(e.pos,
                "aggregate requires a window and cannot appear in where or another aggregate");
  }

  // count takes no arguments, count_if and ratio need a bool, sum, avg and max need a number, and
  // distinct_count accepts one argument of any type. Each aggregate yields a number. Its id is its
  // index in rule_->aggregates, assigned in check order.
  [[gnu::noinline]] Status CheckAggregate(Expr& e) {
    if (e.code == Op::kCount) {
      if (!e.args.empty()) return Fail(e.pos, "count takes no arguments");
    } else {
      if (e.args.size() != 1) return Fail(e.pos, e.op + " requires one argument");
      Type at = e.args[0]->type;
      if ((e.code == Op::kCountIf || e.code == Op::kRatio) && at != Type::kBool) {
        return Fail(e.pos, e.op + " requires bool");
      }
      if ((e.code == Op::kSum || e.code == Op::kAvg || e.code == Op::kMax) &&
          at != Type::kNumber) {
        return Fail(e.pos, e.op + " requires number");
      }
    }
    e.type = Type::kNumber;
    e.id = static_cast<int>(rule_->aggregates.size());
    // The slot list points into the rule's own trees, which it outlives never.
    rule_->aggregates.push_back(std::shared_ptr<const Expr>(std::shared_ptr<Expr>(), &e));
    return {};
  }

  [[gnu::noinline]] Status CheckNode(Expr& e) {
    auto type_of = [&](size_t i) { return e.args[i]->type; };
    if (e.kind == ExprKind::kUnary) {
      if (e.code == Op::kNot) {
        if (type_of(0) != Type::kBool) return Fail(e.pos, "not requires bool");
        e.type = Type::kBool;
      } else {
        if (type_of(0) != Type::kNumber) return Fail(e.pos, "- requires number");
        e.type = Type::kNumber;
      }
      return {};
    }
    if (e.kind == ExprKind::kBinary) {
      Type a = type_of(0), b = type_of(1);
      switch (e.code) {
        case Op::kLt: case Op::kLe: case Op::kGt: case Op::kGe:
          // Ordering needs two strings or two numbers: "a" < "b" passes, 1 < "b" fails, and bools
          // cannot be ordered.
          if (a != b || (a != Type::kString && a != Type::kNumber)) {
            return Fail(e.pos, "comparison requires matching strings or numbers");
          }
          e.type = Type::kBool;
          return {};
        case Op::kAnd: case Op::kOr:
          if (a != Type::kBool || b != Type::kBool) {
            return Fail(e.pos, e.op + " requires bool operands");
          }
          e.type = Type::kBool;
          return {};
        case Op::kEq: case Op::kNe:
          // Either side may be nil, so x == nil passes for any type of x, while "a" == 1 fails.
          if (a != b && a != Type::kNil && b != Type::kNil) {
            return Fail(e.pos, "incompatible equality operands");
          }
          e.type = Type::kBool;
          return {};
        case Op::kAdd: case Op::kSub: case Op::kMul: case Op::kDiv: case Op::kMod:
          if (a != Type::kNumber || b != Type::kNumber) {
            return Fail(e.pos, "arithmetic requires numbers");
          }
          e.type = Type::kNumber;
          return {};
        default:
          return Fail(e.pos, "invalid expression");
      }
    }
    // Function calls.
    auto two_strings = [&] {
      // Also enforces exactly two arguments.
      return e.args.size() == 2 && type_of(0) == Type::kString && type_of(1) == Type::kString;
    };
    switch (e.code) {
      case Op::kContains:
      case Op::kCidrContains:
        if (!two_strings()) return Fail(e.pos, e.op + " requires two strings");
        e.type = Type::kBool;
        return {};
      case Op::kMatches: {
        if (!two_strings()) return Fail(e.pos, e.op + " requires two strings");
        // Requiring a literal lets the pattern be compiled once here and kept on the node in
        // e.regex.
        if (e.args[1]->kind != ExprKind::kLiteral) {
          return Fail(e.pos, "regex pattern must be a literal");
        }
        // Each pattern gets a bounded compile and match budget, and the
        // programs of one file a bounded total, so a file of thousands of
        // large patterns cannot take the process's memory.
        RE2::Options opts;
        opts.set_log_errors(false);
        opts.set_max_mem(kRegexMaxMem);
        auto re = std::make_shared<RE2>(e.args[1]->value.as_string(), opts);
        if (!re->ok()) return Fail(e.pos, "invalid regex: " + re->error());
        if (re->ProgramSize() > kMaxRegexProgram) {
          return Fail(e.pos, "invalid regex: pattern too large (" +
                                 std::to_string(re->ProgramSize()) + " program instructions, limit " +
                                 std::to_string(kMaxRegexProgram) + ")");
        }
        // The running total spans every rule in the file and keeps counting even when a later
        // check in the same rule fails.
        regex_program_total_ += re->ProgramSize();
        if (regex_program_total_ > kMaxRegexProgramTotal) {
          return Fail(e.pos, "invalid regex: the file's patterns exceed the size limit");
        }
        e.regex = std::move(re);
        e.type = Type::kBool;
        return {};
      }
      case Op::kJsonString:
      case Op::kJsonNumber:
      case Op::kJsonBool: {
        // The first argument may be any string expression. The pointer must be a string literal so
        // it can be validated and split now.
        if (e.args.size() != 2 || type_of(0) != Type::kString ||
            e.args[1]->kind != ExprKind::kLiteral || type_of(1) != Type::kString) {
          return Fail(e.pos, "JSON extraction requires a string and literal JSON pointer");
        }
        if (auto s = CheckJsonPointer(e); !s) return s;
        e.type = e.code == Op::kJsonString   ? Type::kString
                 : e.code == Op::kJsonNumber ? Type::kNumber
                                             : Type::kBool;
        return {};
      }
      default:
        // An unknown name such as json_array(x, "/a") gets the JSON message rather than "unknown
        // function".
        if (e.op.starts_with("json_")) {
          return Fail(e.pos, "JSON extraction requires a string and literal JSON pointer");
        }
        return Fail(e.pos, "unknown function " + e.op);
    }
  }

  std::string_view file_;
  const std::vector<Token>& toks_;
  size_t i_ = 0;
  const model::Schema& schema_;
  Rule* rule_ = nullptr;
  int nodes_ = 0;
  int depth_ = 0;
  int64_t regex_program_total_ = 0;  // over the whole file
};

}  // namespace

// Public wrapper over CollectSources. ParseRule also uses it to store each emit field's sources.
std::vector<std::string> Sources(const Expr& e) {
  std::vector<std::string> out;
  CollectSources(e, out);
  return out;
}

// Lexes the whole text, then parses rules until kEof. Every rule receives the same version, the
// first 16 hex characters of the file's SHA-256. state_version hashes the schema JSON plus only
// that rule's tokens (kind and text), so it changes when the schema or that rule changes, but not
// when other rules change or token positions move.
Result<std::vector<Rule>> Compile(std::string_view file, std::string_view text,
                                  const model::Schema& schema) {
  auto toks = Lex(file, text);
  if (!toks) return std::unexpected(toks.error());
  std::string version = Sha256Hex(text).substr(0, 16);
  std::string schema_json;
  model::EncodeSchema(schema_json, schema);

  std::vector<Rule> rules;
  std::set<std::string> ids;
  Parser p(file, *toks, schema);
  while (p.Peek().kind != TokenKind::kEof) {
    size_t start = p.index();
    Rule r;
    if (auto s = p.ParseRule(r); !s) return std::unexpected(s.error());
    // The duplicate is detected after the second rule has fully parsed and been checked, and it is
    // reported at the token after it.
    if (ids.count(r.id)) return p.Fail(p.Peek(), "duplicate rule ID " + r.id);
    ids.insert(r.id);
    r.version = version;
    Sha256Hasher h;
    h.Update(schema_json);
    std::string piece;
    // Each token is hashed as "<kind length>:<kind><text length>:" followed by its text, so token
    // boundaries cannot shift. For example, kind "word" with text "ab" gives "4:word2:" and then
    // "ab".
    for (size_t i = start; i < p.index(); ++i) {
      const Token& t = (*toks)[i];
      std::string_view kind = TokenKindName(t.kind);
      piece = fmt::format("{}:{}{}:", kind.size(), kind, t.text.size());
      h.Update(piece);
      h.Update(t.text);
    }
    r.state_version = HexEncode(h.Finish());
    rules.push_back(std::move(r));
    // Checked after the push, so the error comes with the first rule beyond kMaxRulesPerFile.
    if (rules.size() > static_cast<size_t>(kMaxRulesPerFile)) {
      return p.Fail(p.Peek(), "maximum 256 rules per file");
    }
  }
  return rules;
}

}  // namespace vtl::dsl
