#include "analyzer/http_enrich.h"

#include <map>
#include <memory>
#include <optional>
#include <span>

#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "plugin/compression.h"
#include "privacy/policy.h"

namespace vtl::analyzer {

namespace {

using privacy::ContainsCredentials;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A zlib stream header: deflate method, a window of at most 32 KiB and the
// check bits. Servers that send raw DEFLATE as "deflate" fail this test.
bool ZlibHeader(std::string_view b) {
  if (b.size() < 2) return false;
  auto cmf = static_cast<uint8_t>(b[0]), flg = static_cast<uint8_t>(b[1]);
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

// The length of s without a UTF-8 sequence cut off at its end.
size_t WholeRunes(std::string_view s) {
  size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<uint8_t>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? n - back : n;
  }
  return n;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query component unescaping: "+" is a space, "%" takes two hex digits.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (s.size() - i < 3) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// Parses "a=1&b=2&a=3" as URL query strings are parsed: pairs split on "&",
// empty pairs skipped, a pair without "=" has the empty value. A ";" in a
// pair or a bad escape fails the whole query.
std::optional<QueryValues> ParseQuery(std::string_view query) {
  QueryValues out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return std::nullopt;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq));
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    out[*key].push_back(std::move(*value));
  }
  return out;
}

const model::Value* Find(const model::Record& r, std::string_view name) {
  auto it = r.fields.find(name);
  return it == r.fields.end() ? nullptr : &it->second;
}

// The text of a field that holds a string, else null.
const std::string* StringField(const model::Record& r, std::string_view name) {
  const model::Value* v = Find(r, name);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// WebSocket close codes that may appear on the wire: 1000..4999 except
// those reserved for local use.
bool ValidCloseCode(unsigned code) {
  if (code < 1000 || code > 4999) return false;
  return code != 1004 && code != 1005 && code != 1006 && code != 1015;
}

}  // namespace

void SetField(model::Record& record, std::string_view name, model::Value value) {
  auto it = record.fields.find(name);
  if (it != record.fields.end()) {
    it->second = std::move(value);
  } else {
    record.fields.emplace(std::string(name), std::move(value));
  }
}

DecodedBody DecodeBody(std::string_view body, std::string_view encoding) {
  std::string name = ToLower(encoding);
  if (name.empty() || name == "identity") return {std::string(body), "decoded", false};
  std::optional<std::string> raw = HexDecode(body);
  if (!raw) return {"", "invalid_hex", false};
  // The decoders report output past the limit as "compression limit",
  // having filled the buffer. Left uninitialised: only what they wrote is read.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kMaxDecodedBody]);
  std::span<uint8_t> dst(buffer.get(), kMaxDecodedBody);
  Result<size_t> n = Err("unsupported");
  if (name == "gzip") {
    n = plugin::Decompress(plugin::kGzip, Bytes(*raw), dst);
  } else if (name == "deflate") {
    n = ZlibHeader(*raw) ? plugin::Decompress(plugin::kZlib, Bytes(*raw), dst)
                         : plugin::InflateRaw(Bytes(*raw), dst);
  } else {
    return {"", "unsupported_compression", false};
  }
  DecodedBody d{"", "decoded", false};
  std::string_view out;
  if (n) {
    out = {reinterpret_cast<const char*>(buffer.get()), *n};
  } else if (n.error().message() == "compression limit") {
    // The decoder filled the buffer before it found more: keep that much,
    // without a character cut in two at the end.
    out = {reinterpret_cast<const char*>(buffer.get()), kMaxDecodedBody};
    out = out.substr(0, WholeRunes(out));
    d.status = "decoded_content_limit";
    d.truncated = true;
  } else {
    return {"", "invalid_compressed_content", false};
  }
  if (!ValidUTF8(out)) {
    d.status = "binary_content";
    return d;
  }
  d.text = std::string(out);
  return d;
}

std::string FilterQuery(std::string_view query, const std::vector<std::string>& keys) {
  std::optional<QueryValues> values = ParseQuery(query);
  if (!values) return "{}";
  std::map<std::string_view, const std::vector<std::string>*> kept;
  for (const std::string& key : keys) {
    auto it = values->find(key);
    if (it == values->end() || ContainsCredentials(key)) continue;
    bool secret = false;
    for (const std::string& v : it->second) secret = secret || ContainsCredentials(v);
    if (!secret) kept[key] = &it->second;
  }
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  for (const auto& [key, list] : kept) {
    w.Key(key);
    w.BeginArray();
    for (const std::string& v : *list) w.String(v);
    w.EndArray();
  }
  w.EndObject();
  return out;
}

std::string FilterHeaders(std::string_view headers_json, const std::vector<std::string>& names) {
  auto parsed = ParseJSON(headers_json);
  if (!parsed || !parsed->is_object()) return "{}";
  for (const auto& [name, value] : parsed->items()) {
    if (!value.is_string()) return "{}";
  }
  std::map<std::string_view, const std::string*> kept;
  for (const std::string& name : names) {
    auto it = parsed->find(name);
    if (it == parsed->end() || ContainsCredentials(name)) continue;
    const std::string& value = it->get_ref<const std::string&>();
    if (!ContainsCredentials(value)) kept[name] = &value;
  }
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  for (const auto& [name, value] : kept) {
    w.Key(name);
    w.String(*value);
  }
  w.EndObject();
  return out;
}

void EnrichHTTP(model::Record& record, const std::vector<std::string>& headers,
                const std::vector<std::string>& query_keys) {
  if (const std::string* query = StringField(record, "http.query")) {
    SetField(record, "http.query", FilterQuery(*query, query_keys));
  }
  struct Direction {
    std::string_view headers, body, encoding, status;
  };
  static constexpr Direction kDirections[] = {
      {"http.request_headers", "http.request", "http.request_encoding",
       "http.request_decode_status"},
      {"http.response_headers", "http.response", "http.response_encoding",
       "http.response_decode_status"},
  };
  // gRPC bodies are length-prefixed messages, decoded with the descriptors.
  const bool grpc = record.fields.contains("grpc.status");
  for (const Direction& d : kDirections) {
    if (const std::string* text = StringField(record, d.headers)) {
      SetField(record, d.headers, FilterHeaders(*text, headers));
    }
    if (grpc) continue;
    const std::string* body = StringField(record, d.body);
    if (!body) continue;
    const std::string* encoding = StringField(record, d.encoding);
    DecodedBody decoded = DecodeBody(*body, encoding ? std::string_view(*encoding) : "");
    if (decoded.truncated) record.truncated = true;
    SetField(record, d.body, std::move(decoded.text));
    SetField(record, d.status, std::string(decoded.status));
  }
}

void EnrichWebSocket(model::Record& record) {
  std::string payload_text;
  if (const model::Value* v = Find(record, "websocket.payload")) payload_text = v->as_string();
  const model::Value* opcode_field = Find(record, "websocket.opcode");
  double opcode = opcode_field ? opcode_field->as_number() : 0;
  std::string status = "decoded";
  if (const std::string* plugin_status = StringField(record, "websocket.decode_status")) {
    if (!plugin_status->empty() && *plugin_status != "identity") status = *plugin_status;
  }

  std::optional<std::string> payload = HexDecode(payload_text);
  if (!payload) {
    status = "invalid_hex";
  } else {
    const std::string& p = *payload;
    // A truncated payload may end inside a character: not checked.
    if (!record.truncated) {
      if ((opcode == 1 && !ValidUTF8(p)) ||
          (opcode == 8 && p.size() > 2 && !ValidUTF8(std::string_view(p).substr(2)))) {
        status = "invalid_utf8";
      }
    }
    if (opcode == 8 && p.size() >= 2) {
      unsigned code =
          static_cast<unsigned>(static_cast<uint8_t>(p[0])) << 8 | static_cast<uint8_t>(p[1]);
      if (!ValidCloseCode(code)) status = "invalid_close_code";
    }
  }
  bool bad = status != "decoded" && status != "decompressed";
  SetField(record, "websocket.decode_status", std::move(status));
  if (bad) {
    record.incomplete = true;
    SetField(record, "error", true);
  }
}

}  // namespace vtl::analyzer
