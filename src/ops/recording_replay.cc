/*
 * Replays selected recorded captures through the rule sets as a dry run. The selection is exported
 * into a private scratch directory, and each exported archive is assembled into its own replay
 * input and passed to ReplayRuleSets. The per-capture analyses are collected into one document.
 * The scratch directory is removed when ReplayCaptures returns, and cancellation is checked before
 * each capture and after the last.
 */
#include "ops/recording_replay.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>

#include "ops/rule_replay.h"

namespace vtl::ops {

namespace {

// A private directory that is removed with its contents when it dies.
class ScratchDir {
 public:
  // mkdtemp replaces the XXXXXX in tmpl in place and creates the directory; /tmp is the base when
  // temp_directory_path fails.
  static Result<ScratchDir> Create() {
    std::error_code ec;
    std::string base = std::filesystem::temp_directory_path(ec).string();
    if (ec) base = "/tmp";
    std::string tmpl = base + "/vantorel-recording-replay-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return Err(SysError("mkdtemp", tmpl, errno));
    ScratchDir d;
    d.path_ = tmpl;
    return d;
  }
  // The moved-from object keeps an empty path, so only one destructor removes the directory;
  // declaring this move constructor also deletes copying.
  ScratchDir(ScratchDir&& o) noexcept : path_(std::exchange(o.path_, "")) {}
  // Removal errors are ignored.
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  ScratchDir() = default;
  std::string path_;
};

}  // namespace

Result<nlohmann::ordered_json> ReplayCaptures(const Context& ctx, const std::string& config,
                                              const std::string& archive_dir,
                                              const recording::Query& q, int64_t preview) {
  // SIGINT and SIGTERM cancel the replay instead of ending the process, so
  // the scratch directory below is always removed.
  SignalCapture signals;
  // Cancelling the caller's context also stops the signal-driven one, so c ends on either.
  std::stop_callback forward(ctx.token(), [&] { signals.source().request_stop(); });
  Context c = signals.context();

  auto scratch = ScratchDir::Create();
  if (!scratch) return Err(scratch.error());
  const std::string bundle_dir = scratch->path() + "/bundle";
  auto bundle = recording::Export(c, archive_dir, q, bundle_dir);
  if (!bundle) return Err(bundle.error());

  auto results = nlohmann::ordered_json::array();
  for (size_t i = 0; i < bundle->archives.size(); ++i) {
    const recording::Archive& a = bundle->archives[i];
    if (auto st = c.Check(); !st) return Err(st.error());
    // Each capture gets its own input path under the scratch directory, keeping replays separate.
    const std::string input = scratch->path() + "/replay-" + std::to_string(i);
    // The exported copies are what was checksummed; replay exactly those.
    auto format = recording::Assemble(c, bundle_dir, input, a);
    if (!format) return Err(format.error().Wrap(fmt::format("capture {}: ", a.id)));
    RuleReplayRequest req;
    req.config = config;
    req.input = input;
    req.format = *format;
    req.preview = preview;
    // An archive marked incomplete is replayed as incomplete.
    req.force_incomplete = a.incomplete;
    auto analysis = ReplayRuleSets(c, req, std::cin);
    if (!analysis) return Err(analysis.error().Wrap(fmt::format("capture {}: ", a.id)));
    nlohmann::ordered_json r;
    r["analysis"] = std::move(*analysis);
    r["archive"] = recording::ArchiveJSON(a);
    results.push_back(std::move(r));
  }
  // A cancellation after the last capture still fails the call instead of returning the results.
  if (auto st = c.Check(); !st) return Err(st.error());
  nlohmann::ordered_json doc;
  doc["delivery"] = false;
  doc["dry_run"] = true;
  doc["results"] = std::move(results);
  doc["scope"] = "per_capture_isolated";
  return doc;
}

}  // namespace vtl::ops
