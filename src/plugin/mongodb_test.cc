// The vantorel.mongodb package built with the guest toolchain and run in the
// plugin host: exact records for OP_MSG exchanges split across calls any
// way, replies paired by responseTo, BSON types as JSON, redaction,
// checksums, compression, legacy messages and hostile input.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plugin/host.h"
#include "plugin/manifest.h"
#include "plugin/package_test_util.h"

namespace vtl::plugin {
namespace {

using nlohmann::json;
using package_test::Case;
using package_test::Step;

// Steps are {kind, originator, data, at}: client messages use originator true and replies false.
// Durations are differences of at, such as a request at 1 closed at 9 giving 8.
Step Open() { return {kOpen, true, "mongodb", 0}; }
Step C(std::string d, int64_t at = 0) { return {kData, true, std::move(d), at}; }
Step S(std::string d, int64_t at = 0) { return {kData, false, std::move(d), at}; }
Step Close(int64_t at = 0) { return {kClose, false, "", at}; }

// --- A little BSON ---

std::string Le32(uint32_t v) {
  // Little-endian, as BSON and the wire protocol header both use.
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
// Low 32 bits first, then the high 32.
std::string Le64(uint64_t v) { return Le32(static_cast<uint32_t>(v)) + Le32(v >> 32); }

std::string Elem(char type, const std::string& name, const std::string& value) {
  // A BSON element: type byte, name as a NUL-terminated string, then the value bytes.
  return std::string(1, type) + name + '\0' + value;
}
std::string Doc(const std::vector<std::string>& elems) {
  std::string body;
  for (const auto& e : elems) body += e;
  // The int32 length counts its own 4 bytes and the trailing NUL, hence + 5; Doc({}) is just
  // Le32(5) and a NUL.
  return Le32(static_cast<uint32_t>(body.size() + 5)) + body + '\0';
}
std::string Str(const std::string& name, const std::string& v) {
  // The string length counts the trailing NUL, so "items" is stored with length 6.
  return Elem(0x02, name, Le32(static_cast<uint32_t>(v.size() + 1)) + v + '\0');
}
std::string Int(const std::string& name, int32_t v) {
  return Elem(0x10, name, Le32(static_cast<uint32_t>(v)));
}
std::string Dbl(const std::string& name, double d) {
  uint64_t bits;
  // Copies the IEEE-754 bits, so even a whole number stays a double: "whole" 3 is expected as 3.0
  // and kOk's ok as 1.0.
  memcpy(&bits, &d, 8);
  return Elem(0x01, name, Le64(bits));
}
std::string Sub(const std::string& name, const std::string& doc) { return Elem(0x03, name, doc); }
// An array is a document keyed "0", "1" and so on; only type byte 0x04 makes it a JSON array.
std::string Arr(const std::string& name, const std::string& doc) { return Elem(0x04, name, doc); }

// --- Messages ---

std::string Header(size_t body, int32_t id, int32_t to, int32_t op) {
  // messageLength counts the 16 header bytes as well, followed by requestID, responseTo and
  // opCode.
  return Le32(static_cast<uint32_t>(body + 16)) + Le32(static_cast<uint32_t>(id)) +
         Le32(static_cast<uint32_t>(to)) + Le32(static_cast<uint32_t>(op));
}
// An OP_MSG with one body section and the given extra sections.
std::string Msg(int32_t id, int32_t to, const std::string& doc, uint32_t flags = 0,
                const std::string& more = "") {
  // flagBits, section kind 0 and the body document; opcode 2013 is OP_MSG. Flag 1 below adds a
  // checksum and flag 2 is moreToCome.
  std::string body = Le32(flags) + '\0' + doc + more;
  return Header(body.size(), id, to, 2013) + body;
}
// A document sequence section.
std::string Sequence(const std::string& id, const std::vector<std::string>& docs) {
  std::string payload = id + '\0';
  for (const auto& d : docs) payload += d;
  // Kind 1 section: its int32 size counts itself, the identifier and the documents, but not the
  // kind byte.
  return '\1' + Le32(static_cast<uint32_t>(payload.size() + 4)) + payload;
}
std::string Legacy(int32_t op, const std::string& body, int32_t id = 9) {
  // responseTo is always 0 here; the request id defaults to 9.
  return Header(body.size(), id, 0, op) + body;
}

// {ok: 1.0}. A reply carrying only this is summarized as "OK".
const std::string kOk = Doc({Dbl("ok", 1)});

json Txn(const std::string& op, const std::string& statement, const std::string& response,
         double ms, size_t sent, size_t received, json extra = json::object()) {
  // db.name defaults to "shop", the $db of most commands here; cases with another $db override it
  // through extra.
  json f = {{"db.system", "mongodb"},     {"db.operation", op}, {"db.statement", statement},
            {"db.name", "shop"},          {"duration_ms", ms},  {"bytes_sent", sent},
            {"bytes_received", received}, {"error", false}};
  // An empty response leaves db.response out, as for requests that get no reply or are still
  // waiting.
  if (!response.empty()) f["db.response"] = response;
  f.update(extra);
  // Fields set to null in extra are erased after the merge. That is how a case drops db.statement:
  // {"db.statement", nullptr} overrides the "" set above.
  for (auto it = f.begin(); it != f.end();) {
    it = it->is_null() ? f.erase(it) : std::next(it);
  }
  return {{"type", "db.transaction"}, {"fields", f}};
}
json Incomplete(json r) {
  r["incomplete"] = true;
  return r;
}
json Anomaly(const std::string& reason) {
  return {{"type", "analysis.anomaly"},
          {"fields", {{"analysis.reason", reason}}},
          {"incomplete", true}};
}

class Mongodb : public package_test::PackageTest {
 protected:
  void SetUp() override { Load("mongodb", "vantorel.mongodb"); }
};

const std::string kFind =
    Doc({Str("find", "items"), Sub("filter", Doc({Int("qty", 3)})), Str("$db", "shop")});
const std::string kFindJSON = R"({"find":"items","filter":{"qty":3},"$db":"shop"})";
const std::string kCount = Doc({Str("count", "items"), Str("$db", "shop")});
// A cursor reply with two documents in firstBatch and an int64 id of 0; the expected summary is "2
// documents".
const std::string kReply2 = Doc(
    {Sub("cursor", Doc({Arr("firstBatch",
                            Doc({Sub("0", Doc({Int("qty", 3)})), Sub("1", Doc({Int("qty", 3)}))})),
                        Elem(0x12, "id", Le64(0)), Str("ns", "shop.items")})),
     Dbl("ok", 1)});

TEST_F(Mongodb, Exchanges) {
  const std::string find = Msg(5, 0, kFind);
  const std::string reply = Msg(77, 5, kReply2);
  const std::string count = Msg(6, 0, kCount);
  const std::string count_reply = Msg(78, 6, Doc({Int("n", 7), Dbl("ok", 1)}));
  // The find goes one byte per step at time 0, and the reply is cut at 20 bytes, just past its
  // 16-byte header, so both halves of a message must be buffered. The duration of 3 is the time of
  // the last reply piece.
  std::vector<Step> split = {Open()};
  for (char ch : find) split.push_back(C(std::string(1, ch)));
  split.push_back(S(reply.substr(0, 20), 2));
  split.push_back(S(reply.substr(20), 3));
  const json find_txn = Txn("find", kFindJSON, "2 documents", 3, find.size(), reply.size(),
                            {{"db.collection", "items"}});
  // A kind 1 "documents" sequence; the expected statement appends it to the command as an array
  // after $db.
  const std::string insert_seq =
      Sequence("documents", {Doc({Int("_id", 1)}), Doc({Int("_id", 2), Str("s", "x")})});
  const std::string insert =
      Msg(8, 0, Doc({Str("insert", "items"), Str("$db", "shop")}), 0, insert_seq);
  // ok is 1, but the writeErrors entry still fails the record, using the entry's code 11000 and
  // errmsg.
  const std::string write_error =
      Doc({Int("n", 0),
           Arr("writeErrors", Doc({Sub("0", Doc({Int("index", 0), Int("code", 11000),
                                                 Str("errmsg", "E11000 duplicate key")}))})),
           Dbl("ok", 1)});
  const std::string failed = Doc({Dbl("ok", 0), Str("errmsg", "ns does not exist"), Int("code", 26),
                                  Str("codeName", "NamespaceNotFound")});
  // Flag 2 is moreToCome, so no reply follows. The record goes out at once with duration 0, no
  // received bytes and no response, and is not incomplete.
  const std::string unacked = Msg(10, 0, Doc({Str("delete", "items"), Str("$db", "shop")}), 2,
                                  Sequence("deletes", {Doc({Sub("q", Doc({})), Int("limit", 0)})}));
  // The count reply's n of 7 gives "7 documents". Pipelined replies pair by responseTo 6 and 5,
  // not by order. In the close case, count was sent at 1 and the close came at 9, so its duration
  // is 8. A reply whose responseTo 5 names no request seen so far gives no record.
  RunCases({
      {"one find, split byte by byte and the reply in two", split, {find_txn}},
      {"pipelined requests paired by responseTo, whatever the reply order",
       {Open(), C(find + count), S(count_reply, 1), S(reply, 4)},
       {Txn("count", R"({"count":"items","$db":"shop"})", "7 documents", 1, count.size(),
            count_reply.size(), {{"db.collection", "items"}}),
        Txn("find", kFindJSON, "2 documents", 4, find.size(), reply.size(),
            {{"db.collection", "items"}})}},
      {"document sequences are members of the command; write errors fail it",
       {Open(), C(insert), S(Msg(79, 8, write_error), 1)},
       {Txn("insert",
            R"({"insert":"items","$db":"shop","documents":[{"_id":1},{"_id":2,"s":"x"}]})",
            "E11000 duplicate key", 1, insert.size(), Msg(79, 8, write_error).size(),
            {{"db.collection", "items"}, {"error", true}, {"db.error_code", "11000"}})}},
      {"ok 0 is an error with the server's code and message",
       {Open(), C(find), S(Msg(80, 5, failed), 2)},
       {Txn("find", kFindJSON, "ns does not exist", 2, find.size(), Msg(80, 5, failed).size(),
            {{"db.collection", "items"}, {"error", true}, {"db.error_code", "26"}})}},
      {"moreToCome: no reply is coming, the record goes out at once",
       {Open(), C(unacked)},
       {Txn("delete", R"({"delete":"items","$db":"shop","deletes":[{"q":{},"limit":0}]})", "", 0,
            unacked.size(), 0, {{"db.collection", "items"}})}},
      {"a request still waiting at the close is incomplete",
       {Open(), C(find), C(count, 1), S(reply, 2), Close(9)},
       {Txn("find", kFindJSON, "2 documents", 2, find.size(), reply.size(),
            {{"db.collection", "items"}}),
        Incomplete(Txn("count", R"({"count":"items","$db":"shop"})", "", 8, count.size(), 0,
                       {{"db.collection", "items"}}))}},
      {"a reply to a request before the capture is left alone",
       {Open(), S(reply), C(count), S(count_reply, 1)},
       {Txn("count", R"({"count":"items","$db":"shop"})", "7 documents", 1, count.size(),
            count_reply.size(), {{"db.collection", "items"}})}},
  });
}

TEST_F(Mongodb, BSONTypesAsJSON) {
  // Twelve raw bytes, expected back as 24 hex digits under $oid.
  const std::string oid("\x65\x0c\x1f\x00\x00\x00\x00\x00\x00\x00\x00\x2a", 12);
  // 1.5 as a decimal128: coefficient 15, exponent -1.
  const std::string dec = Le64(15) + Le64(uint64_t{6176 - 1} << 49);
  // Tags used: 0x12 int64, 0x07 ObjectId, 0x08 bool, 0x0A null, 0x09 UTC datetime, 0x0B regex as
  // two C strings, 0x13 decimal128, 0x11 timestamp, 0x05 binary with a subtype byte and 0xFF min
  // key. An int64 of 1 << 40 stays a plain number, 1099511627776, while the datetime is wrapped in
  // $numberLong. The timestamp's first 4 bytes are the increment 3 and the next 4 are t.
  const std::string filter = Doc({
      Dbl("d", 2.5),
      Dbl("whole", 3),
      Elem(0x12, "big", Le64(uint64_t{1} << 40)),
      Elem(0x07, "_id", oid),
      Elem(0x08, "t", "\x01"),
      Elem(0x0A, "none", ""),
      Elem(0x09, "at", Le64(1765000000000)),
      Elem(0x0B, "re", std::string("^a\0i\0", 5)),
      Elem(0x13, "price", dec),
      Elem(0x11, "ts", Le32(3) + Le32(1700000000)),
      Elem(0x05, "bin", Le32(3) + '\0' + "abc"),
      Elem(static_cast<char>(0xFF), "lo", ""),
      Str("q", "say \"hi\"\n"),
      Arr("tags", Doc({Str("0", "a"), Int("1", -2)})),
  });
  // The statement re-escapes the quotes and newline in q, so it stays valid JSON.
  const std::string find =
      Msg(5, 0, Doc({Str("find", "items"), Sub("filter", filter), Str("$db", "shop")}));
  const std::string reply = Msg(6, 5, kOk);
  // Request and reply are both at time 0, so the duration is 0.
  RunCases({{"every common type",
             {Open(), C(find), S(reply)},
             {Txn("find",
                  R"({"find":"items","filter":{"d":2.5,"whole":3.0,"big":1099511627776,)"
                  R"("_id":{"$oid":"650c1f00000000000000002a"},"t":true,"none":null,)"
                  R"("at":{"$date":{"$numberLong":"1765000000000"}},)"
                  R"("re":{"$regularExpression":{"pattern":"^a","options":"i"}},)"
                  R"("price":{"$numberDecimal":"1.5"},"ts":{"$timestamp":{"t":1700000000,"i":3}},)"
                  R"("bin":{"$binary":{"base64":"YWJj","subType":"00"}},"lo":{"$minKey":1},)"
                  R"("q":"say \"hi\"\n","tags":["a",-2]},"$db":"shop"})",
                  "OK", 0, find.size(), reply.size(), {{"db.collection", "items"}})}}});
}

TEST_F(Mongodb, AuthenticationSecretsRedacted) {
  // The 8-byte binary payload with subtype 0 is replaced by "[REDACTED]" instead of being shown as
  // $binary.
  const std::string sasl =
      Msg(5, 0,
          Doc({Int("saslContinue", 1), Int("conversationId", 1),
               Elem(0x05, "payload", Le32(8) + '\0' + "c=biws,p"), Str("$db", "admin")}));
  // pwd is redacted, and createUser's value "bob" is what appears as db.collection.
  const std::string create =
      Msg(6, 0, Doc({Str("createUser", "bob"), Str("pwd", "hunter2"), Str("$db", "shop")}));
  // nonce and key are redacted while user and mechanism stay; a $db of $external becomes db.name.
  const std::string x509 =
      Msg(7, 0,
          Doc({Int("authenticate", 1), Str("user", "CN=client"), Str("nonce", "abc"),
               Str("key", "0123"), Str("mechanism", "MONGODB-X509"), Str("$db", "$external")}));
  // Each reply has id 9 and answers its request through responseTo.
  json sasl_txn =
      Txn("saslContinue",
          R"({"saslContinue":1,"conversationId":1,"payload":"[REDACTED]","$db":"admin"})", "OK", 0,
          sasl.size(), Msg(9, 5, kOk).size(), {{"db.name", "admin"}});
  json x509_txn = Txn("authenticate",
                      R"({"authenticate":1,"user":"CN=client","nonce":"[REDACTED]","key":)"
                      R"("[REDACTED]","mechanism":"MONGODB-X509","$db":"$external"})",
                      "OK", 0, x509.size(), Msg(9, 7, kOk).size(), {{"db.name", "$external"}});
  RunCases({
      {"saslContinue payload", {Open(), C(sasl), S(Msg(9, 5, kOk))}, {sasl_txn}},
      {"createUser password",
       {Open(), C(create), S(Msg(9, 6, kOk))},
       {Txn("createUser", R"({"createUser":"bob","pwd":"[REDACTED]","$db":"shop"})", "OK", 0,
            create.size(), Msg(9, 6, kOk).size(), {{"db.collection", "bob"}})}},
      {"authenticate nonce and key", {Open(), C(x509), S(Msg(9, 7, kOk))}, {x509_txn}},
  });
}

TEST_F(Mongodb, LegacyMessages) {
  // OP_QUERY {$query: {isMaster: 1}} on admin.$cmd, answered by OP_REPLY.
  const std::string query_doc = Doc({Sub("$query", Doc({Int("isMaster", 1)})),
                                     Sub("$readPreference", Doc({Str("mode", "primary")}))});
  // OP_QUERY body: flags, full collection name, numberToSkip 0, numberToReturn -1, then the query,
  // under request id 3. The statement shows only the document inside $query, without
  // $readPreference, and db.name is the part before ".$cmd".
  const std::string query = Legacy(
      2004, Le32(0) + "admin.$cmd" + '\0' + Le32(0) + Le32(static_cast<uint32_t>(-1)) + query_doc,
      3);
  // OP_REPLY (opcode 1) answering id 3. responseFlags, the int64 cursorID, startingFrom and
  // numberReturned make the 20 bytes before the document.
  const std::string op_reply =
      Header(20 + kOk.size(), 4, 3, 1) + Le32(0) + Le64(0) + Le32(0) + Le32(1) + kOk;
  const std::string failure_doc = Doc({Str("$err", "not authorized"), Int("code", 13)});
  // responseFlags 2 is the QueryFailure bit: $err becomes the response and code 13 the error code.
  const std::string failure = Header(20 + failure_doc.size(), 4, 3, 1) + Le32(2) + Le64(0) +
                              Le32(0) + Le32(1) + failure_doc;
  // OP_INSERT 2002, OP_UPDATE 2001 with selector and update documents, OP_DELETE 2006, and an
  // OP_QUERY on a collection rather than $cmd. The four together give one anomaly, and the OP_MSG
  // after them is still framed and paired.
  const std::string insert = Legacy(2002, Le32(0) + "shop.items" + '\0' + Doc({Int("_id", 1)}));
  const std::string update = Legacy(
      2001, Le32(0) + "shop.items" + '\0' + Le32(0) + Doc({Int("_id", 1)}) + Doc({Int("_id", 2)}));
  const std::string remove =
      Legacy(2006, Le32(0) + "shop.items" + '\0' + Le32(0) + Doc({Int("_id", 1)}));
  const std::string old_find =
      Legacy(2004, Le32(0) + "shop.items" + '\0' + Le32(0) + Le32(0) + Doc({}));
  RunCases({
      {"legacy hello",
       {Open(), C(query), S(op_reply, 1)},
       {Txn("isMaster", R"({"isMaster":1})", "OK", 1, query.size(), op_reply.size(),
            {{"db.name", "admin"}})}},
      {"QueryFailure",
       {Open(), C(query), S(failure, 1)},
       {Txn("isMaster", R"({"isMaster":1})", "not authorized", 1, query.size(), failure.size(),
            {{"db.name", "admin"}, {"error", true}, {"db.error_code", "13"}})}},
      {"legacy database operations: reported once, framing goes on",
       {Open(), C(insert), C(update), C(remove), C(old_find), C(Msg(5, 0, kFind)),
        S(Msg(6, 5, kOk))},
       {Anomaly("mongodb_legacy_database_operation"),
        Txn("find", kFindJSON, "OK", 0, Msg(5, 0, kFind).size(), Msg(6, 5, kOk).size(),
            {{"db.collection", "items"}})}},
  });
}

TEST_F(Mongodb, ChecksumsAndCompression) {
  // CRC-32C of the message as sent, header included.
  auto crc32c = [](const std::string& s) {
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char b : s) {
      crc ^= b;
      for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return ~crc;
  };
  // Flag 1 marks a checksum. The header length counts the 4 trailing bytes, but the CRC covers
  // only header and body; corrupt flips its lowest bit.
  auto with_checksum = [&](int32_t id, int32_t to, const std::string& doc, bool corrupt) {
    std::string body = Le32(1) + '\0' + doc;
    std::string msg = Header(body.size() + 4, id, to, 2013) + body;
    return msg + Le32(crc32c(msg) ^ (corrupt ? 1u : 0u));
  };
  const std::string good = with_checksum(5, 0, kFind, false);
  const std::string bad = with_checksum(5, 0, kFind, true);
  const std::string plain = Msg(5, 0, kFind);
  // OP_COMPRESSED (2012) body: the original opCode copied from bytes 12 to 15, the uncompressed
  // size without the 16-byte header, the compressor id, then the data. Its request id is 5, so the
  // reply to 5 pairs with it.
  auto compressed = [](const std::string& msg, uint8_t compressor, const std::string& data) {
    std::string body = msg.substr(12, 4) + Le32(static_cast<uint32_t>(msg.size() - 16)) +
                       static_cast<char>(compressor) + data;
    return Header(body.size(), 5, 0, 2012) + body;
  };
  // Compressor 0 is noop, so the data is the original body unchanged.
  const std::string noop = compressed(plain, 0, plain.substr(16));
  // Compressor 2 is zlib, and this text does not inflate; 9 is an id the package does not
  // recognize.
  const std::string garbage = compressed(plain, 2, "not zlib at all");
  const std::string unknown = compressed(plain, 9, plain.substr(16));
  const std::string reply = Msg(6, 5, kOk);
  // bytes_sent is the message as framed on the wire, with its checksum or compression header.
  auto find = [&](size_t sent) {
    return Txn("find", kFindJSON, "OK", 0, sent, reply.size(), {{"db.collection", "items"}});
  };
  // A rejected message gives only its anomaly; the reply to id 5 then finds no request and
  // produces no record.
  RunCases({
      {"a good checksum", {Open(), C(good), S(reply)}, {find(good.size())}},
      {"a bad checksum: the message is not read",
       {Open(), C(bad), S(reply)},
       {Anomaly("mongodb_checksum_mismatch")}},
      {"the noop compressor", {Open(), C(noop), S(reply)}, {find(noop.size())}},
      {"data that does not decompress",
       {Open(), C(garbage), S(reply)},
       {Anomaly("mongodb_decompression_failed")}},
      {"an unknown compressor",
       {Open(), C(unknown), S(reply)},
       {Anomaly("mongodb_unknown_compressor")}},
  });
}

TEST_F(Mongodb, HostileInput) {
  // 150 documents deep.
  std::string deep = Doc({Int("x", 1)});
  // After 150 wraps the filter is 151 documents deep, inside the command document itself.
  for (int i = 0; i < 150; ++i) deep = Doc({Sub("a", deep)});
  const std::string nested =
      Msg(5, 0, Doc({Str("find", "items"), Sub("filter", deep), Str("$db", "shop")}));
  const std::string reply = Msg(6, 5, kOk);
  // A body document that claims more bytes than its message holds.
  std::string lying = Doc({Str("find", "items"), Str("$db", "shop")});
  // Only the document's own length becomes 1000. Msg still frames the real size, so the document
  // runs past its message.
  lying.replace(0, 4, Le32(1000));
  const std::string short_doc = Msg(5, 0, lying);
  // In both BSON cases the command name and collection survive without a statement, and the reply
  // still pairs. A reply header at time 1 declaring 0x7FFFFFF0 bytes stops the connection, so the
  // find is incomplete with duration 1 and the reply at 2 is ignored. A length of 3 is below the
  // 16-byte header.
  RunCases({
      {"nesting past the limit: the command without its statement",
       {Open(), C(nested), S(reply)},
       {Anomaly("mongodb_bson_too_deep"),
        Txn("find", "", "OK", 0, nested.size(), reply.size(),
            {{"db.statement", nullptr}, {"db.collection", "items"}})}},
      {"a document longer than its message",
       {Open(), C(short_doc), S(reply)},
       {Anomaly("mongodb_invalid_bson"),
        Txn("find", "", "OK", 0, short_doc.size(), reply.size(),
            {{"db.statement", nullptr}, {"db.collection", "items"}})}},
      {"a declared length past the server's limit stops the connection",
       {Open(), C(Msg(5, 0, kFind)), S(Header(0, 6, 5, 2013).replace(0, 4, Le32(0x7FFFFFF0)), 1),
        S(reply, 2)},
       {Anomaly("mongodb_bad_message_length"),
        Incomplete(Txn("find", kFindJSON, "", 1, Msg(5, 0, kFind).size(), 0,
                       {{"db.collection", "items"}}))}},
      {"a length below the header's own",
       {Open(), C(Header(0, 1, 0, 2013).replace(0, 4, Le32(3)))},
       {Anomaly("mongodb_bad_message_length")}},
  });
}

// A 100,000-byte value: the statement is cut to 64 KiB and the record marked
// truncated; the bytes on the wire are counted in full.
TEST_F(Mongodb, LongStatementsCut) {
  const std::string big(100000, 'v');
  // The 100000-byte string sits in a document sequence, so the statement passes 64 KiB only once
  // the sequence is merged in.
  const std::string insert = Msg(5, 0, Doc({Str("insert", "items"), Str("$db", "shop")}), 0,
                                 Sequence("documents", {Doc({Str("blob", big)})}));
  const std::string reply = Msg(6, 5, Doc({Int("n", 1), Dbl("ok", 1)}));
  bool retired = false;
  auto got =
      Run({Open(), C(insert.substr(0, 70000)), C(insert.substr(70000), 1), S(reply, 2)}, &retired);
  // A statement over the limit must not retire the connection.
  EXPECT_FALSE(retired);
  ASSERT_EQ(got.size(), 1u) << json(got).dump();
  const json& f = got[0]["fields"];
  EXPECT_EQ(got[0].value("truncated", false), true);
  // n of 1 gives the singular "1 document".
  EXPECT_EQ(f["db.response"], "1 document");
  EXPECT_EQ(f["bytes_sent"], insert.size());
  const std::string statement = f["db.statement"];
  // Exactly 65536 characters are kept, and rfind at position 0 checks that they start with the
  // command and the opening of the blob.
  EXPECT_EQ(statement.size(), 65536u);
  EXPECT_EQ(statement.rfind(R"({"insert":"items","$db":"shop","documents":[{"blob":"vvv)", 0), 0u);
}

}  // namespace
}  // namespace vtl::plugin
