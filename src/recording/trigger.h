// A recording trigger: asks the recorder to keep evidence around one event.
// The JSON object is also the datagram on the recording control socket.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vtl::recording {

struct Trigger {
  std::string event_id;       // exactly 32 bytes
  std::string name;           // at most 256 bytes
  std::string sensor_id;      // at most 128 bytes
  std::string service;        // at most 256 bytes
  std::string protocol;       // at most 64 bytes; empty = any
  std::string connection_id;  // at most 512 bytes; empty = every matching connection

  bool operator==(const Trigger&) const = default;
};

// Keys in the order above; connection_id is left out when empty.
std::string EncodeTrigger(const Trigger& t);

// Decodes and checks the limits; unknown keys are ignored.
Result<Trigger> DecodeTrigger(std::string_view json);

}  // namespace vtl::recording
