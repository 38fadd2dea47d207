// Live capture in network namespaces the test makes: a veth pair joins
// namespace A (server, capture) and namespace B (client); an HTTP exchange
// over it reaches the engine through the ring.
#include "analyzer/capture_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

extern char** environ;

namespace vtl::analyzer {
namespace {

namespace fs = std::filesystem;

constexpr const char* kServerIP = "198.18.0.1";
constexpr const char* kClientIP = "198.18.0.2";
constexpr const char* kRequest = "GET /live HTTP/1.1\r\nHost: capture.test\r\n\r\n";
constexpr const char* kResponse = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

constexpr const char* kManifest = R"({
  "id": "test.report", "version": "1.0.0", "abi_version": 1, "module": "parser.wasm",
  "protocols": ["http"],
  "detection": [{"protocol": "http", "originator": true, "hex": "47455420"}],
  "memory_mib": 4, "call_timeout_ms": 1000, "schema": "schema.json"
})";
constexpr const char* kProbeSchema =
    R"({"test.call":{"test.kind":{"type":"number"},"test.hex":{"type":"string"}}})";

// Runs /usr/sbin/ip (or ip on the PATH) with args, quietly; its exit status.
int Ip(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string ip = "ip";
  argv.push_back(ip.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "ip", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Moves the calling thread into a named network namespace.
bool Enter(const std::string& ns) {
  int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ReadUntil(int fd, std::string_view end) {
  std::string got;
  char buf[4096];
  while (end.empty() || got.find(end) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tag = std::to_string(getpid());
    ns_a_ = "vtl-cap-a-" + tag;
    ns_b_ = "vtl-cap-b-" + tag;
    if (Ip({"netns", "add", ns_a_}) != 0) {
      GTEST_SKIP() << "network namespaces are not permitted here (ip netns add failed)";
    }
    made_a_ = true;
    made_b_ = Ip({"netns", "add", ns_b_}) == 0;
    ASSERT_TRUE(made_b_);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-n", ns_a_, "link", "add", "vtl-a", "type", "veth", "peer", "name", "vtl-b", "netns", ns_b_},
             {"-n", ns_a_, "addr", "add", std::string(kServerIP) + "/24", "dev", "vtl-a"},
             {"-n", ns_b_, "addr", "add", std::string(kClientIP) + "/24", "dev", "vtl-b"},
             {"-n", ns_a_, "link", "set", "vtl-a", "up"},
             {"-n", ns_b_, "link", "set", "vtl-b", "up"},
             {"-n", ns_a_, "link", "set", "lo", "up"},
             {"-n", ns_b_, "link", "set", "lo", "up"}}) {
      ASSERT_EQ(Ip(args), 0) << args[3];
    }

    char tmpl[] = "/tmp/vtl-capture-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::path pkg = fs::path(dir_) / "report";
    fs::create_directories(pkg);
    std::ofstream(pkg / "manifest.json") << kManifest;
    std::ofstream(pkg / "schema.json") << kProbeSchema;
    std::ifstream module(std::string(ENGINE_TESTDATA_DIR) + "/engine_report.wasm", std::ios::binary);
    std::ofstream(pkg / "parser.wasm", std::ios::binary) << module.rdbuf();
    model::Schema schema = model::DefaultSchema();
    auto& call = schema["test.call"];
    for (const char* f : {"test.kind", "test.handle", "test.originator", "test.ts", "test.size"}) {
      call[f] = model::Field{"number", false};
    }
    call["test.hex"] = model::Field{"string", false};
    auto e = Engine::New(Context(), {dir_}, schema, "sensor-live", "shop", [this](model::Record r) {
      std::lock_guard lock(mu_);
      records_.push_back(std::move(r));
      cv_.notify_all();
    });
    ASSERT_TRUE(e) << e.error().message();
    engine_ = std::move(*e);
    engine_->set_source("network");
  }

  void TearDown() override {
    engine_.reset();
    // Deleting the namespaces takes the veth pair with them.
    if (made_a_) Ip({"netns", "del", ns_a_});
    if (made_b_) Ip({"netns", "del", ns_b_});
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // Waits (bounded) until pred holds over the records.
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pred(records_); });
  }

  std::string ns_a_, ns_b_, dir_;
  bool made_a_ = false, made_b_ = false;
  std::unique_ptr<Engine> engine_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<model::Record> records_;
};

TEST_F(CaptureTest, HttpExchangeOverVethReachesTheEngine) {
  // The server listens in A before the capture starts.
  int listener = -1;
  uint16_t port = 0;
  std::thread([&] {
    if (!Enter(ns_a_)) return;
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, kServerIP, &addr.sin_addr);
    socklen_t len = sizeof(addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close(listener);
      listener = -1;
      return;
    }
    port = ntohs(addr.sin_port);
  }).join();
  ASSERT_GE(listener, 0);

  std::stop_source stop;
  std::mutex ready_mu;
  std::condition_variable ready_cv;
  bool ready = false, done = false;
  Status result = Ok();
  std::thread capture([&] {
    Status st = Err("cannot enter the namespace");
    if (Enter(ns_a_)) {
      CaptureOptions o;
      o.ready = [&] {
        std::lock_guard lock(ready_mu);
        ready = true;
        ready_cv.notify_all();
      };
      st = Capture(Context(stop.get_token()), engine_.get(), "vtl-a", "network", "tcp", o);
    }
    std::lock_guard lock(ready_mu);
    result = st;
    done = true;
    ready_cv.notify_all();
  });
  {
    std::unique_lock lock(ready_mu);
    ready_cv.wait(lock, [&] { return ready || done; });
  }
  if (!ready) {
    capture.join();
    close(listener);
    if (result.error().message().find("operation not permitted") != std::string::npos) {
      GTEST_SKIP() << "AF_PACKET capture is not permitted here: " << result.error().message();
    }
    FAIL() << result.error().message();
  }

  std::thread server([&] {
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    ReadUntil(c, "\r\n\r\n");
    SendAll(c, kResponse);
    close(c);
  });
  std::string response;
  std::thread client([&] {
    if (!Enter(ns_b_)) return;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, kServerIP, &addr.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && SendAll(s, kRequest)) {
      response = ReadUntil(s, "");
    }
    close(s);
  });
  client.join();
  server.join();
  close(listener);
  EXPECT_EQ(response, kResponse);

  // The orderly close ends the connection in the engine.
  bool ended = WaitFor([](const std::vector<model::Record>& rs) {
    for (const auto& r : rs) {
      if (r.type == "connection") return true;
    }
    return false;
  });
  stop.request_stop();
  capture.join();
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(ended);

  std::lock_guard lock(mu_);
  std::vector<int> kinds;
  std::string request_head;
  for (const auto& r : records_) {
    if (r.type != "test.call") continue;
    int kind = static_cast<int>(r.fields.at("test.kind").as_number());
    kinds.push_back(kind);
    if (kind == 1) {
      EXPECT_EQ(r.protocol, "http");
      EXPECT_EQ(r.fields.at("source.ip").as_string(), kClientIP);
      EXPECT_EQ(r.fields.at("destination.ip").as_string(), kServerIP);
      EXPECT_EQ(r.fields.at("destination.port").as_number(), port);
    }
  }
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds.front(), 1);
  EXPECT_EQ(kinds.back(), 4);
  const model::Record* conn = nullptr;
  for (const auto& r : records_) {
    if (r.type == "connection") conn = &r;
  }
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->fields.at("bytes_sent").as_number(), std::string_view(kRequest).size());
  EXPECT_EQ(conn->fields.at("bytes_received").as_number(), std::string_view(kResponse).size());
  EXPECT_FALSE(conn->incomplete);
  // SYN, SYN-ACK, ACK, request, response, FINs and ACKs: every one counted.
  EXPECT_GE(engine_->Packets.load(), 7u);
}

}  // namespace
}  // namespace vtl::analyzer
