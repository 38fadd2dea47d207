// A check the RPC packages' fuzz hooks share (see fuzz_tcp.h).
#pragma once

#include <cstdlib>
#include <string>

#include "fuzz_tcp.h"

namespace fuzz_rpc {

// Arguments and results are JSON texts themselves, within 64 KiB.
inline void CheckPayloads(const nlohmann::json& fields) {
  for (const char* name : {"rpc.request", "rpc.response"}) {
    if (!fields.contains(name)) continue;
    const std::string text = fields[name];
    if (text.size() > 65536 || nlohmann::json::parse(text, nullptr, false).is_discarded()) abort();
  }
}

}  // namespace fuzz_rpc
