/*
 * Tests the rule compiler and ParseDuration against model::DefaultSchema. Error cases mark the
 * expected position in the source with an '@', which Expected strips and turns into a line and
 * byte column, so each case checks the exact "rules.vtl:line:col: message" text. Other tests print
 * compiled condition trees with Dump and compare their prefix forms, probe size and regex limits
 * at and just past each bound, and check how the two rule version hashes react to reformatting,
 * token changes and schema changes.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "dsl/compile.h"
#include "model/schema.h"

namespace vtl::dsl {
namespace {

// Sources mark the expected error position with '@'; the marker is removed
// before compiling and its line and byte column become the expected
// position.
struct ErrorCase {
  // Source text holding exactly one '@' marker.
  std::string src;
  // Message expected after the computed position prefix.
  std::string msg;
};

// Returns the full expected error and strips the marker from src in place. Columns count bytes, so
// a tab or each byte of a multi-byte character adds one. For "rule @x" the marker sits at index 5,
// giving "rules.vtl:1:6: expected string" and leaving src as "rule x".
std::string Expected(std::string& src, const std::string& msg) {
  size_t at = src.find('@');
  EXPECT_NE(at, std::string::npos) << src;
  int line = 1, col = 1;
  for (size_t i = 0; i < at; ++i) {
    if (src[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  src.erase(at, 1);
  return "rules.vtl:" + std::to_string(line) + ":" + std::to_string(col) + ": " + msg;
}

// kHttp is 34 bytes, so a when clause after it begins at column 35 and its expression at column
// 40; the regex and size tests rely on that column.
const std::string kHttp = R"(rule "r" do on "http.transaction" )";
// Closes a rule with an empty emit block; cases that put '@' after it expect the error at end of
// input, where whole-rule checks are reported.
const std::string kEmit = R"( emit "e" do end end)";
// Windowed, grouped prefix for aggregate and window-expression cases.
const std::string kWin = R"(rule "r" do on "http.transaction" group_by http.host window "1m" )";

TEST(Compile, Errors) {
  std::vector<ErrorCase> cases = {
      // Lexical errors, at the first byte of the token being read.
      {R"(@"abc)", "unterminated string"},
      {R"(@"ab\)", "unterminated string"},
      {R"(@'a\q')", "unsupported string escape"},
      {"rule @\"a\nb\"", "newline in string"},
      {R"(rule "x" do when a @!= b end)", "unexpected character"},
      {R"(@~)", "unexpected character"},
      {"rule \"x\" do when a @\xff end", "unexpected character"},
      {R"(@1.2.3)", "invalid number"},
      // Grammar.
      {"@foo", "expected rule"},
      {"rule @x", "expected string"},
      {R"(rule "x" @x)", "expected do"},
      {"rule \"x\" do\n  on @5 end", "expected string"},
      {R"(rule "" @do end)", "invalid rule ID"},
      {"rule \"" + std::string(129, 'a') + "\" @do end", "invalid rule ID"},
      {R"(rule "x" do on "a" @on "b" end)", "duplicate on"},
      {R"(rule "x" do @foo end)", "unknown rule clause foo"},
      {R"(rule "x" do on "http.transaction"@)", "expected end"},
      {R"(rule "x" do emit "e" do a @5 end end)", "expected ="},
      {R"(rule "x" do emit "e" do a = 1 a @= 2 end end)", "duplicate output field a"},
      {R"(rule "x" do when x . @5 end)", "expected field name"},
      {R"(rule "x" do group_by @5 end)", "expected field name"},
      {R"(rule "x" do when @) end)", "expected expression"},
      {R"(rule "x" do when (true @end)", "expected )"},
      {R"(rule "x" do window @60 end)", "expected string"},
      {R"(rule "x" do window @"0s" end)", "duration must be positive and at most 1h"},
      {R"(rule "x" do window @"-1m" end)", "duration must be positive and at most 1h"},
      {R"(rule "x" do window @"61m" end)", "duration must be positive and at most 1h"},
      {R"(rule "x" do window @"1h0m1s" end)", "duration must be positive and at most 1h"},
      {R"(rule "x" do cooldown @"soon" end)", "duration must be positive and at most 1h"},
      {R"(rule "x" do lifecycle do trigger_windows @0 end end)",
       "consecutive windows must be an integer 1..120"},
      {R"(rule "x" do lifecycle do recovery_windows @121 end end)",
       "consecutive windows must be an integer 1..120"},
      {R"(rule "x" do lifecycle do trigger_windows @2.0 end end)",
       "consecutive windows must be an integer 1..120"},
      {R"(rule "x" do lifecycle do repeat "1m" @repeat "1m" end end)",
       "duplicate lifecycle clause"},
      {R"(rule "x" do lifecycle do @foo end end)", "unknown lifecycle clause foo"},
      {R"(rule "x" do lifecycle do repeat "1m" end @end)",
       "lifecycle requires explicit recover_when"},
      // Rule checks after the closing end.
      {R"(rule "x" do on "nope" when true emit "e" do end end@)",
       "unknown observation type nope"},
      {R"(rule "x" do when true emit "e" do end end@)", "unknown observation type "},
      {R"(rule "x" do on "*" when true emit "e" do end end@)", "unknown observation type *"},
      {kHttp + R"(emit "e" do end end@)", "rule requires when and emit"},
      {kHttp + R"(when true end@)", "rule requires when and emit"},
      {kHttp + R"(group_by nope cooldown "1m" when true)" + kEmit + "@",
       "unknown group field nope"},
      {kHttp + R"(group_by http.path cooldown "1m" when true)" + kEmit + "@",
       "sensitive content cannot be a group key"},
      {kHttp + R"(group_by a1.x, service, protocol, http.host, http.method, http.status,
          http.version, source.ip, destination.ip cooldown "1m" when true)" + kEmit + "@",
       "unknown group field a1.x"},
      {kHttp + R"(group_by sensor_id, service, protocol, http.host, http.method, http.status,
          http.version, source.ip, destination.ip cooldown "1m" when true)" + kEmit + "@",
       "maximum eight group keys"},
      {kHttp + R"(window "1m" cooldown "1m" when true)" + kEmit + "@",
       "cooldown only applies to rules without a window"},
      {kHttp + R"(group_by http.host when true)" + kEmit + "@",
       "group_by requires window or cooldown"},
      {kHttp + R"(when true lifecycle do recover_when true end)" + kEmit + "@",
       "lifecycle requires a window and no cooldown"},
      // Type checks, at the offending node.
      {kWin + R"(where @count() > 1 when true)" + kEmit,
       "aggregate requires a window and cannot appear in where or another aggregate"},
      {kWin + R"(when sum(@count()) > 1)" + kEmit,
       "aggregate requires a window and cannot appear in where or another aggregate"},
      {kHttp + R"(when @count() > 1)" + kEmit,
       "aggregate requires a window and cannot appear in where or another aggregate"},
      {kWin + R"(when @count(1) > 0)" + kEmit, "count takes no arguments"},
      {kWin + R"(when @sum() > 0)" + kEmit, "sum requires one argument"},
      {kWin + R"(when @distinct_count(http.host, http.host) > 0)" + kEmit,
       "distinct_count requires one argument"},
      {kWin + R"(when @ratio(duration_ms) > 0)" + kEmit, "ratio requires bool"},
      {kWin + R"(when @count_if(http.method) > 0)" + kEmit, "count_if requires bool"},
      {kWin + R"(when @avg(http.method) > 0)" + kEmit, "avg requires number"},
      {kWin + R"(when @max(error) > 0)" + kEmit, "max requires number"},
      {kHttp + R"(when http.method @== 1)" + kEmit, "incompatible equality operands"},
      {kHttp + R"(when "1" @== 1)" + kEmit, "incompatible equality operands"},
      {kHttp + R"(when @not http.method)" + kEmit, "not requires bool"},
      {kHttp + R"(when @-http.method == 1)" + kEmit, "- requires number"},
      {kHttp + R"(when http.method @< 1)" + kEmit,
       "comparison requires matching strings or numbers"},
      {kHttp + R"(when error @< true)" + kEmit,
       "comparison requires matching strings or numbers"},
      {kHttp + R"(when http.method @and true)" + kEmit, "and requires bool operands"},
      {kHttp + R"(when true @or 1)" + kEmit, "or requires bool operands"},
      {kHttp + R"(when duration_ms @+ "a" == 1)" + kEmit, "arithmetic requires numbers"},
      {kHttp + R"(when @contains(http.method))" + kEmit, "contains requires two strings"},
      {kHttp + R"(when @cidr_contains(1, "a"))" + kEmit, "cidr_contains requires two strings"},
      {kHttp + R"(when @matches(http.method, 1))" + kEmit, "matches requires two strings"},
      {kHttp + R"(when @matches(http.method, http.host))" + kEmit,
       "regex pattern must be a literal"},
      {kHttp + R"(when @json_number(http.response) > 0)" + kEmit,
       "JSON extraction requires a string and literal JSON pointer"},
      {kHttp + R"(when @json_number(http.response, http.host) > 0)" + kEmit,
       "JSON extraction requires a string and literal JSON pointer"},
      {kHttp + R"(when @json_number(http.response, "a/b") > 0)" + kEmit,
       "invalid or excessive JSON pointer"},
      {kHttp + R"(when @json_number(http.response, "/a~2") > 0)" + kEmit,
       "invalid JSON pointer escape"},
      {kHttp + R"(when @json_bool(http.response, "/a~"))" + kEmit, "invalid JSON pointer escape"},
      {kHttp + R"(when @json_string(http.response, ")" + std::string(33, '/') + R"(") == "")" +
           kEmit,
       "invalid or excessive JSON pointer"},
      {kHttp + R"(when @json_foo(http.response, "/a"))" + kEmit,
       "JSON extraction requires a string and literal JSON pointer"},
      {kHttp + R"(when @foo(1))" + kEmit, "unknown function foo"},
      {kHttp + R"(when @nope == 1)" + kEmit, "unknown field nope"},
      {R"(rule "r" do on "dns.transaction" when @http.method == "GET")" + kEmit,
       "unknown field http.method"},
      {kHttp + R"(when @duration_ms)" + kEmit, "condition requires bool"},
      {kHttp + R"(where duration_ms @+ 1 when true)" + kEmit, "condition requires bool"},
      {kWin + R"(when count() > 0 lifecycle do recover_when @count() end)" + kEmit,
       "condition requires bool"},
      {kHttp + R"(when true emit "e" do message = @http.host end end)",
       "message must be a string literal"},
      {kHttp + R"(when true emit "e" do message = "a" @+ "b" end end)",
       "arithmetic requires numbers"},
      {kHttp + R"(when true emit "e" do severity = @"fatal" end end)", "invalid severity"},
      {kWin + R"(when http.method @== "GET")" + kEmit,
       "window expression requires a group key or aggregate: http.method"},
      {kWin + R"(when count() > 0 emit "e" do m = @duration_ms end end)",
       "window expression requires a group key or aggregate: duration_ms"},
      {kWin + R"(when count() > 0 lifecycle do recover_when error @and count() > 1 end)" + kEmit,
       "window expression requires a group key or aggregate: error"},
      // Expression limits, at the current token.
      {kHttp + "when " + std::string(64, '(') + "@true" + std::string(64, ')') + kEmit,
       "expression complexity limit exceeded"},
      {kHttp + "when not not not not not not not not not not not not not not not not "
               "not not not not not not not not not not not not not not not not "
               "not not not not not not not not not not not not not not not not "
               "not not not not not not not not not not not not not not not not @true" + kEmit,
       "expression complexity limit exceeded"},
      // File-level checks.
      {R"(rule "a" do on "connection" when true emit "e" do end end
          rule "a" do on "connection" when true emit "e" do end end@)",
       "duplicate rule ID a"},
  };
  model::Schema schema = model::DefaultSchema();
  for (auto& c : cases) {
    // Expected erases the marker, so it works on a copy of the case source.
    std::string src = c.src;
    std::string want = Expected(src, c.msg);
    auto r = Compile("rules.vtl", src, schema);
    // A case that compiles is a failure in itself; the loop goes on so every case gets reported.
    if (r) {
      ADD_FAILURE() << "compiled: " << src;
      continue;
    }
    EXPECT_EQ(r.error().message(), want) << src;
  }
}

TEST(Compile, InvalidRegexCarriesCompilerMessage) {
  // '(' is an unbalanced group; the error sits at matches, column 40, and the rest of the message
  // comes from the regex compiler, so only the prefix is fixed.
  auto r = Compile("rules.vtl", R"(rule "r" do on "http.transaction" when matches(http.method, "(") emit "e" do end end)",
                   model::DefaultSchema());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("rules.vtl:1:40: invalid regex: ")) << r.error().message();
}

TEST(Compile, RegexBudget) {
  model::Schema schema = model::DefaultSchema();
  // One pattern too large for its own budget.
  auto big = Compile("rules.vtl", R"x(rule "r" do on "http.transaction" when matches(http.host, "(((a{100}){100}){100})") emit "e" do end end)x",
                     schema);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().message().starts_with("rules.vtl:1:40: invalid regex: ")) << big.error().message();
  // Many patterns that each fit, beyond the file's total.
  std::string text;
  for (int i = 0; i < 256; ++i) {
    text += "rule \"r" + std::to_string(i) + "\" do on \"http.transaction\" when ";
    for (int j = 0; j < 16; ++j) text += std::string(j ? " or " : "") + "matches(http.host, \"[a-z]{280}[0-9]\")";
    text += " emit \"e\" do end end\n";
  }
  auto many = Compile("rules.vtl", text, schema);
  ASSERT_FALSE(many);
  EXPECT_NE(many.error().message().find(": invalid regex: the file's patterns exceed the size limit"),
            std::string::npos)
      << many.error().message();
}

TEST(Compile, RegexTooLargeForFastMatchingIsRefused) {
  model::Schema schema = model::DefaultSchema();
  // Builds a one-rule file whose matches call starts at column 40.
  auto rule = [](const std::string& pattern) {
    return "rule \"r\" do on \"http.transaction\" when matches(http.host, \"" + pattern +
           "\") emit \"e\" do end end";
  };
  // Seconds per 64 KiB value once RE2 leaves its DFA for the NFA.
  auto slow = Compile("rules.vtl", rule("(.*a){1000}"), schema);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(),
            "rules.vtl:1:40: invalid regex: pattern too large (11004 program instructions, limit "
            "300)");
  auto over = Compile("rules.vtl", rule("[a-z]{297}"), schema);  // 301 instructions
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "rules.vtl:1:40: invalid regex: pattern too large (301 program instructions, limit "
            "300)");
  auto at_limit = Compile("rules.vtl", rule("[a-z]{296}"), schema);  // 300
  EXPECT_TRUE(at_limit) << at_limit.error().message();
}

TEST(Compile, SizeLimits) {
  model::Schema schema = model::DefaultSchema();
  // Exactly 1 MiB of spaces is allowed and compiles to no rules; one more byte fails at 1:1.
  std::string text(1048576, ' ');
  auto ok = Compile("rules.vtl", text, schema);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->empty());
  text.push_back(' ');
  EXPECT_EQ(Compile("rules.vtl", text, schema).error().message(),
            "rules.vtl:1:1: rule file exceeds 1 MiB");

  std::string lit(65536, 'x');
  EXPECT_TRUE(Compile("rules.vtl", R"(rule "r" do on "http.transaction" when http.method == ")" +
                                       lit + R"(" emit "e" do end end)",
                      schema));
  // One byte over the 64 KiB literal limit fails at the opening quote, column 3; the size error is
  // reported rather than the stray x being judged as grammar.
  EXPECT_EQ(Compile("rules.vtl", "x \"" + lit + "y\"", schema).error().message(),
            "rules.vtl:1:3: string literal exceeds 64 KiB");

  // 65536 tokens reach the grammar, which rejects the first '(' at 1:1; a 65537th token fails the
  // token count at its own column.
  std::string tokens(65536, '(');
  EXPECT_EQ(Compile("rules.vtl", tokens, schema).error().message(),
            "rules.vtl:1:1: expected rule");
  tokens.push_back('(');
  EXPECT_EQ(Compile("rules.vtl", tokens, schema).error().message(),
            "rules.vtl:1:65537: too many tokens");

  // 4096 expression nodes pass, the 4097th fails at its token.
  std::string sum = "1";
  // Appends 4094 more "+1" terms: 4095 operands in 8189 bytes.
  for (int i = 1; i < 4095; ++i) sum += "+1";
  std::string rule = R"(rule "r" do on "http.transaction" when )" + sum + R"( > 0 emit "e" do end end)";
  EXPECT_TRUE(Compile("rules.vtl", rule, schema)) << "4095 operands and the comparison";
  rule = R"(rule "r" do on "http.transaction" when )" + sum + R"(+1 > 0 emit "e" do end end)";
  auto r = Compile("rules.vtl", rule, schema);
  ASSERT_FALSE(r);
  // The error column is 40 where the expression starts, plus 8191 bytes for the 4096 terms, plus 3
  // for " > ", which lands on the final 0.
  EXPECT_EQ(r.error().message(), "rules.vtl:1:" + std::to_string(40 + 8191 + 3) +
                                     ": expression complexity limit exceeded");

  std::string many;
  // 257 one-line rules; cutting at the last "rule" leaves 256, which pass. With all 257 the error
  // is at 258:1, the end of input after the last newline.
  for (int i = 0; i < 257; ++i) {
    many += "rule \"r" + std::to_string(i) + "\" do on \"connection\" when true emit \"e\" do end end\n";
  }
  auto last = many.rfind("rule");
  auto r256 = Compile("rules.vtl", many.substr(0, last), schema);
  ASSERT_TRUE(r256);
  EXPECT_EQ(r256->size(), 256u);
  EXPECT_EQ(Compile("rules.vtl", many, schema).error().message(),
            "rules.vtl:258:1: maximum 256 rules per file");

  std::string fields;
  // 65 output fields fail, reported at the emit keyword in column 39 rather than at the 65th
  // field.
  for (int i = 0; i < 65; ++i) fields += " f" + std::to_string(i) + " = 1";
  EXPECT_EQ(Compile("rules.vtl", R"(rule "r" do on "connection" when true emit "e" do)" + fields + " end end", schema)
                .error()
                .message(),
            "rules.vtl:1:39: too many output fields");
}

TEST(Compile, EmptyAndCommentOnlyFiles) {
  // Comments start with -- and run to end of line.
  for (std::string text : {"", "  \n\t", "-- just a comment\n-- another"}) {
    auto r = Compile("rules.vtl", text, model::DefaultSchema());
    ASSERT_TRUE(r) << text;
    EXPECT_TRUE(r->empty());
  }
}

// Prints an expression tree in prefix form. Number literals are cast to long long, so 2.5 prints
// as 2; strings are quoted without escaping, so 'a"b' prints as "a"b". Operator nodes append #id
// when the compiler set a slot id (id >= 0), which RuleParts uses to check aggregate numbering.
std::string Dump(const Expr& e) {
  switch (e.kind) {
    case ExprKind::kLiteral:
      if (e.type == Type::kString) return "\"" + e.value.as_string() + "\"";
      if (e.type == Type::kNil) return "nil";
      if (e.type == Type::kBool) return e.value.as_bool() ? "true" : "false";
      return std::to_string(static_cast<long long>(e.value.as_number()));
    case ExprKind::kField:
      return e.op;
    default: {
      std::string s = "(" + e.op;
      for (const auto& a : e.args) s += " " + Dump(*a);
      if (e.id >= 0) s += "#" + std::to_string(e.id);
      return s + ")";
    }
  }
}

// Covers precedence (* before +, comparison before and/or), left-associative subtraction, unary
// minus, and that -- inside an expression starts a comment.
TEST(Compile, ExpressionShapes) {
  struct Case {
    std::string when;
    std::string tree;
  } cases[] = {
      {R"(not incomplete and http.method == "GET")",
       R"((and (not incomplete) (== http.method "GET")))"},
      {"1 + 2 * 3 == 7", "(== (+ 1 (* 2 3)) 7)"},
      {"duration_ms - bytes_sent - 1 > 0", "(> (- (- duration_ms bytes_sent) 1) 0)"},
      {"-duration_ms * 2 > 0", "(> (* (- duration_ms) 2) 0)"},
      {"duration_ms - -1 > 0", "(> (- duration_ms (- 1)) 0)"},
      {"duration_ms--1 > 0\n  == true", "(== duration_ms true)"},
      {"http . host -- comment\n . x == nil or false", "(or (== http.host.x nil) false)"},
      {"nil == nil", "(== nil nil)"},
      {"http.host ~= 'a\"b' and (true or false)", "(and (~= http.host \"a\"b\") (or true false))"},
  };
  model::Schema schema = model::DefaultSchema();
  // Adds http.host.x so the case that spreads a dotted name over spaces, a comment and a newline
  // resolves to a known field.
  schema["http.transaction"]["http.host.x"] = model::Field{"string", false};
  for (const auto& c : cases) {
    auto r = Compile("rules.vtl",
                     "rule \"r\" do on \"http.transaction\" when " + c.when + " emit \"e\" do end end",
                     schema);
    if (c.when.starts_with("duration_ms--1")) {
      // The comment swallows the rest of the line, so the rule reads
      // "duration_ms == true", which does not type-check.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "rules.vtl:2:3: incompatible equality operands");
      continue;
    }
    ASSERT_TRUE(r) << c.when << ": " << r.error().message();
    // Only the first rule's when tree is compared.
    EXPECT_EQ(Dump(*(*r)[0].when), c.tree) << c.when;
  }
}

// slow_hosts uses every clause. Aggregates get slots in order of appearance in when, then
// recover_when, then emit, with repeats not merged: the two count() calls are slots 0 and 2,
// recover_when's avg is 3, mean_ms is 4 and n is 5.
TEST(Compile, RuleParts) {
  auto r = Compile("rules.vtl", R"(
    rule "slow_hosts" do
      on "http.transaction"
      where not incomplete
      group_by http . host, service
      window "1m"
      when count() >= 20 and avg(duration_ms) > 500 and count() > 0
      lifecycle do
        trigger_windows 3
        recovery_windows 2
        recover_when avg(duration_ms) < 300
        repeat "10m"
      end
      emit "http.slow_host" do
        severity = 'error'
        message = "Slow responses"
        host = http.host
        mean_ms = avg(duration_ms)
        n = distinct_count(http.method)
      end
    end)",
                   model::DefaultSchema());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  const Rule& rule = (*r)[0];
  EXPECT_EQ(rule.id, "slow_hosts");
  EXPECT_EQ(rule.on, "http.transaction");
  EXPECT_EQ(rule.name, "http.slow_host");
  EXPECT_EQ(rule.group, (std::vector<std::string>{"http.host", "service"}));
  // 1m in nanoseconds; repeat "10m" below is 600000000000.
  EXPECT_EQ(rule.window, 60000000000);
  EXPECT_EQ(rule.cooldown, 0);
  ASSERT_TRUE(rule.lifecycle);
  EXPECT_EQ(rule.lifecycle->trigger_windows, 3);
  EXPECT_EQ(rule.lifecycle->recovery_windows, 2);
  EXPECT_EQ(rule.lifecycle->repeat, 600000000000);
  // Slots: when left to right, then recover_when, then the emit entries.
  EXPECT_EQ(Dump(*rule.when),
            "(and (and (>= (count#0) 20) (> (avg duration_ms#1) 500)) (> (count#2) 0))");
  EXPECT_EQ(Dump(*rule.lifecycle->recover), "(< (avg duration_ms#3) 300)");
  ASSERT_EQ(rule.aggregates.size(), 6u);
  for (size_t i = 0; i < rule.aggregates.size(); ++i) EXPECT_EQ(rule.aggregates[i]->id, int(i));
  EXPECT_EQ(rule.aggregates[4]->op, "avg");
  EXPECT_EQ(rule.aggregates[5]->op, "distinct_count");
  // Severity and message count as emit entries, so host is index 2.
  ASSERT_EQ(rule.emit.size(), 5u);
  EXPECT_EQ(rule.emit[0].name, "severity");
  EXPECT_EQ(rule.emit[2].name, "host");
  // Sources lists the fields an expression reads; the aggregate avg(duration_ms) at index 3 yields
  // none.
  EXPECT_EQ(Sources(*rule.emit[2].expr), std::vector<std::string>{"http.host"});
  EXPECT_TRUE(Sources(*rule.emit[3].expr).empty());
}

// version is the first 16 hex digits of the SHA-256 of the whole file, shared by all its rules.
// state_version is per rule and is unchanged by reformatting, quote style and comments, as rule a
// shows across files a and b.
TEST(Compile, Versions) {
  model::Schema schema = model::DefaultSchema();
  std::string a = R"(rule "a" do on "connection" when true emit "e" do end end
rule "b" do on "connection" when bytes_sent > 1 emit "e" do m = "x" end end)";
  std::string b = R"(-- reformatted
rule 'a' do
  on "connection"   when true
  emit "e" do end
end
rule "b" do on "connection" when bytes_sent > 1.0 emit "e" do m = 'x' end end)";
  auto ra = Compile("rules.vtl", a, schema);
  auto rb = Compile("rules.vtl", b, schema);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ((*ra)[0].version, Sha256Hex(a).substr(0, 16));
  EXPECT_EQ((*ra)[0].version, (*ra)[1].version);
  EXPECT_NE((*ra)[0].version, (*rb)[0].version);
  EXPECT_EQ((*ra)[0].state_version.size(), 64u);
  EXPECT_EQ((*ra)[0].state_version, (*rb)[0].state_version);
  // "1" and "1.0" are different tokens.
  EXPECT_NE((*ra)[1].state_version, (*rb)[1].state_version);
  EXPECT_NE((*ra)[0].state_version, (*ra)[1].state_version);

  // Adding a field to the connection type changes state_version, while the text, and so version,
  // stays the same.
  schema["connection"]["extra"] = model::Field{"string", false};
  auto rc = Compile("rules.vtl", a, schema);
  ASSERT_TRUE(rc);
  EXPECT_NE((*ra)[0].state_version, (*rc)[0].state_version);
  EXPECT_EQ((*ra)[0].version, (*rc)[0].version);
}

// Bounds that must be accepted: windows of 1h and of 1ns, an empty JSON pointer and empty contains
// argument, escaped pointer tokens, numbers written 1. and 007, and a string "end" that is not
// read as the keyword.
TEST(Compile, AcceptedEdgeCases) {
  model::Schema schema = model::DefaultSchema();
  for (std::string body : {
           R"(window "1h" when count() > 0)",
           R"(window "1ns" when count() > 0)",
           R"(window "1m" group_by http.host when count() > 0 and service == "shop")",
           R"(when http.host == nil and nil == nil)",
           R"(when json_number(http.response, "") > 1)",
           R"(when json_bool(http.response, "/a/0/~0~1"))",
           R"(when matches(http.host, "^api\\.") and contains(http.host, ""))",
           R"(when cidr_contains("10.0.0.0/8", source.ip))",
           R"(window "1m" when ratio(error) > 0.5 and sum(duration_ms) % 2 == 1)",
           R"(cooldown "10m" group_by http.host when true)",
           R"(when duration_ms > 1. and duration_ms < 007 and duration_ms ~= 1.5)",
           R"(where "end" == http.host when true)",
       }) {
    auto r = Compile("rules.vtl", R"(rule "r" do on "http.transaction" )" + body +
                                      R"( emit "e" do severity = "info" end end)",
                     schema);
    EXPECT_TRUE(r) << body << ": " << r.error().message();
  }
}

// A bare number needs a unit except 0, and signs are accepted, so ParseDuration itself allows
// negative and over-1h values that the rule clauses refuse. The two escaped unit spellings parse
// like us, and a value too large for int64 nanoseconds gives nullopt.
TEST(ParseDuration, Forms) {
  struct Case {
    const char* in;
    std::optional<int64_t> ns;
  } cases[] = {
      {"300ms", 300000000},  {"1.5h", 5400000000000}, {"2h45m", 9900000000000},
      {"1us", 1000},         {"1\xC2\xB5s", 1000},     {"1\xCE\xBCs", 1000},
      {".5s", 500000000},    {"1.s", 1000000000},      {"-1m", -60000000000},
      {"+1s", 1000000000},   {"0", 0},                 {"1h0m1s", 3601000000000},
      {"", std::nullopt},    {"5", std::nullopt},      {"1x", std::nullopt},
      {"h", std::nullopt},   {".s", std::nullopt},     {"99999999999999999999h", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.in), c.ns) << c.in;
}

}  // namespace
}  // namespace vtl::dsl
