// `onboard`: validates the configuration, waits until every selected
// component is fresh, compatible and covering its targets, then (when asked)
// verifies the pipeline with `verify`.
#include <chrono>
#include <sstream>

#include "analyzer/run.h"
#include "base/flags.h"
#include "base/json.h"
#include "ops/readiness.h"
#include "ops/words.h"
#include "service/business.h"
#include "service/service.h"

namespace vtl::ops {

namespace {

using namespace std::chrono_literals;

// Interval between readiness polls. Polling stops when SleepFor fails at the deadline.
constexpr auto kOnboardPoll = 250ms;

// Holds the three named checks and the result document. Every exit of RunOnboard, success or
// failure, calls Print once, which writes the checks into the document in their fixed order.
class Onboarding {
 public:
  Onboarding() {
    checks_ = {
        {"configuration", {"waiting", "checking configuration, plugins and rules"}},
        {"coverage", {"waiting", "waiting for all selected components"}},
        {"verification",
         {"not_verified", "use --canary or --service; readiness alone does not prove capture or "
                          "delivery"}}};
    // scope starts as readiness_only and is widened when verify runs. passed becomes true only at
    // the very end.
    doc_["schema_version"] = 1;
    doc_["scope"] = "readiness_only";
    doc_["passed"] = false;
  }
  // Unknown names are ignored. The vector keeps insertion order, so output order stays
  // configuration, coverage, verification.
  void Set(const std::string& name, std::string state, std::string detail) {
    for (auto& [n, c] : checks_) {
      if (n == name) c = {std::move(state), std::move(detail)};
    }
  }
  nlohmann::json& doc() { return doc_; }
  std::string Print() {
    nlohmann::json checks = nlohmann::json::array();
    for (const auto& [name, c] : checks_)
      checks.push_back({{"name", name}, {"state", c.first}, {"detail", c.second}});
    doc_["checks"] = std::move(checks);
    return PrintJSON(doc_);
  }

 private:
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> checks_;
  nlohmann::json doc_ = nlohmann::json::object();
};

// Validation passes only if the configuration loads, the analyzer check passes, the rules load and
// the business settings construct. The built objects are discarded.
Status CheckConfiguration(const Context& ctx, const std::string& path) {
  auto loaded = config::Load(path);
  if (!loaded) return Err(loaded.error());
  VTL_RETURN_IF_ERROR(analyzer::Check(ctx, loaded->schema, loaded->config));
  auto rules = service::LoadRules(loaded->schema, loaded->config);
  if (!rules) return Err(rules.error());
  auto business = service::Business::New(loaded->config.business);
  if (!business) return Err(business.error());
  return Ok();
}

}  // namespace

// Three modes are allowed: readiness only, --canary, or --service with optional --expect-type and
// --expect-event. Combining --canary with a service or expectations is rejected, and so are
// expectations without a service.
Status RunOnboard(const OperatorCall& call) {
  FlagSet flags("onboard");
  auto* config_path = flags.String("config", std::string(kOperatorConfig), "configuration file");
  auto* endpoint_config =
      flags.String("endpoint-config", "", "one local endpoint configuration");
  auto* endpoint_dir =
      flags.String("endpoint-dir", "", "inspect every endpoint JSON in this directory");
  auto* canary = flags.Bool(
      "canary", false, "also verify the synthetic pipeline and all configured output acknowledgments");
  auto* service = flags.String("service", "", "also wait for new business observations");
  auto* expect_type = flags.String("expect-type", "", "required business observation type");
  auto* expect_event =
      flags.String("expect-event", "", "require this business event and every sink acknowledgment");
  auto* timeout_text = flags.String("timeout", "30s", "whole onboarding deadline, 1s..2m");
  VTL_RETURN_IF_ERROR(flags.Parse(call.args));
  auto timeout = ParseDuration(*timeout_text);
  if (!timeout) return Err("invalid value \"" + *timeout_text + "\" for flag -timeout: parse error");
  const bool expectations = !expect_type->empty() || !expect_event->empty();
  if (!flags.Args().empty() || *timeout < 1s || *timeout > 2min ||
      (*canary && (!service->empty() || expectations)) || (expectations && service->empty())) {
    return Err(
        "use readiness only, --canary, or --service with optional business expectations; timeout "
        "1s..2m");
  }
  // Every later step, including the nested verify, shares this one deadline, and verify also
  // receives the same timeout text.
  const Context ctx = call.ctx.WithTimeout(*timeout);

  Onboarding o;
  // Marks the check failed and records the error message as reason. It then prints the partial
  // document, with any stored runtime or verification, and returns the error.
  auto fail = [&](const std::string& check, const std::string& detail, const Error& e) -> Status {
    o.Set(check, "failed", detail);
    o.doc()["reason"] = e.message();
    call.out << o.Print();
    return Err(e);
  };

  if (auto st = CheckConfiguration(ctx, *config_path); !st) {
    return fail("configuration",
                "run check and doctor to resolve configuration or platform prerequisites",
                st.error());
  }
  o.Set("configuration", "passed", "plugins, schemas, rules and configuration validated");
  // Loaded again only for its values; CheckConfiguration has proved it loads.
  auto loaded = config::Load(*config_path);
  if (!loaded) {
    return fail("configuration",
                "run check and doctor to resolve configuration or platform prerequisites",
                loaded.error());
  }
  const config::Config& cfg = loaded->config;

  // Polls until ready, and each report replaces runtime in the document, so a timeout prints the
  // last non-ready report. A status fetch error fails at once rather than retrying.
  while (true) {
    auto runtime = CompleteStatus(ctx, cfg, *endpoint_config, *endpoint_dir);
    if (!runtime) {
      return fail("coverage", "check the selected endpoint configuration paths", runtime.error());
    }
    const bool ready = IsTrue(*runtime, "ready");
    o.doc()["runtime"] = std::move(*runtime);
    if (ready) break;
    if (!ctx.SleepFor(kOnboardPoll)) {
      return fail("coverage", "inspect runtime.findings for the affected component and action",
                  Error("collection coverage did not become ready before deadline"));
    }
  }
  o.Set("coverage", "passed",
        "all selected components are fresh, compatible and cover their matched targets");

  // Applies only when applications come from endpoints. Some endpoint target must name the service
  // and be attached; a target of that service in any other state does not count.
  if (!service->empty() && cfg.capture.application_source == "endpoint") {
    bool found = false;
    // A missing or empty endpoints list yields no targets, so found stays false and onboarding
    // fails.
    for (const auto& manager : o.doc()["runtime"]["endpoints"]) {
      auto targets = manager.find("targets");
      if (targets == manager.end() || !targets->is_array()) continue;
      for (const auto& t : *targets) {
        found = found || (t.is_object() && t.value("service", nlohmann::json()) == *service &&
                          t.value("state", nlohmann::json()) == "attached");
      }
    }
    if (!found) {
      return fail("coverage", "no selected attached target belongs to the requested service",
                  Error("requested service has no attached endpoint target"));
    }
  }

  // Empty --expect-type and --expect-event values are passed on to verify as empty strings. scope
  // records what was proven: business_end_to_end needs an expected event.
  if (*canary || !service->empty()) {
    std::vector<std::string> args = {"--config", *config_path, "--timeout",
                                     DurationText(*timeout)};
    if (*canary) {
      args.push_back("--canary");
      o.doc()["scope"] = "synthetic_pipeline";
    } else {
      args.insert(args.end(), {"--service", *service, "--expect-type", *expect_type,
                               "--expect-event", *expect_event});
      if (!endpoint_config->empty()) args.insert(args.end(), {"--endpoint-config", *endpoint_config});
      o.doc()["scope"] = expect_event->empty() ? "business_observation" : "business_end_to_end";
    }
    std::ostringstream out;
    OperatorCall verify_call{ctx, "verify", args, out};
    Status verified = RunVerify(verify_call);
    // verify's output is kept even when it fails, provided it parses, so the failing stage's
    // evidence appears in the printed document.
    if (auto doc = ParseJSON(out.str())) o.doc()["verification"] = std::move(*doc);
    if (!verified) {
      return fail("verification",
                  "inspect verification checks; HTTP acceptance does not prove backend indexing",
                  verified.error());
    }
    o.Set("verification", "passed",
          "requested verification scope passed; inspect its per-stage evidence");
  }
  // Reached only after every requested stage passed.
  o.doc()["passed"] = true;
  call.out << o.Print();
  return Ok();
}

}  // namespace vtl::ops
