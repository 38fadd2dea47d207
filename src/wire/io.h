// Reading and writing length-prefixed frames: a 4-byte big-endian length N
// (1..1048576) followed by N bytes of one protobuf-encoded Frame. Files and
// socket conversations carry the same bytes: frames back to back, nothing
// else.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "wire/frame.h"

namespace vtl::wire {

// A source of bytes. ReadSome returns 0 only at the end of input.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> ReadSome(char* buf, size_t n) = 0;
};

// A sink of bytes. WriteSome may accept fewer bytes than offered; 0 bytes
// without an error makes Write fail with "short write".
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> WriteSome(const char* buf, size_t n) = 0;
};

// Reads a file descriptor (not owned). With a context, a read that waits
// gives up when the context is cancelled or its deadline passes.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd, const Context* ctx = nullptr) : fd_(fd), ctx_(ctx) {}
  Result<size_t> ReadSome(char* buf, size_t n) override;

 private:
  int fd_;
  const Context* ctx_;
};

// Writes a file descriptor (not owned). Sockets are written without raising
// SIGPIPE. With a deadline set, a write still waiting at the deadline fails
// with "i/o timeout" (ErrorKind::kDeadline).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd);
  Result<size_t> WriteSome(const char* buf, size_t n) override;
  void SetDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

 private:
  int fd_;
  bool socket_;
  std::optional<Clock::time_point> deadline_;
};

// Reads from memory.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<size_t> ReadSome(char* buf, size_t n) override;
  size_t remaining() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Appends to a string.
class StringWriter : public Writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  Result<size_t> WriteSome(const char* buf, size_t n) override {
    out_.append(buf, n);
    return n;
  }

 private:
  std::string& out_;
};

// Buffers another reader (64 KiB), for files and pipes read frame by frame.
// It may read ahead of the frame being decoded, so it is not for sockets
// that change hands between frames.
class BufferedReader : public Reader {
 public:
  explicit BufferedReader(Reader& src, size_t capacity = 64 * 1024);
  Result<size_t> ReadSome(char* buf, size_t n) override;

 private:
  Reader& src_;
  std::unique_ptr<char[]> buf_;
  size_t capacity_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The length prefix followed by the encoded frame, in one buffer. Fails with
// "frame exceeds limit" when the encoding is empty or over 1 MiB.
Result<std::string> Encode(const Frame& frame);

// Encodes and writes the whole frame, continuing after partial writes.
Status Write(Writer& w, const Frame& frame);

// Reads one frame and checks its version. At a frame boundary the end of
// input is the clean end (ErrorKind::kEndOfStream); input that ends inside a
// frame, prefix or body, is "unexpected end of stream". Other failures:
// "invalid frame length N", the protobuf decoding error, "unsupported stream
// version V". Nothing but the version is checked.
Result<Frame> Read(Reader& r);
// The same, decoding into a caller's frame so that its storage is reused.
Status ReadInto(Reader& r, Frame& frame);

}  // namespace vtl::wire
