// The rule and configuration commands through the binary: `rules test`
// reading standard input, `strategy create` answered through a pipe and
// through a pseudo-terminal in both languages, `configure` failures with
// their exit status and log line.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "process.h"

namespace vtl::e2e {
namespace {

using nlohmann::json;

// Creates a scratch directory holding one rule file and a config that loads it. The rule emits
// "http.slow" for any "http.transaction" whose duration_ms is at least 1000. The caller removes
// the directory.
std::string Dir() {
  std::string dir = MakeTempDir();
  WriteText(dir + "/main.vtl", R"(rule "slow" do on "http.transaction" when duration_ms >= 1000
    emit "http.slow" do message = "slow request" end end)");
  WriteText(dir + "/vantorel.json", R"({"rules": ["main.vtl"], "plugins": [], "metrics": ""})");
  return dir;
}

// Builds one newline-terminated JSON observation line. The timestamp is s seconds after a fixed
// base, in nanoseconds: s = 2 gives (1700000000 + 2) * 1000000000. duration_ms sits under
// "fields", where the rule reads it.
std::string Observation(int s, double duration_ms) {
  return json{{"type", "http.transaction"},
              {"timestamp_ns", (int64_t{1700000000} + s) * 1000000000},
              {"sensor_id", "local"},
              {"connection_id", "c1"},
              {"service", "shop"},
              {"protocol", "http"},
              {"fields", {{"duration_ms", duration_ms}}}}
             .dump() +
         "\n";
}

TEST(RulesTestBinary, ReadsStandardInputAndFailsWithTheRecordNumber) {
  std::string dir = Dir();
  ProcessOptions opts;
  // Durations 1500 and 3000 meet the rule's threshold and 10 does not, so two events are expected.
  // The blank line between the first two records is not counted, which is why "records" is 3.
  opts.stdin_data = Observation(0, 1500) + "\n" + Observation(1, 10) + Observation(2, 3000);
  auto r = RunVantorel({"rules", "test", "--config", dir + "/vantorel.json"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["records"], 3);
  EXPECT_EQ(doc["versions"][0]["events"], 2);
  // The printer's two-space indentation and trailing line feed.
  EXPECT_TRUE(r.out.starts_with("{\n  \"dry_run\": true,\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("}\n"));

  // The first record is complete and the second has only a type, so the failure names record 2.
  // "--input -" names standard input explicitly, and nothing reaches stdout on failure.
  opts.stdin_data = Observation(0, 1) + "{\"type\":\"http.transaction\"}\n";
  r = RunVantorel({"rules", "test", "--config", dir + "/vantorel.json", "--input", "-"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.empty());
  // Failures are logged as one line: level, "vantorel failed", then the error text in quotes.
  EXPECT_NE(r.err.find("ERROR vantorel failed error=\"record 2: "), std::string::npos) << r.err;
  std::filesystem::remove_all(dir);
}

TEST(StrategyBinary, PipedWizardInEnglishAndChineseFromTheLocale) {
  std::string dir = Dir();
  ProcessOptions opts;
  // Empty LC_ALL and LC_MESSAGES leave LANG alone to choose the language. Spawn adds these entries
  // with putenv.
  opts.env = {"LC_ALL=", "LC_MESSAGES=", "LANG=en_US.UTF-8"};
  // The answers are taken in prompt order. ":back" at the service prompt returns to the template
  // prompt, where the template prompt now offers the earlier answer "dns_error" as its default.
  // The blank answer after it accepts that default; other blank answers take their prompt's
  // default.
  opts.stdin_data = "dnsfail\ndns_error\n:back\n\nedge\n\nwarning\ndns.fail\nyes\n";
  auto r = RunVantorel(
      {"strategy", "create", "--config", dir + "/vantorel.json", "--out", dir + "/dns.vtl"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // ":back" at the service question returns to the template question.
  EXPECT_NE(r.out.find("Rule ID []: Strategy template (http/database_error/dns_error) [http]: "
                       "Service (blank = all) []: Strategy template "
                       "(http/database_error/dns_error) [dns_error]: "),
            std::string::npos)
      << r.out;
  // Kept so the second run can prove the existing file was left byte for byte unchanged.
  std::string text = ReadText(dir + "/dns.vtl");
  EXPECT_EQ(text,
            "rule \"dnsfail\" do\n  on \"dns.transaction\"\n  when not incomplete and not "
            "truncated and service == \"edge\" and dns.rcode ~= nil and dns.rcode ~= "
            "\"NOERROR\"\n  emit \"dns.fail\" do\n    severity = \"warning\"\n    message = "
            "\"dns.fail\"\n  end\nend\n");
  // The JSON summary follows all prompts on stdout and opens with "{\n". Searching from the end
  // therefore finds its start and skips any brace in earlier prompt text.
  size_t brace = r.out.rfind("{\n");
  ASSERT_NE(brace, std::string::npos);
  EXPECT_EQ(json::parse(r.out.substr(brace))["saved"], dir + "/dns.vtl");

  // Chinese from LANG; "是" saves, and the existing file is never replaced.
  opts.env = {"LC_ALL=", "LC_MESSAGES=", "LANG=zh_CN.UTF-8"};
  // Every answer after the template is blank, so each takes its default. The run still exits 1
  // because dns.vtl already exists.
  opts.stdin_data = "dnsfail\ndns_error\n\n\n\n\n是\n";
  r = RunVantorel(
      {"strategy", "create", "--config", dir + "/vantorel.json", "--out", dir + "/dns.vtl"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("规则 ID []: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("保存新的规则文件？ (yes/no) [no]: "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(dir + "/dns.vtl: file exists"), std::string::npos) << r.err;
  EXPECT_EQ(ReadText(dir + "/dns.vtl"), text);

  // Input that ends early saves nothing.
  opts.stdin_data = "early\n";
  r = RunVantorel(
      {"strategy", "create", "--config", dir + "/vantorel.json", "--out", dir + "/e.vtl"}, opts);
  // One answer, then end of input, aborts with status 1 before any file is created.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("input ended; configuration not saved"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir + "/e.vtl"));
  std::filesystem::remove_all(dir);
}

// Reads from fd until text appears or 30 seconds pass; returns all read.
std::string ReadUntil(int fd, const std::string& text, std::string& seen) {
  // The 30-second deadline bounds the whole wait. poll returns after at most 200 ms, so the
  // deadline is rechecked even when the child is silent.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // seen accumulates across calls; if it already holds text, nothing more is read.
  while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read of zero or an error, as a terminal master gives once the child has gone, ends the
    // wait early.
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen;
}

// forkpty makes a pseudo-terminal the child's controlling terminal and its standard streams, so
// the binary sees a terminal rather than a pipe. The language is chosen with --lang instead of the
// environment.
TEST(StrategyBinary, WizardOnAPseudoTerminalInChinese) {
  std::string dir = Dir();
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  // Child side. The paths are built before execl so their c_str() pointers are valid. _exit(127)
  // reports a failed exec without running the test framework's exit handlers in the forked copy.
  if (pid == 0) {
    std::string config = dir + "/vantorel.json", out = dir + "/tty.vtl";
    ::execl(VANTOREL_BIN, VANTOREL_BIN, "strategy", "create", "--lang", "zh", "--config",
            config.c_str(), "--out", out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string seen;
  // Each answer is written only after its prompt has appeared. The answers "600" and the following
  // error message check the rejection of an invalid status code and the retry. "get", "CRITICAL"
  // and "Y" check that case is normalised: the file holds "GET" and "critical".
  struct Step {
    const char* prompt;
    const char* answer;
  } steps[] = {
      {"规则 ID []: ", "checkout\n"},
      {"策略模板 (http/database_error/dns_error) [http]: ", "\n"},
      {"服务（留空表示全部） []: ", "shop\n"},
      {"请求路径 [/]: ", "/pay\n"},
      {"路径匹配方式 (exact/prefix/regex) [exact]: ", "\n"},
      {"HTTP 方法（可选） []: ", "get\n"},
      {"响应状态码（可选） []: ", "600\n"},
      {"无效的值；请重试，或输入 :quit 取消。", "500\n"},
      {"最小耗时 duration_ms（可选） []: ", "\n"},
      {"严重级别 (info/warning/critical) [info]: ", "CRITICAL\n"},
      {"事件名称 [checkout]: ", "\n"},
      {"保存新的规则文件？ (yes/no) [no]: ", "Y\n"},
  };
  for (const auto& s : steps) {
    ReadUntil(master, s.prompt, seen);
    ASSERT_NE(seen.find(s.prompt), std::string::npos) << seen;
    // Output up to the end of the matched prompt is discarded. A prompt shown again later, as
    // after the rejected status code, is then matched only on its new appearance.
    seen.erase(0, seen.find(s.prompt) + std::strlen(s.prompt));
    ASSERT_EQ(::write(master, s.answer, std::strlen(s.answer)),
              static_cast<ssize_t>(std::strlen(s.answer)));
  }
  // Reading on to the final summary drains the terminal before waitpid, so the child is not left
  // blocked on a full output buffer.
  ReadUntil(master, "\"validated\": true", seen);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  // The status answer is written as the string "500", and the method and severity appear in their
  // normalised case.
  EXPECT_EQ(ReadText(dir + "/tty.vtl"),
            "rule \"checkout\" do\n  on \"http.transaction\"\n  when not incomplete and not "
            "truncated and service == \"shop\" and http.path == \"/pay\" and http.method == "
            "\"GET\" and http.status == \"500\"\n  emit \"checkout\" do\n    severity = "
            "\"critical\"\n    message = \"checkout\"\n  end\nend\n");
  std::filesystem::remove_all(dir);
}

// All cases share one working directory. The later successful run, and its refusal on repeat,
// would fail if any failing case had left vantorel.json behind.
TEST(ConfigureBinary, FailuresExitOneWithTheirLogLine) {
  std::string dir = MakeTempDir();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--service", "shop", "--mode", "network"}, "network mode requires --interface"},
      {{"--service", "shop", "--executable", "/opt/../bin/app"},
       "endpoint mode requires absolute --executable and valid module/role"},
      {{"--service", "shop", "--executable", "/bin/app", "--module", "goquic", "--protocol",
        "http"},
       "HTTP/3 requires goquic/auto module and http3/auto protocol"},
  };
  ProcessOptions opts;
  // configure writes into its working directory, and reports the config path relative to it.
  opts.cwd = dir;
  for (const auto& c : cases) {
    std::vector<std::string> args = {"configure"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunVantorel(args, opts);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("ERROR vantorel failed error=\"" + c.message + "\""), std::string::npos)
        << r.err;
  }
  // A valid endpoint configuration writes the config, endpoint.json and rules-observability.vtl,
  // and prints JSON naming the config.
  auto ok = RunVantorel({"configure", "--service", "shop", "--executable", "/usr/bin/app"}, opts);
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(json::parse(ok.out)["config"], "vantorel.json");
  EXPECT_TRUE(std::filesystem::exists(dir + "/endpoint.json"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/rules-observability.vtl"));
  // The same command again refuses to replace existing output and exits 1.
  auto again =
      RunVantorel({"configure", "--service", "shop", "--executable", "/usr/bin/app"}, opts);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("output exists or cannot be inspected: vantorel.json"),
            std::string::npos)
      << again.err;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vtl::e2e
