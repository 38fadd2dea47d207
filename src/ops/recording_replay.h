// The dry replay of recorded captures through the rules: each matching
// capture is exported into a private temporary directory, re-assembled into
// one PCAP or framed stream file and replayed on its own.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "recording/catalog.h"

namespace vtl::ops {

// The report {dry_run, scope, delivery, results}. The temporary directory
// (raw captures, possibly with credentials in them) is removed on every
// path, also when SIGINT or SIGTERM arrives meanwhile.
Result<nlohmann::ordered_json> ReplayCaptures(const Context& ctx, const std::string& config,
                                              const std::string& archive_dir,
                                              const recording::Query& q, int64_t preview);

}  // namespace vtl::ops
