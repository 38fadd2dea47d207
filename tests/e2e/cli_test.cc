// The command entry as an operator meets it: words, flags, exit status and
// the last log line.
#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.h"

namespace vtl::e2e {
namespace {

// The one log record a failed command leaves on standard error.
std::string FailureLine(const std::string& message) {
  // Builds the expected failure record that follows the time stamp. A message with a space, '=' or
  // double quote is wrapped in quotes. For example, unknown command "frobnicate" becomes
  // error="unknown command \"frobnicate\"".
  std::string quoted;
  bool quote = message.find_first_of(" =\"") != std::string::npos;
  // A bare message such as a single word is appended unquoted, giving error=word.
  if (!quote) return "ERROR vantorel failed error=" + message + "\n";
  quoted = "\"";
  for (char c : message) {
    // Backslashes and double quotes get a leading backslash so that the quoted value stays one
    // token.
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return "ERROR vantorel failed error=" + quoted + "\"\n";
}

// True when s begins with a log time stamp, "YYYY/MM/DD hh:mm:ss ".
bool HasLogStamp(std::string_view s) {
  // Each 'd' must be an ASCII digit and every other character must match exactly. The shape is 20
  // characters long, which is why ExpectFailure compares from offset 20.
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (s.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// A failed command must exit with status 1 and end standard error with a stamped failure record.
// Earlier lines, such as a usage listing, are ignored.
void ExpectFailure(const ProcessResult& r, const std::string& message) {
  EXPECT_EQ(r.exit_code, 1);
  // The failure record is the last line on standard error.
  std::string last = r.err;
  // Drops the trailing newline so that rfind finds the break before the last line, not the one
  // ending it. When err is empty, last becomes "\n" and the stamp check fails.
  if (!last.empty()) last.pop_back();
  // With no earlier newline the whole text is the last line. The newline is put back because
  // FailureLine's result ends in one.
  last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1) + "\n";
  EXPECT_TRUE(HasLogStamp(last)) << r.err;
  // Offset 20 skips the "YYYY/MM/DD hh:mm:ss " stamp checked just above.
  EXPECT_EQ(last.substr(20), FailureLine(message)) << r.err;
}

// The usage text contains spaces, so it is expected in quoted form, and nothing goes to standard
// output.
TEST(Cli, NoArgumentsLogsUsage) {
  auto r = RunVantorel({});
  EXPECT_EQ(r.out, "");
  ExpectFailure(r,
                "usage: vantorel {init|setup|applications|strategy|events|explain|tui|version|"
                "support|check|run|analyze|replay|stream-replay|ecapture|endpoint|status|onboard|"
                "doctor|diagnose|configure|verify|rules|recording|plugin|queue|upgrade|rollback} "
                "[options]");
}

// version must print pretty JSON with two-space indentation and a trailing newline. binary_sha256
// is checked only for its 64-character length. support must embed the same object under "build".
TEST(Cli, VersionAndSupportPrintJson) {
  auto v = RunVantorel({"version"});
  ASSERT_EQ(v.exit_code, 0) << v.err;
  EXPECT_EQ(v.err, "");
  auto info = nlohmann::json::parse(v.out);
  EXPECT_EQ(info["version"], "0.3.0-dev");
  EXPECT_EQ(info["binary_sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(v.out.back(), '\n');
  EXPECT_EQ(v.out.substr(0, 4), "{\n  ");

  auto s = RunVantorel({"support"});
  ASSERT_EQ(s.exit_code, 0) << s.err;
  auto doc = nlohmann::json::parse(s.out);
  EXPECT_EQ(doc["build"], info);
  EXPECT_EQ(doc["matrix"]["schema_version"], 1);
}

// Any extra word after version or support is refused with a message naming the command.
TEST(Cli, ArgumentsToVersionOrSupportFail) {
  for (std::string word : {"version", "support"}) {
    auto r = RunVantorel({word, "x"});
    EXPECT_EQ(r.out, "");
    ExpectFailure(r, word + " takes no arguments");
  }
}

// An undefined flag on run prints the error, then the "Usage of run:" listing, and then the
// failure record as the last line.
TEST(Cli, BadEngineFlagPrintsUsageAndFails) {
  auto r = RunVantorel({"run", "--bogus"});
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("flag provided but not defined: -bogus\nUsage of run:\n"), std::string::npos);
  // "-replay-clock" is matched with a newline right after it, so it must be listed without a value
  // type. The other flags are listed with "string".
  for (const char* flag : {"-config string", "-replay-clock\n", "-pcap string", "-input string",
                           "-stream string", "-upstream string", "-protocol string",
                           "-role string", "-sensor string"}) {
    EXPECT_NE(r.err.find(flag), std::string::npos) << flag;
  }
  // Only checks that this default appears somewhere in the listing, not which flag it belongs to.
  EXPECT_NE(r.err.find("(default \"ws://127.0.0.1:28257/\")"), std::string::npos);
  ExpectFailure(r, "flag provided but not defined: -bogus");

  // A flag after an unrecognised word fails on the flag itself, before any configuration is read.
  auto unknown = RunVantorel({"frobnicate", "-x"});
  ExpectFailure(unknown, "flag provided but not defined: -x");
}

}  // namespace
}  // namespace vtl::e2e

namespace vtl::e2e {
namespace {

// An unrecognised word is only rejected after the configuration loads, so a missing or invalid
// file is reported first.
TEST(Cli, UnknownWordLoadsConfigurationFirst) {
  std::string dir = MakeTempDir();
  // No vantorel.json in the working directory: the open error comes first.
  ProcessOptions in_dir;
  in_dir.cwd = dir;
  auto missing = RunVantorel({"frobnicate"}, in_dir);
  ExpectFailure(missing, "open vantorel.json: no such file or directory");
  // With --config, the open error names the given path instead of the default file name.
  auto check = RunVantorel({"check", "--config", dir + "/nope.json"});
  ExpectFailure(check, "open " + dir + "/nope.json: no such file or directory");

  // Once a valid vantorel.json exists, the same word reaches the unknown-command error.
  WriteText(dir + "/vantorel.json", R"({"rules": ["rules/main.vtl"], "plugins": []})");
  auto unknown = RunVantorel({"frobnicate"}, in_dir);
  ExpectFailure(unknown, "unknown command \"frobnicate\"");

  // "sensorid" is a key the loader must reject. Only the exit status and a mention of the key are
  // checked, not the full record.
  WriteText(dir + "/bad.json", R"({"rules": ["x.vtl"], "plugins": [], "sensorid": "x"})");
  auto bad = RunVantorel({"frobnicate", "--config", dir + "/bad.json"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("sensorid"), std::string::npos) << bad.err;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vtl::e2e
