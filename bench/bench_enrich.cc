// Enrichment of one record as the engine runs it before validation: an HTTP
// transaction with a dozen headers, a query and a 4 KiB gzip body, against
// zlib inflating that body alone; a WebSocket text message; and a TLS
// handshake with a real certificate (tests/data/certs), against OpenSSL
// reading the same DER alone.
#include <benchmark/benchmark.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <string>

#include "analyzer/enrichment.h"
#include "base/hash.h"

namespace {

using namespace vtl;

// Appends small JSON objects until the text reaches at least 4,096 bytes, so the body size depends
// on the digit counts of the ids.
std::string Text() {
  std::string s;
  for (int i = 0; s.size() < 4096; ++i)
    s += R"({"id":)" + std::to_string(i) + R"(,"name":"item"},)";
  return s;
}

// windowBits 31, which is 15 plus 16, makes zlib write a gzip wrapper. The output buffer is
// deflateBound plus slack, so a single Z_FINISH call completes the stream, and it is then trimmed
// to total_out.
std::string Gzip(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Computed once at static initialization and shared by every benchmark in the file.
const std::string kBody = Text();
const std::string kGzipped = Gzip(kBody);

model::Record HTTPRecord() {
  model::Record r;
  r.type = "http.transaction";
  r.fields.emplace("http.query", "page=2&sort=name&filter=open&session=abc");
  r.fields.emplace("http.request_headers",
                   R"({"accept":"*/*","accept-encoding":"gzip, br","authorization":"Bearer abc",)"
                   R"("content-type":"application/json","cookie":"a=b","host":"shop.example",)"
                   R"("traceparent":"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",)"
                   R"("user-agent":"curl/8.0","x-forwarded-for":"10.0.0.1","x-request-id":"r-1"})");
  r.fields.emplace("http.response_headers",
                   R"({"content-encoding":"gzip","content-type":"application/json",)"
                   R"("date":"Tue, 15 Dec 2026 12:00:00 GMT","server":"nginx"})");
  // The compressed body is stored hex-encoded, and http.response_encoding tells the enricher to
  // inflate it.
  r.fields.emplace("http.response", HexEncode(kGzipped));
  r.fields.emplace("http.response_encoding", "gzip");
  return r;
}

void BM_EnrichHTTPTransaction(benchmark::State& state) {
  analyzer::HTTPSettings http;
  // Only page and sort are kept from the query; filter and session are not listed.
  http.query_keys = {"page", "sort"};
  analyzer::Enricher enricher(http);
  const model::Record base = HTTPRecord();
  for (auto _ : state) {
    // Each iteration enriches a fresh copy of the untouched record. The copy is part of the timed
    // work, which the baseline below also pays.
    model::Record r = base;
    enricher.Enrich(r);
    benchmark::DoNotOptimize(r);
  }
  // The byte rate is based on the decompressed body size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody.size()));
}
BENCHMARK(BM_EnrichHTTPTransaction);

// Baseline: the copy of the record and zlib inflating its body.
void BM_BaselineCopyAndInflate(benchmark::State& state) {
  const model::Record base = HTTPRecord();
  // The 64 KiB buffer is larger than the 4 KiB body, so one inflate with Z_FINISH suffices.
  std::string out(65536, '\0');
  for (auto _ : state) {
    model::Record r = base;
    benchmark::DoNotOptimize(r);
    uLongf n = out.size();
    z_stream z{};
    // 31 makes inflate expect the gzip wrapper, matching Gzip.
    inflateInit2(&z, 31);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(kGzipped.data()));
    z.avail_in = static_cast<uInt>(kGzipped.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(n);
    inflate(&z, Z_FINISH);
    inflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody.size()));
}
BENCHMARK(BM_BaselineCopyAndInflate);

void BM_EnrichWebSocketText(benchmark::State& state) {
  analyzer::HTTPSettings http;
  analyzer::Enricher enricher(http);
  model::Record base;
  base.type = "websocket.message";
  // Opcode 1 is a text frame in WebSocket. The payload is the plain, uncompressed body,
  // hex-encoded.
  base.fields.emplace("websocket.opcode", 1);
  base.fields.emplace("websocket.payload", HexEncode(kBody));
  base.fields.emplace("websocket.decode_status", "identity");
  for (auto _ : state) {
    model::Record r = base;
    enricher.Enrich(r);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody.size()));
}
BENCHMARK(BM_EnrichWebSocketText);

std::string LeafDER() {
  std::ifstream in(std::string(VTL_SOURCE_DIR) + "/tests/data/certs/leaf_signed.der",
                   std::ios::binary);
  // Reads the whole file into a string; a missing file yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void BM_EnrichTLSCertificate(benchmark::State& state) {
  analyzer::HTTPSettings http;
  analyzer::Enricher enricher(http);
  model::Record base;
  base.type = "tls.handshake";
  base.fields.emplace("tls.certificate_der", HexEncode(LeafDER()));
  for (auto _ : state) {
    model::Record r = base;
    enricher.Enrich(r);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EnrichTLSCertificate);

// Baseline: OpenSSL reading the DER alone.
void BM_BaselineD2IX509(benchmark::State& state) {
  const std::string der = LeafDER();
  for (auto _ : state) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 advances p, so p is reset from der every iteration. The certificate is freed within
    // the iteration, so parsing plus freeing is what gets timed.
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    benchmark::DoNotOptimize(x);
    X509_free(x);
  }
}
BENCHMARK(BM_BaselineD2IX509);

}  // namespace

BENCHMARK_MAIN();
