// The `events` command through the operator dispatcher.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/testing/temp_dir.h"
#include "model/record.h"
#include "ops/dispatch.h"

namespace vtl::ops {
namespace {

using nlohmann::json;
using testutil::TempDir;

// An ID of 32 hex characters that matches no stored event, so the history comes back empty while
// receipts are still asked for.
const std::string kId = "0123456789abcdef0123456789abcdef";

// Replaces any existing file; the temporary stream is flushed and closed at the end of the
// statement.
void Spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// One NDJSON line. message and http.status are set so the expected output can show that content
// fields are left out.
std::string EventLine(const std::string& id, int64_t ts, const std::string& service) {
  model::Event e;
  e.id = id;
  e.timestamp_ns = ts;
  e.name = "slow <checkout>";
  e.rule_id = "slow";
  e.rule_version = "3";
  e.sensor_id = "edge-1";
  e.service = service;
  e.protocol = "http";
  e.severity = "warning";
  e.message = "not shown";
  e.fields["http.status"] = model::Value(500.0);
  return model::EncodeEvent(e) + "\n";
}

class EventsCommand : public ::testing::Test {
 protected:
  // The file output path is relative; the expected source_file values show it resolved inside the
  // temporary directory. metrics is empty, which the receipts test expects to report as disabled.
  void SetUp() override {
    WriteConfig(json{{"rules", {"main.vtl"}},
                     {"plugins", json::array()},
                     {"metrics", ""},
                     {"file", {{"path", "events.ndjson"}, {"keep", 3}}}});
    // The only event with a connection and process details, and so the only one whose expected
    // output has those keys.
    model::Event attributed;
    attributed.id = "e3";
    attributed.timestamp_ns = 3000000000;
    attributed.name = "login burst";
    attributed.rule_id = "burst";
    attributed.rule_version = "1";
    attributed.sensor_id = "edge-1";
    attributed.service = "auth";
    attributed.protocol = "http";
    attributed.severity = "critical";
    attributed.connection_id = "c-9";
    attributed.process.emplace();
    attributed.process->pid = 42;
    attributed.process->start_ns = "77";
    attributed.process->netns = 9;
    attributed.process->executable = "/usr/bin/app";
    // The active file holds e2 and then e3; the output lists e3 first, so newest first follows
    // append order reversed.
    Spit(dir_.File("events.ndjson"),
         EventLine("e2", 2000000000, "checkout") + model::EncodeEvent(attributed) + "\n");
    // The rotated file holds e1 and a line that does not decode, which shows up as invalid_lines 1
    // instead of an error.
    Spit(dir_.File("events.ndjson.1"), EventLine("e1", 1000000000, "checkout") + "garbage\n");
  }

  // Tests call this again to replace the fixture's configuration before running a command.
  void WriteConfig(const json& cfg) { Spit(config(), cfg.dump()); }
  std::string config() const { return dir_.File("vantorel.json"); }

  // Prepends --config to the arguments. It also checks that a failing command wrote nothing to the
  // stream.
  Result<std::string> Events(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", config()});
    std::ostringstream out;
    auto st = ops::Run(Context(), "events", args, out);
    if (!st) {
      EXPECT_EQ(out.str(), "");
      return Err(st.error());
    }
    return out.str();
  }

  TempDir dir_;
};

TEST_F(EventsCommand, PrintsTheHistoryNewestFirst) {
  auto out = Events({});
  ASSERT_TRUE(out) << out.error().message();
  const std::string active = dir_.File("events.ndjson");
  const std::string rotated = active + ".1";
  // The expected bytes_scanned is the sum of both files' sizes, computed at run time because the
  // encoded line lengths are not fixed here.
  const auto size = [](const std::string& p) {
    return std::to_string(std::filesystem::file_size(p));
  };
  EXPECT_EQ(*out, R"({
  "acknowledgment_semantics": "file append or Vizarav HTTP acceptance; backend indexing not verified",
  "content_fields": "omitted, including message and emitted fields",
  "history": {
    "events": [
      {
        "event_id": "e3",
        "timestamp_ns": 3000000000,
        "name": "login burst",
        "service": "auth",
        "protocol": "http",
        "severity": "critical",
        "rule_id": "burst",
        "rule_version": "1",
        "connection_id": "c-9",
        "sensor_id": "edge-1",
        "process": {
          "pid": 42,
          "start_ns": "77",
          "netns": 9,
          "executable": "/usr/bin/app"
        },
        "source_file": ")" +
                      active + R"("
      },
      {
        "event_id": "e2",
        "timestamp_ns": 2000000000,
        "name": "slow \u003ccheckout\u003e",
        "service": "checkout",
        "protocol": "http",
        "severity": "warning",
        "rule_id": "slow",
        "rule_version": "3",
        "sensor_id": "edge-1",
        "source_file": ")" +
                      active + R"("
      },
      {
        "event_id": "e1",
        "timestamp_ns": 1000000000,
        "name": "slow \u003ccheckout\u003e",
        "service": "checkout",
        "protocol": "http",
        "severity": "warning",
        "rule_id": "slow",
        "rule_version": "3",
        "sensor_id": "edge-1",
        "source_file": ")" +
                      rotated + R"("
      }
    ],
    "files_scanned": 2,
    "bytes_scanned": )" +
                      std::to_string(std::stoll(size(active)) + std::stoll(size(rotated))) +
                      R"(,
    "history_truncated": false,
    "invalid_lines": 1,
    "unfinished_lines": 0
  },
  "ordering": "newest append first; concurrent rotation is a best-effort snapshot"
}
)");
}

// Each case lists the IDs expected, newest first, and whether the result was cut short by the
// limit.
TEST_F(EventsCommand, FlagsSelectEvents) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> ids;
    bool truncated;
  };
  // Cases: "-rule=burst" shows the single-dash, '=' form is accepted. The 2 s to 3 s range keeps
  // e3 and e2, so both bounds are inclusive. An until of 01:00:01+01:00 equals 1 s UTC and keeps
  // only e1. Limits of 1 and 2 report truncation because three events match.
  const Case cases[] = {
      {{"--service", "checkout"}, {"e2", "e1"}, false},
      {{"-rule=burst"}, {"e3"}, false},
      {{"--name", "slow <checkout>", "--severity", "warning", "--protocol", "http"},
       {"e2", "e1"},
       false},
      {{"--connection", "c-9"}, {"e3"}, false},
      {{"--since", "1970-01-01T00:00:02Z", "--until", "1970-01-01T00:00:03Z"}, {"e3", "e2"}, false},
      {{"--until", "1970-01-01T01:00:01+01:00"}, {"e1"}, false},
      {{"--limit", "1"}, {"e3"}, true},
      {{"--limit", "2"}, {"e3", "e2"}, true},
      {{"--service", "none"}, {}, false},
  };
  for (const auto& c : cases) {
    // The first argument identifies the failing case in the test output.
    SCOPED_TRACE(c.args[0]);
    auto out = Events(c.args);
    ASSERT_TRUE(out) << out.error().message();
    json doc = json::parse(*out);
    std::vector<std::string> ids;
    for (const auto& e : doc["history"]["events"]) ids.push_back(e["event_id"]);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(doc["history"]["history_truncated"], c.truncated);
    EXPECT_FALSE(doc.contains("delivery"));
    EXPECT_FALSE(doc.contains("raw_capture_command"));
  }
}

TEST_F(EventsCommand, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The last case puts since one millisecond after until to show that the order check rejects it.
  const Case cases[] = {
      {{"extra"}, "unexpected events arguments"},
      {{"--service", "a", "b"}, "unexpected events arguments"},
      {{"--limit", "0"}, "event limit must be 1..1000"},
      {{"--limit", "1001"}, "event limit must be 1..1000"},
      {{"--limit", "ten"}, "invalid value \"ten\" for flag -limit: parse error"},
      {{"--since", "yesterday"}, "--since: invalid RFC 3339 time \"yesterday\""},
      {{"--until", "2026-01-01"}, "--until: invalid RFC 3339 time \"2026-01-01\""},
      {{"--since", "2026-01-02T00:00:00Z", "--until", "2026-01-01T23:59:59.999Z"},
       "since must precede until"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto out = Events(c.args);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.error);
  }
  // The times are checked before the configuration is read.
  std::ostringstream sink;
  // The configuration file is missing and the range is reversed, yet the range error wins, showing
  // that time bounds are checked first.
  auto st = ops::Run(Context(), "events",
                     {"--config", dir_.File("missing.json"), "--since", "2026-01-02T00:00:00Z",
                      "--until", "2026-01-01T00:00:00Z"},
                     sink);
  EXPECT_EQ(st.error().message(), "since must precede until");
  // With valid arguments, the missing file is reported with the open error text.
  st = ops::Run(Context(), "events", {"--config", dir_.File("missing.json")}, sink);
  EXPECT_EQ(st.error().message(),
            "open " + dir_.File("missing.json") + ": no such file or directory");

  // With file output disabled, the command fails with the disabled-output message even for limit
  // 0, so that check comes before the limit check.
  WriteConfig(json{{"rules", {"main.vtl"}},
                   {"plugins", json::array()},
                   {"file", {{"enabled", false}, {"path", "events.ndjson"}}},
                   {"vizarav", {{"enabled", true}, {"url", "http://127.0.0.1:1"}}}});
  auto out = Events({"--limit", "0"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "local event output is disabled");
}

// A stand-in for the event service's /delivery endpoint on a loopback port.
class FakeDelivery {
 public:
  // Binds a free loopback port, serves from a background thread, and waits until the server is
  // running so the first request is not refused.
  FakeDelivery() {
    server_.Get("/delivery", [](const httplib::Request& req, httplib::Response& res) {
      // Echoes the requested ID back as the key. The expected output shows that only the inner
      // per-ID object reaches the delivery key.
      const std::string id = req.get_param_value("ids");
      res.set_content(json{{"delivery", {{id, {{"file", "acknowledged"}}}}},
                           {"receipt_capacity", 8192},
                           {"semantics", "s"}}
                          .dump(),
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop must come before join, or the listening thread would never return.
  ~FakeDelivery() {
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// The four blocks cover: metrics disabled, a refused port, a working service, and an ID that needs
// shell quoting.
TEST_F(EventsCommand, AsksTheServiceForReceiptsOfAnID) {
  const std::string capture = "vantorel recording list --config " + config() + " --event-id ";
  {
    // Metrics disabled: the history still comes, the receipts are unconfirmed.
    auto out = Events({"--id", "e3"});
    ASSERT_TRUE(out) << out.error().message();
    json doc = json::parse(*out);
    EXPECT_EQ(doc["delivery"], "unconfirmed");
    EXPECT_EQ(doc["delivery_error"], "local metrics endpoint is disabled");
    EXPECT_EQ(doc["raw_capture_command"], capture + "e3");
    ASSERT_EQ(doc["history"]["events"].size(), 1u);
    EXPECT_EQ(doc["history"]["events"][0]["event_id"], "e3");
  }
  {
    // The service is stopped: its port refuses connections.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The socket is bound but never listens, so connecting to its kernel-chosen port is refused.
    // getsockname reads that port back.
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    WriteConfig(json{{"rules", {"main.vtl"}},
                     {"plugins", json::array()},
                     {"metrics", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port))},
                     {"file", {{"path", "events.ndjson"}, {"keep", 3}}}});
    // fd is closed only after the command, so the port stays reserved while the command runs.
    auto out = Events({"--id", kId});
    ::close(fd);
    ASSERT_TRUE(out) << out.error().message();
    json doc = json::parse(*out);
    EXPECT_EQ(doc["delivery"], "unconfirmed");
    EXPECT_EQ(doc["delivery_error"], "delivery status unavailable");
    // kId matches no event, so only the delivery part varies.
    EXPECT_EQ(doc["history"]["events"].size(), 0u);
  }
  {
    FakeDelivery svc;
    WriteConfig(json{{"rules", {"main.vtl"}},
                     {"plugins", json::array()},
                     {"metrics", svc.address()},
                     {"file", {{"path", "events.ndjson"}, {"keep", 3}}}});
    auto out = Events({"--id", kId});
    ASSERT_TRUE(out) << out.error().message();
    // Compares raw text to pin down key order and indentation: delivery before history, with two
    // spaces per level.
    const std::string tail = R"(  "delivery": {
    "file": "acknowledged"
  },
  "history": {
    "events": [],
    "files_scanned": 2,)";
    EXPECT_NE(out->find(tail), std::string::npos) << *out;
    json doc = json::parse(*out);
    EXPECT_FALSE(doc.contains("delivery_error"));
    EXPECT_EQ(doc["raw_capture_command"], capture + kId);
  }
  {
    // An ID with shell characters is quoted in the suggested command.
    auto out = Events({"--id", "x'; rm -rf /"});
    ASSERT_TRUE(out) << out.error().message();
    // The quote inside the ID is closed, escaped and reopened, and the whole word is wrapped in
    // single quotes.
    EXPECT_EQ(json::parse(*out)["raw_capture_command"], capture + R"('x'\''; rm -rf /')");
  }
}

}  // namespace
}  // namespace vtl::ops
