// Enrichment of plugin records as the engine runs it before validation:
// header and query allow-lists (credentials never kept), body decoding with
// every status word, WebSocket checks and certificates made by openssl
// (tests/data/certs/make_certs.sh).
#include "analyzer/enrichment.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "analyzer/certificate.h"
#include "analyzer/deflate_test_util.h"
#include "base/hash.h"

namespace vtl::analyzer {
namespace {

using model::Record;

std::string Field(const Record& r, const char* name) {
  auto it = r.fields.find(name);
  if (it == r.fields.end()) return "<none>";
  if (it->second.is_bool()) return it->second.as_bool() ? "true" : "false";
  if (it->second.is_number()) return std::to_string(static_cast<int64_t>(it->second.as_number()));
  return it->second.as_string();
}

// truncated marks the record as cut short; the WebSocket and certificate cases show that it
// changes some status words.
Record Make(const char* type, model::Fields fields, bool truncated = false) {
  Record r;
  r.type = type;
  r.fields = std::move(fields);
  r.truncated = truncated;
  return r;
}

// Builds a fresh Enricher on each call, so no gRPC descriptors are ever loaded here. The Enricher
// holds http by reference, and http lives until this returns. The default settings give the
// default header list and no query keys.
Record Enriched(Record r, const HTTPSettings& http = {}) {
  Enricher enricher(http);
  enricher.Enrich(r);
  return r;
}

// Bodies reach the enricher hex-encoded. The case names pair window bits 31 with gzip, 15 with
// zlib and -15 with raw DEFLATE.
std::string Gzip(const std::string& in) { return HexEncode(Deflate(in, 31)); }

// A buffer of ZSTD_compressBound bytes always holds a single compress call at level 3, and is then
// cut to the real length. The frame is well formed, so the zstd case tests only that this encoding
// is refused.
std::string Zstd(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return HexEncode(out);
}

TEST(Enrichment, HeadersKeepOnlyAllowedNamesWithoutCredentials) {
  // Read from a default HTTPSettings so that these cases follow any change to the default list.
  const std::vector<std::string> kDefault = HTTPSettings{}.headers;
  struct {
    const char* name;
    std::vector<std::string> allowed;
    std::string headers;
    std::string want;
  } cases[] = {
      {"default list", kDefault,
       R"({"content-type":"application/json","authorization":"Bearer abc","x-request-id":"r-1"})",
       R"({"content-type":"application/json","x-request-id":"r-1"})"},
      {"credential name configured",
       {"x-api-token", "content-type"},
       R"({"x-api-token":"t0","content-type":"text/plain"})",
       R"({"content-type":"text/plain"})"},
      {"credential value",
       {"x-note", "x-id"},
       R"({"x-note":"my password is 1","x-id":"7"})",
       R"({"x-id":"7"})"},
      {"hex-spelled credential value", {"x-note"}, R"({"x-note":"746f6b656e3d31"})", "{}"},
      {"names match exactly", {"content-type"}, R"({"Content-Type":"text/plain"})", "{}"},
      {"sorted and escaped",
       {"x-b", "x-a"},
       R"({"x-a":"<i>&","x-b":"2","x-c":"3"})",
       R"({"x-a":"\u003ci\u003e\u0026","x-b":"2"})"},
      {"nothing allowed", {}, R"({"content-type":"text/plain"})", "{}"},
      {"a value that is not a string", kDefault, R"({"content-type":"a","x-request-id":7})", "{}"},
      {"an array", kDefault, R"(["content-type"])", "{}"},
      {"not JSON", kDefault, "content-type: text/plain", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPSettings http;
    http.headers = c.allowed;
    // Both record types go through the same allow-list, on request and response headers alike.
    for (const char* type : {"http.transaction", "http.request"}) {
      Record r = Enriched(
          Make(type, {{"http.request_headers", c.headers}, {"http.response_headers", c.headers}}),
          http);
      EXPECT_EQ(Field(r, "http.request_headers"), c.want) << type;
      EXPECT_EQ(Field(r, "http.response_headers"), c.want) << type;
    }
  }
  // Absent headers stay absent.
  Record r = Enriched(Make("http.transaction", {{"http.method", "GET"}}));
  // Absent here also means that the enricher does not add an empty "{}".
  EXPECT_EQ(Field(r, "http.request_headers"), "<none>");
}

TEST(Enrichment, QueryKeepsOnlyAllowedKeysWithoutCredentials) {
  // Keys come out sorted, and every value of an allowed key is kept in order. A key is dropped
  // whole when any one of its values looks like a credential. Keys and values are unescaped, "+"
  // included, and a key without "=" gets an empty value. A bad or cut escape anywhere in the
  // query, even under a key that is not allowed, gives "{}", and so does a semicolon.
  struct {
    const char* name;
    std::vector<std::string> keys;
    std::string query;
    std::string want;
  } cases[] = {
      {"no keys configured", {}, "page=2", "{}"},
      {"all values of a key",
       {"sort", "page"},
       "page=2&sort=name&page=3&other=1",
       R"({"page":["2","3"],"sort":["name"]})"},
      {"credential key configured", {"api_key", "q"}, "api_key=abc&q=1", R"({"q":["1"]})"},
      {"one credential value drops the key",
       {"q", "page"},
       "q=1&q=secret-thing&page=4",
       R"({"page":["4"]})"},
      {"unescaped", {"q", "a b"}, "q=a+b%20c%2F%e2%82%ac&a%20b", R"({"a b":[""],"q":["a b c/€"]})"},
      {"empty pairs skipped", {"q"}, "&&q=1&", R"({"q":["1"]})"},
      {"key missing", {"q"}, "page=1", "{}"},
      {"bad escape", {"q"}, "q=%zz", "{}"},
      {"cut escape", {"q"}, "q=1&r=%4", "{}"},
      {"semicolon", {"q"}, "q=1;r=2", "{}"},
      {"empty query", {"q"}, "", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPSettings http;
    http.query_keys = c.keys;
    // Only http.transaction is used here; the header test covers both record types.
    Record r = Enriched(Make("http.transaction", {{"http.query", c.query}}), http);
    EXPECT_EQ(Field(r, "http.query"), c.want);
  }
}

TEST(Enrichment, BodiesDecodeByEncoding) {
  const std::string kText = "{\"items\":[1,2,3],\"note\":\"héllo\"}";
  // 70,000 bytes is past the 65,536-byte decode limit, so the body keeps the first 65,536 bytes
  // and the record is marked truncated.
  const std::string kLong(70000, 'x');
  // A two-byte character across the 65,536-byte cut.
  const std::string kLongUtf8 = "a" + [] {
    std::string s;
    for (int i = 0; i < 35000; ++i) s += "é";
    return s;
  }();
  // XOR with 0x55 changes four bits of one byte in the middle of the stream.
  std::string corrupt = Deflate(kText, 31);
  corrupt[corrupt.size() / 2] ^= 0x55;
  // Dropping the last six bytes cuts into the gzip trailer, so the stream ends before it is
  // complete.
  std::string cut = Deflate(kText, 31);
  cut.resize(cut.size() - 6);
  // encoding is a model::Value so that null (field left out) differs from the empty string.
  // Identity, absent and empty encodings take the body as plain text, not hex. Encoding names
  // ignore case, and deflate accepts both zlib-wrapped and raw data. A failed decode leaves the
  // body as an empty string. Hex errors outrank an unsupported encoding, as "not hex" under br
  // shows.
  struct {
    const char* name;
    model::Value encoding;  // null: no encoding field
    std::string body;
    std::string want_body;
    std::string want_status;
    bool want_truncated;
  } cases[] = {
      {"identity", "identity", kText, kText, "decoded", false},
      {"no encoding", nullptr, kText, kText, "decoded", false},
      {"empty encoding", "", kText, kText, "decoded", false},
      {"gzip", "gzip", Gzip(kText), kText, "decoded", false},
      {"upper-case gzip", "GZIP", Gzip(kText), kText, "decoded", false},
      {"deflate as zlib", "deflate", HexEncode(Deflate(kText, 15)), kText, "decoded", false},
      {"deflate as raw DEFLATE", "deflate", HexEncode(Deflate(kText, -15)), kText, "decoded",
       false},
      {"zstd", "zstd", Zstd(kText), "", "unsupported_compression", false},
      {"exactly the limit", "gzip", Gzip(std::string(65536, 'x')), std::string(65536, 'x'),
       "decoded", false},
      {"over the limit", "gzip", Gzip(kLong), kLong.substr(0, 65536), "decoded_content_limit",
       true},
      {"over the limit in a character", "gzip", Gzip(kLongUtf8), kLongUtf8.substr(0, 65535),
       "decoded_content_limit", true},
      {"brotli", "br", "0b0280", "", "unsupported_compression", false},
      {"two encodings", "gzip, br", Gzip(kText), "", "unsupported_compression", false},
      {"odd hex", "gzip", Gzip(kText).substr(1), "", "invalid_hex", false},
      {"not hex", "br", "zz", "", "invalid_hex", false},
      {"not a gzip header", "gzip", "00112233445566778899", "", "invalid_compressed_content",
       false},
      {"corrupt gzip", "gzip", HexEncode(corrupt), "", "invalid_compressed_content", false},
      {"cut gzip", "gzip", HexEncode(cut), "", "invalid_compressed_content", false},
      {"binary", "gzip", Gzip(std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10)), "", "binary_content",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs once per direction, with that direction's own encoding and status fields.
    for (bool response : {false, true}) {
      const char* body = response ? "http.response" : "http.request";
      const char* encoding = response ? "http.response_encoding" : "http.request_encoding";
      const char* status = response ? "http.response_decode_status" : "http.request_decode_status";
      model::Fields fields = {{body, c.body}};
      if (!c.encoding.is_null()) fields.emplace(encoding, c.encoding);
      Record r = Enriched(Make("http.transaction", std::move(fields)));
      EXPECT_EQ(Field(r, body), c.want_body);
      EXPECT_EQ(Field(r, status), c.want_status);
      // Only the over-limit cases set truncated.
      EXPECT_EQ(r.truncated, c.want_truncated);
      // The body of the other direction is never created.
      EXPECT_EQ(Field(r, response ? "http.request" : "http.response"), "<none>");
    }
  }
}

TEST(Enrichment, GrpcAndNonStringBodiesAreNotDecodedAsHTTP) {
  // gRPC bodies go to the descriptors (none here), never to the HTTP decoder.
  const std::string grpc_body = "0000000002080a";
  // grpc.status marks this as a gRPC exchange. The gzip encoding is ignored, the body stays hex
  // and no HTTP decode status is written. The gRPC step reports descriptor_unavailable because
  // Enriched loads no descriptors.
  Record g = Enriched(Make("http.transaction", {{"grpc.status", "0"},
                                                {"http.path", "/a.B/C"},
                                                {"http.response", grpc_body},
                                                {"http.response_encoding", "gzip"}}));
  EXPECT_EQ(Field(g, "http.response"), grpc_body);
  EXPECT_EQ(Field(g, "http.response_decode_status"), "<none>");
  EXPECT_EQ(Field(g, "grpc.decode_status"), "descriptor_unavailable");

  // A body that is not a string is left as it is, with no decode status.
  Record n = Enriched(Make("http.transaction", {{"http.response", 5}}));
  EXPECT_EQ(Field(n, "http.response"), "5");
  EXPECT_EQ(Field(n, "http.response_decode_status"), "<none>");

  // Other record types keep their fields.
  Record other = Enriched(Make("db.transaction", {{"http.query", "q=1"}}));
  // db.transaction matches no branch of Enrich, so even an http.query field stays untouched.
  EXPECT_EQ(Field(other, "http.query"), "q=1");
}

TEST(Enrichment, WebSocketMessagesAreChecked) {
  // plugin_status is what the plugin already wrote to websocket.decode_status. "decompressed" and
  // "invalid_compressed_content" pass through unchanged, while "identity" or no status becomes
  // "decoded" when the checks pass. Text must be valid UTF-8 unless a truncated record ends inside
  // a character. Binary and opcode-less payloads only need valid hex. A close payload may be empty
  // or a code followed by a UTF-8 reason. A bad code outranks a bad reason and is not excused by
  // truncation.
  struct {
    const char* name;
    model::Value opcode;  // null: no opcode field
    std::string payload;
    const char* plugin_status;  // nullptr: none
    bool truncated;
    std::string want;
  } cases[] = {
      {"text", 1, HexEncode(std::string("héllo")), "identity", false, "decoded"},
      {"no status", 1, HexEncode(std::string("hi")), nullptr, false, "decoded"},
      {"inflated text", 1, HexEncode(std::string("hi")), "decompressed", false, "decompressed"},
      {"inflation failed", 1, "", "invalid_compressed_content", false,
       "invalid_compressed_content"},
      {"text not UTF-8", 1, "68ff", "identity", false, "invalid_utf8"},
      {"text cut inside a character", 1, "68c3", "identity", true, "decoded"},
      {"binary", 2, "00ff80", "identity", false, "decoded"},
      {"no opcode", nullptr, "ff", "identity", false, "decoded"},
      {"odd hex", 2, "0", "identity", false, "invalid_hex"},
      {"not hex", 1, "zz", "identity", false, "invalid_hex"},
      {"close 1000 with reason", 8, "03e8" + HexEncode(std::string("bye")), "identity", false,
       "decoded"},
      {"close 4999", 8, "1387", "identity", false, "decoded"},
      {"close without code", 8, "", "identity", false, "decoded"},
      {"close reason not UTF-8", 8, "03e8ff", "identity", false, "invalid_utf8"},
      {"close 999", 8, "03e7", "identity", false, "invalid_close_code"},
      {"close 1004", 8, "03ec", "identity", false, "invalid_close_code"},
      {"close 1005", 8, "03ed", "identity", false, "invalid_close_code"},
      {"close 1006", 8, "03ee", "identity", false, "invalid_close_code"},
      {"close 1015", 8, "03f7", "identity", false, "invalid_close_code"},
      {"close 5000", 8, "1388", "identity", false, "invalid_close_code"},
      {"bad code and bad reason", 8, "03edff", "identity", false, "invalid_close_code"},
      {"bad code in a cut message", 8, "03ed", "identity", true, "invalid_close_code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Fields fields = {{"websocket.payload", c.payload}, {"websocket.direction", "client"}};
    if (!c.opcode.is_null()) fields.emplace("websocket.opcode", c.opcode);
    if (c.plugin_status) fields.emplace("websocket.decode_status", c.plugin_status);
    Record r = Enriched(Make("websocket.message", std::move(fields), c.truncated));
    EXPECT_EQ(Field(r, "websocket.decode_status"), c.want);
    // Any status other than decoded or decompressed must also mark the record incomplete and add
    // error=true; good records get neither.
    bool bad = c.want != "decoded" && c.want != "decompressed";
    EXPECT_EQ(r.incomplete, bad);
    EXPECT_EQ(Field(r, "error"), bad ? "true" : "<none>");
    EXPECT_EQ(Field(r, "websocket.payload"), c.payload);  // checked, not rewritten
  }
}

// Reads a fixture under the source tree and hex-encodes it, the form that tls.certificate_der
// takes. A missing file fails the check and yields empty text.
std::string ReadHex(const std::string& name) {
  std::ifstream in(std::string(VTL_SOURCE_DIR) + "/tests/data/certs/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return HexEncode(std::string(std::istreambuf_iterator<char>(in), {}));
}

// The values openssl prints for the fixtures (see make_certs.sh).
TEST(Enrichment, CertificateFieldsReplaceTheDER) {
  // In the expected subject, a comma inside a value is escaped with a backslash, and a non-ASCII
  // common name stays UTF-8. names joins the DNS alternative names with commas and is empty when
  // there are none, even though the common name is a host name. Times are UTC with a trailing Z.
  struct {
    const char* file;
    const char* sha256;
    const char* subject;
    const char* issuer;
    const char* names;
    const char* not_before;
    const char* not_after;
  } cases[] = {
      {"leaf_signed.der", "49892dc4452b4592ffaf5adfd3b19cece387a902f0fa4f866cff1e9946788615",
       R"(CN=api.example.test,O=Example\, Inc.,C=DE)",
       "CN=Vantorel Test Root,O=Vantorel Test CA,C=DE",
       // The IP and e-mail alternative names are not DNS names.
       "api.example.test,*.example.test", "2026-12-15T12:20:42Z", "2027-12-15T12:20:42Z"},
      {"self_signed_no_san.der", "d7fadeedf5883f235dc26c46edf39c36a05668b855a3b800eb036482cdf9c8be",
       "CN=bücher.example.test", "CN=bücher.example.test", "", "2026-12-15T12:20:42Z",
       "2027-01-14T12:20:42Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string der = ReadHex(c.file);
    // A complete certificate parses the same whether or not the handshake record is truncated.
    for (bool truncated : {false, true}) {
      Record r = Enriched(
          Make("tls.handshake", {{"tls.certificate_der", der}, {"tls.version", "1.2"}}, truncated));
      // parsed_unverified means the fields were read but the signature was not checked.
      EXPECT_EQ(Field(r, "tls.certificate_status"), "parsed_unverified");
      // The DER text is replaced by the parsed fields, not kept beside them.
      EXPECT_EQ(Field(r, "tls.certificate_der"), "<none>");
      EXPECT_EQ(Field(r, "tls.certificate_sha256"), c.sha256);
      EXPECT_EQ(Field(r, "tls.certificate_subject"), c.subject);
      EXPECT_EQ(Field(r, "tls.certificate_issuer"), c.issuer);
      EXPECT_EQ(Field(r, "tls.certificate_names"), c.names);
      EXPECT_EQ(Field(r, "tls.certificate_not_before"), c.not_before);
      EXPECT_EQ(Field(r, "tls.certificate_not_after"), c.not_after);
      EXPECT_EQ(Field(r, "tls.version"), "1.2");
    }
  }
}

// Results are remembered per certificate text: a later certificate never
// gets an earlier one's fields, also once older entries have been replaced.
TEST(Enrichment, RememberedCertificatesStayApart) {
  const std::string leaf = ReadHex("leaf_signed.der");
  const std::string self = ReadHex("self_signed_no_san.der");
  // Calls ParseCertificate directly, the function whose results are remembered.
  auto subject = [](const std::string& der) {
    return ParseCertificate(der).subject;
  };
  EXPECT_EQ(subject(leaf), R"(CN=api.example.test,O=Example\, Inc.,C=DE)");
  EXPECT_EQ(subject(self), "CN=bücher.example.test");
  // Each of the 100 passes adds a new certificate and then looks up either the leaf or the
  // self-signed one in turn. This checks that each still gets its own subject after many newer
  // entries.
  for (int i = 0; i < 100; ++i) {
    // The leaf with other signature bytes: still read (never verified),
    // but a certificate of its own.
    std::string other = leaf;
    // Overwrites the last eight hex digits, four bytes of the signature, with i in hex. Every pass
    // thus gives a new certificate text that still parses.
    other.replace(other.size() - 8, 8, fmt::format("{:08x}", i));
    CertificateInfo info = ParseCertificate(other);
    EXPECT_EQ(info.status, "parsed_unverified") << i;
    // The hash follows the changed bytes, so no earlier result was reused.
    EXPECT_EQ(info.sha256, Sha256Hex(*HexDecode(other))) << i;
    EXPECT_EQ(subject(i % 2 ? leaf : self),
              i % 2 ? R"(CN=api.example.test,O=Example\, Inc.,C=DE)" : "CN=bücher.example.test");
  }
}

TEST(Enrichment, CertificateProblemsAreStatusWords) {
  const std::string leaf = ReadHex("leaf_signed.der");
  // An absent or empty certificate is not_observed, or audit_truncated when the handshake is
  // truncated. Hex problems give invalid_der. Text that decodes but is not exactly one certificate
  // gives invalid_certificate, even in a truncated record, as "cut DER" shows.
  struct {
    const char* name;
    model::Value der;  // null: no certificate field
    bool truncated;
    std::string want;
  } cases[] = {
      {"no certificate", nullptr, false, "not_observed"},
      {"no certificate in a cut handshake", nullptr, true, "audit_truncated"},
      {"empty certificate", "", false, "not_observed"},
      {"empty certificate in a cut handshake", "", true, "audit_truncated"},
      {"odd hex", leaf.substr(1), false, "invalid_der"},
      {"not hex", "30zz", false, "invalid_der"},
      {"cut DER", leaf.substr(0, leaf.size() / 2), true, "invalid_certificate"},
      {"bytes after the certificate", leaf + "00", false, "invalid_certificate"},
      {"not a certificate", "300302012a", false, "invalid_certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Fields fields = {{"tls.version", "1.2"}};
    if (!c.der.is_null()) fields.emplace("tls.certificate_der", c.der);
    Record r = Enriched(Make("tls.handshake", std::move(fields), c.truncated));
    EXPECT_EQ(Field(r, "tls.certificate_status"), c.want);
    // The DER field is removed on every path, failures included, and no derived field is written
    // when parsing fails.
    EXPECT_EQ(Field(r, "tls.certificate_der"), "<none>");
    for (const char* f :
         {"tls.certificate_sha256", "tls.certificate_subject", "tls.certificate_issuer",
          "tls.certificate_names", "tls.certificate_not_before", "tls.certificate_not_after"}) {
      EXPECT_EQ(Field(r, f), "<none>") << f;
    }
  }
  // A certificate field that is not text is not the parser's: left alone
  // for validation to reject.
  Record odd = Enriched(Make("tls.handshake", {{"tls.certificate_der", 5}}));
  EXPECT_EQ(Field(odd, "tls.certificate_der"), "5");
  EXPECT_EQ(Field(odd, "tls.certificate_status"), "<none>");
}

}  // namespace
}  // namespace vtl::analyzer
