// The host's part of one observation's way through the analyzer: the JSON a
// parser plugin emitted -> the completed, validated record -> the encoded
// OBSERVATION frame the output queues. The record is a memcached transaction
// like the ones `analyze --pcap` turns out by the hundred thousand (nine
// plugin fields, four host fields). The baseline is the same work done the
// straightforward way, measured side by side: the emitted record merged into
// a separate host record, validated by walking the schema's maps, framed
// through a protobuf Frame message with the JSON from the appending writer
// (EncodeRecord's string-returning form).
#include <benchmark/benchmark.h>

#include <string>

#include "analyzer/output.h"
#include "model/record.h"
#include "model/schema.h"
#include "model/schema_index.h"
#include "wire/frame.h"
#include "wire/io.h"

namespace {

using namespace vtl;

constexpr const char* kEmitted =
    R"({"type":"db.transaction","fields":{"bytes_received":8,"bytes_sent":36,)"
    R"("cache.value_bytes":16,"db.operation":"SET","db.response":"STORED",)"
    R"("db.statement":"set key:000000000123 0 0 16","db.system":"memcached",)"
    R"("duration_ms":0.644,"error":false}})";

// What the engine takes from the connection's OPEN frame.
struct Host {
  std::string sensor = "bench";
  std::string service = "cache";
  std::string connection = "tcp-127.0.0.1:56546-127.0.0.1:11211-1765760400";
  std::string protocol = "memcached";
  std::string source_ip = "127.0.0.1";
  std::string destination_ip = "127.0.0.1";
};

void AddHost(const Host& h, model::Record& r) {
  r.timestamp_ns = 1765760400123456789;
  r.sensor_id = h.sensor;
  r.service = h.service;
  r.connection_id = h.connection;
  r.protocol = h.protocol;
  r.fields.emplace("source.ip", h.source_ip);
  r.fields.emplace("destination.ip", h.destination_ip);
  r.fields.emplace("source.port", 56546);
  r.fields.emplace("destination.port", 11211);
}

void BM_RecordPathBaseline(benchmark::State& state) {
  const model::Schema schema = model::DefaultSchema();
  const Host host;
  for (auto _ : state) {
    auto emitted = model::ParseEmittedRecord(kEmitted);
    if (!emitted) {
      state.SkipWithError("emitted record does not parse");
      return;
    }
    model::Record r;
    r.type = std::move(emitted->type);
    AddHost(host, r);
    r.fields.merge(emitted->fields);
    r.truncated = emitted->truncated;
    auto valid = model::ValidateRecord(std::move(r), schema);
    if (!valid) {
      state.SkipWithError(valid.error().message().c_str());
      return;
    }
    wire::Frame frame;
    frame.set_version(wire::kStreamVersion);
    frame.set_kind(wire::Frame::OBSERVATION);
    frame.set_payload(model::EncodeRecord(*valid));  // the appending writer
    auto encoded = wire::Encode(frame);
    benchmark::DoNotOptimize(encoded);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordPathBaseline);

// The engine's way: the emitted record completed in place, validated
// through the schema index, framed directly.
void BM_RecordPath(benchmark::State& state) {
  const model::Schema schema = model::DefaultSchema();
  const model::SchemaIndex index(schema);
  const Host host;
  for (auto _ : state) {
    auto emitted = model::ParseEmittedRecord(kEmitted);
    if (!emitted) {
      state.SkipWithError("emitted record does not parse");
      return;
    }
    AddHost(host, *emitted);
    if (auto st = index.Validate(*emitted); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    auto encoded = analyzer::Output::EncodeFrame(*emitted);
    benchmark::DoNotOptimize(encoded);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordPath);

// The stages on their own.
void BM_ParseEmitted(benchmark::State& state) {
  for (auto _ : state) {
    auto r = model::ParseEmittedRecord(kEmitted);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseEmitted);

model::Record Completed() {
  auto r = model::ParseEmittedRecord(kEmitted);
  if (!r) std::abort();
  AddHost(Host(), *r);
  return std::move(*r);
}

void BM_ValidateSchemaWalk(benchmark::State& state) {
  const model::Schema schema = model::DefaultSchema();
  const model::Record r = Completed();
  for (auto _ : state) {
    model::Record copy = r;
    auto v = model::ValidateRecord(std::move(copy), schema);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateSchemaWalk);

void BM_ValidateIndex(benchmark::State& state) {
  const model::Schema schema = model::DefaultSchema();
  const model::SchemaIndex index(schema);
  const model::Record r = Completed();
  for (auto _ : state) {
    model::Record copy = r;
    auto st = index.Validate(copy);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateIndex);

// Copying the record alone, the part of the two above that is not
// validation.
void BM_CopyRecord(benchmark::State& state) {
  const model::Record r = Completed();
  for (auto _ : state) {
    model::Record copy = r;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyRecord);

void BM_EncodeFrameMessage(benchmark::State& state) {
  const model::Record r = Completed();
  for (auto _ : state) {
    wire::Frame frame;
    frame.set_version(wire::kStreamVersion);
    frame.set_kind(wire::Frame::OBSERVATION);
    frame.set_payload(model::EncodeRecord(r));  // the appending writer
    auto encoded = wire::Encode(frame);
    benchmark::DoNotOptimize(encoded);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeFrameMessage);

void BM_EncodeFrameDirect(benchmark::State& state) {
  const model::Record r = Completed();
  for (auto _ : state) {
    auto encoded = analyzer::Output::EncodeFrame(r);
    benchmark::DoNotOptimize(encoded);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeFrameDirect);

}  // namespace

BENCHMARK_MAIN();
