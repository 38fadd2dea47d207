// The vantorel.kafka package built with the guest toolchain and run in the
// plugin host: requests and responses built byte by byte (flexible and
// classic versions, record batches with their CRC-32C, gzip through the
// host), answered out of order, split across calls, corrupt and unsupported.
#include <gtest/gtest.h>
#include <snappy-c.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plugin/host.h"
#include "plugin/manifest.h"
#include "plugin/package_test_util.h"

namespace vtl::plugin {
namespace {

using nlohmann::json;
using package_test::Step;

// Opens the connection as the client, naming "kafka" in the step data, at time 0.
Step Open() { return {kOpen, true, "kafka", 0}; }
// A client-to-server data step. The time defaults to 0, and the tests pass small ascending times.
Step C(std::string d, int64_t at = 0) { return {kData, true, std::move(d), at}; }
Step S(std::string d, int64_t at = 0) { return {kData, false, std::move(d), at}; }
// Ends the connection. The originator flag is false, as in the host's close steps built for the
// HTTP/3 cases.
Step Close(int64_t at = 0) { return {kClose, false, "", at}; }

// --- Wire building ---

std::string Big(uint64_t v, int n) {
  // The low n bytes of v, most significant first. Big(0x0102, 2) gives "\x01\x02", and higher
  // bytes of v are dropped.
  std::string out;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
  return out;
}
// The casts to unsigned types of each width wrap negative values to two's complement: I16(-1)
// gives "\xff\xff" and I32(-1) gives four 0xff bytes.
std::string I8(int v) { return Big(static_cast<uint8_t>(v), 1); }
std::string I16(int v) { return Big(static_cast<uint16_t>(v), 2); }
std::string I32(int64_t v) { return Big(static_cast<uint32_t>(v), 4); }
std::string I64(int64_t v) { return Big(static_cast<uint64_t>(v), 8); }
// An unsigned varint, seven bits per byte, low group first, with the high bit set on every byte
// but the last. 300 gives 0xAC 0x02, and 0 gives a single zero byte.
std::string UVar(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
// Zigzag maps signed to unsigned before the varint: 0 becomes 0, -1 becomes 1 and 1 becomes 2. So
// Var(-1) is the one byte 0x01, which record builders use for a null key.
std::string Var(int64_t v) { return UVar(static_cast<uint64_t>((v << 1) ^ (v >> 63))); }
// A classic string: a 16-bit length, then the bytes.
std::string Str(const std::string& s) { return I16(static_cast<int>(s.size())) + s; }
// Compact strings and bytes store the length plus one as a varint. "" encodes as the one byte
// 0x01, while a raw UVar(0) in a string position writes the null form.
std::string CStr(const std::string& s) { return UVar(s.size() + 1) + s; }
std::string Bytes(const std::string& s) { return I32(static_cast<int64_t>(s.size())) + s; }
std::string CBytes(const std::string& s) { return UVar(s.size() + 1) + s; }
// A classic array count as 32 bits. Arr(-1) writes four 0xff bytes, as the aborted-transactions
// slot of FetchV4Reply does.
std::string Arr(int n) { return I32(n); }
// Compact array count plus one. CArr(0) is the one byte 0x01, an empty array.
std::string CArr(int n) { return UVar(static_cast<uint64_t>(n) + 1); }
// An empty tagged-field section, one zero byte. Flexible structs end with one, so nested structs
// need one each.
const std::string kNoTags = UVar(0);

// Kafka framing: a 4-byte big-endian size that counts only the body after it.
std::string Frame(const std::string& body) { return I32(static_cast<int64_t>(body.size())) + body; }
// A request: header v1, or v2 with tagged fields when flexible.
std::string Request(int key, int version, int correlation, const std::string& body, bool flex) {
  // Header fields in order: api key, version, correlation id, client id "test", then tagged fields
  // only when flexible.
  return Frame(I16(key) + I16(version) + I32(correlation) + Str("test") + (flex ? kNoTags : "") +
               body);
}
// Correlation id, and tagged fields only for flex. The api_versions case calls Frame directly
// because its reply keeps the untagged header even when the request is flexible.
std::string Response(int correlation, const std::string& body, bool flex) {
  return Frame(I32(correlation) + (flex ? kNoTags : "") + body);
}

// CRC-32C, bit-reflected with polynomial 0x82F63B78, initial value and final xor all ones. For the
// well-known check input "123456789" it gives 0xE3069283.
uint32_t Crc32c(const std::string& s) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : s) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFu;
}

// A v2 record: attributes 0, timestamp delta 0, offset delta = index, a null key (Var(-1)), value
// length and value, and zero headers, all behind a zigzag length. Record(0, "first") has an
// 11-byte body, so the whole is 12 bytes.
std::string Record(int index, const std::string& value) {
  std::string r = I8(0) + Var(0) + Var(index) + Var(-1) + Var(static_cast<int64_t>(value.size())) +
                  value + UVar(0);
  return Var(static_cast<int64_t>(r.size())) + r;
}

std::string Gzip(const std::string& in) {
  // windowBits 15 + 16 makes zlib write a gzip wrapper rather than a raw zlib stream.
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The output buffer is input size plus 128. Deflate runs once with Z_FINISH and is then trimmed
  // to total_out.
  std::string out(in.size() + 128, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Snappy in the xerial framing of Java clients: header, then sized blocks.
std::string Xerial(const std::string& in) {
  // The 8-byte xerial magic, then two 32-bit header words, both 1.
  std::string out = std::string("\x82SNAPPY\0", 8) + I32(1) + I32(1);
  // Input is cut into 16-byte pieces so one batch spans several blocks. Each block is compressed
  // on its own and preceded by its compressed size.
  for (size_t at = 0; at < in.size(); at += 16) {
    std::string part = in.substr(at, 16);
    // snappy_compress lowers n from the upper bound to the real compressed size, which the resize
    // keeps.
    size_t n = snappy_max_compressed_length(part.size());
    std::string block(n, '\0');
    snappy_compress(part.data(), part.size(), block.data(), &n);
    block.resize(n);
    out += I32(static_cast<int64_t>(n)) + block;
  }
  return out;
}

// A v2 record batch of these values; codec 1 gzips the records, codec 2
// frames them as xerial snappy.
std::string Batch(const std::vector<std::string>& values, int codec = 0, bool bad_crc = false) {
  std::string recs;
  for (size_t i = 0; i < values.size(); ++i) recs += Record(static_cast<int>(i), values[i]);
  // Only the records part is compressed. The count written below stays the number of values, and
  // the codec goes in the attributes' low bits.
  if (codec == 1) recs = Gzip(recs);
  if (codec == 2) recs = Xerial(recs);
  // From the attributes on: codec, last offset delta (count - 1), first and max timestamps 0,
  // producer id -1, producer epoch -1, base sequence -1, record count, records.
  std::string tail = I16(codec) + I32(static_cast<int64_t>(values.size()) - 1) + I64(0) + I64(0) +
                     I64(-1) + I16(-1) + I32(-1) + I32(static_cast<int64_t>(values.size())) + recs;
  // The CRC covers only the tail from the attributes on. bad_crc flips its lowest bit so the
  // stored value can never match.
  uint32_t crc = Crc32c(tail) ^ (bad_crc ? 1u : 0u);
  // Partition leader epoch 0, magic 2, CRC, then the tail. The batch length that precedes this
  // counts these bytes but not itself or the 8-byte base offset.
  std::string after_length = I32(0) + I8(2) + I32(crc) + tail;
  return I64(0) + I32(static_cast<int64_t>(after_length.size())) + after_length;
}

// Produce v9 (flexible) of one topic and partition, and its reply.
std::string ProduceV9(int correlation, const std::string& topic, const std::string& records,
                      int acks = 1) {
  // Null transactional id, acks, timeout 1000, one topic with one partition numbered 2, the batch
  // as compact bytes, then tag sections closing the partition, topic and body.
  return Request(0, 9, correlation,
                 UVar(0) + I16(acks) + I32(1000) + CArr(1) + CStr(topic) + CArr(1) + I32(2) +
                     CBytes(records) + kNoTags + kNoTags + kNoTags,
                 true);
}
std::string ProduceV9Reply(int correlation, const std::string& topic, int error) {
  // Partition 2's error code, base offset 5, log-append time -1, log start 0, no record errors,
  // null error message, tags, then throttle time 0 and the body's tags. The tests map code 10 to
  // MESSAGE_TOO_LARGE and 2 to CORRUPT_MESSAGE.
  return Response(correlation,
                  CArr(1) + CStr(topic) + CArr(1) + I32(2) + I16(error) + I64(5) + I64(-1) +
                      I64(0) + CArr(0) + UVar(0) + kNoTags + kNoTags + I32(0) + kNoTags,
                  true);
}

// Fetch v4 (classic) of one topic and partition, and its reply.
std::string FetchV4(int correlation, const std::string& topic) {
  // Replica -1, max wait 500, min bytes 1, max bytes 1 MiB, isolation 0, topic with partition 0 at
  // fetch offset 0 and a 1 MiB partition limit.
  return Request(1, 4, correlation,
                 I32(-1) + I32(500) + I32(1) + I32(1 << 20) + I8(0) + Arr(1) + Str(topic) + Arr(1) +
                     I32(0) + I64(0) + I32(1 << 20),
                 false);
}
std::string FetchV4Reply(int correlation, const std::string& topic, const std::string& records) {
  // Throttle 0, partition 0 with error 0, high watermark and last stable offset 9, a null
  // aborted-transactions array, then the record set as classic bytes.
  return Response(correlation,
                  I32(0) + Arr(1) + Str(topic) + Arr(1) + I32(0) + I16(0) + I64(9) + I64(9) +
                      Arr(-1) + Bytes(records),
                  false);
}

// Fetch v12 (flexible) of one topic and partition, and its reply.
std::string FetchV12(int correlation, const std::string& topic) {
  // The v12 additions: session id 0 and epoch -1, partition 4, current leader epoch -1, last
  // fetched epoch -1, log start -1, no forgotten topics and an empty rack id.
  return Request(1, 12, correlation,
                 I32(-1) + I32(500) + I32(1) + I32(1 << 20) + I8(0) + I32(0) + I32(-1) + CArr(1) +
                     CStr(topic) + CArr(1) + I32(4) + I32(-1) + I64(0) + I32(-1) + I64(-1) +
                     I32(1 << 20) + kNoTags + kNoTags + CArr(0) + CStr("") + kNoTags,
                 true);
}
std::string FetchV12Reply(int correlation, const std::string& topic, const std::string& records) {
  // Session id 77, partition 4, a compact null aborted array (UVar(0)), preferred read replica -1,
  // and records as compact bytes.
  return Response(correlation,
                  I32(0) + I16(0) + I32(77) + CArr(1) + CStr(topic) + CArr(1) + I32(4) + I16(0) +
                      I64(9) + I64(9) + I64(0) + UVar(0) + I32(-1) + CBytes(records) + kNoTags +
                      kNoTags + kNoTags,
                  true);
}

// A record as the tables write it: the type's last word, incomplete when
// set, the messaging fields without their prefix (system aside), the
// anomaly reason, and error when set.
json Brief(const json& r) {
  json out;
  std::string type = r["type"];
  // "http.transaction" becomes "transaction" and "analysis.anomaly" becomes "anomaly". A type
  // without a dot stays whole, since npos + 1 wraps to 0.
  out["type"] = type.substr(type.rfind('.') + 1);
  // Anomalies carry incomplete as a rule, so it is dropped to keep the expected strings short.
  if (r.value("incomplete", false) && type != "analysis.anomaly") out["incomplete"] = true;
  for (const auto& [name, value] : r["fields"].items()) {
    if (name == "messaging.system") {
      EXPECT_EQ(value, "kafka");
    } else if (name.rfind("messaging.", 0) == 0) {
      out[name.substr(10)] = value;
    } else if (name == "analysis.reason") {
      out["reason"] = value;
    } else if (name == "error" && value.get<bool>()) {
      out["error"] = true;
    }
  }
  return out;
}

class Kafka : public package_test::PackageTest {
 protected:
  void SetUp() override { Load("kafka", "vantorel.kafka"); }

  // Compares the host's retire flag and each record's brief form. Every record is dumped into one
  // text for the failure messages, and ASSERT on the count stops before indexing past the end.
  void Expect(const char* name, const std::vector<Step>& steps,
              const std::vector<const char*>& want, bool retire = false) {
    SCOPED_TRACE(name);
    bool retired = false;
    auto got = Run(steps, &retired);
    EXPECT_EQ(retired, retire);
    std::string all;
    for (const auto& r : got) all += Brief(r).dump() + "\n";
    ASSERT_EQ(got.size(), want.size()) << all;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(Brief(got[i]), json::parse(want[i])) << "record " << i << "\n" << all;
    }
  }
};

TEST_F(Kafka, ProduceAndFetch) {
  const std::string batch = Batch({"first", "second"});
  const std::string gz = Batch({"zipped-one", "zipped-two", "zipped-three"}, 1);
  Expect("a flexible produce and its reply",
         {Open(), C(ProduceV9(7, "orders", batch), 1), S(ProduceV9Reply(7, "orders", 0), 3)},
         {R"({"type":"transaction","operation":"produce","destination":"orders","message_id":"7",
              "api_key":0,"api_version":9,"partition":2,"messages":1,"bytes":11,
              "request":"first","status":"NONE"})"});
  // Both requests share one chunk and the replies come in reverse. Records follow reply order, and
  // code 10 becomes MESSAGE_TOO_LARGE with error set.
  Expect("replies paired by correlation id, not by order",
         {Open(), C(ProduceV9(1, "a", batch) + ProduceV9(2, "b", batch), 1),
          S(ProduceV9Reply(2, "b", 0), 2), S(ProduceV9Reply(1, "a", 10), 3)},
         {R"({"type":"transaction","operation":"produce","destination":"b","message_id":"2",
              "api_key":0,"api_version":9,"partition":2,"messages":1,"bytes":11,
              "request":"first","status":"NONE"})",
          R"({"type":"transaction","operation":"produce","destination":"a","message_id":"1",
              "api_key":0,"api_version":9,"partition":2,"messages":1,"bytes":11,
              "request":"first","status":"MESSAGE_TOO_LARGE","error":true})"});
  Expect("a gzip batch fetched, the frames split byte by byte",
         [&] {
           std::vector<Step> steps{Open(), C(FetchV4(3, "logs"), 1)};
           // Each byte of the reply is its own step, all at time 2, so sizes, varints and the gzip
           // stream are cut at every position.
           for (char ch : FetchV4Reply(3, "logs", gz)) steps.push_back(S(std::string(1, ch), 2));
           return steps;
         }(),
         {R"({"type":"transaction","operation":"fetch","destination":"logs","message_id":"3",
              "api_key":1,"api_version":4,"partition":0,"messages":1,"bytes":32,
              "response":"zipped-one","status":"NONE"})"});
  Expect("a flexible fetch (v12) with a gzip batch",
         {Open(), C(FetchV12(8, "flex"), 1), S(FetchV12Reply(8, "flex", gz), 2)},
         {R"({"type":"transaction","operation":"fetch","destination":"flex","message_id":"8",
              "api_key":1,"api_version":12,"partition":4,"messages":1,"bytes":32,
              "response":"zipped-one","status":"NONE"})"});
  // With acks 0 no reply comes, so the record is a message and has no status.
  Expect("acks=0: a message without reply", {Open(), C(ProduceV9(4, "t", batch, 0), 1)},
         {R"({"type":"message","operation":"produce","destination":"t","message_id":"4",
              "api_key":0,"api_version":9,"partition":2,"messages":1,"bytes":11,
              "request":"first"})"});
  // The close at time 2 reports the waiting request as incomplete, without bytes or contents.
  Expect("unanswered at close", {Open(), C(FetchV4(9, "logs"), 1), Close(2)},
         {R"({"type":"transaction","incomplete":true,"operation":"fetch","destination":"logs",
              "message_id":"9","api_key":1,"api_version":4,"partition":0,"messages":1})"});
}

TEST_F(Kafka, ManyCompressedBatchesInOneReply) {
  // Forty gzip batches and one xerial snappy batch: each asks the host for
  // no more room than it needs, so the call's decode budget lasts.
  std::string set;
  for (int i = 0; i < 40; ++i) set += Batch({"g" + std::to_string(i), "gg"}, 1);
  set += Batch({"snappy framed by xerial, in blocks", "two"}, 2);
  // 227 is the value lengths summed: g0 to g9 at 4 bytes each (40), g10 to g39 at 5 (150), plus 34
  // + 3 for the snappy batch. "g0" is the first value seen.
  Expect("all decoded", {Open(), C(FetchV4(1, "many"), 1), S(FetchV4Reply(1, "many", set), 2)},
         {R"({"type":"transaction","operation":"fetch","destination":"many","message_id":"1",
              "api_key":1,"api_version":4,"partition":0,"messages":1,"bytes":227,
              "response":"g0","status":"NONE"})"});
}

TEST_F(Kafka, WaitingRequestsAreCapped) {
  std::vector<Step> steps{Open()};
  // Each request has its own correlation id. Only id 1025 gets the reply below, with an empty
  // record set.
  for (int id = 1; id <= 1025; ++id) steps.push_back(C(FetchV4(id, "t"), 1));
  steps.push_back(S(FetchV4Reply(1025, "t", ""), 2));
  bool retired = false;
  auto got = Run(steps, &retired);
  // The 1,025th pushes the first out, reported once; the last is answered.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(Brief(got[0]), json::parse(R"({"type":"anomaly","reason":"kafka_pending_limit"})"));
  EXPECT_EQ(Brief(got[1]),
            json::parse(R"({"type":"transaction","incomplete":true,"operation":"fetch",
                            "destination":"t","message_id":"1","api_key":1,"api_version":4,
                            "partition":0,"messages":1})"));
  EXPECT_EQ(Brief(got[2])["message_id"], "1025");
  EXPECT_EQ(Brief(got[2])["status"], "NONE");
}

TEST_F(Kafka, OtherApisByNameAndErrorCode) {
  // Request: group "g", generation 3, member "m". The reply's throttle time precedes error code
  // 27, which maps to REBALANCE_IN_PROGRESS.
  Expect("heartbeat v1: throttle time, then the error code",
         {Open(), C(Request(12, 1, 5, Str("g") + I32(3) + Str("m"), false), 1),
          S(Response(5, I32(0) + I16(27), false), 2)},
         {R"({"type":"transaction","operation":"heartbeat","destination":"","message_id":"5",
              "api_key":12,"api_version":1,"status":"REBALANCE_IN_PROGRESS","error":true})"});
  // The request body holds a client software name and version. The reply lists one api entry (key
  // 0, versions 0 to 9) and throttle time 0.
  Expect(
      "api_versions v3: a flexible request, a reply with header v0",
      {Open(), C(Request(18, 3, 1, CStr("kcat") + CStr("1") + kNoTags, true), 1),
       S(Frame(I32(1) + I16(0) + CArr(1) + I16(0) + I16(0) + I16(9) + kNoTags + I32(0) + kNoTags),
         2)},
      {R"({"type":"transaction","operation":"api_versions","destination":"","message_id":"1",
              "api_key":18,"api_version":3,"status":"NONE"})"});
  // Topic "a" has error 0 and "zz" has error 3. The status comes from the nonzero code, while
  // destination stays the first topic and messages counts both.
  Expect("metadata v9 (flexible) for two topics, the second unknown",
         {Open(),
          C(Request(3, 9, 2,
                    CArr(2) + CStr("a") + kNoTags + CStr("zz") + kNoTags + I8(1) + I8(0) + I8(0) +
                        kNoTags,
                    true),
            1),
          S(Response(2,
                     I32(0) + CArr(0) + CStr("c") + I32(1) + CArr(2) + I16(0) + CStr("a") + I8(0) +
                         CArr(0) + I32(0) + kNoTags + I16(3) + CStr("zz") + I8(0) + CArr(0) +
                         I32(0) + kNoTags + kNoTags,
                     true),
            2)},
         {R"({"type":"transaction","operation":"metadata","destination":"a","message_id":"2",
              "api_key":3,"api_version":9,"messages":2,"status":"UNKNOWN_TOPIC_OR_PARTITION",
              "error":true})"});
}

TEST_F(Kafka, UnsupportedAndBadInput) {
  // A magic 1 message set: offset, size, crc, magic, attributes, timestamp, key, value.
  const std::string legacy = I64(0) + I32(22) + I32(0) + I8(1) + I8(0) + I64(0) + I32(-1) + I32(0);
  // Flipping one CRC bit leaves the records decoded ("x", 1 byte). The anomaly comes first, and
  // the reply's code 2 gives CORRUPT_MESSAGE.
  Expect("a corrupt batch: counted, its CRC reported",
         {Open(), C(ProduceV9(1, "t", Batch({"x"}, 0, true)), 1), S(ProduceV9Reply(1, "t", 2), 2)},
         {R"({"type":"anomaly","reason":"kafka_record_batch_crc_mismatch"})",
          R"({"type":"transaction","operation":"produce","destination":"t","message_id":"1",
              "api_key":0,"api_version":9,"partition":2,"messages":1,"bytes":1,"request":"x",
              "status":"CORRUPT_MESSAGE","decode_status":"crc_mismatch","error":true})"});
  // Produce v2: acks 1, timeout 100, topic t with partition 0, and the magic 1 set as classic
  // bytes. The close then reports it incomplete with 0 bytes.
  Expect("message sets before v2 are reported as unsupported",
         {Open(),
          C(Request(0, 2, 1,
                    I16(1) + I32(100) + Arr(1) + Str("t") + Arr(1) + I32(0) + Bytes(legacy), false),
            1),
          Close(2)},
         {R"({"type":"anomaly","reason":"kafka_legacy_record_contents_unsupported"})",
          R"({"type":"transaction","incomplete":true,"operation":"produce","destination":"t",
              "message_id":"1","api_key":0,"api_version":2,"partition":0,"messages":1,"bytes":0,
              "decode_status":"legacy_record_contents_unsupported"})"});
  // After the handshake, the client's next bytes are a bare token, not a request. The fetch that
  // follows yields no further record.
  Expect("raw SASL tokens after a v0 handshake are reported, the connection left alone",
         {Open(), C(Request(17, 0, 1, Str("PLAIN"), false), 1),
          S(Response(1, I16(0) + Arr(1) + Str("PLAIN"), false), 2),
          C(std::string("\0\0\0\x0b\0user\0secret", 16), 3), C(FetchV4(2, "t"), 4)},
         {R"({"type":"transaction","operation":"sasl_handshake","destination":"PLAIN",
              "message_id":"1","api_key":17,"api_version":0,"status":"NONE"})",
          R"({"type":"anomaly","reason":"kafka_unframed_sasl_unsupported"})"});
  // Once the size is negative, the valid fetch after it produces no record either.
  Expect("a negative frame size is not Kafka framing",
         {Open(), C(I32(-5) + "xxxx", 1), C(FetchV4(2, "t"), 2)},
         {R"({"type":"anomaly","reason":"kafka_bad_framing"})"});
  // Each body holds only a replica id, so neither request parses, yet one anomaly covers both.
  // They reappear at close as incomplete with an empty destination, after the answered fetch 3.
  Expect("a request that does not parse is reported once, the next one read",
         {Open(), C(Request(1, 4, 1, I32(-1), false), 1), C(Request(1, 4, 2, I32(-1), false), 1),
          C(FetchV4(3, "t"), 2), S(FetchV4Reply(3, "t", ""), 3), Close(4)},
         {R"({"type":"anomaly","reason":"kafka_malformed_request"})",
          R"({"type":"transaction","operation":"fetch","destination":"t","message_id":"3",
              "api_key":1,"api_version":4,"partition":0,"messages":1,"bytes":0,"status":"NONE"})",
          R"({"type":"transaction","incomplete":true,"operation":"fetch","destination":"",
              "message_id":"1","api_key":1,"api_version":4})",
          R"({"type":"transaction","incomplete":true,"operation":"fetch","destination":"",
              "message_id":"2","api_key":1,"api_version":4})"});
}

}  // namespace
}  // namespace vtl::plugin
