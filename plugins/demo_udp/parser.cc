// Demonstration parser: one message per UDP datagram. Built freestanding:
// no libc, no WASI, nothing imported but emit.
#include "vtl_plugin.h"

namespace {

constexpr uint32_t kMaxValue = 1024;

int Handle(const vtl_sdk::Input& in) {
  switch (in.kind) {
    case vtl_sdk::kOpen:
    case vtl_sdk::kGap:
    case vtl_sdk::kClose:
    case vtl_sdk::kTimeout:
      return 0;
    case vtl_sdk::kDatagram: {
      bool truncated = in.size > kMaxValue;
      vtl_sdk::Record r("demo_udp.message");
      r.String("demo_udp.value", in.data, truncated ? kMaxValue : in.size)
          .Bool("demo_udp.request", in.originator);
      r.Truncated(truncated);
      return r.Emit(in.handle) == vtl_sdk::kOk ? 0 : 1;
    }
    default:
      return 1;
  }
}

}  // namespace

VTL_PLUGIN(Handle)
