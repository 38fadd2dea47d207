// What the real-capture tests (*_pcap_test.cc) share: replaying a capture
// through the network input and the engine as `analyze --pcap` does, and
// reading the records that come out. VTL_PLUGINS_DIR and VTL_SOURCE_DIR come
// from the test targets.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/pcap_replay.h"
#include "model/record.h"

namespace vtl::analyzer::pcap_test {

struct ReplayOptions {
  bool request_events = false;           // http.request records too
  std::vector<std::string> descriptors;  // protobuf descriptor sets to load
  // The engine's HTTP allow-lists; unset: its defaults.
  std::optional<std::vector<std::string>> headers = std::nullopt;
  std::optional<std::vector<std::string>> query_keys = std::nullopt;
};

// Replays tests/data/<path> with the named packages loaded; every record, in
// the order they came. VTL_DUMP_RECORDS=1 prints them, to write new wants.
inline std::vector<model::Record> Replay(const std::vector<std::string>& packages,
                                         const std::string& path,
                                         const ReplayOptions& options = {}) {
  std::mutex mu;
  std::vector<model::Record> records;
  std::vector<std::string> dirs;
  for (const auto& p : packages) dirs.push_back(std::string(VTL_PLUGINS_DIR) + "/" + p);
  auto engine = Engine::New(Context(), dirs, model::DefaultSchema(), "sensor-a", "shop",
                            [&](model::Record r) {
                              std::lock_guard lock(mu);
                              records.push_back(std::move(r));
                            });
  EXPECT_TRUE(engine) << engine.error().message();
  if (!engine) return {};
  (*engine)->set_source("network");
  if (options.request_events) (*engine)->http().request_events = true;
  if (options.headers) (*engine)->http().headers = *options.headers;
  if (options.query_keys) (*engine)->http().query_keys = *options.query_keys;
  if (!options.descriptors.empty()) {
    if (auto loaded = (*engine)->LoadDescriptors(options.descriptors); !loaded) {
      ADD_FAILURE() << loaded.error().message();
    }
  }
  auto st = ReadPCAP(Context(), engine->get(), std::string(VTL_SOURCE_DIR) + "/tests/data/" + path,
                     "network", "");
  EXPECT_TRUE(st) << st.error().message();
  engine->reset();
  if (std::getenv("VTL_DUMP_RECORDS")) {
    for (const auto& r : records) std::cerr << model::EncodeRecord(r) << "\n";
  }
  return records;
}

inline std::vector<const model::Record*> OfType(const std::vector<model::Record>& records,
                                                const char* type) {
  std::vector<const model::Record*> out;
  for (const auto& r : records) {
    if (r.type == type) out.push_back(&r);
  }
  return out;
}

// A text field, or `none` when the record has none.
inline std::string Str(const model::Record& r, const char* name, std::string_view none = "<none>") {
  auto it = r.fields.find(name);
  return it == r.fields.end() ? std::string(none) : std::string(it->second.as_string());
}

// A number field, -1 when the record has none.
inline double Num(const model::Record& r, const char* name) {
  auto it = r.fields.find(name);
  return it == r.fields.end() ? -1 : it->second.as_number();
}

// A number field printed as an integer, "" when the record has none.
inline std::string IntText(const model::Record& r, const char* name) {
  auto it = r.fields.find(name);
  return it == r.fields.end() ? "" : std::to_string(static_cast<int64_t>(it->second.as_number()));
}

// The fields of `names` that the record has, as "name=value" pairs in that
// order with `prefix` cut from the names; numbers print as integers.
inline std::string Pairs(const model::Record& r, const std::vector<const char*>& names,
                         std::string_view prefix) {
  std::string out;
  for (const char* name : names) {
    auto it = r.fields.find(name);
    if (it == r.fields.end()) continue;
    if (!out.empty()) out += " ";
    std::string_view shown = name;
    if (shown.starts_with(prefix)) shown.remove_prefix(prefix.size());
    out += std::string(shown) + "=";
    const auto& v = it->second;
    if (v.is_string()) {
      out += v.as_string();
    } else if (v.is_number()) {
      out += std::to_string(static_cast<int64_t>(v.as_number()));
    } else {
      out += v.as_bool() ? "true" : "false";
    }
  }
  if (r.incomplete) out += " incomplete";
  if (r.truncated) out += " truncated";
  return out;
}

// A key-value store's record as one line an operator would check: type,
// operation, statement, response, error code and cache counts.
inline std::string KeyValueSummary(const model::Record& r) {
  std::string s = r.type + " " + Str(r, "db.operation", "") + " | " + Str(r, "db.statement", "") +
                  " | " + Str(r, "db.response", "");
  if (r.type == "db.message") s += " | channel=" + Str(r, "db.channel", "");
  if (r.type == "analysis.anomaly") s += Str(r, "analysis.reason", "");
  if (auto it = r.fields.find("error"); it != r.fields.end() && it->second.as_bool()) {
    s += " | error " + Str(r, "db.error_code", "");
  }
  if (auto it = r.fields.find("cache.hit"); it != r.fields.end()) {
    s += it->second.as_bool() ? " | hit" : " | miss";
  }
  if (r.fields.count("cache.hits")) {
    s += " | hits=" + IntText(r, "cache.hits") + " misses=" + IntText(r, "cache.misses");
  }
  if (r.incomplete) s += " | incomplete";
  return s;
}

// Replays tests/data/pcaps/<package>/<file> of a key-value store's package;
// the records other than connections, each of that package, a transaction
// with the bytes and time of what it saw.
inline std::vector<model::Record> KeyValueReplay(const std::string& package,
                                                 const std::string& file) {
  std::vector<model::Record> records;
  for (auto& r : Replay({package}, "pcaps/" + package + "/" + file)) {
    if (r.type != "connection") records.push_back(std::move(r));
  }
  for (const auto& r : records) {
    EXPECT_EQ(r.protocol, package);
    if (r.type == "db.transaction") {
      EXPECT_EQ(Str(r, "db.system", ""), package);
      EXPECT_GT(r.fields.at("bytes_sent").as_number(), 0);
      if (!r.incomplete && r.fields.count("db.response")) {
        EXPECT_GT(r.fields.at("bytes_received").as_number(), 0);
        EXPECT_GE(r.fields.at("duration_ms").as_number(), 0);
      }
    }
  }
  return records;
}

struct KeyValueCapture {
  const char* file;
  std::vector<std::string> want;  // KeyValueSummary of every record, in order
};

inline void CheckKeyValue(const std::string& package, const KeyValueCapture& c) {
  SCOPED_TRACE(c.file);
  auto records = KeyValueReplay(package, c.file);
  std::vector<std::string> got;
  for (const auto& r : records) got.push_back(KeyValueSummary(r));
  ASSERT_EQ(got.size(), c.want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.want[i]) << "record " << i;
}

struct Connection {
  const model::Record* connection = nullptr;
  std::vector<const model::Record*> transactions;
  std::vector<std::string> anomalies;  // their reasons
  int64_t first_ns = 0;
};

// The records by connection, in the order of each connection's first
// transaction (or anomaly). Transactions must be of `type` under `protocol`;
// anomalies are kept when `anomalies` is set; anything else fails the test.
inline std::vector<Connection> ByConnection(const std::vector<model::Record>& records,
                                            const std::string& type, const std::string& protocol,
                                            bool anomalies = false) {
  std::map<std::string, Connection> by_id;
  for (const auto& r : records) {
    Connection& c = by_id[r.connection_id];
    if (r.type == "connection") {
      c.connection = &r;
    } else if (r.type == type) {
      EXPECT_EQ(r.protocol, protocol);
      c.transactions.push_back(&r);
      if (c.first_ns == 0 || r.timestamp_ns < c.first_ns) c.first_ns = r.timestamp_ns;
    } else if (anomalies && r.type == "analysis.anomaly") {
      c.anomalies.push_back(std::string(r.fields.at("analysis.reason").as_string()));
      if (c.first_ns == 0 || r.timestamp_ns < c.first_ns) c.first_ns = r.timestamp_ns;
    } else {
      ADD_FAILURE() << "unexpected " << model::EncodeRecord(r);
    }
  }
  std::vector<Connection> out;
  for (auto& [id, c] : by_id) out.push_back(c);
  std::sort(out.begin(), out.end(),
            [](const Connection& a, const Connection& b) { return a.first_ns < b.first_ns; });
  return out;
}

// Each connection's transactions, summarized, are `want`'s line for it, and
// their bytes add up to the connection's.
inline void CheckConnections(const std::vector<Connection>& connections,
                             const std::vector<std::vector<std::string>>& want,
                             const std::function<std::string(const model::Record&)>& summary) {
  ASSERT_EQ(connections.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    const Connection& c = connections[i];
    std::vector<std::string> got;
    double sent = 0, received = 0;
    for (const auto* t : c.transactions) {
      got.push_back(summary(*t));
      sent += Num(*t, "bytes_sent");
      received += Num(*t, "bytes_received");
      EXPECT_GE(Num(*t, "duration_ms"), 0);
    }
    EXPECT_EQ(got, want[i]);
    ASSERT_NE(c.connection, nullptr);
    EXPECT_EQ(sent, Num(*c.connection, "bytes_sent"));
    EXPECT_EQ(received, Num(*c.connection, "bytes_received"));
  }
}

}  // namespace vtl::analyzer::pcap_test
