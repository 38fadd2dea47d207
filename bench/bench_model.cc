// Observation decode + validate and event encoding, against a plain
// nlohmann::json parse of the same bytes as the baseline.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "model/record.h"
#include "model/schema.h"

namespace {

using vtl::model::Record;

// A typical HTTP transaction as the analyzer writes it (~600 bytes; fields in
// key order, as the record encoder emits them).
const std::string kObservation =
    R"({"type":"http.transaction","timestamp_ns":1765760400123456789,"sensor_id":"node-a1",)"
    R"("connection_id":"c1f0e2d3a4b5c6d7e8f90a1b2c3d4e5f","protocol":"http","service":"checkout",)"
    R"("incomplete":false,"truncated":false,"fields":{"bytes_received":1289,"bytes_sent":734,)"
    R"("destination.ip":"10.2.9.17","destination.port":8080,"duration_ms":12.75,"error":false,)"
    R"("http.host":"api.shop.example","http.method":"POST","http.path":"/v1/orders/8812/items",)"
    R"("http.request_headers":"content-type: application/json\r\n",)"
    R"("http.status":"201","http.version":"HTTP/1.1","source.ip":"10.2.3.4","source.port":51234},)"
    R"("process":{"pid":4242,"start_ns":"1765760000000000000","netns":4026531840}})";

// The "bytes" counter records the observation size so rates can be turned back into per-record
// figures.
void BM_NlohmannParse(benchmark::State& state) {
  state.counters["bytes"] = static_cast<double>(kObservation.size());
  for (auto _ : state) {
    auto j = nlohmann::json::parse(kObservation);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObservation.size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_DecodeRecord(benchmark::State& state) {
  auto schema = vtl::model::DefaultSchema();
  // A single decode before the loop reports a bad observation instead of timing an error path.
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

// The same observation with its fields in no particular order.
void BM_DecodeRecordUnsorted(benchmark::State& state) {
  auto schema = vtl::model::DefaultSchema();
  std::string obs = kObservation;
  // Move the first field to the end of the fields object.
  auto start = obs.find("\"bytes_received\":1289,");
  // The fragment is 22 characters: the quoted key (16), the colon, 1289 and the trailing comma.
  std::string first = obs.substr(start, 22);
  obs.erase(start, 22);
  // The fragment is inserted just before the end of the fields object with a leading comma, and
  // its own trailing comma is dropped (the first 21 characters only). bytes_received thus becomes
  // the last field.
  obs.insert(obs.find("},\"process\""), "," + first.substr(0, 21));
  if (!vtl::model::DecodeRecord(obs, schema)) {
    state.SkipWithError("observation does not decode");
    return;
  }
  for (auto _ : state) {
    auto r = vtl::model::DecodeRecord(obs, schema);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * obs.size()));
}
BENCHMARK(BM_DecodeRecordUnsorted);

// The two halves of DecodeRecord.
void BM_ParseRecord(benchmark::State& state) {
  for (auto _ : state) {
    auto r = vtl::model::ParseRecord(kObservation);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObservation.size()));
}
BENCHMARK(BM_ParseRecord);

void BM_ValidateRecord(benchmark::State& state) {
  auto schema = vtl::model::DefaultSchema();
  auto parsed = vtl::model::ParseRecord(kObservation);
  if (!parsed) {
    state.SkipWithError("observation does not parse");
    return;
  }
  // Validation takes the record by value; the copy is part of the figure.
  for (auto _ : state) {
    // parsed is copied into each call.
    auto r = vtl::model::ValidateRecord(*parsed, schema);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValidateRecord);

// A representative firing event with window bounds and six mixed numeric and string fields.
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
  e.fields = {{"count", 1842.0},       {"p95_ms", 287.5},
              {"http.method", "POST"}, {"http.host", "api.shop.example"},
              {"error_rate", 0.0125},  {"route", "/v1/orders/{id}/items"}};
  return e;
}

void BM_EncodeEvent(benchmark::State& state) {
  auto e = SampleEvent();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the buffer's capacity, so later iterations measure encoding without growth.
    out.clear();
    vtl::model::EncodeEvent(out, e);
    benchmark::DoNotOptimize(out.data());
  }
  // The byte rate uses the length of the last encoding, which is the same on every iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeEvent);

// Baseline for encoding: nlohmann's dump of the same event as a document.
void BM_NlohmannDumpEvent(benchmark::State& state) {
  std::string once;
  // Encodes once with EncodeEvent and parses the result, so dump serializes the same content that
  // the custom encoder writes.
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
