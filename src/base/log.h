// Plain-text log records on standard error:
//   2026/12/15 01:02:03 ERROR vantorel failed error="open x: no such file"
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vtl {

enum class LogLevel { kInfo, kWarn, kError };

struct LogAttr {
  std::string key;
  std::string value;
  LogAttr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  LogAttr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  template <typename N>
    requires std::is_arithmetic_v<N>
  LogAttr(std::string k, N n) : key(std::move(k)), value(std::to_string(n)) {}
};

// Formats one record without writing it (tests and status pages use this).
std::string FormatLogLine(LogLevel level, std::string_view message,
                          std::initializer_list<LogAttr> attrs);

// Writes one record to standard error in a single write.
void Log(LogLevel level, std::string_view message, std::initializer_list<LogAttr> attrs = {});
inline void LogInfo(std::string_view m, std::initializer_list<LogAttr> a = {}) {
  Log(LogLevel::kInfo, m, a);
}
inline void LogWarn(std::string_view m, std::initializer_list<LogAttr> a = {}) {
  Log(LogLevel::kWarn, m, a);
}
inline void LogError(std::string_view m, std::initializer_list<LogAttr> a = {}) {
  Log(LogLevel::kError, m, a);
}

// An attribute value as written: quoted (Go-style) when empty or when it
// holds spaces, '=', '"' or non-printable characters.
std::string LogValue(std::string_view v);

}  // namespace vtl
