// What the engine keeps of HTTP records and how it checks WebSocket
// messages. Parsers report headers, queries and bodies as they saw them
// (every header, the raw query, bodies in hexadecimal with their content
// encoding); here the record is cut down to the operator's credential-free
// allow-lists and the bodies become bounded text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/record.h"

namespace vtl::analyzer {

// Decoded text is bounded per body.
inline constexpr size_t kMaxDecodedBody = 65536;

struct DecodedBody {
  std::string text;         // empty unless status is "decoded" or "decoded_content_limit"
  std::string_view status;  // "decoded", "decoded_content_limit", "invalid_hex",
                            // "unsupported_compression", "invalid_compressed_content",
                            // "binary_content"
  bool truncated = false;   // the text is the first part of a longer body
};

// Decodes one body as its content encoding says: identity (or none) as it
// is, otherwise hexadecimal bytes in gzip, deflate (zlib or raw) or zstd.
DecodedBody DecodeBody(std::string_view body, std::string_view encoding);

// The JSON object (key -> list of values, keys sorted) of the query's
// allowed keys that neither are nor hold credentials; "{}" for a query that
// does not parse.
std::string FilterQuery(std::string_view query, const std::vector<std::string>& keys);

// The JSON object of the allowed headers of a JSON object of string values,
// leaving out any whose name or value looks like a credential; "{}" when the
// text is not such an object.
std::string FilterHeaders(std::string_view headers_json, const std::vector<std::string>& names);

// http.transaction and http.request: query, headers of both directions and,
// unless the record is gRPC, both bodies.
void EnrichHTTP(model::Record& record, const std::vector<std::string>& headers,
                const std::vector<std::string>& query_keys);

// websocket.message: the payload is checked (hexadecimal, UTF-8 of text
// messages and close reasons, close codes); a bad message is marked
// incomplete and in error with websocket.decode_status saying why.
void EnrichWebSocket(model::Record& record);

// Sets a field, replacing any value it had.
void SetField(model::Record& record, std::string_view name, model::Value value);

}  // namespace vtl::analyzer
