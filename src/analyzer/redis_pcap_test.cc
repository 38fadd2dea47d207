// The vantorel.redis package over real redis-cli and redis-py captures of
// Redis 7, replayed through the network input and the engine as
// `analyze --pcap` does: one db.transaction per request/reply pair, pub/sub
// deliveries as db.message, and nothing else reported.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "analyzer/pcap_replay.h"
#include "model/record.h"

namespace vtl::analyzer {
namespace {

[[maybe_unused]] std::string Str(const model::Record& r, const char* name) {
  auto it = r.fields.find(name);
  return it == r.fields.end() ? "<none>" : std::string(it->second.as_string());
}

std::vector<model::Record> Replay(const std::string& file) {
  std::mutex mu;
  std::vector<model::Record> records;
  auto engine = Engine::New(Context(), {std::string(VTL_PLUGINS_DIR) + "/redis"},
                            model::DefaultSchema(), "sensor-a", "shop", [&](model::Record r) {
                              std::lock_guard lock(mu);
                              records.push_back(std::move(r));
                            });
  EXPECT_TRUE(engine) << engine.error().message();
  if (!engine) return {};
  (*engine)->set_source("network");
  EXPECT_TRUE(ReadPCAP(Context(), engine->get(),
                       std::string(VTL_SOURCE_DIR) + "/tests/data/pcaps/redis/" + file, "network",
                       ""));
  engine->reset();
  return records;
}

TEST(RedisPcap, Dump) {
  for (const char* f : {"basic_kv.pcap", "error_replies.pcap", "large_value.pcap",
                        "pipeline_mass_insert.pcap", "pubsub.pcap", "resp3_hello.pcap"}) {
    for (const auto& r : Replay(f)) {
      std::string s = model::EncodeRecord(r);
      if (s.size() > 600) s = s.substr(0, 300) + "..." + s.substr(s.size() - 300);
      printf("%s %s\n", f, s.c_str());
    }
  }
}

}  // namespace
}  // namespace vtl::analyzer
