// Strict decoding of JSON documents into records: members are visited in
// document order, an unknown member anywhere is an error naming it, and a
// value of the wrong type is an error naming the member and both types.
// JSON null leaves a scalar or a record at its default and empties a list or
// a map, as absent-but-explicit values usually mean.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vtl::json {

using Json = nlohmann::ordered_json;
using StringListMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// Parses text as one JSON value (members keep their document order).
Result<Json> Parse(std::string_view text);

// Parses the first JSON value of text. *rest receives what follows it.
Result<Json> ParseFirstValue(std::string_view text, std::string* rest);

// Exactly one JSON value with only white space after it; anything else after
// it fails with trailing_message.
Result<Json> ParseOneValue(std::string_view text, std::string_view trailing_message);

// "a" + "b" -> "a.b"; "" + "b" -> "b".
std::string MemberPath(std::string_view parent, std::string_view key);

// The error for a value of the wrong type at path (empty: the document).
Error TypeError(std::string_view path, std::string_view want, const Json& got);

Status DecodeBool(const Json& v, const std::string& path, bool& out);
Status DecodeInt(const Json& v, const std::string& path, int64_t& out);
Status DecodeString(const Json& v, const std::string& path, std::string& out);
Status DecodeStringList(const Json& v, const std::string& path, std::vector<std::string>& out);
Status DecodeStringListMap(const Json& v, const std::string& path, StringListMap& out);

// Decodes one JSON object member by member into the targets registered with
// Field. Registration order does not matter; members are decoded in the
// order the document gives them.
class ObjectReader {
 public:
  using Decoder = std::function<Status(const Json&, const std::string&)>;

  ObjectReader& Field(std::string_view key, bool& out);
  ObjectReader& Field(std::string_view key, int64_t& out);
  ObjectReader& Field(std::string_view key, std::string& out);
  ObjectReader& Field(std::string_view key, std::vector<std::string>& out);
  ObjectReader& Field(std::string_view key, StringListMap& out);
  ObjectReader& Field(std::string_view key, Decoder decode);

  // Replaces the error for an unregistered member, for documents whose
  // messages are fixed elsewhere. path is the object's own path.
  using UnknownError = std::function<Error(const std::string& path, std::string_view key)>;
  ObjectReader& OnUnknown(UnknownError unknown);

  // Null leaves every target unchanged; anything but an object is a type
  // error; an unregistered member fails with unknown field "path.key".
  Status Read(const Json& v, const std::string& path) const;

 private:
  std::vector<std::pair<std::string_view, Decoder>> fields_;
  UnknownError unknown_;
};

}  // namespace vtl::json
