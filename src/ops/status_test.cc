// status and doctor through the operator dispatcher, against a stand-in for
// the event service's /status and hand-written status files.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/testing/temp_dir.h"
#include "ops/dispatch.h"

namespace vtl::ops {
namespace {

using nlohmann::json;
using testutil::TempDir;

// Replaces the whole file with text; binary mode writes the bytes unchanged, so the parent
// directory must already exist.
void Spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Wall-clock Unix time in whole seconds, the unit of every updated_at the tests write, so Now() -
// 6 is a heartbeat six seconds old.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A stand-in for the event service's /status endpoint.
class FakeService {
 public:
  // Registers the handler before binding, binds a free port the OS chooses on loopback, and serves
  // on its own thread.
  FakeService() {
    // The handler runs on the server thread while Set runs on the test thread, so both take mu_;
    // each response is whatever document was set last.
    server_.Get("/status", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(doc_.dump(), "application/json");
    });
    // bind_to_any_port returns the chosen port, which address() reports for the configuration's
    // metrics field.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Spinning until the server reports running keeps a test's first request from arriving before
    // it listens.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop makes listen_after_bind return; joining first would wait forever on a server that keeps
  // listening.
  ~FakeService() {
    server_.stop();
    thread_.join();
  }
  // Replaces the whole document, so keys absent from the new one, such as binary_sha256 in a
  // test's last step, vanish from later responses.
  void Set(json doc) {
    std::lock_guard lock(mu_);
    doc_ = std::move(doc);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;  // guards doc_
  // Starts as an empty object, so a request before any Set gets "{}".
  json doc_ = json::object();
  int port_ = 0;
};

// A port on loopback that refuses connections while it is held.
class ClosedPort {
 public:
  // Binds a TCP socket to port 0 on loopback without calling listen: the kernel picks a free port
  // and keeps it reserved while fd_ is open, but nothing accepts there, so connections are refused
  // rather than reaching another process.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // getsockname filled addr with the assigned port in network byte order; ntohs turns it into
    // the host number.
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Each test starts from an empty main.vtl, a var directory and a configuration whose metrics
// address is a ClosedPort, so the main service looks down unless a test rewrites it with a
// FakeService address.
class Readiness : public ::testing::Test {
 protected:
  void SetUp() override {
    Spit(dir_.File("main.vtl"), "");
    std::filesystem::create_directories(dir_.File("var"));
    WriteConfig({});
  }

  // Builds the base configuration, then lets each top-level key of extra add or replace a whole
  // key, so a capture object is set wholesale, not merged. Every call rewrites the file, so an
  // earlier override is gone unless passed again; an empty metrics selects the closed port.
  void WriteConfig(const json& extra, const std::string& metrics = "") {
    json cfg = {{"rules", {"main.vtl"}},
                {"plugins", json::array()},
                {"metrics", metrics.empty() ? closed_.address() : metrics}};
    for (const auto& [k, v] : extra.items()) cfg[k] = v;
    Spit(config(), cfg.dump());
  }
  std::string config() const { return dir_.File("vantorel.json"); }
  // Only a path; nothing listens there. It names the analyzer's status file (this path plus
  // ".status.json") and is the default stream_socket of endpoint configurations.
  std::string stream_socket() const { return dir_.File("var/streams.sock"); }

  // The analyzer's status file sits beside the stream socket path; its default hash "abc" is the
  // one FakeService documents and WriteManager files carry in these tests.
  void WriteAnalyzer(int64_t updated_at, bool ready = true, const std::string& sha = "abc") {
    Spit(stream_socket() + ".status.json",
         json{{"ready", ready}, {"updated_at", updated_at}, {"binary_sha256", sha}}.dump());
  }

  // An endpoint configuration name.json whose manager keeps its status in
  // runtime (a directory under the test directory).
  std::string WriteEndpoint(const std::string& name, const std::string& runtime,
                            const std::string& socket = "") {
    // Several endpoints may share one runtime directory; creating it again is harmless.
    std::filesystem::create_directories(dir_.File(runtime));
    std::filesystem::create_directories(dir_.File("endpoints"));
    std::string path = dir_.File("endpoints/" + name + ".json");
    Spit(path, json{{"service", "shop"},
                    {"runtime_dir", dir_.File(runtime)},
                    {"stream_socket", socket.empty() ? stream_socket() : socket}}
                   .dump());
    // This absolute path is what findings name as the component for this endpoint.
    return path;
  }
  // An updated_at of 0 means now, giving a fresh heartbeat; pass an older time such as Now() - 10
  // to make the manager stale.
  void WriteManager(const std::string& runtime, const json& targets, int64_t matched,
                    int64_t updated_at = 0) {
    Spit(dir_.File(runtime + "/status.json"),
         json{{"updated_at", updated_at ? updated_at : Now()},
              {"matched", matched},
              {"targets", targets},
              {"discovery_error", ""},
              {"binary_sha256", "abc"}}
             .dump());
  }

  // Holds both results because status prints its document before failing, and several tests check
  // what a failed call printed.
  struct Outcome {
    Status status = Ok();
    std::string out;
  };
  // Puts --config first so every command reads this fixture's configuration, then captures what
  // ops::Run prints for the command word.
  Outcome Call(const std::string& word, std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", config()});
    std::ostringstream out;
    Outcome o;
    o.status = ops::Run(Context(), word, args, out);
    o.out = out.str();
    return o;
  }

  TempDir dir_{"vtl-ready"};
  // Held for the fixture's whole life so the default metrics address keeps refusing connections.
  ClosedPort closed_;
};

// A target in the attached state; an empty key gives a target without identity, which status
// reports as target_identity_unknown.
json Attached(const std::string& key) {
  return {{"state", "attached"}, {"error", ""}, {"process_key", key}, {"service", "shop"}};
}

// With the default metrics address nothing answers: status fails, yet still prints a document
// saying the service is neither live nor ready.
TEST_F(Readiness, ServiceDownIsReportedAndStatusFails) {
  auto o = Call("status", {});
  ASSERT_FALSE(o.status);
  EXPECT_EQ(o.status.error().message(), "local status endpoint unavailable");
  EXPECT_EQ(json::parse(o.out),
            (json{{"live", false}, {"ready", false}, {"error", "main service status unavailable"}}));
}

// doctor succeeds although the service is down; the error goes into the document, and the checks
// run in a fixed order. The platform is expected to be linux/amd64.
TEST_F(Readiness, DoctorStillRunsEveryCheckWithTheServiceDown) {
  auto o = Call("doctor", {});
  ASSERT_TRUE(o.status) << o.status.error().message();
  json doc = json::parse(o.out);
  std::vector<std::string> names;
  for (const auto& c : doc["checks"]) {
    names.push_back(c["name"]);
    EXPECT_EQ(c["state"], "ok") << c.dump();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"platform", "plugins", "rules", "business",
                                             "writable_directory", "writable_directory"}));
  EXPECT_EQ(doc["checks"][0]["detail"], "linux/amd64");
  EXPECT_EQ(doc["platform"], "linux/amd64");
  EXPECT_EQ(doc["live"], false);
  EXPECT_EQ(doc["error"], "main service status unavailable");
  // df reports the queue's directory, which exists here.
  EXPECT_NE(doc.value("disk_space", "").find("Filesystem"), std::string::npos) << doc.dump();
}

// A plain file stands where the queue's parent directory should be, so creating plainfile/q fails
// with ENOTDIR; the capture interface named does not exist.
TEST_F(Readiness, DoctorFailsOnMissingInterfaceAndUnwritableDirectory) {
  Spit(dir_.File("plainfile"), "x");
  WriteConfig({{"capture", {{"interface", "vtl-none0"}}},
               {"queue", {{"path", "plainfile/q/events.wal"}}}});
  auto o = Call("doctor", {});
  ASSERT_FALSE(o.status);
  EXPECT_EQ(o.status.error().message(), "preflight checks failed");
  json doc = json::parse(o.out);
  std::map<std::string, json> by_name;
  for (const auto& c : doc["checks"]) by_name.emplace(c["name"], c);
  EXPECT_EQ(by_name["capture_interface"],
            (json{{"name", "capture_interface"},
                  {"state", "failed"},
                  {"detail", "capture interface \"vtl-none0\" not found"}}));
  // The expected detail means the test runs without those effective capabilities.
  EXPECT_EQ(by_name["capture_privileges"]["detail"],
            "requires effective CAP_NET_ADMIN and CAP_NET_RAW");
  EXPECT_EQ(by_name["writable_directory"]["state"], "failed");
  EXPECT_EQ(by_name["writable_directory"]["detail"],
            dir_.File("plainfile") + ": Not a directory");

  // This configuration drops the queue override and names lo; capture_interface is then the fifth
  // check, after platform, plugins, rules and business.
  WriteConfig({{"capture", {{"interface", "lo"}}}});
  o = Call("doctor", {});
  doc = json::parse(o.out);
  EXPECT_EQ(doc["checks"][4], (json{{"name", "capture_interface"}, {"state", "ok"}, {"detail", "lo"}}));
}

// Ages are seconds before now: a fresh file passes, while a file six seconds old or six seconds in
// the future is already stale.
TEST_F(Readiness, AnalyzerIsJudgedByItsOwnStatusFile) {
  struct Case {
    int64_t age;
    std::string error;  // empty: success
  } cases[] = {{0, ""}, {6, "component heartbeat stale"}, {-6, "component heartbeat stale"}};
  for (const auto& c : cases) {
    // Each case rewrites the file, so the cases do not depend on each other.
    WriteAnalyzer(Now() - c.age);
    auto o = Call("status", {"--component", "analyzer"});
    EXPECT_EQ(o.status ? "" : o.status.error().message(), c.error) << c.age;
    json doc = json::parse(o.out);
    EXPECT_EQ(doc["ready"], c.error.empty());
    // The stopped service is shown, not held against the analyzer.
    EXPECT_EQ(doc["main"]["error"], "local status endpoint unavailable");
    ASSERT_EQ(doc["findings"].size(), 1u);
    EXPECT_EQ(doc["findings"][0]["reason"], "main_not_ready");
  }
  // Without the analyzer's file, status fails outright and prints nothing, unlike the stale case,
  // which still prints a document.
  std::filesystem::remove(stream_socket() + ".status.json");
  auto o = Call("status", {"--component", "analyzer"});
  ASSERT_FALSE(o.status);
  EXPECT_EQ(o.status.error().message(), "runtime status unavailable");
  EXPECT_EQ(o.out, "");
}

// Each combination is refused before any output. The unknown component is checked separately
// because its output is not asserted.
TEST_F(Readiness, ArgumentErrorsComeBeforeAnythingIsPrinted) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--component", "all", "--live-only"},
       "--live-only applies to main; use --require-ready for all components"},
      {{"--endpoint-dir", "/tmp"}, "--endpoint-dir requires status --component all"},
      {{"--component", "endpoint"}, "endpoint status unavailable; supply --endpoint-config"},
      {{"extra"}, "unexpected status arguments"},
  };
  for (const auto& c : cases) {
    auto o = Call("status", c.args);
    ASSERT_FALSE(o.status);
    EXPECT_EQ(o.status.error().message(), c.error);
    EXPECT_EQ(o.out, "");
  }
  auto o = Call("status", {"--component", "bogus"});
  ASSERT_FALSE(o.status);
  EXPECT_EQ(o.status.error().message(), "unknown component");
}

// A live but unready service passes --live-only; adding --require-ready fails but still prints the
// document; a service that is not live fails --live-only itself.
TEST_F(Readiness, MainComponentLiveOnlyAndRequireReady) {
  FakeService service;
  WriteConfig({}, service.address());
  service.Set({{"live", true}, {"ready", false}, {"binary_sha256", "abc"}});
  EXPECT_TRUE(Call("status", {"--live-only"}).status);
  auto o = Call("status", {"--live-only", "--require-ready"});
  ASSERT_FALSE(o.status);
  EXPECT_EQ(o.status.error().message(), "component is not ready");
  EXPECT_EQ(json::parse(o.out)["live"], true);
  service.Set({{"live", false}, {"ready", false}});
  o = Call("status", {"--live-only"});
  ASSERT_FALSE(o.status);
  EXPECT_EQ(o.status.error().message(), "main service is not live");
}

// The manager matched 3 processes but lists only two targets, one of them attached, so unavailable
// is 3 - 1 = 2 and coverage is incomplete; without --require-ready the call still succeeds.
TEST_F(Readiness, EndpointComponentReportsCoverage) {
  std::string ep = WriteEndpoint("ep", "run1");
  WriteManager("run1", json::array({Attached("k1"), {{"state", "subscribing"}, {"process_key", "k2"}}}), 3);
  auto o = Call("status", {"--component", "endpoint", "--endpoint-config", ep});
  // The manager's own fresh file decides, not the stopped service.
  ASSERT_TRUE(o.status) << o.status.error().message();
  json doc = json::parse(o.out);
  EXPECT_EQ(doc["coverage"],
            (json{{"matched", 3}, {"attached", 1}, {"unavailable", 2}, {"complete", false}}));
  EXPECT_EQ(doc["ready"], false);
  EXPECT_EQ(doc["waiting"], false);

  // A heartbeat ten seconds old is stale: the command fails and reports not ready.
  WriteManager("run1", json::array({Attached("k1")}), 1, Now() - 10);
  o = Call("status", {"--component", "endpoint", "--endpoint-config", ep});
  ASSERT_FALSE(o.status);
  EXPECT_EQ(o.status.error().message(), "component heartbeat stale");
  EXPECT_EQ(json::parse(o.out)["ready"], false);
}

// Service and analyzer are healthy, so every finding comes from endpoints: b shares runA with a, c
// names a stream socket other than the configuration's, c serves the same service shop as a, and c
// has a target with an empty process key.
TEST_F(Readiness, CompleteStatusFindsEveryProblem) {
  FakeService service;
  WriteConfig({}, service.address());
  service.Set({{"live", true}, {"ready", true}, {"binary_sha256", "abc"}});
  WriteAnalyzer(Now());
  std::string a = WriteEndpoint("a", "runA");
  std::string b = WriteEndpoint("b", "runA");  // same runtime directory as a
  std::string c = WriteEndpoint("c", "runC", "/run/other.sock");
  WriteManager("runA", json::array({Attached("k1")}), 1);
  WriteManager("runC", json::array({Attached("k1"), Attached("")}), 2);
  std::filesystem::create_directories(dir_.File("eps"));
  // broken.json carries an unknown field; ignored.txt is not .json and yields no finding.
  Spit(dir_.File("eps/broken.json"), "{\"bogus\": 1}");
  Spit(dir_.File("eps/ignored.txt"), "");

  auto o = Call("status", {"--component", "all", "--endpoint-config", a, "--endpoint-dir",
                           dir_.File("endpoints"), "--require-ready"});
  ASSERT_FALSE(o.status);
  EXPECT_EQ(o.status.error().message(), "collection coverage is not ready; inspect findings");
  json doc = json::parse(o.out);
  std::vector<std::pair<std::string, std::string>> findings;
  for (const auto& f : doc["findings"]) findings.emplace_back(f["component"], f["reason"]);
  // a is both --endpoint-config and in the directory: read once.
  EXPECT_EQ(findings, (std::vector<std::pair<std::string, std::string>>{
                          {b, "duplicate_runtime_directory"},
                          {c, "endpoint_stream_mismatch"},
                          {c, "overlapping_endpoint_scopes"},
                          {c, "target_identity_unknown"},
                      }));
  EXPECT_EQ(doc["coverage"], (json{{"scope", "selected_local_endpoint_configs"},
                                   {"managers", 3},
                                   {"matched", 3},
                                   {"attached", 3},
                                   {"unique_attached", 1},
                                   {"complete", false},
                                   {"waiting", false},
                                   {"business_traffic_verified", false}}));
  ASSERT_EQ(doc["endpoints"].size(), 2u);
  EXPECT_EQ(doc["endpoints"][0]["config_path"], a);

  // Without --require-ready, findings do not fail the command; the unreadable configuration
  // becomes a single finding whose action repeats the parse error.
  o = Call("status", {"--component", "all", "--endpoint-dir", dir_.File("eps")});
  ASSERT_TRUE(o.status);
  doc = json::parse(o.out);
  ASSERT_EQ(doc["findings"].size(), 1u);
  EXPECT_EQ(doc["findings"][0],
            (json{{"component", dir_.File("eps/broken.json")},
                  {"reason", "invalid_endpoint_config"},
                  {"action", dir_.File("eps/broken.json") +
                                 ": json: unknown field \"bogus\"; run doctor with this endpoint "
                                 "configuration."}}));

  // With only a selected there is no duplicate, mismatch or overlap, so coverage is complete and
  // status succeeds even with --require-ready.
  o = Call("status", {"--component", "all", "--endpoint-config", a, "--require-ready"});
  ASSERT_TRUE(o.status) << o.out;
  doc = json::parse(o.out);
  EXPECT_EQ(doc["ready"], true);
  EXPECT_EQ(doc["coverage"]["complete"], true);
  EXPECT_EQ(doc["main"]["binary_sha256"], "abc");
}

// Endpoint capture is configured, but no endpoint configuration is given, nothing answers and no
// analyzer file exists. Without --require-ready status still succeeds, listing four findings in
// order with null main and analyzer sections.
TEST_F(Readiness, CompleteStatusWithoutServiceOrAnalyzer) {
  WriteConfig({{"capture", {{"application_source", "endpoint"}}}});
  auto o = Call("status", {"--component", "all"});
  ASSERT_TRUE(o.status);
  json doc = json::parse(o.out);
  std::vector<std::string> reasons;
  for (const auto& f : doc["findings"]) reasons.push_back(f["reason"]);
  EXPECT_EQ(reasons, (std::vector<std::string>{"main_not_ready", "analyzer_not_ready",
                                               "build_mismatch_or_unknown",
                                               "endpoint_scope_missing"}));
  EXPECT_EQ(doc["main"], nullptr);
  EXPECT_EQ(doc["analyzer"], nullptr);
  EXPECT_EQ(doc["findings"][0]["action"],
            "Run status and doctor; inspect the queue and capture heartbeat.");
}

}  // namespace
}  // namespace vtl::ops
