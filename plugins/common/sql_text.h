// Text helpers shared by the SQL parsers: statement splitting, the first
// keyword, JSON array building and cutting text to the record limit.
#pragma once

#include <ctype.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace sql_text {

inline constexpr size_t kMaxText = 64 * 1024;  // one text value in a record

// Cuts s to kMaxText bytes on a UTF-8 boundary; true when it cut.
inline bool Cut(std::string& s, size_t limit = kMaxText) {
  if (s.size() <= limit) return false;
  size_t n = limit;
  while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return true;
}

// Appends s as a JSON string. Bytes of invalid UTF-8 pass through; the
// record encoder turns them into U+FFFD, which keeps the text valid JSON.
// Runs of plain bytes go in with one append each.
inline void AppendJSON(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  size_t need = out.size() + s.size() + 2;
  if (need > out.capacity()) out.reserve(need > 2 * out.capacity() ? need : 2 * out.capacity());
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    if (c == '"' || c == '\\') {
      char esc[2] = {'\\', static_cast<char>(c)};
      out.append(esc, 2);
    } else {
      char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 6);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

inline std::string Hex(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

inline bool ValidUTF8(const uint8_t* s, size_t n) {
  for (size_t i = 0; i < n;) {
    uint8_t c = s[i];
    size_t need;
    uint32_t r, min;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      need = 1, r = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      need = 2, r = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      need = 3, r = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (n - i <= need) return false;
    for (size_t k = 1; k <= need; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      r = r << 6 | (s[i + k] & 0x3F);
    }
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    i += need + 1;
  }
  return true;
}

enum Dialect { kPostgres, kMySQL };

// Skips blanks and comments from i; the index of the next other character.
inline size_t SkipSpace(std::string_view s, size_t i, Dialect d) {
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '#' && d == kMySQL) {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else {
      break;
    }
  }
  return i;
}

// The statement's first keyword in upper case ("SELECT" for
// "/* x */ (select 1)"), or "" when it has none.
inline std::string FirstKeyword(std::string_view s, Dialect d) {
  size_t i = SkipSpace(s, 0, d);
  while (i < s.size() && s[i] == '(') i = SkipSpace(s, i + 1, d);
  std::string out;
  while (i < s.size() && out.size() < 32) {
    char c = s[i++];
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || c == '_') {
      out.push_back(c);
    } else {
      break;
    }
  }
  return out;
}

// Whether s holds a ';' anywhere, eight bytes at a time.
inline bool HasSemicolon(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  const char* p = s.data();
  size_t n = s.size(), i = 0;
  for (; n - i >= 8; i += 8) {
    uint64_t x;
    __builtin_memcpy(&x, p + i, 8);
    x ^= kOnes * ';';
    if ((x - kOnes) & ~x & kHighs) return true;
  }
  for (; i < n; ++i) {
    if (p[i] == ';') return true;
  }
  return false;
}

// The bytes that can start a quote, a comment or a dollar quote, or end a
// statement, in each dialect; the rest are stepped over without a look.
struct SplitBytes {
  bool postgres[256] = {};
  bool mysql[256] = {};
  constexpr SplitBytes() {
    for (const char* c = "'\"-/;"; *c; ++c) {
      postgres[static_cast<unsigned char>(*c)] = true;
      mysql[static_cast<unsigned char>(*c)] = true;
    }
    postgres[static_cast<unsigned char>('$')] = true;
    mysql[static_cast<unsigned char>('`')] = true;
    mysql[static_cast<unsigned char>('#')] = true;
  }
};
inline constexpr SplitBytes kSplitBytes;

// Splits a query string into its statements at semicolons outside quotes,
// quoted names, dollar quotes (PostgreSQL) and comments; statements are
// trimmed and empty ones left out.
inline std::vector<std::string_view> Split(std::string_view s, Dialect d) {
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  auto push = [&](size_t end) {
    size_t b = SkipSpace(s, start, d);
    size_t e = end;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\n' || s[e - 1] == '\t' || s[e - 1] == '\r'))
      --e;
    if (e > b) out.push_back(s.substr(b, e - b));
  };
  // Most texts hold no semicolon at all: one statement, without reading
  // through the quotes and comments.
  if (!HasSemicolon(s)) {
    push(s.size());
    return out;
  }
  const bool* special = d == kMySQL ? kSplitBytes.mysql : kSplitBytes.postgres;
  while (i < s.size()) {
    char c = s[i];
    if (!special[static_cast<unsigned char>(c)]) {
      ++i;
      continue;
    }
    if (c == '\'' || c == '"' || (c == '`' && d == kMySQL)) {
      // PostgreSQL E'...' strings and every MySQL string take backslash escapes.
      bool backslash = d == kMySQL || (c == '\'' && i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e'));
      ++i;
      while (i < s.size()) {
        if (backslash && s[i] == '\\') {
          i += 2;
        } else if (s[i] == c) {
          if (i + 1 < s.size() && s[i + 1] == c) {
            i += 2;  // doubled quote
          } else {
            ++i;
            break;
          }
        } else {
          ++i;
        }
      }
    } else if (c == '$' && d == kPostgres) {
      size_t j = i + 1;
      while (j < s.size() &&
             (s[j] == '_' || (s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z') ||
              (s[j] >= '0' && s[j] <= '9' && j > i + 1)))
        ++j;
      if (j < s.size() && s[j] == '$' &&
          !(i > 0 && (isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_'))) {
        std::string_view tag = s.substr(i, j + 1 - i);
        size_t end = s.find(tag, j + 1);
        i = end == std::string_view::npos ? s.size() : end + tag.size();
      } else {
        i = j;
      }
    } else if ((c == '-' && i + 1 < s.size() && s[i + 1] == '-') || (c == '#' && d == kMySQL)) {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else if (c == ';') {
      push(i);
      start = ++i;
    } else {
      ++i;
    }
  }
  push(s.size());
  return out;
}

// "3 rows", "1 row".
inline std::string Rows(uint64_t n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); }

}  // namespace sql_text
