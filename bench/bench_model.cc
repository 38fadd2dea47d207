// Observation decode + validate and event encoding, against a plain
// nlohmann::json parse of the same bytes as the baseline.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "model/record.h"
#include "model/schema.h"

namespace {

using vtl::model::Record;

// A typical HTTP transaction as the analyzer emits it (~600 bytes).
const std::string kObservation = R"({"type":"http.transaction","timestamp_ns":1765760400123456789,)"
    R"("sensor_id":"node-a1","connection_id":"c1f0e2d3a4b5c6d7e8f90a1b2c3d4e5f","protocol":"http",)"
    R"("service":"checkout","incomplete":false,"truncated":false,"fields":{)"
    R"("http.method":"POST","http.host":"api.shop.example","http.path":"/v1/orders/8812/items",)"
    R"("http.query":"expand=lines&currency=EUR","http.status":"201","http.version":"HTTP/1.1",)"
    R"("duration_ms":12.75,"source.ip":"10.2.3.4","source.port":51234,"destination.ip":"10.2.9.17",)"
    R"("destination.port":8080,"bytes_sent":734,"bytes_received":1289,"error":false,)"
    R"("http.request_headers":"content-type: application/json\r\nuser-agent: curl/8.5.0",)"
    R"("http.response_headers":"content-type: application/json"},)"
    R"("process":{"pid":4242,"start_ns":"1765760000000000000","netns":4026531840,)"
    R"("executable":"/usr/bin/shopd","container_id":"3f2a9c","namespace":"shop","pod":"shopd-7d9f",)"
    R"("workload":"shopd","node":"node-a1"}})";

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(kObservation);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObservation.size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_DecodeRecord(benchmark::State& state) {
  auto schema = vtl::model::DefaultSchema();
  if (!vtl::model::DecodeRecord(kObservation, schema)) {
    state.SkipWithError("observation does not decode");
    return;
  }
  for (auto _ : state) {
    auto r = vtl::model::DecodeRecord(kObservation, schema);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObservation.size()));
}
BENCHMARK(BM_DecodeRecord);

vtl::model::Event SampleEvent() {
  vtl::model::Event e;
  e.alert_key = "slow_checkout|checkout";
  e.incident_id = "5d0c9f1be2a34c7f8e6a1b2c3d4e5f60";
  e.alert_state = "firing";
  e.id = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  e.timestamp_ns = 1765760460000000000;
  e.name = "slow_checkout";
  e.rule_id = "slow_checkout";
  e.rule_version = "3";
  e.sensor_id = "node-a1";
  e.service = "checkout";
  e.protocol = "http";
  e.severity = "warning";
  e.message = "p95 latency above 250 ms for POST /v1/orders";
  e.window_start_ns = 1765760400000000000;
  e.window_end_ns = 1765760460000000000;
  e.fields = {{"count", 1842.0},      {"p95_ms", 287.5},
              {"http.method", "POST"}, {"http.host", "api.shop.example"},
              {"error_rate", 0.0125}, {"route", "/v1/orders/{id}/items"}};
  return e;
}

void BM_EncodeEvent(benchmark::State& state) {
  auto e = SampleEvent();
  std::string out;
  for (auto _ : state) {
    out.clear();
    vtl::model::EncodeEvent(out, e);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeEvent);

// Baseline for encoding: nlohmann's dump of the same event as a document.
void BM_NlohmannDumpEvent(benchmark::State& state) {
  std::string once;
  vtl::model::EncodeEvent(once, SampleEvent());
  auto j = nlohmann::json::parse(once);
  std::string out;
  for (auto _ : state) {
    out = j.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_NlohmannDumpEvent);

}  // namespace

BENCHMARK_MAIN();
