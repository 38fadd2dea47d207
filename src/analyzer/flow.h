// One connection known to the engine, and one of the engine's two
// partitions of connection state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "model/record.h"
#include "plugin/host.h"
#include "wire/frame.h"

namespace vtl::analyzer {

struct Flow {
  wire::Frame open;  // the OPEN frame without its payload
  uint64_t owner = 0;
  uint64_t handle = 0;  // identifies the flow to its instance
  std::shared_ptr<plugin::Instance> instance;
  uint64_t offset[2] = {0, 0};  // bytes sent: [0] by the originator, [1] by the responder
  Clock::time_point last;       // when its last frame arrived
  int64_t timestamp = 0;        // largest timestamp_ns seen
  int64_t started = 0;          // timestamp_ns of the OPEN
  bool incomplete = false;
  bool network = false;  // from the analyzer's own packet capture
};

struct Shard {
  std::mutex mu;  // guards everything below and every call into its instances
  std::unordered_map<std::string, std::shared_ptr<Flow>> flows;
  // Connection ids whose new OPENs are refused until the time given.
  std::unordered_map<std::string, Clock::time_point> blocked;
  // Every live instance by manifest key.
  std::map<std::string, std::shared_ptr<plugin::Instance>> instances;
  // Protocol name -> the instance that serves its new connections.
  std::unordered_map<std::string, std::shared_ptr<plugin::Instance>> current;
  uint64_t next = 0;  // last handle given out
  // Scratch of Engine::Call: the records of one plugin call, raw and
  // completed.
  std::vector<std::string> raw;
  std::vector<model::Record> records;
};

}  // namespace vtl::analyzer
