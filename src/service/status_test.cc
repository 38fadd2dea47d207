// The status document is read by other processes (the console, probes):
// its members and their order are a contract, changed only on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "base/testing/temp_dir.h"
#include "config/config.h"
#include "model/schema.h"
#include "service/service.h"

namespace vtl::service {
namespace {

// The shape of a JSON value: objects keep their members in document order
// with the shape of each value, arrays show their first element, scalars
// their type. Members of the maps named in `maps` (whose keys are data, not
// contract) collapse to one "*" member.
nlohmann::json Shape(const nlohmann::json& v, const std::string& path = "") {
  static const char* const kMaps[] = {"/metrics", "/process", "/queue/sinks"};
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    bool map = std::find(std::begin(kMaps), std::end(kMaps), path) != std::end(kMaps);
    for (const auto& [k, child] : v.items()) {
      std::string key = map ? "*" : k;
      out[key] = Shape(child, path + "/" + key);
    }
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    if (!v.empty()) out.push_back(Shape(v.front(), path + "/0"));
    return out;
  }
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer()) return "integer";
  if (v.is_number()) return "number";
  return "string";
}

TEST(StatusDocument, GoldenShape) {
  testutil::TempDir dir("vtl-status");
  config::Config cfg = config::DefaultConfig();
  cfg.queue.path = dir.File("var/events.wal");
  cfg.file.path = dir.File("var/events.ndjson");
  cfg.socket = dir.File("var/ingest.sock");
  cfg.stream_socket = dir.File("var/streams.sock");
  cfg.metrics = "";
  cfg.verification.enabled = true;  // one rule in "rules"
  auto svc = Service::New(model::DefaultSchema(), false, cfg);
  ASSERT_TRUE(svc) << svc.error().message();
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // One transaction, so that the business rows have their members too.
  ASSERT_TRUE((*svc)->Accept(
      Context(), R"({"type":"http.transaction","timestamp_ns":)" + std::to_string(now) +
                     R"(,"sensor_id":"local","connection_id":"c1","service":"shop",)"
                     R"("protocol":"http","fields":{"http.method":"GET","http.path":"/a",)"
                     R"("http.status":"200","duration_ms":3}})"));

  nlohmann::json doc = (*svc)->StatusDocument();
  EXPECT_EQ(Shape(doc).dump(1), R"({
 "alerts": {
  "firing": "integer",
  "items": [],
  "pending": "integer",
  "sample_limit": "integer"
 },
 "analyzer": "null",
 "binary_sha256": "string",
 "business": {
  "enabled": "boolean",
  "expired_series": "integer",
  "rejected_observations": "integer",
  "resolution_seconds": "integer",
  "series": [
   {
    "complete": "integer",
    "errors": "integer",
    "fingerprint": "string",
    "incomplete": "integer",
    "latency_count": "integer",
    "latency_max_ms": "number",
    "latency_sum_ms": "number",
    "operation": "string",
    "p95_upper_bound_ms": "number",
    "p99_upper_bound_ms": "number",
    "protocol": "string",
    "requests": "integer",
    "service": "string",
    "truncated": "integer",
    "unknown_errors": "integer"
   }
  ],
  "series_count": "integer",
  "series_limit": "integer",
  "top_by": "string",
  "totals": {
   "complete": "integer",
   "errors": "integer",
   "incomplete": "integer",
   "latency_count": "integer",
   "latency_max_ms": "number",
   "latency_sum_ms": "number",
   "p95_upper_bound_ms": "number",
   "p99_upper_bound_ms": "number",
   "requests": "integer",
   "truncated": "integer",
   "unknown_errors": "integer"
  },
  "updated_at": "integer",
  "window_seconds": "integer"
 },
 "collector_heartbeat_fresh": "boolean",
 "live": "boolean",
 "metrics": {
  "*": "integer"
 },
 "pid": "integer",
 "process": {
  "*": "integer"
 },
 "queue": {
  "available": "boolean",
  "bytes": "integer",
  "events": "integer",
  "format": "string",
  "sinks": {
   "*": {
    "oldest_event_timestamp_ns": "integer",
    "pending_events": "integer"
   }
  },
  "wal_bytes": "integer"
 },
 "ready": "boolean",
 "rules": [
  {
   "id": "string",
   "on": "string",
   "version": "string"
  }
 ],
 "updated_at": "integer",
 "version": "string"
})") << EncodeJSON(doc);
  ASSERT_TRUE((*svc)->Close());
}

}  // namespace
}  // namespace vtl::service
