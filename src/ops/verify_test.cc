// verify's evidence polling through the operator dispatcher, against a
// stand-in service that answers /status and plays a script of verification
// snapshots.
#include <gtest/gtest.h>
#include <httplib.h>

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

// Fixed event id used in observation events and delivery maps, and expected back in the ids query
// parameter.
const std::string kEvent = "0123456789abcdef0123456789abcdef";

// Loopback HTTP server: /status always reports live and ready, /verification logs each query's
// after, ids and service parameters and answers the nth query with the nth snapshot.
class ScriptedService {
 public:
  explicit ScriptedService(std::vector<json> snapshots) : snapshots_(std::move(snapshots)) {
    server_.Get("/status", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(json{{"live", true}, {"ready", true}}.dump(), "application/json");
    });
    server_.Get("/verification", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      queries_.push_back(req.get_param_value("after") + "|" + req.get_param_value("ids") + "|" +
                         req.get_param_value("service"));
      // Past the script's end the last snapshot repeats: with three snapshots the fifth query gets
      // snapshots_[2], so a script ending in a waiting state holds verify there until its
      // deadline.
      size_t i = std::min(queries_.size() - 1, snapshots_.size() - 1);
      res.set_content(snapshots_[i].dump(), "application/json");
    });
    // Binds a free loopback port and serves on a thread; the spin below waits until it is
    // listening so the first request cannot race startup.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stops the server first, since listening blocks the thread until stop.
  ~ScriptedService() {
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;  // guards queries_
  std::vector<json> snapshots_;
  std::vector<std::string> queries_;
  int port_ = 0;
};

// Defaults keep epoch e1 and oldest sequence 1, so neither the restart nor the expiry check fires
// unless a case overrides them.
json Snapshot(uint64_t cursor, json observations = json::array(), json delivery = json::object(),
              const std::string& epoch = "e1", uint64_t oldest = 1) {
  return {{"epoch", epoch},
          {"cursor", cursor},
          {"oldest_sequence", oldest},
          {"observations", std::move(observations)},
          {"delivery", std::move(delivery)}};
}

// A complete observation from service shop on connection c1 with one rule evaluated, so it passes
// capture, parser and rules.
json Observation(uint64_t seq, const std::string& type, json events = json::array()) {
  return {{"sequence", seq},       {"service", "shop"},    {"type", type},
          {"connection_id", "c1"}, {"incomplete", false},  {"truncated", false},
          {"late", false},         {"rules_evaluated", 1}, {"events", std::move(events)}};
}

struct Outcome {
  Status status = Ok();
  json doc;
};

// Writes an empty rules file and a config enabling verification with metrics pointing at the
// server, prepends --config and runs verify through the dispatcher; output is parsed on failure
// too, since verify prints its document either way.
Outcome Verify(const ScriptedService& service, std::vector<std::string> args) {
  testutil::TempDir dir("vtl-verify");
  std::ofstream(dir.File("main.vtl")) << "";
  std::ofstream(dir.File("vantorel.json")) << json{
      {"rules", {"main.vtl"}},
      {"plugins", json::array()},
      {"verification", {{"enabled", true}}},
      {"metrics", service.address()}}.dump();
  args.insert(args.begin(), {"--config", dir.File("vantorel.json")});
  std::ostringstream out;
  Outcome o;
  o.status = ops::Run(Context(), "verify", args, out);
  o.doc = json::parse(out.str());
  return o;
}

// Flattens the checks array into a name-to-state map.
std::map<std::string, std::string> States(const json& doc) {
  std::map<std::string, std::string> out;
  for (const auto& c : doc["checks"]) out[c["name"]] = c["state"];
  return out;
}

// Baseline cursor 5; the first poll sees the observation and collects the slow event, the next
// sees file pending, the last sees both sinks acknowledged.
TEST(VerifyEvidence, FollowsAnObservationToEverySinkAcknowledgment) {
  ScriptedService service({
      Snapshot(5),
      Snapshot(6,
               json::array({Observation(6, "http.transaction",
                                        json::array({{{"event_id", kEvent}, {"name", "slow"}}}))})),
      Snapshot(6, json::array(), {{kEvent, {{"file", "pending"}}}}),
      Snapshot(6, json::array(),
               {{kEvent, {{"file", "acknowledged"}, {"vizarav", "acknowledged"}}}}),
  });
  auto o = Verify(service, {"--service", "shop", "--expect-type", "http.transaction",
                            "--expect-event", "slow", "--timeout", "20s"});
  ASSERT_TRUE(o.status) << o.status.error().message() << o.doc.dump(2);
  EXPECT_EQ(o.doc["passed"], true);
  EXPECT_EQ(o.doc["scope"], "business_end_to_end");
  EXPECT_EQ(o.doc["event_id"], kEvent);
  EXPECT_EQ(o.doc["connection_id"], "c1");
  EXPECT_EQ(o.doc["sinks"], (json{{"file", "acknowledged"}, {"vizarav", "acknowledged"}}));
  EXPECT_EQ(States(o.doc), (std::map<std::string, std::string>{{"capture", "passed"},
                                                               {"parser", "passed"},
                                                               {"rules", "passed"},
                                                               {"delivery", "passed"}}));
  // Each poll starts after the last cursor and asks for the collected event.
  auto q = service.queries();
  // Four queries: the baseline after 0 with no ids, then after 5, then twice after 6 carrying the
  // collected id.
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0], "0||shop");
  EXPECT_EQ(q[1], "5||shop");
  EXPECT_EQ(q[2], "6|" + kEvent + "|shop");
  EXPECT_EQ(q[3], "6|" + kEvent + "|shop");
}

// Each case must fail with a reason carried by both the returned error and the printed document,
// with check states left where the run stopped.
TEST(VerifyEvidence, FailuresNameTheirCause) {
  const json complete = json::array({Observation(6, "http.transaction")});
  // The same observation marked incomplete, which verify never counts as evidence.
  json partial = Observation(6, "http.transaction");
  partial["incomplete"] = true;
  struct Case {
    const char* name;
    std::vector<json> script;
    std::vector<std::string> args;
    std::string reason;
    std::map<std::string, std::string> states;
  } cases[] = {
      {"restart",
       {Snapshot(5), Snapshot(6, complete, json::object(), "e2")},
       {},
       "main service restarted during verification; run again",
       {{"capture", "not_verified"},
        {"parser", "waiting"},
        {"rules", "waiting"},
        {"delivery", "not_verified"}}},
      {"expired",
       {Snapshot(5), Snapshot(90, complete, json::object(), "e1", 40)},
       {},
       "verification observations expired before inspection; narrow traffic scope or retry",
       {{"capture", "not_verified"},
        {"parser", "waiting"},
        {"rules", "waiting"},
        {"delivery", "not_verified"}}},
      {"incomplete only",
       {Snapshot(5), Snapshot(6, json::array({partial}))},
       {},
       "verification deadline reached; inspect failed or waiting stages with status and doctor",
       {{"capture", "not_verified"},
        {"parser", "waiting"},
        {"rules", "waiting"},
        {"delivery", "not_verified"}}},
      {"never acknowledged",
       {Snapshot(5),
        Snapshot(
            6, json::array({Observation(6, "http.transaction",
                                        json::array({{{"event_id", kEvent}, {"name", "slow"}}}))})),
        Snapshot(6, json::array(), {{kEvent, {{"file", "pending"}}}})},
       {"--expect-event", "slow"},
       "verification deadline reached; inspect failed or waiting stages with status and doctor",
       {{"capture", "passed"}, {"parser", "passed"}, {"rules", "passed"}, {"delivery", "waiting"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService service(c.script);
    // Every case runs in service mode with the minimum 1s timeout, so deadline cases end quickly;
    // restart and expiry fail on the first poll before its observations are read, leaving the
    // initial states.
    std::vector<std::string> args = {"--service", "shop", "--timeout", "1s"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto o = Verify(service, args);
    ASSERT_FALSE(o.status);
    EXPECT_EQ(o.status.error().message(), c.reason);
    EXPECT_EQ(o.doc["reason"], c.reason);
    EXPECT_EQ(o.doc["passed"], false);
    EXPECT_EQ(States(o.doc), c.states);
  }
}

}  // namespace
}  // namespace vtl::ops
