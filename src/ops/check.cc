#include "analyzer/run.h"
#include "ops/words.h"
#include "service/business.h"
#include "service/service.h"

namespace vtl::ops {

// Validates the business routes, the analyzer's set-up (capture filter and
// plugin set), then the rule files; prints the number of compiled rules.
Status RunCheck(EngineCall& call) {
  config::Config& cfg = call.loaded->config;
  auto business = service::Business::New(cfg.business);
  if (!business) return Err(business.error());
  if (auto st = analyzer::Check(call.ctx, call.loaded->schema, cfg); !st) return st;
  auto rules = service::LoadRules(call.loaded->schema, cfg);
  if (!rules) return Err(rules.error());
  call.out << "configuration valid; " << rules->size() << " rules\n";
  return Ok();
}

}  // namespace vtl::ops
