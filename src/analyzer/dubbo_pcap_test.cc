// The vantorel.dubbo package over tests/data/pcaps/dubbo/dubbo2_hessian2.pcap,
// whose Hessian2 bodies hessian.js encoded (tests/data/dubbo/make_fixtures.js).
// Replayed as `analyze --pcap` does: every exchange as one rpc.transaction
// with its metadata, arguments and result, the transactions' bytes adding
// up to the connection's, and the Triple client reported as gRPC's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "analyzer/pcap_test_util.h"

namespace vtl::analyzer {
namespace {

using pcap_test::Num;

// One transaction as "name=value" pairs for the fields that are present.
std::string Summary(const model::Record& r) {
  // The names are listed without their "rpc." prefix in the expected strings ("service=",
  // "method=", ...), so the prefix passed last is the part dropped from each pair's name; "error"
  // has no such prefix and stays whole.
  return pcap_test::Pairs(
      r,
      {"rpc.service", "rpc.method", "rpc.request_id", "rpc.serialization", "rpc.status",
       "rpc.request", "rpc.response", "rpc.decode_status", "error"},
      "rpc.");
}

// Replays tests/data/pcaps/dubbo/<file>: the connections in the order of
// their first record. Anything other than transactions, anomalies and
// connection records fails.
std::vector<pcap_test::Connection> Replay(const std::string& file,
                                          std::vector<model::Record>* records) {
  *records = pcap_test::Replay({"dubbo"}, "pcaps/dubbo/" + file);
  // Groups the records by connection and keeps the "rpc.transaction" records reported under
  // "dubbo" as each connection's transactions, beside its anomalies and its connection record.
  return pcap_test::ByConnection(*records, "rpc.transaction", "dubbo", true);
}

TEST(DubboPcap, Dubbo2WithHessian2Bodies) {
  std::vector<model::Record> records;
  // The capture holds two connections: the first is the Dubbo2 client with Hessian2 bodies, the
  // second is the Triple client.
  auto connections = Replay("dubbo2_hessian2.pcap", &records);
  ASSERT_EQ(connections.size(), 2u);

  const std::string greeter = "service=org.apache.dubbo.demo.GreetingService ";
  const std::string users = "service=org.apache.dubbo.demo.UserService ";
  // Builds the expected attachments object with keys in sorted order. Interface and path are both
  // the service name, then any extra pairs, then timeout, and version only when it is given. For
  // example, attachments(users_name, "") yields
  // {"interface":"org.apache.dubbo.demo.UserService","path":"org.apache.dubbo.demo.UserService","timeout":"3000"}.
  auto attachments = [](const std::string& service, const std::string& version,
                        const std::string& extra = "") {
    return R"("attachments":{"interface":")" + service + R"(","path":")" + service + "\"" + extra +
           R"(,"timeout":"3000")" + (version.empty() ? "" : R"(,"version":")" + version + "\"") +
           "}";
  };
  const std::string greeter_name = "org.apache.dubbo.demo.GreetingService";
  const std::string users_name = "org.apache.dubbo.demo.UserService";
  const std::string orders_name = "org.apache.dubbo.demo.OrderService";
  // Expected summaries in emission order, one per exchange on the first connection. Request 4
  // comes before request 3, and the heartbeat has no service, request or response.
  const std::vector<std::string> want = {
      greeter + "method=sayHello request_id=1 serialization=hessian2 status=ok " +
          R"(request={"dubbo":"2.0.2","version":"1.0.0","parameter_types":"Ljava/lang/String;","arguments":["world"],)" +
          attachments(greeter_name, "1.0.0", R"(,"remote.application":"demo-consumer")") + "} " +
          R"(response={"result":"Hello world, from provider","attachments":{"dubbo":"2.0.2"}} error=false)",
      users + "method=getUser request_id=2 serialization=hessian2 status=ok " +
          R"(request={"dubbo":"2.0.2","version":"0.0.0","parameter_types":"J","arguments":[42],)" +
          attachments(users_name, "") + "} " +
          R"(response={"result":{"$class":"org.apache.dubbo.demo.User","id":42,"name":"Zoë","tags":["admin","ops"],"active":true}} error=false)",
      // Answered before the call sent ahead of it.
      "service=" + orders_name + " method=getOrder request_id=4 serialization=hessian2 " +
          "status=SERVICE_NOT_FOUND " +
          R"(request={"dubbo":"2.0.2","version":"2.0.0","parameter_types":"J","arguments":[7],)" +
          attachments(orders_name, "2.0.0") + "} " +
          R"(response={"error":"Not found exported service: org.apache.dubbo.demo.OrderService:2.0.0:20880"} error=true)",
      users + "method=findUser request_id=3 serialization=hessian2 status=exception " +
          R"(request={"dubbo":"2.0.2","version":"0.0.0","parameter_types":"Ljava/lang/String;I","arguments":["nobody",3],)" +
          attachments(users_name, "") + "} " +
          R"(response={"exception":{"$class":"java.lang.IllegalArgumentException","detailMessage":"no such user: nobody","cause":null}} error=true)",
      // Oneway: no reply fields.
      users + "method=audit request_id=5 serialization=hessian2 " +
          R"(request={"dubbo":"2.0.2","version":"0.0.0","parameter_types":"Ljava/lang/String;","arguments":["login alice"],)" +
          attachments(users_name, "") + "} error=false",
      "method=heartbeat request_id=6 serialization=hessian2 status=ok error=false",
      greeter + "method=echo request_id=7 serialization=hessian2 status=ok " +
          R"(request={"dubbo":"2.0.2","version":"1.0.0","parameter_types":"Ljava/util/Map;[BDLjava/util/Date;Ljava/util/List;",)" +
          R"("arguments":[{"big":1000000000000,"count":3,"ratio":0.5},"deadbeef",-2.25,"2024-05-01T12:30:45.123Z",["😀 emoji",null,false]],)" +
          attachments(greeter_name, "1.0.0") + "} " + R"(response={"result":null} error=false)",
  };
  // Adds up the transactions' own byte counts so they can be checked against the connection
  // record's totals below.
  std::vector<std::string> got;
  double sent = 0, received = 0;
  for (const auto* t : connections[0].transactions) {
    got.push_back(Summary(*t));
    sent += Num(*t, "bytes_sent");
    received += Num(*t, "bytes_received");
    EXPECT_GE(Num(*t, "duration_ms"), 0);
  }
  EXPECT_EQ(got, want);
  // The Dubbo2 connection must decode cleanly, with no anomaly records.
  EXPECT_TRUE(connections[0].anomalies.empty());
  ASSERT_NE(connections[0].connection, nullptr);
  // The transactions' bytes must add up exactly to the connection's bytes in each direction, so no
  // byte is left out or counted twice.
  EXPECT_EQ(sent, Num(*connections[0].connection, "bytes_sent"));
  EXPECT_EQ(received, Num(*connections[0].connection, "bytes_received"));
  // Replies are timed from the request's first segment to the reply's last.
  EXPECT_EQ(Num(*connections[0].transactions[0], "duration_ms"), 1.74);
  EXPECT_EQ(Num(*connections[0].transactions[1], "duration_ms"), 2.14);

  // The Triple client yields no transactions, only one "dubbo_triple_requires_grpc" anomaly,
  // because the dubbo package alone does not decode it.
  EXPECT_TRUE(connections[1].transactions.empty());
  EXPECT_EQ(connections[1].anomalies, std::vector<std::string>{"dubbo_triple_requires_grpc"});
}

}  // namespace
}  // namespace vtl::analyzer
