/*
 * Parses JSON into insertion-ordered documents and decodes them strictly into caller-owned
 * variables. Each Decode function checks one value's type and writes its target only on success.
 * Null leaves scalars as they are and empties lists and maps. ObjectReader keeps one Decoder per
 * registered key, each a closure over its target. Read walks the object's members in document
 * order and hands each to its Decoder with the member's dotted path, so errors name the place.
 */
#include "base/json_reader.h"

#include <iterator>
#include <limits>
#include <sstream>

#include "base/json.h"
#include "base/strings.h"

namespace vtl::json {
namespace {

std::string KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Numbers include their value, so a message reads, for example, got number 1.5.
      return "number " + v.dump();
    default:
      return "value";
  }
}

}  // namespace

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Err(JsonErrorText(e));
  }
}

Result<Json> ParseFirstValue(std::string_view text, std::string* rest) {
  // A stream lets the parser stop after the first value; whatever follows it
  // stays in the stream for the caller to judge.
  std::istringstream in{std::string(text)};
  Json v;
  try {
    in >> v;
  } catch (const nlohmann::json::exception& e) {
    return Err(JsonErrorText(e));
  }
  // The state flags are reset before the unread remainder is copied out of the stream's buffer
  // into rest.
  if (rest != nullptr) {
    in.clear();
    rest->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return v;
}

Result<Json> ParseOneValue(std::string_view text, std::string_view trailing_message) {
  std::string rest;
  auto v = ParseFirstValue(text, &rest);
  if (!v) return v;
  // Only space, tab, CR and LF may follow the value. For "{} \n" the value is returned; for "{} x"
  // the call fails with trailing_message.
  if (rest.find_first_not_of(" \t\r\n") != std::string::npos)
    return Err(std::string(trailing_message));
  return v;
}

std::string MemberPath(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string p(parent);
  p += '.';
  p += key;
  return p;
}

Error TypeError(std::string_view path, std::string_view want, const Json& got) {
  // An empty path stands for the whole document, giving "configuration: expected object, got
  // array". Otherwise the message starts with field and the quoted path.
  std::string what = path.empty() ? std::string("configuration") : "field " + Quote(path);
  return Error(what + ": expected " + std::string(want) + ", got " + KindName(got));
}

Status DecodeBool(const Json& v, const std::string& path, bool& out) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return Err(TypeError(path, "bool", v));
  out = v.get<bool>();
  return Ok();
}

Status DecodeInt(const Json& v, const std::string& path, int64_t& out) {
  if (v.is_null()) return Ok();
  // nlohmann stores non-negative integers as unsigned, so most positive values arrive here.
  // 9223372036854775807 fits, while 9223372036854775808 is reported out of range. A float such as
  // 1.0 is neither integer kind and fails as a type error.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Err("field " + Quote(path) + ": integer " + v.dump() + " out of range");
    }
    out = static_cast<int64_t>(u);
    return Ok();
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return Ok();
  }
  return Err(TypeError(path, "integer", v));
}

Status DecodeString(const Json& v, const std::string& path, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Err(TypeError(path, "string", v));
  out = v.get<std::string>();
  return Ok();
}

Status DecodeStringList(const Json& v, const std::string& path, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_array()) return Err(TypeError(path, "list of strings", v));
  // Elements are gathered in a local vector and moved into out only after all of them pass. A bad
  // element is reported at a path like tags[2] and leaves out unchanged.
  std::vector<std::string> list;
  list.reserve(v.size());
  for (size_t i = 0; i < v.size(); i++) {
    const Json& e = v[i];
    if (!e.is_string()) {
      return Err(TypeError(path + "[" + std::to_string(i) + "]", "string", e));
    }
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return Ok();
}

Status DecodeStringListMap(const Json& v, const std::string& path, StringListMap& out) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_object()) return Err(TypeError(path, "object of string lists", v));
  StringListMap m;
  for (const auto& [key, value] : v.items()) {
    std::vector<std::string> list;
    // Each list is decoded under the path parent.key. The first failing list ends the call with
    // out still unchanged.
    if (auto st = DecodeStringList(value, MemberPath(path, key), list); !st) return st;
    m[key] = std::move(list);
  }
  out = std::move(m);
  return Ok();
}

ObjectReader& ObjectReader::Field(std::string_view key, bool& out) {
  // Each typed overload wraps its Decode function in a closure that holds a reference to out. The
  // target is written only when Read runs, so it must outlive every Read call.
  return Field(key, [&out](const Json& v, const std::string& p) { return DecodeBool(v, p, out); });
}

ObjectReader& ObjectReader::Field(std::string_view key, int64_t& out) {
  return Field(key, [&out](const Json& v, const std::string& p) { return DecodeInt(v, p, out); });
}

ObjectReader& ObjectReader::Field(std::string_view key, std::string& out) {
  return Field(key,
               [&out](const Json& v, const std::string& p) { return DecodeString(v, p, out); });
}

ObjectReader& ObjectReader::Field(std::string_view key, std::vector<std::string>& out) {
  return Field(key,
               [&out](const Json& v, const std::string& p) { return DecodeStringList(v, p, out); });
}

ObjectReader& ObjectReader::Field(std::string_view key, StringListMap& out) {
  return Field(
      key, [&out](const Json& v, const std::string& p) { return DecodeStringListMap(v, p, out); });
}

ObjectReader& ObjectReader::Field(std::string_view key, Decoder decode) {
  // The key is kept as a view, so its characters must stay alive as long as the reader does.
  // Registering a key twice keeps both entries, but Read uses only the first.
  fields_.emplace_back(key, std::move(decode));
  return *this;
}

ObjectReader& ObjectReader::OnUnknown(UnknownError unknown) {
  unknown_ = std::move(unknown);
  return *this;
}

Status ObjectReader::Read(const Json& v, const std::string& path) const {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Err(TypeError(path, "object", v));
  // Each member is looked up by linear search of fields_. Decoding stops at the first unknown or
  // failing member, and the targets of earlier members are already written.
  for (const auto& [key, value] : v.items()) {
    const Decoder* decode = nullptr;
    for (const auto& [name, d] : fields_) {
      if (name == key) {
        decode = &d;
        break;
      }
    }
    if (decode == nullptr) {
      if (unknown_) return Err(unknown_(path, key));
      return Err("unknown field " + Quote(MemberPath(path, key)));
    }
    std::string member = MemberPath(path, key);
    if (auto st = (*decode)(value, member); !st) return st;
  }
  return Ok();
}

}  // namespace vtl::json
