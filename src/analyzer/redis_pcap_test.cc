// The vantorel.redis package over real redis-cli and redis-py captures of
// Redis 7, replayed through the network input and the engine as
// `analyze --pcap` does: every request/reply pair of the capture notes as one
// db.transaction, pub/sub deliveries as db.message, and nothing else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyzer/pcap_test_util.h"

namespace vtl::analyzer {
namespace {

using pcap_test::Str;
// A reference to the shared summary function, so it can be called under a short name.
constexpr auto& Summary = pcap_test::KeyValueSummary;
using Capture = pcap_test::KeyValueCapture;  // a capture and the summary of every record

std::vector<model::Record> Replay(const std::string& file) {
  return pcap_test::KeyValueReplay("redis", file);
}

void Check(const Capture& c) { pcap_test::CheckKeyValue("redis", c); }

// "ID" is the only uppercase occurrence and is a placeholder that Hello fills in; the lowercase
// "id" key stays as it is.
const std::string kHello =
    R"({"server":"redis","version":"7.0.15","proto":3,"id":ID,"mode":"standalone","role":"master","modules":[]})";

// Fills in the client id and prefixes the summary form, e.g. Hello(18) gives "db.transaction HELLO
// | HELLO 3 | {...,\"id\":18,...}".
std::string Hello(int id) {
  std::string s = kHello;
  s.replace(s.find("ID"), 2, std::to_string(id));
  return "db.transaction HELLO | HELLO 3 | " + s;
}

// Each expected string reads record type and operation, statement, response, then an optional tail
// such as hit/miss, hits/misses counts, an error code or a channel; a db.message has an empty
// statement. In the RESP3 capture a HELLO precedes each command, with the client id rising from 18
// to 26.
TEST(RedisPcap, EveryExchangeOfTheCaptures) {
  const Capture captures[] = {
      {"basic_kv.pcap",
       {"db.transaction SET | SET user:1 alice | OK",
        "db.transaction GET | GET user:1 | alice | hit", "db.transaction SET | SET counter 10 | OK",
        "db.transaction INCR | INCR counter | 11", "db.transaction INCRBY | INCRBY counter 5 | 16",
        "db.transaction INCRBY | INCRBY counter 5 | 21",
        "db.transaction INCRBY | INCRBY counter 5 | 26",
        R"(db.transaction MGET | MGET user:1 counter missing:key | ["alice","26",null] | hits=2 misses=1)",
        "db.transaction DEL | DEL user:1 counter | 2",
        "db.transaction GET | GET user:1 | (nil) | miss"}},
      {"error_replies.pcap",
       {"db.transaction FOOBAR | FOOBAR arg1 | ERR unknown command 'FOOBAR', with args beginning "
        "with: 'arg1'  | error ERR",
        "db.transaction SET | SET onlykey | ERR wrong number of arguments for 'set' command | "
        "error ERR",
        "db.transaction LPUSH | LPUSH mylist a b | 2",
        "db.transaction GET | GET mylist | WRONGTYPE Operation against a key holding the wrong "
        "kind of value | error WRONGTYPE",
        "db.transaction SET | SET n abc | OK",
        "db.transaction INCR | INCR n | ERR value is not an integer or out of range | error ERR",
        "db.transaction HSET | HSET h field | ERR wrong number of arguments for 'hset' command | "
        "error ERR",
        "db.transaction PING | PING | PONG"}},
      {"pubsub.pcap",
       {R"(db.transaction SUBSCRIBE | SUBSCRIBE news sports | ["subscribe","news",1],["subscribe","sports",2])",
        "db.transaction PUBLISH | PUBLISH news first headline | 1",
        "db.message MESSAGE |  | first headline | channel=news",
        "db.transaction PUBLISH | PUBLISH sports 3-1 final | 1",
        "db.message MESSAGE |  | 3-1 final | channel=sports",
        "db.transaction PUBLISH | PUBLISH news second headline | 1",
        "db.message MESSAGE |  | second headline | channel=news",
        "db.transaction PUBLISH | PUBLISH weather no subscribers | 0"}},
      {"resp3_hello.pcap",
       {Hello(18), "db.transaction HSET | HSET profile name bob age 42 | 2", Hello(19),
        R"(db.transaction HGETALL | HGETALL profile | {"name":"bob","age":"42"})", Hello(20),
        "db.transaction SADD | SADD tags red green blue | 3", Hello(21),
        R"(db.transaction SMEMBERS | SMEMBERS tags | ["blue","green","red"])", Hello(22),
        "db.transaction ZADD | ZADD board 1.5 alice 2.25 bob | 2", Hello(23),
        R"(db.transaction ZRANGE | ZRANGE board 0 -1 WITHSCORES | [["alice",1.5],["bob",2.25]])",
        Hello(24), "db.transaction ZSCORE | ZSCORE board bob | 2.25", Hello(25),
        "db.transaction GET | GET nokey | (nil) | miss", Hello(26),
        "db.transaction EXISTS | EXISTS profile | 1"}},
  };
  // CheckKeyValue compares every record of a capture, in order, with these summaries.
  for (const auto& c : captures) Check(c);
}

// redis-cli --pipe: 32 requests in one segment and redis-cli's ECHO marker,
// paired in order with the batched replies.
TEST(RedisPcap, PipelinePairedInOrder) {
  auto records = Replay("pipeline_mass_insert.pcap");
  // 33 = 30 SETs + one INCR + one GET + the ECHO marker.
  ASSERT_EQ(records.size(), 33u);
  for (int i = 0; i < 30; ++i) {
    char key[16];
    // Keys are zero-padded to two digits and values are i squared; for i = 7 that gives "mass:07"
    // and "value-49", matching the later GET.
    snprintf(key, sizeof key, "mass:%02d", i);
    EXPECT_EQ(Summary(records[i]), "db.transaction SET | SET " + std::string(key) + " value-" +
                                       std::to_string(i * i) + " | OK");
  }
  EXPECT_EQ(Summary(records[30]), "db.transaction INCR | INCR mass:count | 1");
  EXPECT_EQ(Summary(records[31]), "db.transaction GET | GET mass:07 | value-49 | hit");
  const model::Record& echo = records[32];
  EXPECT_EQ(Str(echo, "db.operation"), "ECHO");
  EXPECT_FALSE(echo.incomplete);
  // "$20\r\n" is 5 bytes, then 20 bytes of text and 2 for CR LF: 27.
  EXPECT_EQ(echo.fields.at("bytes_received").as_number(), 27);  // $20 CR LF, 20 bytes, CR LF
  // The marker is paired on the same connection as the batched requests.
  EXPECT_EQ(echo.connection_id, records[0].connection_id);
}

// 100,000-byte values: the statement and the response are cut to 64 KiB and
// flagged truncated; the byte counts and value size are the real ones.
TEST(RedisPcap, LargeValuesCutToTheTextLimit) {
  auto records = Replay("large_value.pcap");
  ASSERT_EQ(records.size(), 4u);
  const model::Record& set = records[0];
  EXPECT_EQ(Str(set, "db.operation"), "SET");
  EXPECT_EQ(Str(set, "db.response"), "OK");
  EXPECT_TRUE(set.truncated);
  // 65536 is the 64 KiB text limit.
  EXPECT_EQ(Str(set, "db.statement").size(), 65536u);
  EXPECT_EQ(Str(set, "db.statement").rfind("SET big:value line 00000: the quick", 0), 0u);
  // The real wire size of the RESP request: "*3\r\n" 4, "$3\r\nSET\r\n" 9, "$9\r\nbig:value\r\n"
  // 15, "$100000\r\n" 9, 100000 bytes of value and 2 for CR LF, 100039 in all.
  EXPECT_EQ(set.fields.at("bytes_sent").as_number(), 100039);
  EXPECT_EQ(Summary(records[1]), "db.transaction STRLEN | STRLEN big:value | 100000");
  const model::Record& get = records[2];
  EXPECT_TRUE(get.truncated);
  EXPECT_EQ(Str(get, "db.response").size(), 65536u);
  // The same text as sent, as far as each was kept.
  EXPECT_TRUE(Str(set, "db.statement").substr(14) == Str(get, "db.response").substr(0, 65536 - 14));
  EXPECT_EQ(get.fields.at("cache.value_bytes").as_number(), 100000);
  // "$100000\r\n" is 9 bytes, then 100000 bytes of value and 2 for CR LF: 100011.
  EXPECT_EQ(get.fields.at("bytes_received").as_number(), 100011);
  EXPECT_TRUE(get.fields.at("cache.hit").as_bool());
  EXPECT_EQ(Summary(records[3]), "db.transaction DEL | DEL big:value | 1");
}

}  // namespace
}  // namespace vtl::analyzer
