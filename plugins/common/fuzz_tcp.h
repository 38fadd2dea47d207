// The libFuzzer harness shared by the parser packages compiled natively (see
// vtl_fuzz_target and fuzz_tcp.cc). An input is a script of calls on one
// flow: an optional lead byte (Lead), then each call is a byte whose low bit
// is the direction (1: the side that opened it) and, for data (high bit
// clear), a 2-byte little-endian length and that many bytes; a byte with the
// high bit set is a gap, which ends the script. The flow closes at the end.
// Every emitted record must be one JSON object with a type and fields within
// the host's limits, and every call must end in going on or giving up; a
// package's hooks (its fuzz_parser.cc defining kHarness) add its own checks.
#pragma once

#include <nlohmann/json.hpp>

namespace fuzz_tcp {

enum class Lead {
  kNone,       // the first byte is the first call
  kUnused,     // a flags byte that says nothing
  kTransport,  // its low bit picks stream (1, DATA calls) or datagram (0, DATAGRAM calls)
};

struct Harness {
  // The protocol the flow is opened under; a datagram script under
  // datagram_protocol when there is one.
  const char* protocol;
  const char* datagram_protocol = nullptr;
  Lead lead = Lead::kNone;
  // A gap or the parser giving up still closes the flow (otherwise the
  // script just stops there).
  bool close_after_stop = false;
  // Aborts on a record this package must never emit; the common checks have
  // passed (an object with "type" and "fields").
  void (*check_record)(const nlohmann::json& doc) = nullptr;
  // Aborts when the package holds what it should have let go once a
  // script has stopped.
  void (*after_stop)() = nullptr;
};

// Defined by each package's hooks.
extern const Harness kHarness;

}  // namespace fuzz_tcp
