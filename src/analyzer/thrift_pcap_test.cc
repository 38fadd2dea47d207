// The vantorel.thrift package over real captures of a Python Thrift 0.17
// client and server (tests/data/pcaps/thrift): the framed transport with the
// binary and compact protocols. Replayed as `analyze --pcap` does: every
// call as one rpc.transaction with its decoded arguments and result,
// nothing else reported, and the transactions' bytes adding up to the
// connection's (every byte of these connections is in some frame).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "analyzer/pcap_test_util.h"

namespace vtl::analyzer {
namespace {

// One transaction as "name=value" pairs for the fields that are present.
std::string Summary(const model::Record& r) {
  return pcap_test::Pairs(
      r,
      {"rpc.service", "rpc.method", "rpc.request_id", "rpc.serialization", "rpc.status",
       "rpc.request", "rpc.response", "rpc.decode_status", "error"},
      "rpc.");
}

// Replays tests/data/pcaps/thrift/<file>: only rpc.transaction and
// connection records, each connection's transactions as `want` says.
void Check(const std::string& file, const std::vector<std::vector<std::string>>& want) {
  SCOPED_TRACE(file);
  auto records = pcap_test::Replay({"thrift"}, "pcaps/thrift/" + file);
  pcap_test::CheckConnections(pcap_test::ByConnection(records, "rpc.transaction", "thrift"), want,
                              Summary);
}

// The Item struct of inventory.thrift: 1 id, 2 name, 3 price, 4 tags,
// 5 status (enum), 6 stock (map), 8 featured.
const std::string kApple =
    R"({"1":1,"2":"apple","3":2.5,"4":["fresh","fruit"],"5":1,"6":{"paris":12,"lyon":0},"8":true})";
const std::string kApricot = R"({"1":2,"2":"apricot","3":0.99,"4":["fruit"],"5":2,"6":{}})";
const std::string kBanana =
    R"({"1":101,"2":"banana","3":2.5,"4":["fresh","fruit"],"5":1,"6":{"paris":12,"lyon":0},"8":true})";
const std::string kBagel = R"({"1":102,"2":"bagel","3":0.99,"4":["fruit"],"5":2,"6":{}})";

// The python client leaves every sequence id at 0: calls pair in order.
std::string Txn(const std::string& ser, const std::string& method, const std::string& request,
                const std::string& response, const std::string& status = "ok",
                const std::string& id = "0") {
  return "method=" + method + " request_id=" + id + " serialization=" + ser + " status=" + status +
         " request=" + request + " response=" + response +
         " error=" + (status == "ok" ? "false" : "true");
}
std::string Oneway(const std::string& ser, const std::string& method, const std::string& request) {
  return "method=" + method + " request_id=0 serialization=" + ser + " request=" + request +
         " error=false";
}

// The same calls over both protocols, with the items of each run.
std::vector<std::string> Calls(const std::string& ser, const std::string& first,
                               const std::string& second, int id1, int id2, const char* prefix,
                               const char* viewed, const std::string& echo) {
  const std::string a = std::to_string(id1), b = std::to_string(id2),
                    missing = std::to_string(id1 + 98);
  return {
      Txn(ser, "ping", "{}", "{}"),
      Txn(ser, "addItem", "{\"1\":" + first + "}", "{\"0\":" + a + "}"),
      Txn(ser, "addItem", "{\"1\":" + second + "}", "{\"0\":" + b + "}"),
      Txn(ser, "getItem", "{\"1\":" + a + "}", "{\"0\":" + first + "}"),
      // The declared exception NotFound is field 1 of the result struct.
      Txn(ser, "getItem", "{\"1\":" + missing + "}",
          "{\"1\":{\"1\":" + missing + ",\"2\":\"no item with id " + missing + "\"}}", "exception"),
      Txn(ser, "search", std::string("{\"1\":\"") + prefix + "\",\"2\":10,\"3\":[\"fruit\"]}",
          "{\"0\":[" + first + "," + second + "]}"),
      Oneway(ser, "logEvent", std::string("{\"1\":\"") + viewed + "\",\"2\":1714564800123}"),
      Txn(ser, "indexByTag", "{}",
          "{\"0\":{\"fresh\":[" + a + "],\"fruit\":[" + a + "," + b + "]}}"),
      Txn(ser, "echo", "{\"1\":\"" + echo + "\"}", "{\"0\":\"" + echo + "\"}"),
  };
}

const std::string kEcho = "h\u00e9llo thrift \u2713";

TEST(ThriftPcap, FramedBinaryCalls) {
  Check("framed_binary_calls.pcap",
        {Calls("binary", kApple, kApricot, 1, 2, "ap", "viewed:1", kEcho)});
}

TEST(ThriftPcap, FramedBinaryErrors) {
  std::vector<std::string> want = {
      Txn("binary", "addItem", R"({"1":{"1":5,"2":"","3":1,"5":1}})",
          R"({"1":{"1":"name","2":"must not be empty"}})", "exception"),
      Txn("binary", "addItem", R"({"1":{"1":6,"2":"ghost","3":-3,"5":1}})",
          R"({"1":{"1":"price","2":"negative price -3.00"}})", "exception"),
      // TApplicationException: 1 message, 2 type (6 INTERNAL_ERROR, 1 UNKNOWN_METHOD).
      Txn("binary", "echo", R"({"1":"crash"})", R"({"1":"Internal error","2":6})", "exception"),
      Txn("binary", "noSuchMethod", "{}", R"({"1":"Unknown function noSuchMethod","2":1})",
          "exception", "99"),
  };
  for (int i = 0; i < 5; ++i) {
    want.push_back(Oneway("binary", "logEvent",
                          "{\"1\":\"burst-" + std::to_string(i) +
                              "\",\"2\":" + std::to_string(1714564800000 + i) + "}"));
  }
  want.push_back(Txn("binary", "echo", R"({"1":"still alive"})", R"({"0":"still alive"})"));
  Check("framed_binary_errors.pcap", {want});
}

TEST(ThriftPcap, FramedCompactCalls) {
  auto want = Calls("compact", kBanana, kBagel, 101, 102, "ba", "viewed:101", kEcho);
  // Zigzag varints: id -7, price -0.0, a stock of -2^40.
  want.push_back(Txn("compact", "addItem",
                     R"({"1":{"1":-7,"2":"negative-id","3":-0,"5":1,"6":{"x":-1099511627776}}})",
                     R"({"0":-7})"));
  Check("framed_compact_calls.pcap", {want});
}

}  // namespace
}  // namespace vtl::analyzer
