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

// posix_spawnp takes the environment explicitly; the child inherits this process's environment.
extern char** environ;

namespace vtl::analyzer {
namespace {

namespace fs = std::filesystem;

// These addresses come from the block reserved for benchmarking, so they cannot clash with real
// networks on the host.
constexpr const char* kServerIP = "198.18.0.1";
constexpr const char* kClientIP = "198.18.0.2";
constexpr const char* kRequest = "GET /live HTTP/1.1\r\nHost: capture.test\r\n\r\n";
constexpr const char* kResponse = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The manifest registers the test module for http, with a detection pattern on the originator
// side, a 4 MiB memory limit and a 1 s call timeout.
constexpr const char* kManifest = R"({
  "id": "test.report", "version": "1.0.0", "abi_version": 1, "module": "parser.wasm",
  "protocols": ["http"],
  "detection": [{"protocol": "http", "originator": true, "hex": "47455420"}],
  "memory_mib": 4, "call_timeout_ms": 1000, "schema": "schema.json"
})";
// The field types declared here match the ones added to the engine schema in SetUp.
constexpr const char* kProbeSchema =
    R"({"test.call":{"test.kind":{"type":"number"},"test.hex":{"type":"string"}}})";

// Runs /usr/sbin/ip (or ip on the PATH) with args, quietly; its exit status.
int Ip(const std::vector<std::string>& args) {
  // posix_spawnp takes non-const char*, so argv points into local copies that live until waitpid
  // returns.
  std::vector<char*> argv;
  std::string ip = "ip";
  argv.push_back(ip.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdout and stderr go to /dev/null.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // The p variant searches PATH for ip; a spawn failure or an abnormal exit gives -1.
  int rc = posix_spawnp(&pid, "ip", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Moves the calling thread into a named network namespace.
bool Enter(const std::string& ns) {
  // ip netns add creates the namespace file under /run/netns.
  int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // setns changes only the calling thread, which is why every namespace step in these tests runs
  // on its own thread.
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE; partial sends
    // loop until everything is sent.
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ReadUntil(int fd, std::string_view end) {
  std::string got;
  char buf[4096];
  // With an empty end, this reads until end of file or an error.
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
    // The process ID keeps the namespace names apart across test processes running at once.
    const std::string tag = std::to_string(getpid());
    ns_a_ = "vtl-cap-a-" + tag;
    ns_b_ = "vtl-cap-b-" + tag;
    // Failing to create the first namespace skips the test instead of failing it.
    if (Ip({"netns", "add", ns_a_}) != 0) {
      GTEST_SKIP() << "network namespaces are not permitted here (ip netns add failed)";
    }
    made_a_ = true;
    // made_b_ is set before the assertion so TearDown deletes whatever was created.
    made_b_ = Ip({"netns", "add", ns_b_}) == 0;
    ASSERT_TRUE(made_b_);
    // The veth pair is created in A with its peer end moved straight into B.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-n", ns_a_, "link", "add", "vtl-a", "type", "veth", "peer", "name", "vtl-b", "netns",
              ns_b_},
             {"-n", ns_a_, "addr", "add", std::string(kServerIP) + "/24", "dev", "vtl-a"},
             {"-n", ns_b_, "addr", "add", std::string(kClientIP) + "/24", "dev", "vtl-b"},
             {"-n", ns_a_, "link", "set", "vtl-a", "up"},
             {"-n", ns_b_, "link", "set", "vtl-b", "up"},
             {"-n", ns_a_, "link", "set", "lo", "up"},
             {"-n", ns_b_, "link", "set", "lo", "up"}}) {
      ASSERT_EQ(Ip(args), 0) << args[3];
    }

    // mkdtemp replaces the Xs in place and returns null on failure.
    char tmpl[] = "/tmp/vtl-capture-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::path pkg = fs::path(dir_) / "report";
    fs::create_directories(pkg);
    std::ofstream(pkg / "manifest.json") << kManifest;
    std::ofstream(pkg / "schema.json") << kProbeSchema;
    // The test module is copied from the test data into the package as parser.wasm.
    std::ifstream module(std::string(ENGINE_TESTDATA_DIR) + "/engine_report.wasm",
                         std::ios::binary);
    std::ofstream(pkg / "parser.wasm", std::ios::binary) << module.rdbuf();
    // The default schema is extended with the fields the test module's test.call records carry.
    model::Schema schema = model::DefaultSchema();
    auto& call = schema["test.call"];
    for (const char* f : {"test.kind", "test.handle", "test.originator", "test.ts", "test.size"}) {
      call[f] = model::Field{"number", false};
    }
    call["test.hex"] = model::Field{"string", false};
    // Every record is appended under mu_, and waiters are notified on each one.
    auto e = Engine::New(Context(), {dir_}, schema, "sensor-live", "shop", [this](model::Record r) {
      std::unique_lock lock(mu_);
      // A closed gate stalls the capture thread, as an overloaded analyzer.
      cv_.wait(lock, [this] { return gate_open_; });
      records_.push_back(std::move(r));
      cv_.notify_all();
    });
    ASSERT_TRUE(e) << e.error().message();
    engine_ = std::move(*e);
    engine_->set_source("network");
  }

  void TearDown() override {
    // Opening the gate first lets a capture thread stalled in the record callback return, so the
    // join can finish.
    OpenGate();
    if (capture_.joinable()) {
      stop_.request_stop();
      capture_.join();
    }
    if (listener_ >= 0) close(listener_);
    // The engine is destroyed only after the capture thread that uses it has been joined.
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
    // This gives up after 20 s and returns whether pred held.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pred(records_); });
  }

  void OpenGate() {
    std::lock_guard lock(mu_);
    // The notify wakes a record callback that is waiting for the gate.
    gate_open_ = true;
    cv_.notify_all();
  }
  void CloseGate() {
    std::lock_guard lock(mu_);
    // There is no notify, because nothing waits for the gate to close.
    gate_open_ = false;
  }

  // Listens on the server address in namespace A; the port.
  uint16_t Listen() {
    uint16_t port = 0;
    // The socket is made on a thread inside A and stays in A after that thread ends. Port 0 lets
    // the kernel choose a port, which getsockname then reads; a failure leaves the port at 0.
    std::thread([&] {
      if (!Enter(ns_a_)) return;
      listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      inet_pton(AF_INET, kServerIP, &addr.sin_addr);
      socklen_t len = sizeof(addr);
      if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
          listen(listener_, 4) != 0 ||
          getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return;
      }
      port = ntohs(addr.sin_port);
    }).join();
    return port;
  }

  // Starts capturing on the veth end in A; false (with the reason in
  // *why) when the capture could not start.
  bool StartCapture(CaptureOptions o, std::string* why) {
    // The ready callback marks the capture as started and wakes StartCapture.
    o.ready = [this] {
      std::lock_guard lock(start_mu_);
      started_ = true;
      start_cv_.notify_all();
    };
    // The options, including the ready callback, are captured by value; the thread enters A and
    // captures TCP on vtl-a until stop_ is requested.
    capture_ = std::thread([this, o] {
      Status st = Err("cannot enter the namespace");
      if (Enter(ns_a_)) {
        st = Capture(Context(stop_.get_token()), engine_.get(), "vtl-a", "network", "tcp", o);
      }
      std::lock_guard lock(start_mu_);
      capture_result_ = st;
      finished_ = true;
      start_cv_.notify_all();
    });
    std::unique_lock lock(start_mu_);
    // This waits until the capture either signals ready or has already ended with an error.
    start_cv_.wait(lock, [this] { return started_ || finished_; });
    if (!started_) {
      lock.unlock();
      // The lock is dropped before the join because the thread takes start_mu_ on its way out;
      // after the join, capture_result_ is final.
      capture_.join();
      *why = capture_result_.error().message();
    }
    return started_;
  }

  Status StopCapture() {
    stop_.request_stop();
    capture_.join();
    // The join orders the thread's write of capture_result_ before this read.
    return capture_result_;
  }

  uint64_t Quality(const std::string& name) {
    auto snap = engine_->quality()->Snapshot();
    auto it = snap.find(name);
    // A name not yet in the snapshot counts as 0.
    return it == snap.end() ? 0 : it->second;
  }

  std::string ns_a_, ns_b_, dir_;
  int listener_ = -1;
  std::thread capture_;
  std::stop_source stop_;
  std::mutex start_mu_;  // guards the three below
  std::condition_variable start_cv_;
  bool started_ = false, finished_ = false;
  Status capture_result_ = Ok();
  bool gate_open_ = true;  // guarded by mu_
  bool made_a_ = false, made_b_ = false;
  std::unique_ptr<Engine> engine_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<model::Record> records_;
};

// This is a macro because GTEST_SKIP and FAIL return from the enclosing function, which must be
// the test body itself.
#define START_CAPTURE(options)                                              \
  do {                                                                      \
    std::string why;                                                        \
    if (!StartCapture(options, &why)) {                                     \
      if (why.find("operation not permitted") != std::string::npos ||       \
          why.find("permission denied") != std::string::npos) {             \
        GTEST_SKIP() << "AF_PACKET capture is not permitted here: " << why; \
      }                                                                     \
      FAIL() << why;                                                        \
    }                                                                       \
  } while (0)

TEST_F(CaptureTest, HttpExchangeOverVethReachesTheEngine) {
  const uint16_t port = Listen();
  ASSERT_NE(port, 0);
  START_CAPTURE(CaptureOptions{});
  // The listener is copied so the server thread does not read the fixture member.
  const int listener = listener_;
  std::thread server([&] {
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    // The server reads the request head, answers, and closes; the close gives the client its end
    // of file.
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
      // An empty end reads the whole response until the server closes.
      response = ReadUntil(s, "");
    }
    close(s);
  });
  client.join();
  server.join();
  EXPECT_EQ(response, kResponse);

  // The orderly close ends the connection in the engine.
  bool ended = WaitFor([](const std::vector<model::Record>& rs) {
    for (const auto& r : rs) {
      if (r.type == "connection") return true;
    }
    return false;
  });
  // The capture is stopped before checking ended, so the thread is joined either way.
  Status result = StopCapture();
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(ended);

  std::lock_guard lock(mu_);
  std::vector<int> kinds;
  std::string request_head;
  for (const auto& r : records_) {
    if (r.type != "test.call") continue;
    int kind = static_cast<int>(r.fields.at("test.kind").as_number());
    kinds.push_back(kind);
    // Only the kind 1 call is checked for the flow's addresses and port.
    if (kind == 1) {
      EXPECT_EQ(r.protocol, "http");
      EXPECT_EQ(r.fields.at("source.ip").as_string(), kClientIP);
      EXPECT_EQ(r.fields.at("destination.ip").as_string(), kServerIP);
      EXPECT_EQ(r.fields.at("destination.port").as_number(), port);
    }
  }
  // At least four calls are expected, the first of kind 1 and the last of kind 4.
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds.front(), 1);
  EXPECT_EQ(kinds.back(), 4);
  const model::Record* conn = nullptr;
  for (const auto& r : records_) {
    if (r.type == "connection") conn = &r;
  }
  ASSERT_NE(conn, nullptr);
  // The byte counts cover only the TCP payload, not the headers.
  EXPECT_EQ(conn->fields.at("bytes_sent").as_number(), std::string_view(kRequest).size());
  EXPECT_EQ(conn->fields.at("bytes_received").as_number(), std::string_view(kResponse).size());
  EXPECT_FALSE(conn->incomplete);
  // SYN, SYN-ACK, ACK, request, response, FINs and ACKs: every one counted.
  EXPECT_GE(engine_->Packets.load(), 7u);
}

TEST_F(CaptureTest, KernelDropsEndOpenFlowsWithAGap) {
  const uint16_t port = Listen();
  ASSERT_NE(port, 0);
  // A small ring, and a capture thread that stalls at the connection's
  // first record while megabytes go by.
  CaptureOptions o;
  // With block size equal to frame size, each block holds one frame: 2 × 256 KiB is a 512 KiB ring
  // with 2 frames.
  o.block_size = o.frame_size;
  o.block_count = 2;
  // The gate is closed before the capture starts, so the first record's callback blocks the
  // capture thread while the ring overflows.
  CloseGate();
  START_CAPTURE(o);

  // That is 16 MiB, sent as 256 chunks of 64 KiB.
  constexpr size_t kBytes = 16 << 20;
  size_t received = 0;
  std::thread server([&] {
    int c = accept(listener_, nullptr, nullptr);
    if (c < 0) return;
    char buf[65536];
    // The server counts bytes until the client closes.
    for (ssize_t n; (n = recv(c, buf, sizeof(buf), 0)) > 0;) received += static_cast<size_t>(n);
    close(c);
  });
  std::thread client([&] {
    if (!Enter(ns_b_)) return;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, kServerIP, &addr.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && SendAll(s, kRequest)) {
      const std::string chunk(1 << 16, 'x');
      for (size_t sent = 0; sent < kBytes; sent += chunk.size()) {
        if (!SendAll(s, chunk)) break;
      }
    }
    close(s);
  });
  client.join();
  server.join();
  // TCP delivers everything whatever the capture drops, so the server sees the request plus all 16
  // MiB.
  EXPECT_EQ(received, std::string_view(kRequest).size() + kBytes);
  // Reopening the gate lets the capture resume, reading the drop counter and the blocks that are
  // left.
  OpenGate();

  bool gapped = WaitFor([](const std::vector<model::Record>& rs) {
    for (const auto& r : rs) {
      if (r.type == "analysis.anomaly" &&
          r.fields.at("analysis.reason").as_string() == "stream_gap") {
        return true;
      }
    }
    return false;
  });
  Status result = StopCapture();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(gapped);
  EXPECT_GT(Quality("capture_kernel_drops"), 0u);
  // PacketDrops is at least the kernel drop count, since it may also count other drops.
  EXPECT_GE(engine_->PacketDrops.load(), Quality("capture_kernel_drops"));
  std::lock_guard lock(mu_);
  bool gap_call = false;
  for (const auto& r : records_) {
    // A call of kind 3 shows that the module itself was told about the gap.
    if (r.type == "test.call" && r.fields.at("test.kind").as_number() == 3) gap_call = true;
  }
  EXPECT_TRUE(gap_call);
}

}  // namespace
}  // namespace vtl::analyzer
