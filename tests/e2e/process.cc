#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef VANTOREL_BIN
#error "VANTOREL_BIN must name the binary under test"
#endif

namespace vtl::e2e {

std::string MakeTempDir() {
  char tmpl[] = "/tmp/vtl-e2e-XXXXXX";
  char* d = mkdtemp(tmpl);
  return d ? d : "";
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

static pid_t Spawn(const std::vector<std::string>& args, const ProcessOptions& opts, int in_fd,
                   int out_fd, int err_fd) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  dup2(in_fd, 0);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
  for (const auto& e : opts.env) putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(VANTOREL_BIN));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(VANTOREL_BIN, argv.data());
  _exit(127);
}

int Wait(const Background& b, int timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(b.pid, &status, WNOHANG);
    if (r == b.pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(b.pid, SIGKILL);
      waitpid(b.pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts the binary with standard input from in_path and its output sent
// to files in dir.
static Background StartIn(const std::string& dir, const std::string& in_path,
                          const std::vector<std::string>& args, const ProcessOptions& opts) {
  Background b;
  b.out_path = dir + "/stdout";
  b.err_path = dir + "/stderr";
  int in_fd = open(in_path.c_str(), O_RDONLY);
  int out_fd = open(b.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err_fd = open(b.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  b.pid = Spawn(args, opts, in_fd, out_fd, err_fd);
  close(in_fd);
  close(out_fd);
  close(err_fd);
  return b;
}

Background StartVantorel(const std::vector<std::string>& args, const ProcessOptions& opts) {
  return StartIn(MakeTempDir(), "/dev/null", args, opts);
}

ProcessResult RunVantorel(const std::vector<std::string>& args, const ProcessOptions& opts) {
  std::string dir = MakeTempDir();
  std::string in_path = dir + "/stdin";
  WriteText(in_path, opts.stdin_data);
  Background b = StartIn(dir, in_path, args, opts);
  ProcessResult r;
  r.exit_code = Wait(b, opts.timeout_seconds);
  r.out = ReadText(b.out_path);
  r.err = ReadText(b.err_path);
  std::filesystem::remove_all(dir);
  return r;
}

}  // namespace vtl::e2e
