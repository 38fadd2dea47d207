/*
 * Loads protobuf descriptor sets into a table of gRPC method paths and decodes hexadecimal gRPC
 * message streams into JSON arrays. GrpcMethods::Load reads each file, merges same-named files
 * when their bytes match, builds a DescriptorPool over a SimpleDescriptorDatabase and maps
 * "/Service/Method" paths to method descriptors. DecodeGrpc unhexes a body, walks its
 * 5-byte-prefixed frames, inflates gzip frames, and parses each message through the shared
 * DynamicMessageFactory before printing it as JSON. EnrichGrpc finds the method by the record's
 * http.path and writes decoded JSON and a status word back into the record.
 */
#include "analyzer/grpc_decode.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/util/json_util.h>
#include <zlib.h>

#include <fstream>

#include "privacy/policy.h"

namespace vtl::analyzer {

namespace {

namespace pb = google::protobuf;

// Cap on the size of one descriptor set file: 1 MiB.
constexpr size_t kMaxDescriptorFile = 1 << 20;
// Budget for the total decoded bytes of all messages in one stream. It also caps the length of the
// final JSON text.
constexpr size_t kMaxDecoded = 65536;
// At most 64 messages per stream. A 65th frame gives audit_truncated.
constexpr size_t kMaxMessages = 64;

// Collects the first error of building the pool.
class Collector : public pb::DescriptorPool::ErrorCollector {
 public:
  // Only the first error is kept; later calls leave first unchanged.
  void AddError(const std::string& filename, const std::string& element_name, const pb::Message*,
                ErrorLocation, const std::string& message) override {
    if (first.empty()) first = filename + ": " + element_name + ": " + message;
  }
  std::string first;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fails on an odd length or on any character that is not a hex digit. Digits of either case are
// accepted, e.g. "0a" or "0A" gives the byte 10. On failure, out may be left partly filled.
bool Unhex(std::string_view hex, std::string* out) {
  if (hex.size() % 2) return false;
  out->resize(hex.size() / 2);
  for (size_t i = 0; i < out->size(); ++i) {
    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<char>(hi << 4 | lo);
  }
  return true;
}

// Inflates a gzip member into at most `limit` bytes; more than that is
// reported as limit + 1 bytes. False on a gzip error.
bool Gunzip(std::string_view in, size_t limit, std::string* out) {
  z_stream z{};
  // A windowBits value of 16 + 15 makes zlib accept only a gzip wrapper, with the maximum window.
  if (inflateInit2(&z, 16 + 15) != Z_OK) return false;
  // The buffer is one byte larger than limit. A member that overflows then fills it exactly, which
  // tells it apart from one of exactly limit bytes.
  out->assign(limit + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out->data());
  z.avail_out = static_cast<uInt>(out->size());
  // A single inflate call with Z_FINISH, since all of the input is available at once.
  int rc = inflate(&z, Z_FINISH);
  size_t produced = z.total_out;
  inflateEnd(&z);
  out->resize(produced);
  if (rc == Z_STREAM_END) return true;
  // Output full: the member is longer than the limit.
  return (rc == Z_BUF_ERROR || rc == Z_OK) && produced == limit + 1;
}

}  // namespace

// The factory exists from construction, so factory() is usable even if Load was never called or
// failed.
GrpcMethods::GrpcMethods() : factory_(std::make_unique<pb::DynamicMessageFactory>()) {}
GrpcMethods::~GrpcMethods() = default;

// Builds everything in locals and touches the members only after every file has built. A failed
// Load therefore leaves the previous table and pool in place.
Status GrpcMethods::Load(const std::vector<std::string>& paths) {
  auto db = std::make_unique<pb::SimpleDescriptorDatabase>();
  // Deduplicates by file name. An identical file seen again, in the same set or a later one, is
  // skipped; different bytes under a taken name fail the load.
  std::map<std::string, std::string> taken;  // file name -> its serialized form
  std::vector<std::string> order;
  for (const auto& path : paths) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return Err(SysError("open", path, errno));
    // Reads at most 1 MiB + 1 bytes. A gcount above 1 MiB proves the file exceeds the cap without
    // reading the rest.
    std::string bytes(kMaxDescriptorFile + 1, '\0');
    f.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(f.gcount()));
    // Only bad() counts as a read error. A short file stops at end of file, which sets eof and
    // fail, and that is expected.
    if (f.bad()) return Err(SysError("read", path, errno));
    if (bytes.size() > kMaxDescriptorFile) return Err("descriptor set exceeds 1 MiB");
    pb::FileDescriptorSet set;
    if (!set.ParseFromString(bytes)) return Err("invalid protobuf descriptor set");
    for (const auto& file : set.file()) {
      std::string serialized = file.SerializeAsString();
      auto it = taken.find(file.name());
      if (it != taken.end()) {
        if (it->second != serialized) {
          return Err("conflicting protobuf descriptor file " + file.name());
        }
        continue;
      }
      taken.emplace(file.name(), serialized);
      order.push_back(file.name());
      if (!db->Add(file)) return Err("invalid protobuf descriptors: cannot add " + file.name());
    }
  }
  Collector errors;
  auto pool = std::make_unique<pb::DescriptorPool>(db.get(), &errors);
  std::map<std::string, const pb::MethodDescriptor*, std::less<>> methods;
  // FindFileByName builds the file and its imports on demand from db. A file whose import is
  // absent fails here; the collector's first error gives the message.
  for (const auto& name : order) {
    const pb::FileDescriptor* file = pool->FindFileByName(name);
    if (!file) {
      return Err("invalid protobuf descriptors: " +
                 (errors.first.empty() ? "cannot build " + name : errors.first));
    }
    for (int s = 0; s < file->service_count(); ++s) {
      const pb::ServiceDescriptor* service = file->service(s);
      for (int m = 0; m < service->method_count(); ++m) {
        // Key example: service demo.inventory.v1.Inventory with method GetItem gives
        // "/demo.inventory.v1.Inventory/GetItem". A repeated key keeps the last descriptor.
        methods["/" + service->full_name() + "/" + service->method(m)->name()] = service->method(m);
      }
    }
  }
  // methods_ is replaced first, so the old descriptor pointers go before the old pool. pool_ is
  // replaced before db_ because the old pool was built over the old database, which must still
  // exist when the pool is destroyed.
  methods_ = std::move(methods);
  pool_ = std::move(pool);
  db_ = std::move(db);
  return Ok();
}

// The transparent comparator lets a string_view be looked up without building a string. Matching
// is exact, leading slash included.
const pb::MethodDescriptor* GrpcMethods::Find(std::string_view path) const {
  auto it = methods_.find(path);
  return it == methods_.end() ? nullptr : it->second;
}

Result<std::string> DecodeGrpc(std::string_view hex, std::string_view encoding,
                               const pb::Descriptor* type, pb::DynamicMessageFactory& factory) {
  std::string body;
  if (!Unhex(hex, &body)) return Err("invalid_hex");
  const pb::Message* prototype = factory.GetPrototype(type);
  if (!prototype) return Err("invalid_protobuf");
  std::string out = "[";
  size_t at = 0, decoded = 0, count = 0;
  pb::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  while (at < body.size()) {
    // Fewer than five bytes left for a prefix, or 64 messages already decoded, both end with
    // audit_truncated.
    if (body.size() - at < 5 || count == kMaxMessages) return Err("audit_truncated");
    uint8_t flag = static_cast<uint8_t>(body[at]);
    // The length is a 32-bit big-endian value: prefix bytes 00 00 01 02 give 258.
    size_t len = (size_t{static_cast<uint8_t>(body[at + 1])} << 24) |
                 (size_t{static_cast<uint8_t>(body[at + 2])} << 16) |
                 (size_t{static_cast<uint8_t>(body[at + 3])} << 8) |
                 static_cast<uint8_t>(body[at + 4]);
    // The message must fit in the bytes that remain after its prefix.
    if (body.size() - at - 5 < len) return Err("audit_truncated");
    std::string_view raw(body.data() + at + 5, len);
    at += 5 + len;
    std::string inflated;
    std::string_view message;
    // Flag 1 means the frame is compressed. The encoding is compared case-insensitively, and only
    // "gzip" is accepted; flag 0 frames ignore the encoding.
    if (flag == 1) {
      std::string e(encoding);
      for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (e != "gzip") return Err("unsupported_compression");
      // The limit is the remaining budget plus one, so an oversized member trips
      // decoded_content_limit instead of invalid_gzip. With decoded at 65000 the limit is 537: a
      // 537-byte member brings the total to 65537 and fails, while 536 bytes reaches exactly 65536
      // and passes.
      if (!Gunzip(raw, kMaxDecoded + 1 - decoded, &inflated)) return Err("invalid_gzip");
      message = inflated;
    } else if (flag == 0) {
      message = raw;
    } else {
      return Err("invalid_message_flag");
    }
    decoded += message.size();
    if (decoded > kMaxDecoded) return Err("decoded_content_limit");
    std::unique_ptr<pb::Message> m(prototype->New());
    pb::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(message.data()),
                                static_cast<int>(message.size()));
    // Caps message nesting depth at 64 while parsing.
    in.SetRecursionLimit(64);
    // The parse must both succeed and reach the end of the message bytes.
    if (!m->ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
      return Err("invalid_protobuf");
    }
    std::string json;
    if (!pb::util::MessageToJsonString(*m, &json, options).ok()) {
      return Err("invalid_protobuf_json");
    }
    // A message whose JSON ContainsCredentials flags is replaced whole by the JSON string
    // "[REDACTED]". Other messages in the array stay as printed.
    if (privacy::ContainsCredentials(json)) json = "\"[REDACTED]\"";
    if (count) out.push_back(',');
    out += json;
    ++count;
  }
  out.push_back(']');
  // The JSON text can be longer than the decoded bytes, so the array is checked against the same
  // cap.
  if (out.size() > kMaxDecoded) return Err("decoded_content_limit");
  return out;
}

// Without http.path, or with an unknown path, only descriptor_unavailable is written. Otherwise
// the status starts as "decoded" and a failing direction overwrites it with its word. The response
// runs second, so if both fail its word is the one kept.
void EnrichGrpc(model::Record& record, const GrpcMethods& methods) {
  auto& f = record.fields;
  auto path = f.find("http.path");
  const pb::MethodDescriptor* method =
      path == f.end() ? nullptr : methods.Find(path->second.as_string());
  if (!method) {
    f["grpc.decode_status"] = "descriptor_unavailable";
    return;
  }
  f["grpc.decode_status"] = "decoded";
  struct Direction {
    const char* body;
    const char* encoding;
    const char* json;
    const pb::Descriptor* type;
  };
  for (const Direction& d : {Direction{"http.request", "grpc.request_encoding", "grpc.request_json",
                                       method->input_type()},
                             Direction{"http.response", "grpc.response_encoding",
                                       "grpc.response_json", method->output_type()}}) {
    auto body = f.find(d.body);
    // A missing or non-string body skips that direction and leaves the status as it is.
    if (body == f.end() || !body->second.is_string()) continue;
    auto enc = f.find(d.encoding);
    // An absent encoding becomes the empty string. Any flag-1 frame then fails with
    // unsupported_compression.
    std::string encoding = enc == f.end() ? "" : enc->second.as_string();
    auto json = DecodeGrpc(body->second.as_string(), encoding, d.type, methods.factory());
    if (!json) {
      f["grpc.decode_status"] = json.error().message();
      continue;
    }
    // Redaction is detected by a text search of the JSON. If it is found, the raw hexadecimal body
    // of that direction is replaced as well.
    bool redacted = json->find("[REDACTED]") != std::string::npos;
    f[d.json] = std::move(*json);
    if (redacted) f[d.body] = "[AUTHENTICATION REDACTED]";
  }
}

}  // namespace vtl::analyzer
