// libFuzzer target: arbitrary bytes through every enrichment decoder, as a
// certificate, a query, a header object, a compressed body of each encoding
// and a WebSocket payload of each checked opcode.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "analyzer/certificate.h"
#include "analyzer/http_enrich.h"
#include "base/hash.h"

namespace {

using namespace vtl::analyzer;

const std::vector<std::string> kNames = {"content-type", "q", "page", "x-request-id"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string hex = vtl::HexEncode(bytes);
  ParseCertificate(hex);
  FilterQuery(bytes, kNames);
  FilterHeaders(bytes, kNames);
  for (const char* encoding : {"gzip", "deflate", "zstd"}) {
    DecodedBody d = DecodeBody(hex, encoding);
    if (d.text.size() > kMaxDecodedBody) __builtin_trap();
  }
  for (int opcode : {1, 8}) {
    vtl::model::Record r;
    r.type = "websocket.message";
    r.fields.emplace("websocket.payload", hex);
    r.fields.emplace("websocket.opcode", opcode);
    EnrichWebSocket(r);
  }
  return 0;
}
