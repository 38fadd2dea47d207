// Replays a classic PCAP file through a network input: `analyze --pcap` and
// the parser replays of operator commands.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "analyzer/engine.h"
#include "base/context.h"
#include "base/error.h"

namespace vtl::analyzer {

// Feeds every packet of the file at path to a network input over engine
// (source: "network" or "endpoint"; filter: capture filter text), then closes
// the input, which ends every connection and flow. Fails with the filter's
// error, the file's (see PcapReader), or the context's when it is cancelled
// before the end; the input is closed on every exit. pace, when set, runs
// between packets (no engine lock held) and may wait for the consumer of the
// engine's observations to catch up.
Status ReadPCAP(const Context& ctx, Engine* engine, const std::string& path,
                std::string_view source, std::string_view filter,
                const std::function<void()>& pace = {});

}  // namespace vtl::analyzer
