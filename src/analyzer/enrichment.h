// Enrichment of plugin records before validation: what the engine keeps of
// HTTP headers and queries, decoded bodies, WebSocket checks, gRPC messages
// and certificate fields. The engine calls Enrich on every completed plugin
// record; the decoders join here.
#pragma once

#include <string>
#include <vector>

#include "analyzer/grpc_decode.h"
#include "model/record.h"

namespace vtl::analyzer {

// The http section of the configuration.
struct HTTPSettings {
  bool request_events = false;  // emit http.request observations at all
  std::vector<std::string> headers = {"content-type", "x-request-id", "traceparent"};
  std::vector<std::string> query_keys;
};

class Enricher {
 public:
  explicit Enricher(const HTTPSettings& http) : http_(http) {}

  // Changes the record in place; never rejects it (problems become status
  // words in the record): HTTP headers and queries cut to the allow-lists,
  // bodies decoded, WebSocket messages checked, gRPC messages decoded with
  // the loaded descriptors, certificates parsed.
  void Enrich(model::Record& record) const;

  // The gRPC method table (loadDescriptors fills it before traffic).
  GrpcMethods& grpc() { return grpc_; }

 private:
  const HTTPSettings& http_;
  GrpcMethods grpc_;
};

}  // namespace vtl::analyzer
