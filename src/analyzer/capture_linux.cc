/*
 * Runs a live capture: Capture opens a Ring (an AF_PACKET socket with a loopback deduplication
 * filter and a TPACKET_V3 receive ring mapped into memory), then loops taking filled blocks,
 * feeding every packet in place to a Network input through FeedBlock and handing each block back
 * to the kernel. Blocks are visited strictly in ring order through current_, so a block must be
 * released before the next one is looked at. About once a second the kernel's drop counter is read
 * and the input is flushed with the wall clock. When the context is cancelled or the socket fails,
 * the input is closed; the Ring's destructor unmaps the ring and closes the socket on every path.
 */
#include "analyzer/capture_linux.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "analyzer/filter.h"
#include "analyzer/network.h"
#include "base/strings.h"

namespace vtl::analyzer {

namespace {

// The socket and its mapped ring, released on every exit.
class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    if (map_ != MAP_FAILED) munmap(map_, size_);
    if (fd_ >= 0) close(fd_);
  }

  // The order matters: the socket starts with protocol 0, then gets its filter, version and ring,
  // then is mapped, and is bound last, so the first packet to arrive has already passed the filter
  // into a ready ring.
  Status Open(const std::string& interface, const CaptureOptions& o) {
    const std::string what = "live capture on " + Quote(interface);
    // An ifindex of 0 in the bind below means every interface.
    int ifindex = 0;  // "any": every interface
    if (interface != "any") {
      ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
      if (ifindex == 0) return Err(what + ": no such interface");
    }
    // Protocol 0 receives nothing until the bind below, so no packet of
    // another interface slips into the ring before the filter and the bind.
    fd_ = socket(AF_PACKET, SOCK_RAW, 0);
    if (fd_ < 0) return Err(SysError("socket", what, errno));

    auto loopbacks = LoopbackInterfaces();
    if (!loopbacks) return Err(loopbacks.error().Wrap(what + ": "));
    auto prog = LoopbackDedupProgram(*loopbacks, o.snap_length);
    if (!prog) return Err(prog.error().Wrap(what + ": "));
    // sock_fprog holds the instruction count as an unsigned short, so the program size is narrowed
    // here.
    sock_fprog fprog{static_cast<unsigned short>(prog->size()), prog->data()};
    if (setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof(fprog)) != 0) {
      return Err(SysError("attach socket filter", what, errno));
    }
    // The version must be chosen before PACKET_RX_RING, because the kernel refuses to change it
    // once a ring exists.
    int version = TPACKET_V3;
    if (setsockopt(fd_, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0) {
      return Err(SysError("set TPACKET_V3", what, errno));
    }
    tpacket_req3 req{};
    req.tp_block_size = o.block_size;
    req.tp_block_nr = o.block_count;
    req.tp_frame_size = o.frame_size;
    // The kernel requires frames per block times block count; with the defaults that is 1 MiB /
    // 256 KiB = 4 frames, times 16 blocks = 64. The integer division truncates, so block_size
    // should be a multiple of frame_size.
    req.tp_frame_nr = o.block_size / o.frame_size * o.block_count;
    // A partly filled block is handed to user space after this many milliseconds, so sparse
    // traffic still arrives promptly.
    req.tp_retire_blk_tov = o.block_timeout_ms;
    if (setsockopt(fd_, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) != 0) {
      return Err(SysError("set up the receive ring", what, errno));
    }
    // The cast happens before the multiply so the size cannot overflow 32 bits; the defaults give
    // 1 MiB × 16 = 16 MiB.
    size_ = static_cast<size_t>(o.block_size) * o.block_count;
    // MAP_LOCKED keeps the ring resident so the kernel's writes and our reads do not fault.
    map_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, fd_, 0);
    if (map_ == MAP_FAILED) {
      // Locking may be refused by RLIMIT_MEMLOCK; the ring works unlocked.
      map_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    }
    if (map_ == MAP_FAILED) return Err(SysError("map the receive ring", what, errno));
    // These are set only after the mapping succeeds; Block and Release depend on them.
    block_size_ = o.block_size;
    blocks_ = o.block_count;

    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    addr.sll_ifindex = ifindex;
    // Binding with ETH_P_ALL is what starts delivery into the ring.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      return Err(SysError("bind", what, errno));
    }
    // Statistics count from here on.
    ReadDrops();
    // what_ names the capture in errors from NextBlock.
    what_ = what;
    return Ok();
  }

  // Waits up to timeout_ms for the next filled block; nullptr on a timeout.
  Result<tpacket_block_desc*> NextBlock(int timeout_ms) {
    // Only the current block is checked, because the kernel fills blocks in ring order.
    auto* block = Block(current_);
    // A block that is already filled is returned without a system call.
    if (Filled(block)) return block;
    pollfd p{fd_, POLLIN | POLLERR, 0};
    int n = poll(&p, 1, timeout_ms);
    if (n < 0) {
      // An interrupted poll counts as a timeout, so the caller gets to check for cancellation.
      if (errno == EINTR) return nullptr;
      return Err(SysError("poll", what_, errno));
    }
    // Reading SO_ERROR also clears the pending error; if it is zero, the block check below still
    // runs.
    if (n > 0 && (p.revents & POLLERR) != 0) {
      int err = 0;
      socklen_t len = sizeof(err);
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return Err(SysError("read", what_, err));
    }
    // The block is checked again because poll may have returned for readable data.
    if (Filled(block)) return block;
    return nullptr;
  }

  // Hands the current block back to the kernel.
  void Release(tpacket_block_desc* block) {
    // The release store makes every read of this block's packets happen before the kernel can see
    // the block as free and overwrite it.
    __atomic_store_n(&block->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    // blocks_ is nonzero once Open has succeeded, so the modulo wraps from the last block back to
    // block 0.
    current_ = (current_ + 1) % blocks_;
  }

  // Packets the kernel dropped since the previous read (reading resets them).
  uint64_t ReadDrops() {
    tpacket_stats_v3 st{};
    socklen_t len = sizeof(st);
    // A failed read is reported as no drops.
    if (getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0) return 0;
    return st.tp_drops;
  }

 private:
  tpacket_block_desc* Block(uint32_t i) {
    auto* base = static_cast<uint8_t*>(map_);
    // Block i starts i × block_size_ bytes into the mapping; for example, block 3 with 1 MiB
    // blocks starts at 3 MiB.
    return reinterpret_cast<tpacket_block_desc*>(base + static_cast<size_t>(i) * block_size_);
  }
  // The kernel hands a block over by its status; what it wrote before is
  // visible after an acquiring read of it.
  static bool Filled(tpacket_block_desc* b) {
    return (__atomic_load_n(&b->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) != 0;
  }

  int fd_ = -1;
  void* map_ = MAP_FAILED;
  size_t size_ = 0;
  uint32_t block_size_ = 0;
  uint32_t blocks_ = 0;
  uint32_t current_ = 0;
  std::string what_;
};

// Devices without a link-layer header hand over bare IP packets.
LinkType LinkOf(uint16_t hatype) {
  // Only the hardware types listed here are taken as raw IP; every other type is read as Ethernet.
  switch (hatype) {
    case ARPHRD_NONE:
    case ARPHRD_RAWIP:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_IPGRE:
    case ARPHRD_PPP:
      return LinkType::kRaw;
    default:
      return LinkType::kEthernet;
  }
}

// Walks the block's packets in place: the first one is at offset_to_first_pkt, and each later one
// is tp_next_offset bytes after the one before it.
void FeedBlock(Network& net, tpacket_block_desc* block) {
  auto* base = reinterpret_cast<uint8_t*>(block);
  const uint32_t count = block->hdr.bh1.num_pkts;
  uint32_t offset = block->hdr.bh1.offset_to_first_pkt;
  for (uint32_t i = 0; i < count; ++i) {
    auto* h = reinterpret_cast<tpacket3_hdr*>(base + offset);
    // The link-layer address follows the packet header, rounded up to TPACKET alignment, and gives
    // the interface and hardware type.
    auto* ll = reinterpret_cast<sockaddr_ll*>(reinterpret_cast<uint8_t*>(h) +
                                              TPACKET_ALIGN(sizeof(tpacket3_hdr)));
    CaptureInfo ci;
    // For example, tp_sec 2 and tp_nsec 500 give 2'000'000'500 ns.
    ci.timestamp_ns = static_cast<int64_t>(h->tp_sec) * 1'000'000'000 + h->tp_nsec;
    // captured is below length when the snap length cut the packet short.
    ci.captured = h->tp_snaplen;
    ci.length = h->tp_len;
    ci.ifindex = ll->sll_ifindex;
    std::optional<uint16_t> vlan;
    // The kernel strips the VLAN tag from the frame and reports it in the header, flagged by
    // TP_STATUS_VLAN_VALID.
    if ((h->tp_status & TP_STATUS_VLAN_VALID) != 0) vlan = h->hv1.tp_vlan_tci;
    // The bytes point into the ring, which the caller hands back to the kernel only after
    // FeedBlock returns.
    net.Feed(Bytes(reinterpret_cast<uint8_t*>(h) + h->tp_mac, h->tp_snaplen), ci,
             LinkOf(ll->sll_hatype), vlan);
    offset += h->tp_next_offset;
  }
}

int64_t WallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Status Capture(const Context& ctx, Engine* engine, const std::string& interface,
               std::string_view source, std::string_view filter, const CaptureOptions& options) {
  auto net = Network::New(engine, std::string(source), filter);
  if (!net) return Err(net.error());
  Ring ring;
  // If Open fails, the network input is closed before the error is returned, as it is at the end
  // of the loop.
  if (auto st = ring.Open(interface, options); !st) {
    (*net)->Close();
    return st;
  }
  // This runs only after the bind, so a caller waiting on it knows packets are already flowing.
  if (options.ready) options.ready();

  Status result = Ok();
  auto next_tick = Clock::now() + std::chrono::seconds(1);
  while (!ctx.Cancelled()) {
    auto block = ring.NextBlock(options.poll_timeout_ms);
    // A socket error ends the loop, but the input is still closed below.
    if (!block) {
      result = Err(block.error());
      break;
    }
    // A null block means a timeout; the tick check still runs, so flushing keeps going when there
    // is no traffic.
    if (*block != nullptr) {
      FeedBlock(**net, *block);
      ring.Release(*block);
    }
    if (Clock::now() >= next_tick) {
      // The next tick is counted from now rather than from the previous tick, so a slow iteration
      // does not cause a burst of catch-up ticks.
      next_tick = Clock::now() + std::chrono::seconds(1);
      // Only a nonzero drop count is recorded and triggers the loss rule; the flush happens on
      // every tick.
      if (uint64_t drops = ring.ReadDrops(); drops > 0) {
        engine->PacketDrops.fetch_add(drops, std::memory_order_relaxed);
        engine->quality()->Add("capture_kernel_drops", drops);
        (*net)->Loss();
      }
      (*net)->Flush(WallNanos());
    }
  }
  (*net)->Close();
  // This is Ok when the loop ended by cancellation.
  return result;
}

}  // namespace vtl::analyzer
