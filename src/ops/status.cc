// `status`: whether each component is alive and ready, read from the event
// service's /status, the analyzer's status file and the endpoint managers'.
#include "base/json.h"
#include "ops/diagnostics.h"
#include "ops/readiness.h"
#include "ops/words.h"

namespace vtl::ops {

// Flag combinations that contradict each other are rejected before the configuration is loaded.
// "all" prints the combined status and fails only under --require-ready when it is not ready. Any
// other component starts with main's status, whose error is the default result; every later check
// can replace it, and the document is printed even when the result is an error.
Status RunStatus(const OperatorCall& call) {
  auto flags = ParseDiagnosticsFlags("status", call.args);
  if (!flags) return Err(flags.error());
  const std::string& component = flags->component;
  if (component == "all" && flags->live_only) {
    return Err("--live-only applies to main; use --require-ready for all components");
  }
  if (component != "all" && !flags->endpoint_dir.empty()) {
    return Err("--endpoint-dir requires status --component all");
  }
  auto loaded = config::Load(flags->config);
  if (!loaded) return Err(loaded.error());
  const config::Config& cfg = loaded->config;

  if (component == "all") {
    auto complete = CompleteStatus(call.ctx, cfg, flags->endpoint_config, flags->endpoint_dir);
    if (!complete) return Err(complete.error());
    call.out << PrintJSON(*complete);
    if (flags->require_ready && !(*complete)["ready"].get<bool>()) {
      return Err("collection coverage is not ready; inspect findings");
    }
    return Ok();
  }

  // Main is always read, because the analyzer view also shows main's live and ready summary.
  MainStatus main = MainOrStandIn(call.ctx, cfg);
  Status result = main.error;
  RuntimeStatus endpoint;
  if (!flags->endpoint_config.empty()) {
    endpoint = EndpointStatus(flags->endpoint_config);
    // The endpoint object is attached to main's document only when --endpoint-config was given and
    // the object could be read.
    if (endpoint.object) main.doc["endpoint"] = *endpoint.object;
  }

  nlohmann::json doc;
  if (component == "main") {
    doc = main.doc;
  } else if (component == "analyzer") {
    auto a = ReadRuntimeStatus(config::AnalyzerStatusPath(cfg.stream_socket));
    if (!a.object) return Err(a.error.error());
    doc = std::move(*a.object);
    // The analyzer is judged by its own file; a service that is down is
    // shown beside it, not held against it.
    result = Ok();
    nlohmann::json findings = nlohmann::json::array();
    if (!IsTrue(main.doc, "ready")) findings.push_back(Finding("main", "main_not_ready"));
    nlohmann::json summary = {{"live", IsTrue(main.doc, "live")},
                              {"ready", IsTrue(main.doc, "ready")}};
    // main.error holds an error here, so its message joins the summary.
    if (!main.error) summary["error"] = main.error.error().message();
    doc["main"] = std::move(summary);
    doc["findings"] = std::move(findings);
  } else if (component == "endpoint") {
    if (!endpoint.object) {
      if (!flags->endpoint_config.empty()) return Err(endpoint.error.error());
      return Err("endpoint status unavailable; supply --endpoint-config");
    }
    doc = std::move(*endpoint.object);
    result = endpoint.error;
  } else {
    return Err("unknown component");
  }
  // Analyzer and endpoint documents are checked for freshness against the current time; a stale
  // heartbeat marks the document not ready and fails the command.
  if (component != "main" && !Fresh(doc, NowSeconds())) {
    doc["ready"] = false;
    result = Err("component heartbeat stale");
  }
  if (flags->live_only && !IsTrue(doc, "live")) result = Err("main service is not live");
  // Applied last, so a not-ready component fails even when every earlier check passed.
  if (flags->require_ready && !IsTrue(doc, "ready")) result = Err("component is not ready");
  call.out << PrintJSON(doc);
  return result;
}

}  // namespace vtl::ops
