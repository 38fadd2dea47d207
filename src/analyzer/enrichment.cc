/*
 * Sends each record to the HTTP, WebSocket or TLS step by its type, adds the gRPC step for some
 * transactions, and leaves every other type unchanged.
 */
#include "analyzer/enrichment.h"

#include "analyzer/certificate.h"
#include "analyzer/http_enrich.h"

namespace vtl::analyzer {

void Enricher::Enrich(model::Record& record) const {
  const std::string& type = record.type;
  if (type == "http.transaction" || type == "http.request") {
    EnrichHTTP(record, http_.headers, http_.query_keys);
    // The gRPC step runs only on transactions that carry grpc.status, and only after the HTTP
    // step.
    if (type == "http.transaction" && record.fields.contains("grpc.status")) {
      EnrichGrpc(record, grpc_);
    }
  } else if (type == "websocket.message") {
    EnrichWebSocket(record);
  } else if (type == "tls.handshake") {
    EnrichTLS(record);
  }
}

}  // namespace vtl::analyzer
