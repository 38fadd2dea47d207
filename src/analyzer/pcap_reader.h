// Reader of classic PCAP files: microsecond and nanosecond timestamps, either
// byte order. PCAP-NG is not read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "analyzer/packet.h"
#include "base/error.h"

namespace vtl::analyzer {

// Records may carry more than the header's snap length claims (some writers
// leave it 0 or too small); anything above this is a corrupt length.
inline constexpr uint32_t kMaxPcapRecordBytes = 256 * 1024;

struct PcapPacket {
  CaptureInfo ci;  // captured < length: the writer's snap length cut the packet
  Bytes data;      // valid until the next call of Next
};

class PcapReader {
 public:
  // Opens a file and reads its header. Fails with "<path>: not a pcap file",
  // "<path>: pcapng files are not supported", "<path>: truncated pcap file
  // header", "<path>: unsupported pcap version M.N" or "<path>: unsupported
  // link type N".
  static Result<PcapReader> Open(const std::string& path);
  // The same over bytes in memory (name stands for the path in messages);
  // packets are views into data.
  static Result<PcapReader> FromMemory(Bytes data, std::string name);

  PcapReader(PcapReader&&) noexcept;
  PcapReader& operator=(PcapReader&&) noexcept;
  ~PcapReader();

  // Reads the next record: true with a packet, false at the clean end of the
  // file. A file cut inside a record fails with "<path>: truncated packet
  // record at offset N"; a record longer than kMaxPcapRecordBytes with
  // "<path>: packet record at offset N claims M bytes". Every packet before
  // the fault has been returned.
  Result<bool> Next(PcapPacket* out);

  LinkType link_type() const { return link_; }
  uint32_t snap_length() const { return snaplen_; }
  bool nanosecond() const { return nanosecond_; }
  bool swapped() const { return swapped_; }
  uint64_t packets() const { return packets_; }

 private:
  PcapReader() = default;
  Status ReadHeader();
  // Up to n more bytes of input; fewer only at the end of the input.
  Result<Bytes> Read(size_t n);
  uint32_t U32(const uint8_t* p) const;

  std::string name_;
  std::FILE* file_ = nullptr;
  Bytes memory_;
  size_t offset_ = 0;  // bytes consumed
  std::vector<uint8_t> buf_;
  LinkType link_ = LinkType::kEthernet;
  uint32_t snaplen_ = 0;
  bool nanosecond_ = false;
  bool swapped_ = false;
  uint64_t packets_ = 0;
};

}  // namespace vtl::analyzer
