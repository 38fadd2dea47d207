#include "analyzer/enrichment.h"

namespace vtl::analyzer {

void Enricher::Enrich(model::Record& record) const {
  (void)http_;
  if (record.type == "http.transaction" && record.fields.contains("grpc.status")) {
    EnrichGrpc(record, grpc_);
  }
}

}  // namespace vtl::analyzer
