// Tokens of rule files (".vtl").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vtl::dsl {

enum class TokenKind : uint8_t { kString, kNumber, kIdent, kSymbol, kEof };

// The kind's name as it enters a rule's state version ("string", "number",
// "ident", "symbol", "eof").
std::string_view TokenKindName(TokenKind k);

struct Token {
  std::string text;  // decoded content for strings, the characters otherwise
  TokenKind kind = TokenKind::kEof;
  int line = 1;  // 1-based, of the token's first byte
  int col = 1;   // 1-based, counted in bytes
};

inline constexpr size_t kMaxRuleFileBytes = 1 << 20;
inline constexpr size_t kMaxTokens = 65536;
inline constexpr size_t kMaxStringBytes = 65536;

// "file:line:col: message", the form of every compile error.
Error PositionedError(std::string_view file, int line, int col, std::string_view msg);

// Splits a rule file into tokens ending with one kEof token, or returns the
// first lexical error.
Result<std::vector<Token>> Lex(std::string_view file, std::string_view text);

}  // namespace vtl::dsl
