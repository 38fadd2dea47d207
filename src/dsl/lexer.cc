/*
 * Splits rule-file text into tokens, tracking a 1-based line and a byte-counted column for each
 * one. Run loops over the text: it skips whitespace and "--" comments, then dispatches on the
 * first character to the string, number, identifier or symbol reader, and it appends one eof token
 * at the end. Every movement goes through Advance, so positions stay right across newlines. Errors
 * stop lexing at once and carry file:line:col of the offending token's start, and limits cap file
 * size, token count and string length.
 */
#include "dsl/lexer.h"

#include <charconv>

#include <fmt/format.h>

namespace vtl::dsl {

// A value outside the enum falls back to "eof".
std::string_view TokenKindName(TokenKind k) {
  switch (k) {
    case TokenKind::kString: return "string";
    case TokenKind::kNumber: return "number";
    case TokenKind::kIdent: return "ident";
    case TokenKind::kSymbol: return "symbol";
    case TokenKind::kEof: return "eof";
  }
  return "eof";
}

Error PositionedError(std::string_view file, int line, int col, std::string_view msg) {
  return Error(fmt::format("{}:{}:{}: {}", file, line, col, msg));
}

namespace {

// ASCII only. The underscore counts as a letter, and digits are allowed after the first character
// of an identifier.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class Lexer {
 public:
  Lexer(std::string_view file, std::string_view text) : file_(file), text_(text) {}

  // The size is checked before any lexing. The token limit is checked after each push, so the
  // token that exceeds the limit is the one whose position is reported.
  Result<std::vector<Token>> Run() {
    if (text_.size() > kMaxRuleFileBytes) {
      return std::unexpected(PositionedError(file_, 1, 1, "rule file exceeds 1 MiB"));
    }
    std::vector<Token> out;
    for (;;) {
      SkipSpaceAndComments();
      if (pos_ >= text_.size()) break;
      Token t;
      t.line = line_;
      t.col = col_;
      char c = text_[pos_];
      if (c == '"' || c == '\'') {
        auto s = ReadString(t);
        if (!s) return std::unexpected(s.error());
      } else if (IsDigit(c)) {
        auto s = ReadNumber(t);
        if (!s) return std::unexpected(s.error());
      } else if (IsLetter(c)) {
        size_t start = pos_;
        while (pos_ < text_.size() && (IsLetter(text_[pos_]) || IsDigit(text_[pos_]))) Advance();
        t.kind = TokenKind::kIdent;
        t.text.assign(text_.substr(start, pos_ - start));
      } else {
        auto s = ReadSymbol(t);
        if (!s) return std::unexpected(s.error());
      }
      out.push_back(std::move(t));
      if (out.size() > kMaxTokens) {
        const Token& last = out.back();
        return std::unexpected(PositionedError(file_, last.line, last.col, "too many tokens"));
      }
    }
    Token eof;
    eof.kind = TokenKind::kEof;
    eof.line = line_;
    eof.col = col_;
    out.push_back(std::move(eof));
    return out;
  }

 private:
  // A newline moves to the next line and resets the column to 1; every other byte advances the
  // column by one.
  void Advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      col_ = 1;
    } else {
      ++col_;
    }
    ++pos_;
  }

  // "--" starts a comment that runs to the end of the line, and the newline is consumed by the
  // whitespace branch on the next pass. A lone '-' is left for ReadSymbol.
  void SkipSpaceAndComments() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        Advance();
      } else if (c == '-' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '-') {
        while (pos_ < text_.size() && text_[pos_] != '\n') Advance();
      } else {
        break;
      }
    }
  }

  Status Fail(const Token& t, std::string_view msg) {
    return std::unexpected(PositionedError(file_, t.line, t.col, msg));
  }

  Status ReadString(Token& t) {
    char quote = text_[pos_];
    Advance();
    t.kind = TokenKind::kString;
    for (;;) {
      if (pos_ >= text_.size()) return Fail(t, "unterminated string");
      char c = text_[pos_];
      if (c == quote) {
        Advance();
        return {};
      }
      if (c == '\n') return Fail(t, "newline in string");
      if (c == '\\') {
        Advance();
        if (pos_ >= text_.size()) return Fail(t, "unterminated string");
        char e = text_[pos_];
        switch (e) {
          case '"': case '\'': case '\\': c = e; break;
          case 'n': c = '\n'; break;
          case 'r': c = '\r'; break;
          case 't': c = '\t'; break;
          default: return Fail(t, "unsupported string escape");
        }
      }
      Advance();
      t.text.push_back(c);
      if (t.text.size() > kMaxStringBytes) return Fail(t, "string literal exceeds 64 KiB");
    }
  }

  // Digits and dots are taken greedily, so "1.2.3" is read as one token and then rejected for its
  // two dots. The fixed format admits no exponent. The parsed value only validates the token, and
  // the token keeps the characters as written.
  Status ReadNumber(Token& t) {
    size_t start = pos_;
    int dots = 0;
    while (pos_ < text_.size() && (IsDigit(text_[pos_]) || text_[pos_] == '.')) {
      if (text_[pos_] == '.') ++dots;
      Advance();
    }
    t.kind = TokenKind::kNumber;
    t.text.assign(text_.substr(start, pos_ - start));
    double v;
    auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v,
                             std::chars_format::fixed);
    if (dots > 1 || r.ec != std::errc() || r.ptr != t.text.data() + t.text.size()) {
      return Fail(t, "invalid number");
    }
    return {};
  }

  // The two-character operators ==, ~=, <= and >= are tried first, so "<=" becomes one token
  // rather than '<' then '='. Any character outside kSingles, such as '!', is an error.
  Status ReadSymbol(Token& t) {
    t.kind = TokenKind::kSymbol;
    char c = text_[pos_];
    if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '=' &&
        (c == '=' || c == '~' || c == '<' || c == '>')) {
      t.text.push_back(c);
      t.text.push_back('=');
      Advance();
      Advance();
      return {};
    }
    static constexpr std::string_view kSingles = "(),.=+-*/%<>";
    if (kSingles.find(c) == std::string_view::npos) return Fail(t, "unexpected character");
    t.text.push_back(c);
    Advance();
    return {};
  }

  std::string_view file_;
  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  int col_ = 1;
};

}  // namespace

Result<std::vector<Token>> Lex(std::string_view file, std::string_view text) {
  return Lexer(file, text).Run();
}

}  // namespace vtl::dsl
