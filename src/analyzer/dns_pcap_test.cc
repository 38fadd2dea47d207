// The vantorel.dns package over a real capture (dig against dnsmasq): a TXT
// query whose UDP answer is truncated (TC, 3 of 5 records), retried by dig
// over TCP with the full answer. Replayed through the network input and the
// engine as `analyze --pcap` does: one dns.transaction per exchange, the UDP
// one truncated, and nothing else reported.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "analyzer/pcap_test_util.h"

namespace vtl::analyzer {
namespace {

using pcap_test::OfType;
using pcap_test::Str;

// Replays tests/data/pcaps/<file> into records; anything other than
// dns.transaction and connection records fails the test.
std::vector<model::Record> Replay(const std::string& file) {
  auto records = pcap_test::Replay({"dns"}, "pcaps/" + file);
  for (const auto& r : records) {
    if (r.type != "dns.transaction" && r.type != "connection") {
      ADD_FAILURE() << "unexpected " << model::EncodeRecord(r);
    }
  }
  return records;
}

TEST(DNSPcap, TruncatedUDPAnswerRetriedOverTCP) {
  auto records = Replay("dns_truncated_udp_retry_tcp_big_txt.pcap");
  auto transactions = OfType(records, "dns.transaction");
  auto connections = OfType(records, "connection");
  ASSERT_EQ(connections.size(), 2u);
  ASSERT_EQ(transactions.size(), 2u);

  // UDP first, then the TCP retry; both are reported under "dns".
  struct Want {
    size_t answers;
    bool truncated;
  };
  const Want want[] = {{3, true}, {5, false}};
  for (size_t i = 0; i < 2; ++i) {
    const model::Record& t = *transactions[i];
    SCOPED_TRACE(model::EncodeRecord(t));
    EXPECT_EQ(t.protocol, "dns");
    EXPECT_FALSE(t.incomplete);
    EXPECT_EQ(t.truncated, want[i].truncated);
    EXPECT_EQ(Str(t, "dns.query"), "big.example.test");
    EXPECT_EQ(t.fields.at("dns.query_type").as_number(), 16);
    EXPECT_EQ(t.fields.at("dns.query_class").as_number(), 1);
    EXPECT_EQ(Str(t, "dns.rcode"), "NOERROR");
    EXPECT_FALSE(t.fields.at("error").as_bool());
    EXPECT_EQ(t.fields.at("dns.answer_count").as_number(), static_cast<double>(want[i].answers));
    EXPECT_GT(t.fields.at("bytes_sent").as_number(), 0);
    EXPECT_GT(t.fields.at("bytes_received").as_number(), 1000);
    EXPECT_GE(t.fields.at("duration_ms").as_number(), 0);

    // Every record is one TXT of two strings ("recN-seg0-..." and
    // the "recN-seg1-..." that follows) read as one text, TTL 300 as dnsmasq's local-ttl.
    auto parsed = nlohmann::json::parse(Str(t, "dns.records"));
    ASSERT_EQ(parsed.size(), want[i].answers);
    std::string joined;
    for (const auto& a : parsed) {
      EXPECT_EQ(a["name"], "big.example.test");
      EXPECT_EQ(a["type"], "TXT");
      EXPECT_EQ(a["ttl"], 300);
      const std::string data = a["data"];
      EXPECT_EQ(data.rfind("rec", 0), 0u) << data;
      EXPECT_NE(data.find("-seg0-"), std::string::npos) << data;
      EXPECT_NE(data.find("-seg1-"), std::string::npos) << data;
      if (!joined.empty()) joined += ",";
      joined += data;
    }
    EXPECT_EQ(Str(t, "dns.answers"), joined);
  }

  // The TCP exchange is the whole TCP connection: its wire bytes (each
  // message with its 2-byte length) are the connection's payload bytes.
  const model::Record& tcp = *transactions[1];
  const model::Record* tcp_conn = nullptr;
  for (const auto* c : connections) {
    if (c->connection_id == tcp.connection_id) tcp_conn = c;
  }
  ASSERT_NE(tcp_conn, nullptr);
  EXPECT_NE(transactions[0]->connection_id, tcp.connection_id);
  EXPECT_EQ(tcp.fields.at("bytes_sent").as_number(), tcp_conn->fields.at("bytes_sent").as_number());
  EXPECT_EQ(tcp.fields.at("bytes_received").as_number(),
            tcp_conn->fields.at("bytes_received").as_number());
}

// dig's four UDP lookups (EDNS0 with a cookie in every query) against
// dnsmasq: each answer's data as an operator reads it, in wire order.
TEST(DNSPcap, AddressMailAndTextAnswers) {
  auto records = Replay("dns_udp_a_aaaa_mx_txt.pcap");
  auto transactions = OfType(records, "dns.transaction");
  struct Want {
    const char* query;
    int type;
    const char* answers;
    const char* first_record;
  };
  const Want want[] = {
      {"www.example.test", 1, "192.0.2.10",
       R"({"name":"www.example.test","type":"A","ttl":300,"data":"192.0.2.10"})"},
      {"www.example.test", 28, "2001:db8::10",
       R"({"name":"www.example.test","type":"AAAA","ttl":300,"data":"2001:db8::10"})"},
      {"example.test", 15, "20 backup-mx.example.test,10 mail.example.test",
       R"({"name":"example.test","type":"MX","ttl":300,"data":"20 backup-mx.example.test"})"},
      {"example.test", 16, "site-verification=abc123,v=spf1 mx -all",
       R"({"name":"example.test","type":"TXT","ttl":300,"data":"site-verification=abc123"})"},
  };
  ASSERT_EQ(transactions.size(), std::size(want));
  EXPECT_EQ(OfType(records, "connection").size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const model::Record& t = *transactions[i];
    SCOPED_TRACE(model::EncodeRecord(t));
    EXPECT_EQ(t.protocol, "dns");
    EXPECT_FALSE(t.incomplete);
    EXPECT_FALSE(t.truncated);
    EXPECT_EQ(Str(t, "dns.query"), want[i].query);
    EXPECT_EQ(t.fields.at("dns.query_type").as_number(), want[i].type);
    EXPECT_EQ(Str(t, "dns.rcode"), "NOERROR");
    EXPECT_FALSE(t.fields.at("error").as_bool());
    EXPECT_EQ(Str(t, "dns.records").rfind(std::string("[") + want[i].first_record, 0), 0u);
    EXPECT_EQ(Str(t, "dns.answers"), want[i].answers);
  }
  EXPECT_EQ(transactions[2]->fields.at("dns.answer_count").as_number(), 2);
  EXPECT_EQ(transactions[3]->fields.at("dns.answer_count").as_number(), 2);
}

}  // namespace
}  // namespace vtl::analyzer
