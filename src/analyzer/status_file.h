// The analyzer's status file beside its stream socket (S + ".status.json"):
// rewritten every second with the engine's status document, read by the
// event service for readiness and by the operator commands, and removed when
// the analyzer exits so that a stopped analyzer never looks alive.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vtl::analyzer {

class StatusFile {
 public:
  // stream_socket: the analyzer's stream socket path S.
  explicit StatusFile(std::string_view stream_socket);
  // Removes the file (if this object ever wrote it).
  ~StatusFile();
  StatusFile(const StatusFile&) = delete;
  StatusFile& operator=(const StatusFile&) = delete;

  // Replaces the file with the compact JSON of document, through a ".tmp"
  // sibling (mode 0600) and a rename.
  Status Write(const nlohmann::json& document);
  // The status tick: Write, logging a failure as the warning
  // "analyzer status write failed" (the next tick tries again).
  void Update(const nlohmann::json& document);
  // Removes the file and its ".tmp" sibling; a missing file is no error.
  void Remove();

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  bool written_ = false;
};

}  // namespace vtl::analyzer
