/*
 * Each step uses what the previous one produced, so the order is fixed: load, analyzer check, rule
 * compilation, then business metrics. The rules and business objects are built only to prove they
 * can be, and are then discarded.
 */
#include "ops/configuration_check.h"

#include "analyzer/run.h"
#include "config/config.h"
#include "service/business.h"
#include "service/service.h"

namespace vtl::ops {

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

}  // namespace vtl::ops
