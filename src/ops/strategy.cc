// `strategy create`: a new rule file from a detection template, validated
// against the configuration's schema, optionally replayed over a fixture,
// and saved as a new file that never replaces an existing one.
#include "ops/strategy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>

#include "base/file.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/random.h"
#include "ops/prompt.h"
#include "ops/publish.h"
#include "ops/rule_replay.h"
#include "ops/strategy_source.h"
#include "ops/words.h"

namespace vtl::ops {

namespace {

// Returned as the error whenever the first argument is missing or is not create.
constexpr std::string_view kUsage =
    "usage: strategy create --config FILE --out NEW.vtl [--lang zh|en] [--input FILE --format "
    "ndjson|pcap|stream]";
// Caps free-text answers at 4096 bytes, the same limit StrategySource puts on the path.
constexpr size_t kMaxOptionalAnswer = 4096;

bool Optional(std::string_view v) { return v.size() <= kMaxOptionalAnswer; }

// Asks for every part of the strategy; a ":back" answer ends it with the
// back error and the caller asks again.
Status Collect(Prompt& p, StrategySpec& spec) {
  // Moves a successful answer into its field, or passes the prompt's error up so the first failed
  // question ends Collect.
  auto get = [](Result<std::string> r, std::string& into) -> Status {
    if (!r) return Err(r.error());
    into = std::move(*r);
    return Ok();
  };
  // There is no default ID, so a blank answer fails ValidRuleID and is asked again.
  VTL_RETURN_IF_ERROR(get(p.Ask({"Rule ID", "规则 ID"}, "", ValidRuleID), spec.id));
  VTL_RETURN_IF_ERROR(get(
      p.Choice({"Strategy template", "策略模板"}, {"http", "database_error", "dns_error"}, "http"),
      spec.kind));
  VTL_RETURN_IF_ERROR(get(p.Ask({"Service (blank = all)", "服务（留空表示全部）"}, "",
                                [](std::string_view v) { return v.size() <= 256; }),
                          spec.service));
  // Clears the HTTP-only fields and resets match so a spec for another template never keeps values
  // from an earlier answer.
  spec.path.clear();
  spec.match = "exact";
  spec.method.clear();
  spec.status.clear();
  if (spec.kind == "http") {
    VTL_RETURN_IF_ERROR(get(p.Ask({"Request path", "请求路径"}, "/", Optional), spec.path));
    VTL_RETURN_IF_ERROR(
        get(p.Choice({"Path match", "路径匹配方式"}, {"exact", "prefix", "regex"}, "exact"),
            spec.match));
    VTL_RETURN_IF_ERROR(
        get(p.Ask({"HTTP method (optional)", "HTTP 方法（可选）"}, "", Optional), spec.method));
    VTL_RETURN_IF_ERROR(
        get(p.Ask({"Response status (optional)", "响应状态码（可选）"}, "",
                  [](std::string_view v) { return v.empty() || ValidHTTPStatus(v); }),
            spec.status));
  }
  // Uses the same check StrategySource applies, so any duration accepted here is accepted there.
  VTL_RETURN_IF_ERROR(
      get(p.Ask({"Minimum duration_ms (optional)", "最小耗时 duration_ms（可选）"}, "",
                [](std::string_view v) { return v.empty() || NormalizeDurationMs(v).has_value(); }),
          spec.duration));
  VTL_RETURN_IF_ERROR(get(
      p.Choice({"Severity", "严重级别"}, {"info", "warning", "critical"}, "info"), spec.severity));
  // The default event name is the rule ID just given.
  VTL_RETURN_IF_ERROR(get(p.Ask({"Event name", "事件名称"}, spec.id,
                                [](std::string_view v) { return v.size() <= 256; }),
                          spec.event));
  return Ok();
}

// A private rule file for the replay, removed when the command ends.
class ReplayRuleFile {
 public:
  // Removes the file only if Write got as far as creating it.
  ~ReplayRuleFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Status Write(const std::string& dir, const std::string& text) {
    std::string path = JoinPath(dir, ".vtl-strategy-" + RandomHex(8));
    // O_EXCL with O_NOFOLLOW fails instead of reusing an existing file or following a link at that
    // name, and mode 0600 keeps the file private.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Err(SysError("open", path, errno));
    // Recorded right after creation so the destructor removes the file even when a later write
    // fails.
    path_ = path;
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      // Interrupted writes are retried, and short writes loop until every byte of text is written.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // errno is saved before close, which may overwrite it.
        int e = errno;
        ::close(fd);
        return Err(SysError("write", path, e));
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) return Err(SysError("close", path, errno));
    return Ok();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Falls back to the path as given if it cannot be made absolute.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : CleanPath(abs.string());
}

}  // namespace

Status RunStrategyCreate(const Context& ctx, const std::vector<std::string>& args, std::istream& in,
                         std::ostream& out) {
  if (args.empty() || args[0] != "create") return Err(std::string(kUsage));
  FlagSet flags("strategy create");
  auto* config = flags.String("config", "/etc/vantorel/vantorel.json", "configuration file");
  auto* out_path = flags.String("out", "", "new rule file; never overwritten");
  auto* lang = flags.String("lang", DefaultLanguage(), "zh / en");
  auto* input = flags.String("input", "", "optional replay fixture; no live output");
  auto* format = flags.String("format", "ndjson", "ndjson / pcap / stream");
  StrategySpec spec;
  // An empty --id selects the wizard, and the other template flags are then ignored.
  auto* id = flags.String("id", "", "rule ID; omit to use interactive wizard");
  auto* kind = flags.String("kind", "http", "http / database_error / dns_error");
  auto* service = flags.String("service", "", "exact service, blank selects all");
  auto* path = flags.String("path", "", "HTTP path");
  auto* match = flags.String("match", "exact", "exact / prefix / regex");
  auto* method = flags.String("method", "", "HTTP method");
  auto* status = flags.String("status", "", "HTTP response status");
  auto* duration = flags.String("duration-ms", "", "minimum duration in ms");
  auto* severity = flags.String("severity", "info", "info / warning / critical");
  auto* event = flags.String("event", "", "event name");
  VTL_RETURN_IF_ERROR(flags.Parse({args.begin() + 1, args.end()}));
  // Leftover arguments, a missing --out and a language other than zh or en all share one message.
  if (!flags.Args().empty() || out_path->empty() || (*lang != "zh" && *lang != "en")) {
    return Err("--out NEW.vtl and --lang zh|en required");
  }

  bool interactive = id->empty();
  Prompt prompt(in, out, *lang == "zh");
  if (interactive) {
    // A back error from Collect starts the questions again; any other error ends the command.
    for (;;) {
      auto st = Collect(prompt, spec);
      if (st) break;
      if (!IsBack(st.error())) return st;
    }
  } else {
    // Brace initialisation fills fields in declaration order, so this list must follow the order
    // of StrategySpec's members.
    spec = StrategySpec{*id,     *kind,   *service,  *path,     *match,
                        *method, *status, *duration, *severity, *event};
  }
  // The text is generated and compiled against the configuration's schema before anything is
  // printed, so invalid text never reaches the output.
  auto text = StrategySource(spec);
  if (!text) return Err(text.error());
  VTL_RETURN_IF_ERROR(ValidateStrategy(*config, *text));
  out << *text << std::flush;

  if (!input->empty()) {
    ReplayRuleFile candidate;
    // The candidate is written into the configuration file's directory and named as the rules to
    // compare; it is removed when candidate goes out of scope, after the report is printed.
    VTL_RETURN_IF_ERROR(candidate.Write(DirName(Absolute(*config)), *text));
    RuleReplayRequest req;
    req.config = *config;
    req.input = *input;
    req.format = *format;
    req.compare_rules = candidate.path();
    req.preview = 20;
    auto report = ReplayRuleSets(ctx, req, in);
    if (!report) return Err(report.error());
    out << PrintOrderedJSON(*report) << std::flush;
  }

  // Only the wizard asks before saving, with navigation switched off for this last question. The
  // default is no, and any answer other than yes returns success without writing.
  if (interactive) {
    prompt.set_navigation(false);
    auto save = prompt.Choice({"Save new rule file?", "保存新的规则文件？"}, {"yes", "no"}, "no");
    if (!save) return Err(save.error());
    if (*save != "yes") return Ok();
  }
  std::string target = Absolute(*out_path);
  // Saving refuses an existing target (the tests see "file exists"), so --out must name a new
  // file.
  VTL_RETURN_IF_ERROR(PublishInitFile(target, *text));
  nlohmann::json result = {
      {"saved", target},
      {"validated", true},
      {"installed", false},
      {"next_action",
       "Add this path to config.rules with service-readable permissions, then validate and "
       "reload; TUI Create strategy installs into the selected rule file."}};
  out << PrintJSON(result);
  return Ok();
}

// The command word's entry point, reading wizard answers from standard input.
Status RunStrategy(const OperatorCall& call) {
  return RunStrategyCreate(call.ctx, call.args, std::cin, call.out);
}

}  // namespace vtl::ops
