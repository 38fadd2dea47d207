// Runs the vantorel binary as a child process for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <functional>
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

// `vantorel run` started on a loopback port for its metrics listener.
struct StartedService {
  Background proc;
  int port = 0;
};
// Writes opts.cwd + "/vantorel.json" from config(port) and starts `vantorel run`
// there. The port is one the kernel handed out and took back, so another
// process may bind it first; a start that fails because the address is in use
// is retried on a new port. Returns once the service logged that it is ready
// (or, after the last attempt, with whatever process ran).
StartedService StartRun(const ProcessOptions& opts,
                        const std::function<std::string(int port)>& config);

std::string MakeTempDir();
void WriteText(const std::string& path, const std::string& text);
std::string ReadText(const std::string& path);

}  // namespace vtl::e2e
