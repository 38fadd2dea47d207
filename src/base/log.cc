/*
 * Builds and writes plain-text log records. Each record has a local timestamp, the level, the
 * message as given, then key=value attributes whose values LogValue quotes when they could be
 * misread.
 */
#include "base/log.h"

#include <unistd.h>

#include <ctime>

#include "base/strings.h"

namespace vtl {

std::string LogValue(std::string_view v) {
  bool quote = v.empty();
  for (size_t i = 0; i < v.size() && !quote;) {
    size_t len;
    int r = DecodeRune(v, i, &len);
    // Quoting is triggered by a negative result, a space or control character, '=', '"', DEL or a
    // C1 control from 0x80 to 0x9F. The first such rune ends the scan.
    if (r < 0 || r <= ' ' || r == '=' || r == '"' || r == 0x7F || (r >= 0x80 && r < 0xA0)) {
      quote = true;
    }
    i += len;
  }
  if (!quote) return std::string(v);
  return Quote(v);
}

std::string FormatLogLine(LogLevel level, std::string_view message,
                          std::initializer_list<LogAttr> attrs) {
  char ts[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line(ts);
  switch (level) {
    case LogLevel::kInfo: line.append(" INFO "); break;
    case LogLevel::kWarn: line.append(" WARN "); break;
    case LogLevel::kError: line.append(" ERROR "); break;
  }
  line.append(message);
  for (const auto& a : attrs) {
    line.push_back(' ');
    line.append(a.key);
    line.push_back('=');
    line.append(LogValue(a.value));
  }
  line.push_back('\n');
  return line;
}

void Log(LogLevel level, std::string_view message, std::initializer_list<LogAttr> attrs) {
  std::string line = FormatLogLine(level, message, attrs);
  const char* p = line.data();
  size_t n = line.size();
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, n);
    // A short write continues from where it stopped; an error or a zero-byte write drops the rest
    // of the record.
    if (w <= 0) break;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace vtl
