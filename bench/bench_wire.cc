// Frame codec and protocol detection on the hot path.
//
// Baselines measured in the same run:
//   - BM_MemcpyFrame: copying the same 604-byte frame into a buffer with its
//     length prefix (the floor of any framing);
//   - BM_ProtobufSerialize / BM_ProtobufParse: the protobuf runtime alone on
//     the same message, without prefix, limits or checks;
//   - BM_DetectSingleSignature: matching one signature, the cheapest possible
//     detection.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin/detection.h"
#include "plugin/manifest.h"
#include "wire/io.h"

namespace {

using vtl::wire::Frame;

// The JSON payload is padded with spaces to exactly 600 bytes, so every benchmark in this file
// works on one identical frame.
Frame Observation() {
  Frame f;
  f.set_version(1);
  f.set_kind(Frame::OBSERVATION);
  std::string payload =
      R"({"type":"http.request","timestamp_ns":1700000000123456789,"id":"0123456789abcdef0123456789abcdef",)"
      R"("fields":{"http.method":"GET","http.path":"/api/v1/orders","http.status":200}})";
  payload.resize(600, ' ');
  f.set_payload(payload);
  return f;
}

void BM_MemcpyFrame(benchmark::State& state) {
  std::string body = Observation().SerializeAsString();
  std::string out;
  for (auto _ : state) {
    // The prefix is big-endian. For a body of n = 604, for example, the four bytes are 0x00 0x00
    // 0x02 0x5C.
    out.resize(4 + body.size());
    uint32_t n = static_cast<uint32_t>(body.size());
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    std::memcpy(out.data() + 4, body.data(), body.size());
    benchmark::DoNotOptimize(out.data());
    // ClobberMemory makes the writes to out count as observable, so the copy cannot be optimized
    // away.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_MemcpyFrame);

// out is reused across iterations. The bytes figure uses the size of the last serialization, and
// all of them are identical.
void BM_ProtobufSerialize(benchmark::State& state) {
  Frame f = Observation();
  std::string out;
  for (auto _ : state) {
    f.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_ProtobufSerialize);

// Every iteration parses the same bytes into one reused Frame.
void BM_ProtobufParse(benchmark::State& state) {
  std::string body = Observation().SerializeAsString();
  Frame f;
  for (auto _ : state) {
    bool ok = f.ParseFromString(body);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ProtobufParse);

void BM_EncodeObservation(benchmark::State& state) {
  Frame f = Observation();
  size_t bytes = 0;
  for (auto _ : state) {
    auto b = vtl::wire::Encode(f);
    bytes = b->size();
    benchmark::DoNotOptimize(b->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeObservation);

// out is cleared before each Write, so at the end it holds exactly one frame and its size is the
// per-frame byte count.
void BM_WriteObservation(benchmark::State& state) {
  Frame f = Observation();
  std::string out;
  vtl::wire::StringWriter w(out);
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(vtl::wire::Write(w, f));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_WriteObservation);

// Reads a stream of 1024 frames from memory, as stream replay and the
// ingest socket do (ReadInto reuses the frame's storage).
void BM_ReadObservations(benchmark::State& state) {
  // The 1,024-frame stream is built once. A new StringReader on each iteration starts reading
  // again from the first frame.
  std::string stream;
  vtl::wire::StringWriter w(stream);
  constexpr int kFrames = 1024;
  for (int i = 0; i < kFrames; ++i) (void)vtl::wire::Write(w, Observation());
  Frame f;
  for (auto _ : state) {
    vtl::wire::StringReader r(stream);
    for (int i = 0; i < kFrames; ++i) {
      auto st = vtl::wire::ReadInto(r, f);
      benchmark::DoNotOptimize(st);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_ReadObservations);

const std::string kHttpPrefix =
    "GET /api/v1/orders?limit=20 HTTP/1.1\r\nHost: shop.example\r\nUser-Agent: curl/8.5.0\r\n"
    "Accept: */*\r\n\r\n";

// The single signature is matched against the same HTTP request prefix as BM_DetectBuiltinHttp, so
// the two results are directly comparable.
void BM_DetectSingleSignature(benchmark::State& state) {
  vtl::plugin::Signature s;
  s.protocol = "http";
  s.originator = true;
  s.hex = "47455420";
  s.line_suffixes = {" HTTP/1.0", " HTTP/1.1"};
  std::vector<vtl::plugin::Signature> one = {s};
  for (auto _ : state) {
    auto r = vtl::plugin::Detect(one, kHttpPrefix);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DetectSingleSignature);

void BM_DetectBuiltinHttp(benchmark::State& state) {
  const auto& sigs = vtl::plugin::BuiltinSignatures();
  for (auto _ : state) {
    auto r = vtl::plugin::Detect(sigs, kHttpPrefix);
    benchmark::DoNotOptimize(r);
  }
  // The signature count is reported so the builtin run can be read as cost against the number of
  // signatures.
  state.counters["signatures"] = static_cast<double>(sigs.size());
}
BENCHMARK(BM_DetectBuiltinHttp);

}  // namespace

BENCHMARK_MAIN();
