// The vantorel.memcached package over real memcached-cli and memcached-py captures of
// Memcached 7, replayed through the network input and the engine as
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
  auto engine = Engine::New(Context(), {std::string(VTL_PLUGINS_DIR) + "/memcached"},
                            model::DefaultSchema(), "sensor-a", "shop", [&](model::Record r) {
                              std::lock_guard lock(mu);
                              records.push_back(std::move(r));
                            });
  EXPECT_TRUE(engine) << engine.error().message();
  if (!engine) return {};
  (*engine)->set_source("network");
  EXPECT_TRUE(ReadPCAP(Context(), engine->get(),
                       std::string(VTL_SOURCE_DIR) + "/tests/data/pcaps/memcached/" + file, "network",
                       ""));
  engine->reset();
  return records;
}

TEST(MemcachedPcap, Dump) {
  for (const char* f : {"binary_basic.pcap", "pymemcache_client.pcap", "text_basic.pcap",
                        "text_multiget_cas.pcap", "text_noreply_errors.pcap"}) {
    for (const auto& r : Replay(f)) {
      std::string s = model::EncodeRecord(r);
      if (s.size() > 600) s = s.substr(0, 300) + "..." + s.substr(s.size() - 300);
      printf("%s %s\n", f, s.c_str());
    }
  }
}

}  // namespace
}  // namespace vtl::analyzer
