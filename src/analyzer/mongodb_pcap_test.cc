// The vantorel.mongodb package over captures of pymongo 3.11 (and a raw
// client for what pymongo never sends) talking to the wire-protocol test
// server of tests/data/mongodb, replayed through the network input and the
// engine as `analyze --pcap` does. Every exchange of every capture is
// checked, in order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "analyzer/pcap_replay.h"
#include "model/record.h"

namespace vtl::analyzer {
namespace {

std::string Str(const model::Record& r, const char* name) {
  auto it = r.fields.find(name);
  return it == r.fields.end() ? "" : std::string(it->second.as_string());
}

// One line per record: operation, database/collection, response, error code.
std::string Summary(const model::Record& r) {
  if (r.type == "analysis.anomaly") return "anomaly " + Str(r, "analysis.reason");
  std::string s = r.type + " " + Str(r, "db.operation") + " " + Str(r, "db.name") + "/" +
                  Str(r, "db.collection") + " | " + Str(r, "db.response");
  if (auto it = r.fields.find("error"); it != r.fields.end() && it->second.as_bool()) {
    s += " | error " + Str(r, "db.error_code");
  }
  if (r.incomplete) s += " | incomplete";
  return s;
}

// Replays tests/data/pcaps/mongodb/<file>; the records other than
// connections, in order.
std::vector<model::Record> Replay(const std::string& file) {
  std::mutex mu;
  std::vector<model::Record> records;
  auto engine = Engine::New(Context(), {std::string(VTL_PLUGINS_DIR) + "/mongodb"},
                            model::DefaultSchema(), "sensor-a", "shop", [&](model::Record r) {
                              std::lock_guard lock(mu);
                              if (r.type != "connection") records.push_back(std::move(r));
                            });
  EXPECT_TRUE(engine) << engine.error().message();
  if (!engine) return {};
  (*engine)->set_source("network");
  EXPECT_TRUE(ReadPCAP(Context(), engine->get(),
                       std::string(VTL_SOURCE_DIR) + "/tests/data/pcaps/mongodb/" + file, "network",
                       ""));
  engine->reset();
  if (std::getenv("VTL_DUMP_RECORDS")) {
    for (const auto& r : records) std::cerr << model::EncodeRecord(r) << "\n";
  }
  for (const auto& r : records) {
    EXPECT_EQ(r.protocol, "mongodb");
    if (r.type != "db.transaction") continue;
    EXPECT_EQ(Str(r, "db.system"), "mongodb");
    EXPECT_GT(r.fields.at("bytes_sent").as_number(), 16);
    if (r.fields.count("db.response")) {
      EXPECT_GT(r.fields.at("bytes_received").as_number(), 16);
    }
  }
  return records;
}

struct Capture {
  const char* file;
  std::vector<std::string> want;  // Summary of every record, in order
};

const char kHandshake[] = "db.transaction ismaster admin/ | OK";

// insert and find over a compressed connection: the same records whichever
// compressor the connection agreed on.
const std::vector<std::string> kCompressed = {
    kHandshake,  // the monitor connection
    kHandshake,  // the application connection offers the compressor, uncompressed
    "db.transaction insert shop/items | 1 document",
    "db.transaction find shop/items | 1 document",
    "db.transaction endSessions admin/ | OK",
};

TEST(MongodbPcap, EveryExchangeOfTheCaptures) {
  const Capture captures[] = {
      {"crud.pcap",
       {kHandshake, kHandshake, "db.transaction insert shop/items | 1 document",
        "db.transaction insert shop/items | 4 documents",
        "db.transaction find shop/items | 2 documents",
        "db.transaction getMore shop/items | 2 documents",
        "db.transaction getMore shop/items | 1 document",
        "db.transaction update shop/items | 1 document",
        "db.transaction delete shop/items | 1 document",
        "db.transaction aggregate shop/items | 1 document",
        "db.transaction frobnicate shop/ | no such command: 'frobnicate' | error 59",
        "db.transaction insert shop/log | ",  // w:0, moreToCome: no reply
        "db.transaction ping shop/ | OK", "db.transaction endSessions admin/ | OK"}},
      {"snappy.pcap", kCompressed},
      {"zlib.pcap", kCompressed},
      {"zstd.pcap", kCompressed},
      {"auth.pcap",
       {kHandshake, kHandshake,
        "db.transaction saslStart admin/ | Authentication failed. | error 18", kHandshake,
        "db.transaction saslStart admin/ | Authentication failed. | error 18"}},
      {"raw.pcap",
       {"db.transaction ping admin/ | OK",              // OP_MSG with a CRC-32C checksum
        "anomaly mongodb_legacy_database_operation"}},  // OP_INSERT
  };
  for (const auto& c : captures) {
    SCOPED_TRACE(c.file);
    auto records = Replay(c.file);
    std::vector<std::string> got;
    for (const auto& r : records) got.push_back(Summary(r));
    EXPECT_EQ(got, c.want);
  }
}

// db.statement is the command as JSON, with the document sequences of the
// message as its arrays; a w:0 write has no reply fields.
TEST(MongodbPcap, StatementsCarryTheDocumentSequences) {
  auto records = Replay("crud.pcap");
  ASSERT_EQ(records.size(), 14u);
  EXPECT_EQ(Str(records[3], "db.statement"),
            R"({"insert":"items","ordered":true,"lsid":{"id":{"$binary":{"base64":")"
            R"(HWk/YwArTPy3AqoUupXPbA==","subType":"04"}}},"$db":"shop","documents":[)"
            R"({"_id":2,"name":"item2","price":2},{"_id":3,"name":"item3","price":3},)"
            R"({"_id":4,"name":"item4","price":4},{"_id":5,"name":"item5","price":5}]})");
  EXPECT_TRUE(Str(records[2], "db.statement")
                  .ends_with(R"("documents":[{"_id":1,"name":"lamp","price":12.5}]})"));
  EXPECT_NE(
      Str(records[7], "db.statement")
          .find(
              R"("updates":[{"q":{"_id":1},"u":{"$set":{"price":15}},"multi":false,"upsert":false}])"),
      std::string::npos);
  const model::Record& unacknowledged = records[11];
  EXPECT_FALSE(unacknowledged.incomplete);
  EXPECT_EQ(unacknowledged.fields.count("db.response"), 0u);
  EXPECT_EQ(unacknowledged.fields.at("bytes_received").as_number(), 0);
  EXPECT_NE(Str(unacknowledged, "db.statement").find(R"({"_id":{"$oid":")"), std::string::npos);
}

// Compressed messages count their bytes as sent on the wire.
TEST(MongodbPcap, CompressedMessagesCountWireBytes) {
  for (const char* file : {"snappy.pcap", "zlib.pcap", "zstd.pcap"}) {
    SCOPED_TRACE(file);
    auto records = Replay(file);
    ASSERT_EQ(records.size(), 5u);
    const model::Record& insert = records[2];
    // The 20 repeats of the note compress well: fewer bytes on the wire than
    // the statement holds.
    EXPECT_LT(insert.fields.at("bytes_sent").as_number(), 260);
    EXPECT_NE(Str(insert, "db.statement").find(R"("note":"compressible compressible )"),
              std::string::npos);
  }
}

// Neither the SCRAM payloads of saslStart nor those of the handshake's
// speculativeAuthenticate reach a record.
TEST(MongodbPcap, AuthenticationPayloadsRedacted) {
  auto records = Replay("auth.pcap");
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(Str(records[2], "db.statement"),
            R"({"saslStart":1,"mechanism":"SCRAM-SHA-256","payload":"[REDACTED]",)"
            R"("autoAuthorize":1,"options":{"skipEmptyExchange":true},"$db":"admin",)"
            R"("$readPreference":{"mode":"primary"}})");
  EXPECT_NE(Str(records[1], "db.statement")
                .find(R"("speculativeAuthenticate":{"saslStart":1,"mechanism":"SCRAM-SHA-256",)"
                      R"("payload":"[REDACTED]","autoAuthorize":1,)"),
            std::string::npos);
  for (const auto& r : records) {
    for (const auto& [name, value] : r.fields) {
      if (value.is_string()) {
        EXPECT_EQ(std::string(value.as_string()).find("biws"), std::string::npos) << name;
      }
    }
  }
}

}  // namespace
}  // namespace vtl::analyzer
