// The vantorel.memcached package over real captures of memcached 1.6 (raw
// text and binary protocol clients and pymemcache), replayed through the
// network input and the engine as `analyze --pcap` does: every exchange of
// the capture notes as one db.transaction, noreply requests without reply
// fields, and nothing else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyzer/pcap_test_util.h"

namespace vtl::analyzer {
namespace {

using pcap_test::Str;
// Summaries read "type OPERATION | statement | response", followed by " | hit", " | miss", "hits=N
// misses=M" or " | error KIND" when those apply, as the wants below show; a noreply request ends
// with an empty response after "| ".
constexpr auto& Summary = pcap_test::KeyValueSummary;
using Capture = pcap_test::KeyValueCapture;  // a capture and the summary of every record

// Loads only the memcached package, so every record checked comes from it.
std::vector<model::Record> Replay(const std::string& file) {
  return pcap_test::KeyValueReplay("memcached", file);
}

// Each capture is compared record by record against its whole list of summaries.
void Check(const Capture& c) { pcap_test::CheckKeyValue("memcached", c); }

// Text protocol basics, multi-key get with cas, noreply and error replies, then the binary
// protocol; in the binary capture the response column holds the reply's value or status text
// instead of a text-protocol reply line.
TEST(MemcachedPcap, EveryExchangeOfTheCaptures) {
  const Capture captures[] = {
      {"text_basic.pcap",
       {"db.transaction SET | set user:1 0 0 5 | STORED",
        R"(db.transaction GET | get user:1 | {"user:1":"alice"} | hit)",
        "db.transaction GET | get user:2 | {} | miss",
        "db.transaction ADD | add user:1 0 0 3 | NOT_STORED",
        "db.transaction ADD | add user:2 5 300 3 | STORED",
        "db.transaction REPLACE | replace user:3 0 0 1 | NOT_STORED",
        "db.transaction REPLACE | replace user:2 7 0 5 | STORED",
        R"(db.transaction GET | get user:2 | {"user:2":"bobby"} | hit)",
        "db.transaction SET | set counter 0 0 2 | STORED",
        "db.transaction INCR | incr counter 5 | 15", "db.transaction DECR | decr counter 20 | 0",
        "db.transaction INCR | incr nokey 1 | NOT_FOUND",
        "db.transaction DELETE | delete user:1 | DELETED",
        "db.transaction DELETE | delete user:1 | NOT_FOUND",
        "db.transaction VERSION | version | VERSION 1.6.18", "db.transaction QUIT | quit | "}},
      {"text_multiget_cas.pcap",
       {"db.transaction SET | set a 0 0 5 | STORED", "db.transaction SET | set b 0 0 5 | STORED",
        "db.transaction SET | set c 0 0 7 | STORED",
        R"(db.transaction GET | get a b missing c | {"a":"alpha","b":"bravo","c":"charlie"} | hits=3 misses=1)",
        R"(db.transaction GETS | gets a b | {"a":"alpha","b":"bravo"} | hits=2 misses=0)",
        "db.transaction CAS | cas a 0 0 6 9 | STORED",
        "db.transaction CAS | cas a 0 0 6 9 | EXISTS",
        "db.transaction CAS | cas zzz 0 0 1 1 | NOT_FOUND",
        "db.transaction APPEND | append b 0 0 4 | STORED",
        "db.transaction PREPEND | prepend b 0 0 6 | STORED",
        "db.transaction APPEND | append nokey 0 0 1 | NOT_STORED",
        R"(db.transaction GETS | gets a b c | {"a":"ALPHA!","b":"start-bravo-end","c":"charlie"} | hits=3 misses=0)",
        "db.transaction GET | get missing1 missing2 | {} | hits=0 misses=2",
        "db.transaction QUIT | quit | "}},
      {"text_noreply_errors.pcap",
       {"db.transaction SET | set quiet 0 0 4 noreply | ",
        "db.transaction SET | set n 0 0 3 noreply | ", "db.transaction INCR | incr n 5 noreply | ",
        "db.transaction DELETE | delete ghost noreply | ",
        R"(db.transaction GET | get quiet n | {"quiet":"shhh","n":"105"} | hits=2 misses=0)",
        "db.transaction BOGUS_COMMAND | bogus_command arg | ERROR | error ERROR",
        "db.transaction SET | set badlen 0 0 3 | CLIENT_ERROR bad data chunk | error CLIENT_ERROR",
        // The rest of the 7-byte block is read by the server as a command.
        "db.transaction NG | ng | ERROR | error ERROR",
        "db.transaction INCR | incr quiet 1 | CLIENT_ERROR cannot increment or decrement "
        "non-numeric value | error CLIENT_ERROR",
        "db.transaction GET | get " + std::string(260, 'k') +
            " | CLIENT_ERROR bad command line format | error CLIENT_ERROR",
        "db.transaction SET | set neg 0 0 -1 | CLIENT_ERROR bad command line format | error "
        "CLIENT_ERROR",
        R"(db.transaction GET | get quiet | {"quiet":"shhh"} | hit)",
        "db.transaction QUIT | quit | "}},
      {"binary_basic.pcap",
       {"db.transaction VERSION | VERSION | 1.6.18",
        "db.transaction SET | SET bin:user 3735928559 0 5 | OK",
        "db.transaction GET | GET bin:user | carol | hit",
        "db.transaction GETK | GETK bin:user | carol | hit",
        "db.transaction GET | GET bin:missing | Not found | miss",
        "db.transaction ADD | ADD bin:user 0 0 4 | Data exists for key.",
        "db.transaction INCR | INCR bin:ctr 5 100 0 | 100",
        "db.transaction INCR | INCR bin:ctr 5 100 0 | 105",
        "db.transaction DECR | DECR bin:ctr 1000 0 0 | 0",
        "db.transaction DELETE | DELETE bin:user | OK",
        "db.transaction DELETE | DELETE bin:user | Not found", "db.transaction QUIT | QUIT | OK"}},
  };
  // Every capture is checked in turn; a failure in one does not stop the others.
  for (const auto& c : captures) Check(c);
}

// pymemcache: noreply sets (one pipelined write of three), reads of a
// pickled value, a four-key get with one miss, gets/cas, and stats slabs.
TEST(MemcachedPcap, PymemcacheSession) {
  // Records of this capture are compared by index because two of them, 3 and 21, are checked field
  // by field below instead of by summary.
  auto records = Replay("pymemcache_client.pcap");
  std::vector<std::string> got;
  for (const auto& r : records) got.push_back(Summary(r));
  // 22 records: the 20 in want plus index 3 (the pickled get) and index 21 (stats slabs).
  ASSERT_EQ(got.size(), 22u);
  const std::vector<std::pair<size_t, std::string>> want = {
      {0, "db.transaction SET | set session:42 1 120 56 noreply | "},
      {1, "db.transaction SET | set visits 2 0 1 noreply | "},
      {2, "db.transaction SET | set greeting 16 0 11 noreply | "},
      {4, R"(db.transaction GET | get visits | {"visits":"1"} | hit)"},
      {5, "db.transaction GET | get nothing | {} | miss"},
      {6, "db.transaction INCR | incr visits 9 | 10"},
      {7, "db.transaction DECR | decr visits 3 | 7"},
      {8, "db.transaction SET | set m:1 16 0 3 noreply | "},
      {9, "db.transaction SET | set m:2 16 0 3 noreply | "},
      {10, "db.transaction SET | set m:3 16 0 5 noreply | "},
      {11,
       R"(db.transaction GET | get m:1 m:2 m:3 m:4 | {"m:1":"one","m:2":"two","m:3":"three"} | hits=3 misses=1)"},
      {12, R"(db.transaction GETS | gets greeting | {"greeting":"hello world"} | hit)"},
      {13, "db.transaction CAS | cas greeting 16 0 11 27 | STORED"},
      {14, "db.transaction CAS | cas greeting 16 0 8 27 | EXISTS"},
      {15, "db.transaction TOUCH | touch m:1 30 noreply | "},
      {16, "db.transaction TOUCH | touch m:9 30 noreply | "},
      {17, "db.transaction DELETE | delete m:1 noreply | "},
      {18, "db.transaction DELETE | delete m:2 noreply | "},
      {19, "db.transaction DELETE | delete m:3 | DELETED"},
      {20, "db.transaction DELETE | delete m:3 | NOT_FOUND"},
  };
  // The index in the failure message points at the record in capture order.
  for (const auto& [i, s] : want) EXPECT_EQ(got[i], s) << "record " << i;
  // Record 3 reads back session:42, stored by record 0 with 56 bytes; the pickled value is checked
  // only by its size and the start of the JSON response, not by its bytes.
  const model::Record& pickled = records[3];
  EXPECT_EQ(Str(pickled, "db.statement"), "get session:42");
  EXPECT_TRUE(pickled.fields.at("cache.hit").as_bool());
  EXPECT_EQ(pickled.fields.at("cache.value_bytes").as_number(), 56);
  // rfind with position 0 returning 0 is a prefix test on the response.
  EXPECT_EQ(Str(pickled, "db.response").rfind(R"({"session:42":")", 0), 0u);
  // The value block of the noreply set counts as request bytes.
  EXPECT_EQ(records[0].fields.at("bytes_sent").as_number(), 91);
  // A noreply request gets no reply, so the record has no bytes_received field at all rather than
  // a zero.
  EXPECT_EQ(records[0].fields.count("bytes_received"), 0u);
  // The stats reply is rendered as a JSON object; only one statistic and the closing brace are
  // checked.
  const model::Record& stats = records[21];
  EXPECT_EQ(Str(stats, "db.operation"), "STATS");
  EXPECT_EQ(Str(stats, "db.statement"), "stats slabs");
  std::string slabs = Str(stats, "db.response");
  // Statistic values appear as JSON strings, "2" and not 2.
  EXPECT_NE(slabs.find(R"("active_slabs":"2")"), std::string::npos) << slabs;
  EXPECT_EQ(slabs.back(), '}');
}

}  // namespace
}  // namespace vtl::analyzer
