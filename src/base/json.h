// The one JSON encoder of the system.
//
// Strings escape '"', '\\', control characters, the HTML-sensitive '<', '>'
// and '&', and U+2028/U+2029; invalid UTF-8 becomes U+FFFD. Numbers are
// 64-bit floats: integral values print without a fraction, others in the
// shortest form that reads back exactly, with an exponent only below 1e-6 or
// from 1e21 up. Nothing here throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vtl {

void AppendJSONString(std::string& out, std::string_view s);
// NaN and infinities have no JSON form; they are written as null.
void AppendJSONNumber(std::string& out, double v);
void AppendJSONInt(std::string& out, int64_t v);
void AppendJSONUint(std::string& out, uint64_t v);

// Compact encoding of a document (object keys in the document's order, which
// for nlohmann::json is sorted by bytes).
std::string EncodeJSON(const nlohmann::json& v);
void AppendJSON(std::string& out, const nlohmann::json& v);

// The operator printer: two-space indentation, sorted keys, trailing LF.
std::string PrintJSON(const nlohmann::json& v);
// The same for a document whose records keep their declared member order;
// only its maps are sorted, as the caller built them.
std::string PrintOrderedJSON(const nlohmann::ordered_json& v);

// Parses exactly one JSON document; trailing non-space text is an error.
Result<nlohmann::json> ParseJSON(std::string_view text);

// The message of a JSON library exception without the library's own
// "[json.exception.KIND.N] " tag, for errors shown to users.
std::string JsonErrorText(const std::exception& e);

// Streaming writer for the hot path (records and events): keys are written
// in the order the caller gives them.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  void BeginObject() { Sep(); out_.push_back('{'); first_ = true; }
  void EndObject() { out_.push_back('}'); first_ = false; }
  void BeginArray() { Sep(); out_.push_back('['); first_ = true; }
  void EndArray() { out_.push_back(']'); first_ = false; }
  void Key(std::string_view k) {
    Sep();
    AppendJSONString(out_, k);
    out_.push_back(':');
    first_ = true;
  }
  void String(std::string_view s) { Sep(); AppendJSONString(out_, s); }
  void Number(double v) { Sep(); AppendJSONNumber(out_, v); }
  void Int(int64_t v) { Sep(); AppendJSONInt(out_, v); }
  void Uint(uint64_t v) { Sep(); AppendJSONUint(out_, v); }
  void Bool(bool b) { Sep(); out_.append(b ? "true" : "false"); }
  void Null() { Sep(); out_.append("null"); }
  void Raw(std::string_view json) { Sep(); out_.append(json); }

 private:
  void Sep() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }
  std::string& out_;
  bool first_ = true;
};

}  // namespace vtl
