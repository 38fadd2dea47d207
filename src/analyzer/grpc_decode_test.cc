// gRPC messages decoded with a real descriptor set (protoc's output for the
// inventory service of the gRPC captures): the method table, every status
// word of the decoding, and the enrichment of records.
#include "analyzer/grpc_decode.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "analyzer/deflate_test_util.h"
#include "analyzer/run.h"
#include "config/config.h"
#include "model/schema.h"

namespace vtl::analyzer {
namespace {

// Descriptor set fixture that holds the inventory service and its imports.
const std::string kServicePb = std::string(VTL_SOURCE_DIR) + "/tests/data/grpc/service.pb";
const std::string kGetItem = "/demo.inventory.v1.Inventory/GetItem";

// Lowercase hexadecimal, two digits per byte, e.g. "\x08\x07" gives "0807", the form DecodeGrpc
// expects.
std::string Hex(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// One length-prefixed message.
std::string Frame(const std::string& m, char flag = 0) {
  // The flag byte, then the size as four big-endian bytes, then the message. A 2-byte message gets
  // the prefix 00 00 00 00 02 when its flag is 0.
  return std::string(1, flag) + static_cast<char>(m.size() >> 24) +
         static_cast<char>(m.size() >> 16) + static_cast<char>(m.size() >> 8) +
         static_cast<char>(m.size()) + m;
}

// Used for the flag-1 frames, which DecodeGrpc inflates through its gzip-only Gunzip.
std::string Gzip(const std::string& in) { return Deflate(in, 31); }

class Grpc : public ::testing::Test {
 protected:
  // Each test loads the fixture into a fresh table. The temporary directory carries the process id
  // in its name.
  void SetUp() override {
    auto st = methods_.Load({kServicePb});
    ASSERT_TRUE(st) << st.error().message();
    dir_ = std::filesystem::path(::testing::TempDir()) / ("grpc_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Decodes a raw body against GetItem's output type by default, or its input type when response
  // is false.
  Result<std::string> Decode(const std::string& body, const char* encoding = "identity",
                             bool response = true) {
    const auto* m = methods_.Find(kGetItem);
    EXPECT_NE(m, nullptr);
    return DecodeGrpc(Hex(body), encoding, response ? m->output_type() : m->input_type(),
                      methods_.factory());
  }

  GrpcMethods methods_;
  std::filesystem::path dir_;
};

TEST_F(Grpc, MethodTable) {
  EXPECT_NE(methods_.Find(kGetItem), nullptr);
  EXPECT_NE(methods_.Find("/demo.inventory.v1.Inventory/ListItems"), nullptr);
  EXPECT_NE(methods_.Find("/demo.inventory.v1.Inventory/RecordSales"), nullptr);
  EXPECT_EQ(methods_.Find("/demo.inventory.v1.Inventory/Nope"), nullptr);
  // Keys are matched exactly, so a path without the leading slash is not found.
  EXPECT_EQ(methods_.Find("demo.inventory.v1.Inventory/GetItem"), nullptr);

  // The same file twice is taken once.
  GrpcMethods twice;
  // The second, identical copy is skipped by name, so the load succeeds.
  EXPECT_TRUE(twice.Load({kServicePb, kServicePb}));
  GrpcMethods none;
  EXPECT_TRUE(none.Load({}));
  EXPECT_TRUE(none.empty());
}

TEST_F(Grpc, LoadErrors) {
  std::ifstream in(kServicePb, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  google::protobuf::FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromString(bytes));
  // At least two files are needed so that the service file alone is missing an import.
  ASSERT_GE(set.file_size(), 2);  // timestamp.proto is included
  std::string inventory_name;
  for (auto& f : *set.mutable_file()) {
    if (f.service_size()) {
      inventory_name = f.name();
      // Renaming a message keeps the file name but changes its serialized bytes, which is what
      // triggers the conflict error.
      f.mutable_message_type(0)->set_name("Renamed");
    }
  }
  std::string changed = Write("changed.pb", set.SerializeAsString());
  google::protobuf::FileDescriptorSet alone;
  for (const auto& f : set.file()) {
    // Only the service file is kept, so building the pool cannot resolve its import.
    if (f.service_size()) *alone.add_file() = f;
  }
  std::string missing_import = Write("alone.pb", alone.SerializeAsString());

  struct {
    std::vector<std::string> paths;
    std::string error;
  } cases[] = {
      {{kServicePb, changed}, "conflicting protobuf descriptor file " + inventory_name},
      {{Write("big.pb", std::string((1 << 20) + 1, '\0'))}, "descriptor set exceeds 1 MiB"},
      {{Write("junk.pb", "\xff\xff\xff")}, "invalid protobuf descriptor set"},
      {{missing_import}, "invalid protobuf descriptors: "},
      {{(dir_ / "absent.pb").string()}, "open "},
  };
  for (const auto& c : cases) {
    GrpcMethods m;
    auto st = m.Load(c.paths);
    ASSERT_FALSE(st) << c.error;
    // Each case compares just the leading part of the error message.
    EXPECT_EQ(st.error().message().substr(0, c.error.size()), c.error);
  }
  // A failed load leaves the table as it was.
  EXPECT_FALSE(methods_.Load({missing_import}));
  EXPECT_NE(methods_.Find(kGetItem), nullptr);
}

TEST_F(Grpc, DecodeStatusWords) {
  const std::string item1 = std::string(
      "\x08\x01\x12\x01"
      "a",
      5);  // Item{id:1, name:"a"}
  const std::string item2 = std::string("\x08\x02", 2);
  struct {
    const char* name;
    std::string hex_body;  // already hexadecimal
    const char* encoding;
    std::string want;  // JSON text, or the status word
  } cases[] = {
      {"two messages", Hex(Frame(item1) + Frame(item2)), "identity",
       R"([{"id":1,"name":"a"},{"id":2}])"},
      {"none", "", "identity", "[]"},
      {"gzip", Hex(Frame(Gzip(item1), 1)), "gzip", R"([{"id":1,"name":"a"}])"},
      {"gzip named in capitals", Hex(Frame(Gzip(item1), 1)), "GZIP", R"([{"id":1,"name":"a"}])"},
      {"odd hexadecimal", "0", "identity", "invalid_hex"},
      {"not hexadecimal", "zz", "identity", "invalid_hex"},
      {"a prefix cut short", Hex(std::string("\x00\x00\x00", 3)), "identity", "audit_truncated"},
      {"a message cut short", Hex(Frame(item1).substr(0, 7)), "identity", "audit_truncated"},
      {"snappy", Hex(Frame(item1, 1)), "snappy", "unsupported_compression"},
      {"not gzip", Hex(Frame(item1, 1)), "gzip", "invalid_gzip"},
      {"flag 2", Hex(Frame(item1, 2)), "identity", "invalid_message_flag"},
      {"not protobuf", Hex(Frame("\xff\xff\xff")), "identity", "invalid_protobuf"},
      {"past 64 KiB decoded", Hex(Frame(Gzip("\x3a\x80\x80\x04" + std::string(65536, 'x')), 1)),
       "gzip", "decoded_content_limit"},
  };
  const auto* item = methods_.Find(kGetItem)->output_type();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeGrpc(c.hex_body, c.encoding, item, methods_.factory());
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
  std::string many;
  // Sixty-five frames. The 65th finds count already at 64, which reports audit_truncated rather
  // than a separate word.
  for (int i = 0; i < 65; ++i) many += Frame(item2);
  EXPECT_EQ(Decode(many).error().message(), "audit_truncated");  // more than 64 messages
}

TEST_F(Grpc, EnrichRecords) {
  model::Record r;
  r.type = "http.transaction";
  r.fields["http.path"] = kGetItem;
  r.fields["grpc.status"] = "0";
  // The request has one frame and the response has two, so the response JSON holds two objects.
  r.fields["http.request"] = Hex(Frame(std::string("\x08\x07", 2)));
  r.fields["grpc.request_encoding"] = "identity";
  r.fields["http.response"] = Hex(Frame(std::string("\x08\x07", 2)) + Frame("\x12\x01z"));
  r.fields["grpc.response_encoding"] = "identity";
  model::Record decoded = r;
  EnrichGrpc(decoded, methods_);
  EXPECT_EQ(decoded.fields["grpc.decode_status"].as_string(), "decoded");
  EXPECT_EQ(decoded.fields["grpc.request_json"].as_string(), R"([{"id":7}])");
  EXPECT_EQ(decoded.fields["grpc.response_json"].as_string(), R"([{"id":7},{"name":"z"}])");
  // A body that decodes without redaction keeps its hexadecimal form.
  EXPECT_EQ(decoded.fields["http.request"], r.fields["http.request"]);

  // Not in the table: the hexadecimal bodies stay.
  model::Record unknown = r;
  unknown.fields["http.path"] = "/other.Svc/Call";
  EnrichGrpc(unknown, methods_);
  EXPECT_EQ(unknown.fields["grpc.decode_status"].as_string(), "descriptor_unavailable");
  EXPECT_EQ(unknown.fields["http.response"], r.fields["http.response"]);
  EXPECT_FALSE(unknown.fields.contains("grpc.response_json"));

  // A credential in a message: the JSON says [REDACTED], the body goes.
  model::Record secret = r;
  // A message that ContainsCredentials flags, so its JSON and the request body are both redacted.
  secret.fields["http.request"] = Hex(Frame("\x1a\x08password"));
  EnrichGrpc(secret, methods_);
  EXPECT_EQ(secret.fields["grpc.request_json"].as_string(), R"(["[REDACTED]"])");
  EXPECT_EQ(secret.fields["http.request"].as_string(), "[AUTHENTICATION REDACTED]");

  // A failing direction sets the status; the other is still decoded.
  model::Record bad = r;
  // Not hexadecimal: the request fails first, and the response still decodes without resetting the
  // status word.
  bad.fields["http.request"] = "zz";
  EnrichGrpc(bad, methods_);
  EXPECT_EQ(bad.fields["grpc.decode_status"].as_string(), "invalid_hex");
  EXPECT_TRUE(bad.fields.contains("grpc.response_json"));
}

// check loads the configured descriptor sets and fails on the first error.
TEST_F(Grpc, CheckLoadsDescriptors) {
  config::Config cfg;
  cfg.plugins.clear();  // only the descriptors are checked
  cfg.grpc.descriptors = {kServicePb};
  // The first Check has only valid descriptors and must pass. The second adds a file that is not a
  // descriptor set.
  auto ok = Check(Context(), model::DefaultSchema(), cfg);
  EXPECT_TRUE(ok) << ok.error().message();
  cfg.grpc.descriptors.push_back(Write("junk.pb", "\xff\xff\xff"));
  auto st = Check(Context(), model::DefaultSchema(), cfg);
  ASSERT_FALSE(st);
  // Load's error message comes through Check unchanged.
  EXPECT_EQ(st.error().message(), "invalid protobuf descriptor set");
}

}  // namespace
}  // namespace vtl::analyzer
