/*
 * Writes JSON text and parses it back. AppendJSONString escapes strings and copies long runs of
 * plain bytes in one append; the number writers format integers and doubles. The template Write
 * walks an nlohmann document recursively and uses these writers for the leaves. When pretty is set
 * it also adds line breaks and two-space indentation. The public entry points differ only in
 * document type, pretty flag and trailing line feed.
 */
#include "base/json.h"

#include <array>
#include <charconv>
#include <cmath>

#include "base/strings.h"

namespace vtl {

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  // start is the first byte of s not yet copied; flush appends the pending run [start, end) so
  // that an escape can be written between two runs.
  auto flush = [&](size_t end) {
    if (end > start) out.append(s.data() + start, end - start);
  };
  // Printable ASCII that is written as it is; one load per byte in the
  // long runs that make up most strings.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return t;
  }();
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      ++i;
      start = i;
      continue;
    }
    // A byte of 0x80 or above starts a multibyte sequence. A valid one stays in the pending run
    // and is copied unchanged at the next flush.
    size_t len;
    int r = DecodeRune(s, i, &len);
    if (r < 0) {
      flush(i);
      // A negative result is taken as invalid. Only the single bad byte becomes the UTF-8 form of
      // U+FFFD and decoding resumes at the next byte, so two bad bytes give two replacement
      // characters.
      out.append("\xEF\xBF\xBD");
      i += 1;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  flush(i);
  out.push_back('"');
}

void AppendJSONNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Integral values in the exactly representable range print as integers.
  if (a < 1e21 && v == std::trunc(v)) {
    // Below 9.2e18 the cast to int64_t cannot overflow, so 3.0 prints as 3 and -0.0 as 0. Integral
    // values from 9.2e18 up to 1e21 fall through to fixed notation, so 1e20 prints as
    // 100000000000000000000.
    if (a < 9.2e18) {
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
      out.append(buf, r.ptr);
      return;
    }
  }
  // With no precision given, to_chars writes the shortest text that reads back as the same double.
  // For example, 0.5 prints as 0.5, 1e-7 as 1e-07 and 1e21 as 1e+21.
  std::chars_format fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                              : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  out.append(buf, r.ptr);
}

void AppendJSONInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendJSONUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace {

void Indent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// For both document kinds: sorted (nlohmann::json) and in insertion order
// (nlohmann::ordered_json, for records printed in their declared order).
template <typename Json>
void Write(std::string& out, const Json& v, int depth, bool pretty) {
  using T = typename Json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out.append("null");
      return;
    case T::boolean:
      out.append(v.template get<bool>() ? "true" : "false");
      return;
    case T::number_integer:
      AppendJSONInt(out, v.template get<int64_t>());
      return;
    case T::number_unsigned:
      AppendJSONUint(out, v.template get<uint64_t>());
      return;
    case T::number_float:
      AppendJSONNumber(out, v.template get<double>());
      return;
    case T::string:
      AppendJSONString(out, v.template get_ref<const std::string&>());
      return;
    case T::binary:
      out.append("null");
      return;
    case T::array: {
      // Empty containers print as [] or {} with no line break, even when pretty is set.
      if (v.empty()) {
        out.append("[]");
        return;
      }
      // With pretty set, [1,2] at depth 0 becomes [ then 1, and 2 each on a line indented two
      // spaces, then ] on its own line. The comma ends the previous line.
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) Indent(out, depth + 1);
        Write(out, e, depth + 1, pretty);
      }
      if (pretty) Indent(out, depth);
      out.push_back(']');
      return;
    }
    case T::object: {
      if (v.empty()) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) Indent(out, depth + 1);
        AppendJSONString(out, it.key());
        out.append(pretty ? ": " : ":");
        Write(out, it.value(), depth + 1, pretty);
      }
      if (pretty) Indent(out, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void AppendJSON(std::string& out, const nlohmann::json& v) { Write(out, v, 0, false); }

std::string EncodeJSON(const nlohmann::json& v) {
  std::string out;
  Write(out, v, 0, false);
  return out;
}

std::string PrintJSON(const nlohmann::json& v) {
  std::string out;
  Write(out, v, 0, true);
  out.push_back('\n');
  return out;
}

std::string PrintOrderedJSON(const nlohmann::ordered_json& v) {
  std::string out;
  Write(out, v, 0, true);
  out.push_back('\n');
  return out;
}

Result<nlohmann::json> ParseJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Err(JsonErrorText(e));
  }
}

std::string JsonErrorText(const std::exception& e) {
  std::string_view text = e.what();
  // Library messages start with a tag such as [json.exception.parse_error.101] followed by a
  // space. Only the text after the first "] " is kept; text without the tag passes through whole.
  if (text.starts_with("[json.exception.")) {
    size_t close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

}  // namespace vtl
