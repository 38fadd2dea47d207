// Strategy generation: the templates, quoting and checks, and the create
// command with its replay, its wizard in both languages and its
// never-overwriting publication.
#include "ops/strategy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "ops/dispatch.h"
#include "ops/strategy_source.h"

namespace vtl::ops {
namespace {

using nlohmann::json;

// Replaces the whole file with text, bytes unchanged.
void Spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// An http prefix template for /api with a 250 ms minimum; each test changes a copy of it.
StrategySpec Spec() {
  StrategySpec s;
  s.id = "slow";
  s.kind = "http";
  s.path = "/api";
  s.match = "prefix";
  s.severity = "info";
  s.event = "api.slow";
  s.duration = "250";
  return s;
}

// Covers all parts: the skip filters, the anchored path, the duration and an emit block whose
// message is the event name.
TEST(StrategySource, HTTPPrefixTemplate) {
  auto text = StrategySource(Spec());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "rule \"slow\" do\n"
            "  on \"http.transaction\"\n"
            "  when not incomplete and not truncated and matches(http.path, \"^/api\") and "
            "duration_ms >= 250\n"
            "  emit \"api.slow\" do\n"
            "    severity = \"info\"\n"
            "    message = \"api.slow\"\n"
            "  end\n"
            "end\n");
}

// Each case edits a fresh copy of Spec() and checks only the when line.
TEST(StrategySource, ConditionsByTemplate) {
  struct Case {
    std::function<void(StrategySpec&)> edit;
    std::string when;
  } cases[] = {
      {[](StrategySpec& s) {
         s.kind = "dns_error";
         s.service = "dns-edge";
         s.duration.clear();
       },
       "not incomplete and not truncated and service == \"dns-edge\" and dns.rcode ~= nil and "
       "dns.rcode ~= \"NOERROR\""},
      {[](StrategySpec& s) {
         s.kind = "database_error";
         // The exponent form is normalised, so the condition reads 1000.
         s.duration = "1e3";
       },
       "not incomplete and not truncated and error == true and duration_ms >= 1000"},
      {[](StrategySpec& s) {
         s.match = "exact";
         // Quote escapes the quote and the backslash, and the method is upper-cased.
         s.path = "/a\"b\\c";
         s.method = "post";
         s.status = "503";
         s.duration = "0.5";
       },
       "not incomplete and not truncated and http.path == \"/a\\\"b\\\\c\" and http.method == "
       "\"POST\" and http.status == \"503\" and duration_ms >= 0.5"},
      {[](StrategySpec& s) {
         // Prefix mode escapes the dot and parentheses, and Quote then doubles each backslash.
         s.path = "/v1.0/(x)";
         s.duration.clear();
       },
       "not incomplete and not truncated and matches(http.path, \"^/v1\\\\.0/\\\\(x\\\\)\")"},
      {[](StrategySpec& s) {
         s.match = "regex";
         // Regex mode passes the pattern through unchanged.
         s.path = "^/items/[0-9]+$";
         s.duration.clear();
       },
       "not incomplete and not truncated and matches(http.path, \"^/items/[0-9]+$\")"},
  };
  for (auto& c : cases) {
    StrategySpec s = Spec();
    c.edit(s);
    auto text = StrategySource(s);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_NE(text->find("  when " + c.when + "\n"), std::string::npos) << *text;
  }
}

// Each case breaks one part of a valid spec and expects the exact message of the check that
// catches it.
TEST(StrategySource, ChecksInOrder) {
  struct Case {
    std::function<void(StrategySpec&)> edit;
    std::string message;
  } cases[] = {
      {[](StrategySpec& s) { s.id = "1abc"; },
       "rule ID: use 1..128 letters, digits, dot, underscore or dash, starting with a letter"},
      {[](StrategySpec& s) { s.id = std::string(129, 'a'); },
       "rule ID: use 1..128 letters, digits, dot, underscore or dash, starting with a letter"},
      {[](StrategySpec& s) { s.event.clear(); },
       "event name required; event/service <=256 bytes, path <=4096 bytes"},
      {[](StrategySpec& s) { s.service = std::string(257, 's'); },
       "event name required; event/service <=256 bytes, path <=4096 bytes"},
      {[](StrategySpec& s) { s.severity = "error"; }, "severity: info / warning / critical"},
      {[](StrategySpec& s) { s.kind = "grpc"; },
       "strategy kind: http / database_error / dns_error"},
      {[](StrategySpec& s) { s.path.clear(); }, "HTTP path is required"},
      {[](StrategySpec& s) { s.match = "glob"; }, "path match: exact / prefix / regex"},
      {[](StrategySpec& s) { s.status = "600"; }, "HTTP status must be three digits"},
      {[](StrategySpec& s) { s.status = "20"; }, "HTTP status must be three digits"},
      {[](StrategySpec& s) {
         s.match = "regex";
         // RE2's own message is returned as the error.
         s.path = "(unclosed";
       },
       "missing ): (unclosed"},
      {[](StrategySpec& s) { s.duration = "-1"; }, "minimum duration_ms must be 0..86400000"},
      {[](StrategySpec& s) { s.duration = "86400001"; }, "minimum duration_ms must be 0..86400000"},
      {[](StrategySpec& s) { s.duration = "inf"; }, "minimum duration_ms must be 0..86400000"},
      {[](StrategySpec& s) { s.duration = " 5"; }, "minimum duration_ms must be 0..86400000"},
  };
  for (auto& c : cases) {
    StrategySpec s = Spec();
    c.edit(s);
    auto text = StrategySource(s);
    ASSERT_FALSE(text) << c.message;
    EXPECT_EQ(text.error().message(), c.message);
  }
}

class StrategyCreate : public ::testing::Test {
 protected:
  // The configured rules hold one rule, any, that matches every http.transaction.
  void SetUp() override {
    Spit(dir_.File("main.vtl"), R"(rule "any" do on "http.transaction" when true
      emit "http.any" do message = "any" end end)");
    Spit(dir_.File("vantorel.json"),
         json{{"rules", {"main.vtl"}}, {"plugins", json::array()}, {"metrics", ""}}.dump());
  }

  // Prepends create and --config, feeds answers as the wizard's input, and returns what was
  // printed or the error.
  Result<std::string> Create(std::vector<std::string> args, const std::string& answers = "") {
    args.insert(args.begin(), {"create", "--config", dir_.File("vantorel.json")});
    std::istringstream in(answers);
    std::ostringstream out;
    auto st = RunStrategyCreate(Context(), args, in, out);
    if (!st) return Err(st.error());
    return out.str();
  }

  // Sorted names of everything in the test directory, so a leftover replay file would show up.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  testutil::TempDir dir_;
};

// The output is the rule text followed by the JSON result, so the test splits it at the text's
// length.
TEST_F(StrategyCreate, FlagsPrintValidateAndSaveANewFile) {
  auto out = Create({"--id", "slow", "--kind", "http", "--path", "/api", "--match", "prefix",
                     "--event", "api.slow", "--duration-ms", "250", "--out", dir_.File("new.vtl")});
  ASSERT_TRUE(out) << out.error().message();
  std::string text = StrategySource(Spec()).value();
  ASSERT_TRUE(out->starts_with(text));
  json saved = json::parse(out->substr(text.size()));
  EXPECT_EQ(saved, (json{{"saved", dir_.File("new.vtl")},
                         {"validated", true},
                         {"installed", false},
                         {"next_action",
                          "Add this path to config.rules with service-readable permissions, then "
                          "validate and reload; TUI Create strategy installs into the selected "
                          "rule file."}}));
  EXPECT_EQ(ReadFile(dir_.File("new.vtl")).value(), text);

  // An existing file is never replaced.
  auto again =
      Create({"--id", "other", "--path", "/", "--event", "x", "--out", dir_.File("new.vtl")});
  ASSERT_FALSE(again);
  // The error ends with the target path and "file exists", and the first file's content stays as
  // it was.
  EXPECT_TRUE(again.error().message().ends_with(dir_.File("new.vtl") + ": file exists"))
      << again.error().message();
  EXPECT_EQ(ReadFile(dir_.File("new.vtl")).value(), text);
}

TEST_F(StrategyCreate, QuotedControlCharactersFailValidation) {
  auto out = Create({"--id", "x", "--path", "/a\x01", "--event", "e", "--out", dir_.File("x.vtl")});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("generated-strategy.vtl:3:"))
      << out.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir_.File("x.vtl")));
  // Tabs and line feeds are escaped and compile.
  EXPECT_TRUE(
      Create({"--id", "x", "--path", "/a\tb\nc", "--event", "e\"v", "--out", dir_.File("y.vtl")}));
}

// Flag errors share one message; an unknown kind passes the flag checks and is refused by
// StrategySource.
TEST_F(StrategyCreate, ArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--id", "x", "--event", "e", "--path", "/"}, "--out NEW.vtl and --lang zh|en required"},
      {{"--out", "a.vtl", "--lang", "fr"}, "--out NEW.vtl and --lang zh|en required"},
      {{"--out", "a.vtl", "extra"}, "--out NEW.vtl and --lang zh|en required"},
      {{"--out", "a.vtl", "--id", "x", "--kind", "grpc", "--event", "e"},
       "strategy kind: http / database_error / dns_error"},
  };
  for (const auto& c : cases) {
    auto r = Create(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  std::ostringstream out;
  // Through the dispatcher, any first word other than create returns the usage text.
  auto st = ops::Run(Context(), "strategy", {"make"}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "usage: strategy create --config FILE --out NEW.vtl [--lang zh|en] [--input FILE "
            "--format ndjson|pcap|stream]");
}

TEST_F(StrategyCreate, ReplaysAFixtureBesideTheConfiguredRulesAndCleansUp) {
  // Two identical records, each an http.transaction on /api/x taking 300 ms, match both the
  // configured rule any and the new prefix rule with its 250 ms minimum.
  std::string line =
      R"({"type":"http.transaction","timestamp_ns":1700000000000000000,"sensor_id":"s","connection_id":"c","protocol":"http","service":"shop","incomplete":false,"truncated":false,"fields":{"http.path":"/api/x","duration_ms":300}})";
  Spit(dir_.File("in.ndjson"), line + "\n" + line + "\n");
  auto out = Create({"--id", "slow", "--path", "/api", "--match", "prefix", "--event", "api.slow",
                     "--duration-ms", "250", "--input", dir_.File("in.ndjson"), "--out",
                     dir_.File("new.vtl")});
  ASSERT_TRUE(out) << out.error().message();
  std::string text = StrategySource(Spec()).value();
  std::string rest = out->substr(text.size());
  // The report is printed as indented JSON that ends with a closing brace on its own line, so
  // "\n}\n" marks where the save result begins.
  size_t split = rest.find("\n}\n") + 3;
  json report = json::parse(rest.substr(0, split));
  EXPECT_EQ(report["records"], 2);
  EXPECT_EQ(report["preview_limit"], 20);
  // Two versions are compared; each produced an event for both records, and the second compiled
  // the new rule slow.
  ASSERT_EQ(report["versions"].size(), 2u);
  EXPECT_EQ(report["versions"][0]["events"], 2);
  EXPECT_EQ(report["versions"][1]["events"], 2);
  EXPECT_EQ(report["versions"][1]["compiled_rules"][0]["id"], "slow");
  EXPECT_EQ(json::parse(rest.substr(split))["saved"], dir_.File("new.vtl"));
  // The replay's private rule file is gone.
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"in.ndjson", "main.vtl", "new.vtl", "vantorel.json"}));
}

// Each answer line replies to one question in order. The output shows the retry message for 1bad
// and, after :back, the earlier service answer offered as the default.
TEST_F(StrategyCreate, EnglishWizardWithBackAndSave) {
  std::string answers =
      "1bad\n"  // Rule ID: refused, asked again
      "checkout\n"
      "\n"         // template: http
      "shop\n"     // service
      ":back\n"    // back to the service question
      "web\n"      // service again
      "/pay\n"     // path
      "PREFIX\n"   // match, any letter case
      "post\n"     // method
      "\n"         // status
      "1500\n"     // duration
      "warning\n"  // severity
      "\n"         // event name: the rule ID
      "Y\n";       // save
  auto out = Create({"--lang", "en", "--out", dir_.File("w.vtl")}, answers);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->find("Rule ID []: Invalid value; try again or type :quit to cancel.\n"),
            std::string::npos)
      << *out;
  EXPECT_NE(out->find("Service (blank = all) [shop]: "), std::string::npos) << *out;
  EXPECT_NE(out->find("Save new rule file? (yes/no) [no]: "), std::string::npos);
  // The saved text matches the printed rule; the event name defaulted to the ID checkout.
  std::string saved = ReadFile(dir_.File("w.vtl")).value();
  EXPECT_EQ(saved,
            "rule \"checkout\" do\n  on \"http.transaction\"\n  when not incomplete and not "
            "truncated and service == \"web\" and matches(http.path, \"^/pay\") and http.method "
            "== \"POST\" and duration_ms >= 1500\n  emit \"checkout\" do\n    severity = "
            "\"warning\"\n    message = \"checkout\"\n  end\nend\n");
}

TEST_F(StrategyCreate, ChineseWizardDeclinesToSave) {
  // The dns_error template skips the four HTTP questions, so the answers are ID, template, blank
  // service, blank duration, blank severity, event nx and the refusal to save.
  std::string answers = "dnsfail\ndns_error\n\n\n\nnx\n否\n";
  auto out = Create({"--lang", "zh", "--out", dir_.File("z.vtl")}, answers);
  ASSERT_TRUE(out) << out.error().message();
  // Answers are not echoed, so consecutive prompts run together on one line.
  EXPECT_NE(out->find("规则 ID []: 策略模板 (http/database_error/dns_error) [http]: "),
            std::string::npos)
      << *out;
  EXPECT_NE(out->find("dns.rcode ~= \"NOERROR\""), std::string::npos);
  EXPECT_NE(out->find("保存新的规则文件？ (yes/no) [no]: "), std::string::npos);
  // Declining leaves no file.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("z.vtl")));

  // :quit at the template question cancels with an error and saves nothing.
  auto quit = Create({"--lang", "zh", "--out", dir_.File("z.vtl")}, "r1\n:quit\n");
  ASSERT_FALSE(quit);
  EXPECT_EQ(quit.error().message(), "cancelled; configuration not saved");
}

}  // namespace
}  // namespace vtl::ops
