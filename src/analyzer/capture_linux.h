// Live capture: an AF_PACKET socket with a TPACKET_V3 receive ring feeding a
// network input, packets read in place from the ring.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "analyzer/engine.h"
#include "base/context.h"
#include "base/error.h"

namespace vtl::analyzer {

struct CaptureOptions {
  // Snap length of the socket filter and frame size of the ring. Larger than
  // 65,535 because segmentation offload hands the socket loopback packets of
  // up to 64 KiB plus headers; a smaller snap length would count every one
  // of them as truncated and reset all network state.
  uint32_t snap_length = 262144;
  uint32_t frame_size = 262144;
  uint32_t block_size = 1 << 20;
  uint32_t block_count = 16;
  int poll_timeout_ms = 100;
  uint32_t block_timeout_ms = 10;
  // Called once the socket is bound and packets flow into the ring.
  std::function<void()> ready;
};

// Captures on the named interface ("any": every interface of the calling
// thread's network namespace) until ctx ends (success) or the socket fails
// (its error). Once a wall-clock second the kernel's drop counter is read:
// drops count in PacketDrops and "capture_kernel_drops" and run the network
// input's loss rule; then the input is flushed. Loopback traffic is seen
// once: the socket filter drops its outgoing copy.
Status Capture(const Context& ctx, Engine* engine, const std::string& interface,
               std::string_view source, std::string_view filter,
               const CaptureOptions& options = {});

}  // namespace vtl::analyzer
