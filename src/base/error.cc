#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace vtl {

Error SysError(std::string_view op, std::string_view path, int errnum) {
  // strerror gives "No such file or directory"; the system's messages are
  // lower case throughout.
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string msg;
  msg.reserve(op.size() + path.size() + text.size() + 3);
  msg.append(op).append(" ").append(path).append(": ").append(text);
  return Error(std::move(msg), errnum == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric);
}

}  // namespace vtl
