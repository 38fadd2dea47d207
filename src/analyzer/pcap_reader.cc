/*
 * Reads classic pcap records from a stdio file or from a byte span, both through one Read
 * primitive that returns views. ReadHeader must run first, because it fixes the byte order,
 * timestamp resolution, snap length and link type. Next then takes one 16-byte record header and
 * its captured bytes per call. In file mode every view points into the shared buf_, so it lasts
 * only until the next Read.
 */
#include "analyzer/pcap_reader.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace vtl::analyzer {
namespace {

constexpr uint32_t kMagicMicro = 0xA1B2C3D4;
constexpr uint32_t kMagicNano = 0xA1B23C4D;
constexpr uint32_t kMagicPcapng = 0x0A0D0D0A;
constexpr size_t kFileHeader = 24;
constexpr size_t kRecordHeader = 16;

uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }

}  // namespace

// Delegates to move assignment; the default member initializers leave file_ null, so that
// assignment has nothing of its own to close.
PcapReader::PcapReader(PcapReader&& o) noexcept { *this = std::move(o); }

PcapReader& PcapReader::operator=(PcapReader&& o) noexcept {
  if (this != &o) {
    if (file_ != nullptr) std::fclose(file_);
    name_ = std::move(o.name_);
    // Nulling the source's handle keeps its destructor from closing the file now owned here.
    file_ = std::exchange(o.file_, nullptr);
    memory_ = o.memory_;
    offset_ = o.offset_;
    buf_ = std::move(o.buf_);
    link_ = o.link_;
    snaplen_ = o.snaplen_;
    nanosecond_ = o.nanosecond_;
    swapped_ = o.swapped_;
    packets_ = o.packets_;
  }
  return *this;
}

PcapReader::~PcapReader() {
  if (file_ != nullptr) std::fclose(file_);
}

Result<PcapReader> PcapReader::Open(const std::string& path) {
  PcapReader r;
  r.name_ = path;
  // The "e" mode is the glibc flag for close-on-exec.
  r.file_ = std::fopen(path.c_str(), "rbe");
  if (r.file_ == nullptr) return Err(SysError("open", path, errno));
  // Large sequential reads; the packets are copied out of stdio's buffer once.
  std::setvbuf(r.file_, nullptr, _IOFBF, 1 << 20);
  if (auto s = r.ReadHeader(); !s) return Err(s.error());
  return r;
}

Result<PcapReader> PcapReader::FromMemory(Bytes data, std::string name) {
  PcapReader r;
  r.name_ = std::move(name);
  r.memory_ = data;
  if (auto s = r.ReadHeader(); !s) return Err(s.error());
  return r;
}

uint32_t PcapReader::U32(const uint8_t* p) const {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return swapped_ ? Swap32(v) : v;
}

Result<Bytes> PcapReader::Read(size_t n) {
  if (file_ == nullptr) {
    // offset_ never passes memory_.size(), so this subtraction cannot wrap; the view is cut from
    // memory_ with no copy.
    size_t have = std::min(n, memory_.size() - offset_);
    Bytes out = memory_.subspan(offset_, have);
    offset_ += have;
    return out;
  }
  if (buf_.size() < n) buf_.resize(n);
  // A short count without ferror means end of file, and the caller sees fewer bytes than it asked
  // for.
  size_t got = std::fread(buf_.data(), 1, n, file_);
  if (got < n && std::ferror(file_)) return Err(SysError("read", name_, errno));
  offset_ += got;
  return Bytes(buf_.data(), got);
}

Status PcapReader::ReadHeader() {
  auto h = Read(kFileHeader);
  if (!h) return Err(h.error());
  const uint8_t* p = h->data();
  // With fewer than four bytes the magic is not checked, and the size check below reports a
  // truncated header.
  if (h->size() >= 4) {
    uint32_t magic;
    std::memcpy(&magic, p, 4);
    if (magic == kMagicMicro || magic == kMagicNano) {
      swapped_ = false;
    } else if (Swap32(magic) == kMagicMicro || Swap32(magic) == kMagicNano) {
      swapped_ = true;
    } else if (magic == kMagicPcapng) {
      return Err(name_ + ": pcapng files are not supported");
    } else {
      return Err(name_ + ": not a pcap file");
    }
    nanosecond_ = (swapped_ ? Swap32(magic) : magic) == kMagicNano;
  }
  if (h->size() < kFileHeader) return Err(name_ + ": truncated pcap file header");
  // The two 16-bit version fields follow the file's byte order as well.
  uint16_t major, minor;
  std::memcpy(&major, p + 4, 2);
  std::memcpy(&minor, p + 6, 2);
  if (swapped_) {
    major = __builtin_bswap16(major);
    minor = __builtin_bswap16(minor);
  }
  if (major != 2) {
    return Err(name_ + ": unsupported pcap version " + std::to_string(major) + "." +
               std::to_string(minor));
  }
  snaplen_ = U32(p + 16);
  // The link type is the low 16 bits; the upper bits describe a frame check
  // sequence, which this reader does not expect.
  uint32_t link = U32(p + 20) & 0xFFFF;
  if (!SupportedLinkType(link)) {
    return Err(name_ + ": unsupported link type " + std::to_string(link));
  }
  link_ = static_cast<LinkType>(link);
  return Ok();
}

Result<bool> PcapReader::Next(PcapPacket* out) {
  const size_t at = offset_;
  auto h = Read(kRecordHeader);
  if (!h) return Err(h.error());
  if (h->empty()) return false;
  if (h->size() < kRecordHeader) {
    return Err(name_ + ": truncated packet record at offset " + std::to_string(at));
  }
  const uint8_t* p = h->data();
  const uint32_t sec = U32(p);
  const uint32_t sub = U32(p + 4);
  const uint32_t captured = U32(p + 8);
  const uint32_t length = U32(p + 12);
  // This is checked before reading, so a corrupt length fails at once instead of growing buf_.
  if (captured > kMaxPcapRecordBytes) {
    return Err(name_ + ": packet record at offset " + std::to_string(at) + " claims " +
               std::to_string(captured) + " bytes");
  }
  // This Read reuses buf_ and invalidates h, so every header field has to be copied out above
  // first.
  auto data = Read(captured);
  if (!data) return Err(data.error());
  if (data->size() < captured) {
    return Err(name_ + ": truncated packet record at offset " + std::to_string(at));
  }
  // For example, sec 1 and sub 500 in a microsecond file give 1,000,500,000 ns.
  out->ci.timestamp_ns = static_cast<int64_t>(sec) * 1'000'000'000 +
                         static_cast<int64_t>(sub) * (nanosecond_ ? 1 : 1000);
  out->ci.captured = captured;
  out->ci.length = length;
  out->ci.ifindex = 0;
  out->data = *data;
  ++packets_;
  return true;
}

}  // namespace vtl::analyzer
