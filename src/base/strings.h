// Small string helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vtl {

// Quotes a string the way the system's messages quote names ("%q"): double
// quotes, backslash escapes for quotes, backslashes and control characters,
// \xNN for invalid UTF-8 bytes, \uNNNN for other non-printable characters.
std::string Quote(std::string_view s);

// True when s is valid UTF-8.
bool ValidUTF8(std::string_view s);

// Copies s, replacing each invalid UTF-8 sequence by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Returns the longest prefix of s of at most max bytes, then drops every byte
// of it that is not part of a valid UTF-8 sequence.
std::string TruncateUTF8(std::string_view s, size_t max);

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets *len;
// invalid input returns -1 with *len = 1.
int DecodeRune(std::string_view s, size_t i, size_t* len);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> SplitFields(std::string_view s);  // on runs of white space

// A float in the system's "%g" form: the shortest digits that read back
// exactly, with an exponent (at least two digits) when it is below -4 or at
// least 6: 0.5, 100000, 1e+06, 1.5e-05, NaN, +Inf.
std::string FormatFloatG(double v);

}  // namespace vtl
