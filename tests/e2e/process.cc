/*
 * Runs the binary named by VANTOREL_BIN as a child process, with standard input read from a file
 * and stdout and stderr written to files in a fresh temporary directory. RunVantorel writes the
 * input, spawns the child, waits for it under a timeout (killing it when the timeout passes),
 * reads both outputs and removes the directory. StartVantorel leaves the child running with
 * /dev/null as input and keeps its directory, so callers can poll the output files and later reap
 * the child with Wait. StartRun builds on StartVantorel to start `run` on a loopback port, trying
 * new ports when the address is taken.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory with owner-only
  // access. The function returns an empty string when that fails.
  char tmpl[] = "/tmp/vtl-e2e-XXXXXX";
  char* d = mkdtemp(tmpl);
  return d ? d : "";
}

void WriteText(const std::string& path, const std::string& text) {
  // Truncates any existing file. Binary mode writes the text without newline translation; write
  // errors are not reported.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string ReadText(const std::string& path) {
  // A missing or unreadable file yields an empty string, so polling loops read "not there yet" as
  // no output.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

static pid_t Spawn(const std::vector<std::string>& args, const ProcessOptions& opts, int in_fd,
                   int out_fd, int err_fd) {
  pid_t pid = fork();
  // The parent gets the child's pid, or -1 if fork failed. Everything below runs only in the
  // child.
  if (pid != 0) return pid;
  dup2(in_fd, 0);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  // A failed chdir exits with 127, the same code as a failed exec.
  if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
  // The strings belong to the child's copy of opts, which lives until execv copies the
  // environment. An entry such as "LC_ALL=" sets the variable to an empty value.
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
    // Polls without blocking every 5 ms so the deadline can be enforced.
    pid_t r = waitpid(b.pid, &status, WNOHANG);
    if (r == b.pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // On timeout the child is killed and then reaped, so no zombie is left, and -1 is returned.
      kill(b.pid, SIGKILL);
      waitpid(b.pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child ended by a signal also gives -1.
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
  // Output files are created with mode 0600 and truncated. The parent closes its descriptors after
  // the spawn because the child holds its own copies.
  int out_fd = open(b.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err_fd = open(b.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  b.pid = Spawn(args, opts, in_fd, out_fd, err_fd);
  close(in_fd);
  close(out_fd);
  close(err_fd);
  return b;
}

Background StartVantorel(const std::vector<std::string>& args, const ProcessOptions& opts) {
  // The temporary directory is not removed here; it holds the output files the caller reads.
  return StartIn(MakeTempDir(), "/dev/null", args, opts);
}

namespace {

// A loopback TCP port that was free a moment ago.
int CandidatePort() {
  // Binding to port 0 lets the kernel choose a free loopback port, which getsockname then reads.
  // The socket is closed at once, so the port is free again. The result is 0 if any step fails.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

}  // namespace

StartedService StartRun(const ProcessOptions& opts,
                        const std::function<std::string(int port)>& config) {
  StartedService s;
  // Up to ten attempts, each on a new port with the config file rewritten for it.
  for (int attempt = 0; attempt < 10; ++attempt) {
    s.port = CandidatePort();
    WriteText(opts.cwd + "/vantorel.json", config(s.port));
    s.proc = StartVantorel({"run"}, opts);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool exited = false;
    // Each attempt waits up to 30 seconds for the ready line in stderr or for the process to exit.
    while (std::chrono::steady_clock::now() < deadline) {
      if (ReadText(s.proc.err_path).find("INFO service ready") != std::string::npos) return s;
      // Looks without reaping, so the caller can still wait for it.
      siginfo_t info{};
      // With WNOHANG, waitid also returns 0 when nothing has exited and leaves si_pid at 0. The
      // pid comparison tells a real exit apart from that case.
      if (waitid(P_PID, static_cast<id_t>(s.proc.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == s.proc.pid) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A process that is still running (ready or not), or that exited for any other reason, is
    // returned as is. Only "address already in use" leads to another try.
    if (!exited || ReadText(s.proc.err_path).find("address already in use") == std::string::npos)
      return s;
    // The failed process is reaped before the next port is tried.
    Wait(s.proc, 5);
  }
  return s;
}

ProcessResult RunVantorel(const std::vector<std::string>& args, const ProcessOptions& opts) {
  // Input comes from a file instead of a pipe, so large input cannot block the parent. The child
  // sees end of input after the last byte.
  std::string dir = MakeTempDir();
  std::string in_path = dir + "/stdin";
  WriteText(in_path, opts.stdin_data);
  Background b = StartIn(dir, in_path, args, opts);
  ProcessResult r;
  // Output is read only after the child has ended or been killed. The files stay readable after a
  // timeout too.
  r.exit_code = Wait(b, opts.timeout_seconds);
  r.out = ReadText(b.out_path);
  r.err = ReadText(b.err_path);
  std::filesystem::remove_all(dir);
  return r;
}

}  // namespace vtl::e2e
