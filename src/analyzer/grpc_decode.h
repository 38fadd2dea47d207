// gRPC messages decoded with operator-supplied protobuf descriptor sets:
// the method table built from the descriptor files, and the decoding of a
// length-prefixed message stream (as the protocols package reports it, in
// hexadecimal) into a JSON array of the messages.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/record.h"

namespace google::protobuf {
class Descriptor;
class DescriptorPool;
class DynamicMessageFactory;
class MethodDescriptor;
class SimpleDescriptorDatabase;
}  // namespace google::protobuf

namespace vtl::analyzer {

class GrpcMethods {
 public:
  GrpcMethods();
  ~GrpcMethods();
  GrpcMethods(const GrpcMethods&) = delete;
  GrpcMethods& operator=(const GrpcMethods&) = delete;

  // Reads the descriptor set files in order and builds the table of
  // "/package.Service/Method" paths. With no paths the table stays empty.
  // Errors: "descriptor set exceeds 1 MiB", "invalid protobuf descriptor
  // set", "conflicting protobuf descriptor file %s", "invalid protobuf
  // descriptors: %w", and the file's read error.
  Status Load(const std::vector<std::string>& paths);

  // The method of a request path, or null.
  const google::protobuf::MethodDescriptor* Find(std::string_view path) const;

  google::protobuf::DynamicMessageFactory& factory() const { return *factory_; }
  bool empty() const { return methods_.empty(); }

 private:
  std::unique_ptr<google::protobuf::SimpleDescriptorDatabase> db_;
  std::unique_ptr<google::protobuf::DescriptorPool> pool_;
  std::unique_ptr<google::protobuf::DynamicMessageFactory> factory_;
  std::map<std::string, const google::protobuf::MethodDescriptor*, std::less<>> methods_;
};

// Decodes a hexadecimal length-prefixed message stream of messages of type
// `type` into a JSON array text; the error's message is the status word
// ("invalid_hex", "audit_truncated", "unsupported_compression",
// "invalid_gzip", "invalid_message_flag", "decoded_content_limit",
// "invalid_protobuf", "invalid_protobuf_json").
Result<std::string> DecodeGrpc(std::string_view hex, std::string_view encoding,
                               const google::protobuf::Descriptor* type,
                               google::protobuf::DynamicMessageFactory& factory);

// Adds grpc.decode_status and grpc.request_json / grpc.response_json to an
// http.transaction that has a grpc.status field.
void EnrichGrpc(model::Record& record, const GrpcMethods& methods);

}  // namespace vtl::analyzer
