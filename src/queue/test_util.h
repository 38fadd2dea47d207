// Helpers shared by the queue tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/testing/temp_dir.h"
#include "model/record.h"
#include "queue/wal_format.h"

namespace vtl::queue::testing {

using TempDir = vtl::testutil::TempDir;

// Reads the whole file as raw bytes, with no newline translation.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file's contents with data, truncating whatever was there before.
inline void Spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Every field except the ID, timestamp and message is fixed, so tests differ only in these three.
inline model::Event MakeEvent(const std::string& id, int64_t ts = 1700000000000000000,
                              std::string message = "m") {
  model::Event e;
  e.id = id;
  e.timestamp_ns = ts;
  e.name = "slow_request";
  e.rule_id = "r1";
  e.rule_version = "v1";
  e.sensor_id = "s1";
  e.severity = "warning";
  e.message = std::move(message);
  return e;
}

// An event whose JSON encoding is exactly n bytes.
inline model::Event EventOfSize(const std::string& id, size_t n) {
  // Encodes the event with an empty message to find the base size, then pads the message with n -
  // base 'x' characters. n must be at least that base size.
  model::Event e = MakeEvent(id, 1700000000000000000, "");
  size_t base = model::EncodeEvent(e).size();
  e.message.assign(n - base, 'x');
  return e;
}

// A complete frame around a hand-made body.
inline std::string RawFrame(const std::string& body) {
  // The zeroed header buffer is filled by EncodeFrameHeader from the body.
  std::string f(wal::kFrameHeaderSize, '\0');
  wal::EncodeFrameHeader(f.data(), body);
  return f + body;
}

inline std::string U32(uint32_t v) {
  std::string s;
  wal::PutU32(s, v);
  return s;
}

// A body field: its length as a U32, followed by its bytes.
inline std::string Bytes(const std::string& b) { return U32(static_cast<uint32_t>(b.size())) + b; }

}  // namespace vtl::queue::testing
