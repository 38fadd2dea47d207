#include "output/sink.h"

#include <cstdlib>
#include <string>

#include "output/file_sink.h"
#include "output/vizarav_sink.h"

namespace vtl::output {

namespace {

Result<SinkFactory> PrepareFile(const config::Config& cfg) {
  config::FileConfig file = cfg.file;
  return SinkFactory([file] {
    return std::make_unique<FileSink>(file.path, file.max_bytes, static_cast<int>(file.keep));
  });
}

Result<SinkFactory> PrepareVizarav(const config::Config& cfg) {
  const char* token = std::getenv(cfg.vizarav.token_env.c_str());
  if (!token || !*token) return Err("Vizarav token environment variable is empty");
  // Each delivery loop reads the variable again, so a rotated token is used
  // from the next loop on; the one read at start stands in when it is unset.
  return SinkFactory([url = cfg.vizarav.url, env = cfg.vizarav.token_env,
                      start_token = std::string(token)] {
    const char* now = std::getenv(env.c_str());
    return std::make_unique<VizaravSink>(url, now ? now : start_token);
  });
}

constexpr SinkKind kKinds[] = {
    {FileSink::kName, [](const config::Config& c) { return c.file.enabled; }, PrepareFile},
    {VizaravSink::kName, [](const config::Config& c) { return c.vizarav.enabled; },
     PrepareVizarav},
};

}  // namespace

std::span<const SinkKind> SinkKinds() { return kKinds; }

Result<std::vector<ConfiguredSink>> ConfiguredSinks(const config::Config& cfg) {
  std::vector<ConfiguredSink> out;
  for (const auto& kind : SinkKinds()) {
    if (!kind.enabled(cfg)) continue;
    auto factory = kind.prepare(cfg);
    if (!factory) return Err(factory.error());
    out.push_back({kind.name, std::move(*factory)});
  }
  return out;
}

}  // namespace vtl::output
