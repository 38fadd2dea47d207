// The dry rule replay behind `rules test`: observations from an NDJSON file,
// a PCAP file or a framed stream file go through the configuration's rule
// set (and a candidate rule file beside it) in private replay-mode engines.
// Nothing is written; the report says per rule what happened.
#pragma once

#include <cstdint>
#include <istream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vtl::ops {

inline constexpr int64_t kMaxPreview = 1000;

struct RuleReplayRequest {
  std::string config;
  std::string input = "-";  // "-": standard input (ndjson only)
  std::string format = "ndjson";
  std::string compare_rules;  // candidate rule file; empty for none
  int64_t preview = 100;
  // Every observation counts as incomplete (replays of incomplete archives).
  bool force_incomplete = false;
};

// Replays and returns the report document. stdin is read when the input is
// "-".
Result<nlohmann::ordered_json> ReplayRuleSets(const Context& ctx, const RuleReplayRequest& req,
                                              std::istream& stdin_stream);

// The `rules test` command line (the word "test" first), printing the report
// to out.
Status RunRulesTest(const Context& ctx, const std::vector<std::string>& args, std::ostream& out,
                    bool force_incomplete = false);

}  // namespace vtl::ops
