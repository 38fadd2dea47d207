#include "ops/words.h"
#include "service/business.h"
#include "service/service.h"

namespace vtl::ops {

// Validates the business routes, then the rule files; prints the number of
// compiled rules.
Status RunCheck(EngineCall& call) {
  config::Config& cfg = call.loaded->config;
  auto business = service::Business::New(cfg.business);
  if (!business) return Err(business.error());
  auto rules = service::LoadRules(call.loaded->schema, cfg);
  if (!rules) return Err(rules.error());
  call.out << "configuration valid; " << rules->size() << " rules\n";
  return Ok();
}

}  // namespace vtl::ops
