// The support matrix printed by `support`: what this release runs on, what it
// parses, how it delivers, and what a release must show before it ships.
#include "telemetry/telemetry.h"

namespace vtl::telemetry {

namespace {

// The matrix is a raw string literal, and its custom delimiter lets the JSON hold any
// parenthesis-quote sequence. Its sections list the platforms with their qualification status, the
// endpoint requirements including per-runtime ones, the implemented and unsupported protocols, the
// delivery guarantee, and the acceptance profiles with their soak durations. The module's test
// checks schema_version, the per-manager target limit, the delivery guarantee and two soak
// durations, so changing any of these means changing the test as well.
constexpr const char* kSupportMatrix = R"json({
  "schema_version": 1,
  "product_stage": "beta",
  "evidence_scope": "Qualified on the reference platforms listed here with the bundled plugin set; other platforms build and pass the test suite but carry no production qualification.",
  "platforms": [
    {
      "os": "linux",
      "arch": "arm64",
      "status": "reference",
      "reference_kernel": "6.1",
      "reference_distribution": "Debian 12",
      "production_qualified": true
    },
    {
      "os": "linux",
      "arch": "amd64",
      "status": "supported",
      "reference_kernel": "6.1",
      "reference_distribution": "Debian 12",
      "production_qualified": false
    }
  ],
  "endpoint_requirements": {
    "minimum_kernel": "5.15",
    "btf": true,
    "core": true,
    "runtimes": ["openssl", "gotls", "goquic"],
    "target_limit_per_manager": 16,
    "attach_gap_recoverable": false,
    "goquic": {
      "minimum_kernel": "5.15",
      "supported_library_versions": ["golang.org/x/net/quic", "github.com/quic-go/quic-go v0.40-v0.48"],
      "target_requirements": ["unstripped Go executable with symbols", "amd64 or arm64", "HTTP/3 over a supported QUIC library"]
    }
  },
  "protocols": {
    "implemented": ["http1", "http2", "grpc", "websocket", "http3", "tls", "dns", "dns_tcp", "mysql", "postgresql", "redis", "memcached", "mongodb", "kafka", "amqp", "mqtt", "nats", "ldap", "dubbo", "thrift"],
    "unsupported": ["amqp10", "mqtt31", "ldap2", "raw_encrypted_udp", "passive_application_decryption", "replication_binlog", "wal_semantics"],
    "details": "docs/protocols.md"
  },
  "delivery": {
    "sinks": ["ndjson", "vizarav_logging"],
    "guarantee": "at_least_once_after_wal_commit",
    "backend_indexing_verified": false,
    "queue_migration_supported": false
  },
  "acceptance": {
    "profiles": {
      "smoke": {"minimum_soak_seconds": 30, "live_probe_required": false, "release_candidate": false},
      "candidate": {"minimum_soak_seconds": 300, "live_probe_required": true, "release_candidate": true},
      "production": {"minimum_soak_seconds": 86400, "live_probe_required": true, "release_candidate": true}
    },
    "production_external_requirements": [
      "a soak on the operator's own traffic for the production profile's minimum duration",
      "delivery confirmed end to end by the operator's Vizarav gateway",
      "endpoint capture checked on the operator's kernels and runtimes"
    ],
    "publication_automatic": false,
    "disclaimer": true
  }
})json";

}  // namespace

// The literal is parsed only on the first call, through a function-local static whose
// initialisation the language makes thread-safe. A malformed literal would throw from nlohmann's
// parse on that call, and since the static then stays uninitialised, the next call tries again.
// All callers share the one parsed document for the life of the process.
const nlohmann::json& SupportMatrix() {
  static const nlohmann::json matrix = nlohmann::json::parse(kSupportMatrix);
  return matrix;
}

}  // namespace vtl::telemetry
