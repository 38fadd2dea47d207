/*
 * Writes the status file at the path config derives from the stream socket path, using
 * telemetry::WriteJSON. The written_ flag that Write sets lets the destructor remove the file and
 * its ".tmp" sibling only if this object ever tried to write.
 */
#include "analyzer/status_file.h"

#include <unistd.h>

#include "base/log.h"
#include "config/config.h"
#include "telemetry/telemetry.h"

namespace vtl::analyzer {

StatusFile::StatusFile(std::string_view stream_socket)
    : path_(config::AnalyzerStatusPath(stream_socket)) {}

StatusFile::~StatusFile() {
  if (written_) Remove();
}

Status StatusFile::Write(const nlohmann::json& document) {
  // Set before the attempt: a failed write may still leave a ".tmp" behind.
  written_ = true;
  return telemetry::WriteJSON(path_, document);
}

void StatusFile::Update(const nlohmann::json& document) {
  if (auto st = Write(document); !st) {
    LogWarn("analyzer status write failed", {{"error", st.error().message()}});
  }
}

void StatusFile::Remove() {
  ::unlink(path_.c_str());
  ::unlink((path_ + ".tmp").c_str());
  // Cleared so that the destructor does not unlink the files again after an explicit Remove.
  written_ = false;
}

}  // namespace vtl::analyzer
