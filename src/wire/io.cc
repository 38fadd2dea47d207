/*
 * Implements the byte sources and sinks for framed streams, and the frame codec that runs on them.
 * Write calls Encode, which checks the string fields, sizes the message and lays out a big-endian
 * prefix and the body in one string, then offers it to a Writer until every byte is taken.
 * ReadInto uses ReadFull to pull exactly four prefix bytes and then exactly N body bytes. It scans
 * the body for invalid UTF-8 in string fields, and only then lets protobuf parse it and checks the
 * version. BufferedReader wraps any Reader and keeps unread bytes between calls.
 */
#include "wire/io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace vtl::wire {
namespace {

// Longest single poll wait in FdReader when it has a context; it bounds how late a cancellation is
// noticed.
constexpr int kCancelPollMs = 100;

// Builds "op: message" from errno with the first letter lowered; for example EPIPE gives "write:
// broken pipe".
std::unexpected<Error> ErrnoError(std::string_view op, int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Err(std::string(op) + ": " + text);
}

// Tagged ErrorKind::kDeadline so that callers can tell a timeout from other write failures.
std::unexpected<Error> Timeout(std::string_view op) {
  return Err(std::string(op) + ": i/o timeout", ErrorKind::kDeadline);
}

// Milliseconds left until the deadline, rounded up; 0 when it has passed.
int RemainingMs(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounding up keeps 0.3 ms left from becoming a zero poll timeout, which would return before the
  // deadline; the cap keeps far deadlines inside int.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// Reads until n bytes arrived or the input ended; returns the count.
Result<size_t> ReadFull(Reader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = r.ReadSome(buf + got, n - got);
    if (!k) return std::unexpected(k.error());
    // A zero count ends the loop early; the caller compares the returned count with n to tell a
    // clean end (0) from a cut (0 < count < n).
    if (*k == 0) break;
    got += *k;
  }
  return got;
}

// The string fields of a Frame. The decoder refuses invalid UTF-8 in any of
// them, so the encoder refuses to produce it.
using StringField = const std::string& (Frame::*)() const;
// Pairs each getter with its proto field name for error text; it must list the same fields as
// IsStringField and StringFieldName so that encoder and decoder agree.
struct NamedStringField {
  const char* name;
  StringField get;
};
constexpr NamedStringField kStringFields[] = {
    {"sensor_id", &Frame::sensor_id},
    {"connection_id", &Frame::connection_id},
    {"protocol", &Frame::protocol},
    {"source_ip", &Frame::source_ip},
    {"destination_ip", &Frame::destination_ip},
    {"service", &Frame::service},
    {"process_executable", &Frame::process_executable},
    {"process_cgroup", &Frame::process_cgroup},
    {"container_id", &Frame::container_id},
    {"kubernetes_namespace", &Frame::kubernetes_namespace},
    {"kubernetes_pod", &Frame::kubernetes_pod},
    {"kubernetes_workload", &Frame::kubernetes_workload},
    {"kubernetes_node", &Frame::kubernetes_node},
};

// Empty strings skip the check; the first bad field in table order is the one reported.
Status CheckStrings(const Frame& frame) {
  for (const auto& f : kStringFields) {
    const std::string& v = (frame.*f.get)();
    if (!v.empty() && !ValidUTF8(v)) {
      return Err(std::string("proto: string field vantorel.v1.Frame.") + f.name +
                 " contains invalid UTF-8");
    }
  }
  return Ok();
}

// Wire field numbers of the string fields listed in kStringFields; the payload (field 9) is bytes
// and is not checked.
bool IsStringField(uint64_t number) {
  return number == 3 || number == 4 || number == 5 || number == 10 || number == 12 ||
         (number >= 19 && number <= 26);
}

// Only called after IsStringField, so the default case stands for field 26.
const char* StringFieldName(uint64_t number) {
  switch (number) {
    case 3:
      return "sensor_id";
    case 4:
      return "connection_id";
    case 5:
      return "protocol";
    case 10:
      return "source_ip";
    case 12:
      return "destination_ip";
    case 19:
      return "service";
    case 20:
      return "process_executable";
    case 21:
      return "process_cgroup";
    case 22:
      return "container_id";
    case 23:
      return "kubernetes_namespace";
    case 24:
      return "kubernetes_pod";
    case 25:
      return "kubernetes_workload";
    default:
      return "kubernetes_node";
  }
}

// Decodes a base-128 varint with the low group first, advancing p. It fails when input ends with
// the high bit still set, or when ten bytes pass without a terminator. Example: bytes a0 06 give
// 0x20 | 6<<7 = 800.
bool ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Checks the string fields of an encoded Frame before the protobuf runtime
// sees them: the runtime refuses invalid UTF-8 too, but logs each refusal,
// and a peer must not be able to write into our log. Structural problems are
// left to the runtime's decoder.
Status CheckEncodedStrings(const uint8_t* p, size_t n) {
  const uint8_t* end = p + n;
  while (p < end) {
    uint64_t tag;
    // Any truncated or malformed structure stops the scan with success, so the protobuf decoder
    // reports it instead.
    if (!ReadVarint(p, end, tag)) return Ok();
    // The low three bits are the wire type and the rest is the field number; tag 0x1a is field 3,
    // type 2.
    uint64_t number = tag >> 3;
    uint64_t len;
    switch (tag & 7) {
      case 0:
        // Varint values are decoded only to skip past them.
        if (!ReadVarint(p, end, len)) return Ok();
        break;
      case 1:
        if (end - p < 8) return Ok();
        p += 8;
        break;
      case 5:
        if (end - p < 4) return Ok();
        p += 4;
        break;
      case 2:
        // Only the length-delimited type can hold a string field; a length running past the body
        // ends the scan.
        if (!ReadVarint(p, end, len) || len > static_cast<uint64_t>(end - p)) return Ok();
        if (IsStringField(number) &&
            !ValidUTF8(std::string_view(reinterpret_cast<const char*>(p), len))) {
          return Err(std::string("proto: string field vantorel.v1.Frame.") +
                     StringFieldName(number) + " contains invalid UTF-8");
        }
        p += len;
        break;
      // Groups (3, 4) and unknown wire types end the scan and are left to the decoder.
      default:
        return Ok();
    }
  }
  return Ok();
}

std::unexpected<Error> UnexpectedEnd() { return Err("unexpected end of stream"); }

}  // namespace

// Without a context this is a plain blocking read(2); EINTR restarts either path.
Result<size_t> FdReader::ReadSome(char* buf, size_t n) {
  while (true) {
    if (ctx_ != nullptr) {
      // Wait in short slices so that cancellation is noticed while the
      // producer is silent.
      if (auto st = ctx_->Check(); !st) return std::unexpected(st.error());
      // Check runs before every poll, so a cancellation is seen within one slice of at most
      // kCancelPollMs; near a deadline the slice shrinks to the time left.
      struct pollfd p = {fd_, POLLIN, 0};
      int timeout = kCancelPollMs;
      if (auto d = ctx_->deadline()) timeout = std::min(timeout, RemainingMs(*d));
      int ready = ::poll(&p, 1, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("read", errno);
      }
      // Nothing ready yet: go back to Check instead of calling read, which could block.
      if (ready == 0) continue;
    }
    // A return of 0 from read is the end of input and is passed up as the count.
    ssize_t k = ::read(fd_, buf, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", errno);
    }
    return static_cast<size_t>(k);
  }
}

// The fd type is probed once here because only sockets take send flags; if fstat fails, the fd is
// written as a plain file.
FdWriter::FdWriter(int fd) : fd_(fd) {
  struct stat st;
  socket_ = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

Result<size_t> FdWriter::WriteSome(const char* buf, size_t n) {
  while (true) {
    if (deadline_) {
      // Each attempt waits at most the time left; a deadline that has already passed fails before
      // the fd is touched.
      int timeout = RemainingMs(*deadline_);
      if (timeout == 0) return Timeout("write");
      struct pollfd p = {fd_, POLLOUT, 0};
      int ready = ::poll(&p, 1, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("write", errno);
      }
      if (ready == 0) return Timeout("write");
    }
    ssize_t k;
    if (socket_) {
      // Without a deadline the send may block; with one it must not, since
      // poll only promised room for some bytes.
      int flags = MSG_NOSIGNAL | (deadline_ ? MSG_DONTWAIT : 0);
      k = ::send(fd_, buf, n, flags);
    } else {
      k = ::write(fd_, buf, n);
    }
    if (k < 0) {
      if (errno == EINTR) continue;
      // With a deadline, a full socket buffer sends the loop back to poll, which times out if no
      // room appears.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && deadline_) continue;
      return ErrnoError("write", errno);
    }
    return static_cast<size_t>(k);
  }
}

Result<size_t> StringReader::ReadSome(char* buf, size_t n) {
  // At the end n is clipped to 0, which callers take as the end of input.
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

BufferedReader::BufferedReader(Reader& src, size_t capacity)
    : src_(src), buf_(std::make_unique_for_overwrite<char[]>(capacity)), capacity_(capacity) {}

Result<size_t> BufferedReader::ReadSome(char* buf, size_t n) {
  // Buffered bytes are served first and the buffer refills only once empty, so bytes never come
  // out of order.
  if (begin_ == end_) {
    // Large reads bypass the buffer.
    if (n >= capacity_) return src_.ReadSome(buf, n);
    auto k = src_.ReadSome(buf_.get(), capacity_);
    if (!k) return k;
    begin_ = 0;
    end_ = *k;
    // An empty refill is the source's end and is reported as such.
    if (end_ == 0) return 0;
  }
  // Example with capacity 7: a 4-byte prefix read fills up to 7 bytes, returns 4 and keeps 3 for
  // the next call.
  size_t k = std::min(n, end_ - begin_);
  std::memcpy(buf, buf_.get() + begin_, k);
  begin_ += k;
  return k;
}

Result<std::string> Encode(const Frame& frame) {
  if (auto st = CheckStrings(frame); !st) return std::unexpected(st.error());
  // ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray relies on, so the
  // frame must not change between the two calls.
  size_t size = frame.ByteSizeLong();
  // An all-default Frame encodes to 0 bytes and is refused, as is anything over 1 MiB.
  if (size < kMinFrameBytes || size > kMaxFrameBytes) return Err("frame exceeds limit");
  // One allocation: the prefix is reserved first and the message written
  // behind it.
  std::string out(kLengthPrefixBytes + size, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  // Big-endian: a size of 1048576 gives 00 10 00 00.
  p[0] = static_cast<uint8_t>(size >> 24);
  p[1] = static_cast<uint8_t>(size >> 16);
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  frame.SerializeWithCachedSizesToArray(p + kLengthPrefixBytes);
  return out;
}

Status Write(Writer& w, const Frame& frame) {
  // Nothing reaches w when Encode fails, so a refused frame leaves no partial bytes behind.
  auto buf = Encode(frame);
  if (!buf) return std::unexpected(buf.error());
  const char* p = buf->data();
  size_t left = buf->size();
  while (left > 0) {
    auto k = w.WriteSome(p, left);
    if (!k) return std::unexpected(k.error());
    // Keeps the loop from spinning on a sink that accepts nothing.
    if (*k == 0) return Err("short write");
    p += *k;
    left -= *k;
  }
  return Ok();
}

Status ReadInto(Reader& r, Frame& frame) {
  uint8_t prefix[kLengthPrefixBytes];
  auto got = ReadFull(r, reinterpret_cast<char*>(prefix), sizeof prefix);
  if (!got) return std::unexpected(got.error());
  // No prefix bytes at all means the input ended between frames, the only clean end.
  if (*got == 0) return Err("end of stream", ErrorKind::kEndOfStream);
  if (*got < sizeof prefix) return UnexpectedEnd();
  uint32_t n = static_cast<uint32_t>(prefix[0]) << 24 | static_cast<uint32_t>(prefix[1]) << 16 |
               static_cast<uint32_t>(prefix[2]) << 8 | static_cast<uint32_t>(prefix[3]);
  // Checked before allocating, so a prefix of ff ff ff ff cannot cause a 4 GiB allocation.
  if (n < kMinFrameBytes || n > kMaxFrameBytes) {
    return Err("invalid frame length " + std::to_string(n));
  }
  // A stream that stops after a length prefix has lost a frame: that is an
  // error, never a clean end.
  auto body = std::make_unique_for_overwrite<char[]>(n);
  got = ReadFull(r, body.get(), n);
  if (!got) return std::unexpected(got.error());
  if (*got < n) return UnexpectedEnd();
  // Runs before ParseFromArray so that invalid UTF-8 is refused without the runtime logging it.
  if (auto st = CheckEncodedStrings(reinterpret_cast<const uint8_t*>(body.get()), n); !st) {
    return st;
  }
  // The int cast is in range because n is at most 1 MiB here.
  if (!frame.ParseFromArray(body.get(), static_cast<int>(n))) {
    return Err("proto: cannot parse invalid wire-format data");
  }
  // A missing version decodes as 0 and is refused here as well.
  if (frame.version() != kStreamVersion) {
    return Err("unsupported stream version " + std::to_string(frame.version()));
  }
  return Ok();
}

Result<Frame> Read(Reader& r) {
  Frame frame;
  if (auto st = ReadInto(r, frame); !st) return std::unexpected(st.error());
  return frame;
}

}  // namespace vtl::wire
