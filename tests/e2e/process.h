// Runs the vantorel binary as a child process for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vtl::e2e {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string cwd;                  // empty: inherit
  std::vector<std::string> env;     // extra NAME=value entries
  std::string stdin_data;           // written to the child's standard input
  int timeout_seconds = 60;         // the child is killed after this long
};

// Runs VANTOREL_BIN with args and waits for it.
ProcessResult RunVantorel(const std::vector<std::string>& args, const ProcessOptions& opts = {});

// Starts VANTOREL_BIN in the background with its output sent to files.
struct Background {
  pid_t pid = -1;
  std::string out_path, err_path;
};
Background StartVantorel(const std::vector<std::string>& args, const ProcessOptions& opts = {});
// Waits for a background child; returns its exit code (-1 when signalled).
int Wait(const Background& b, int timeout_seconds = 60);

std::string MakeTempDir();
void WriteText(const std::string& path, const std::string& text);
std::string ReadText(const std::string& path);

}  // namespace vtl::e2e
