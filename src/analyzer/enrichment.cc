#include "analyzer/enrichment.h"

namespace vtl::analyzer {

void Enricher::Enrich(model::Record& record) const {
  (void)record;
  (void)http_;
}

}  // namespace vtl::analyzer
