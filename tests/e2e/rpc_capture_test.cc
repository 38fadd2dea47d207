// Captures of LDAP, Thrift, Dubbo, HTTP/2 and gRPC through `vantorel analyze
// --pcap` into a running `vantorel run`: the exchanges the rule picks (the
// failing ones, unless a case says otherwise) fire it, once each, with the
// values the parser reported.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "process.h"

namespace vtl::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

struct Capture {
  const char* package;              // plugin directory
  const char* pcap;                 // under tests/data/pcaps
  const char* type;                 // observation type the rule reads
  const char* fields;               // the emit block's assignments
  std::vector<std::string> events;  // the events' fields, in capture order
  const char* when = "error";       // the rule's condition
};

void RunCapture(const Capture& c) {
  SCOPED_TRACE(c.pcap);
  std::string dir = MakeTempDir();
  fs::create_directories(dir + "/plugins");
  fs::copy(std::string(VTL_BINARY_DIR) + "/plugins/" + c.package, dir + "/plugins/" + c.package,
           fs::copy_options::recursive);
  fs::copy(std::string(VTL_SOURCE_DIR) + "/tests/data/pcaps/" + c.pcap, dir + "/capture.pcap");
  fs::create_directories(dir + "/rules");
  WriteText(dir + "/rules/main.vtl", std::string(R"(rule "failures" do
  on ")") + c.type + R"("
  where not incomplete
  when )" + c.when + R"(
  emit "rpc.failure" do
)" + c.fields + R"(
  end
end)");
  ProcessOptions opts;
  opts.cwd = dir;
  auto service = StartRun(opts, [](int port) {
    return R"({"rules": ["rules/main.vtl"], "plugins": ["plugins"], "sensor_id": "e2e",
    "capture": {"application_source": "network"}, "metrics": "127.0.0.1:)" +
           std::to_string(port) + "\"}";
  });
  ASSERT_NE(ReadText(service.proc.err_path).find("service ready"), std::string::npos)
      << ReadText(service.proc.err_path);
  auto analyzed = RunVantorel({"analyze", "--pcap", dir + "/capture.pcap"}, opts);
  EXPECT_EQ(analyzed.exit_code, 0) << analyzed.err;

  std::string events = dir + "/var/events.ndjson";
  const int want = static_cast<int>(c.events.size());
  EXPECT_TRUE(Eventually([&] { return CountLines(ReadText(events), "\"rpc.failure\"") == want; }))
      << ReadText(events) << ReadText(service.proc.err_path);
  std::string text = ReadText(events);
  size_t at = 0;
  for (const auto& fields : c.events) {
    size_t found = text.find("\"fields\":" + fields, at);
    EXPECT_NE(found, std::string::npos) << fields << "\n" << text;
    if (found != std::string::npos) at = found + 1;
  }
  ::kill(service.proc.pid, SIGTERM);
  EXPECT_EQ(Wait(service.proc, 30), 0);
  fs::remove_all(dir);
}

TEST(RPCCapture, LDAPFailuresFireARule) {
  RunCapture({"ldap",
              "ldap/compare_whoami.pcap",
              "directory.transaction",
              "    operation = ldap.operation\n    code = ldap.result_code",
              {R"({"code":32,"operation":"compare"})", R"({"code":49,"operation":"bind"})"}});
}

TEST(RPCCapture, ThriftExceptionsFireARule) {
  RunCapture(
      {"thrift",
       "thrift/framed_binary_errors.pcap",
       "rpc.transaction",
       "    method = rpc.method\n    status = rpc.status",
       {R"({"method":"addItem","status":"exception"})",
        R"({"method":"addItem","status":"exception"})", R"({"method":"echo","status":"exception"})",
        R"({"method":"noSuchMethod","status":"exception"})"}});
}

TEST(RPCCapture, DubboFailuresFireARule) {
  RunCapture({"dubbo",
              "dubbo/dubbo2_hessian2.pcap",
              "rpc.transaction",
              "    method = rpc.method\n    status = rpc.status",
              {R"({"method":"getOrder","status":"SERVICE_NOT_FOUND"})",
               R"({"method":"findUser","status":"exception"})"}});
}

// HTTP/2 with prior knowledge (nghttp against nghttpd): four streams on one
// connection, the one answered 404 fires, with its own stream's values.
TEST(RPCCapture, Http2StreamStatusFiresARule) {
  RunCapture({"protocols",
              "h2c_prior_knowledge_4_streams_trailers_nghttp.pcap",
              "http.transaction",
              "    method = http.method\n    status = http.status\n    stream = http.stream_id",
              {R"({"method":"GET","status":"404","stream":19})"},
              R"(http.status == "404")"});
}

// gRPC over HTTP/2 cleartext (python grpcio): the call answered NOT_FOUND in
// its trailers, under HTTP status 200, is the failure.
TEST(RPCCapture, GrpcFailureStatusFiresARule) {
  RunCapture({"protocols",
              "grpc_unary_not_found_status.pcap",
              "http.transaction",
              "    method = http.method\n    http_status = http.status\n"
              "    grpc_status = grpc.status\n    stream = http.stream_id",
              {R"({"grpc_status":"5","http_status":"200","method":"POST","stream":1})"}});
}

}  // namespace
}  // namespace vtl::e2e
