// What the analyzer hands the packet recorder: connection opens and ends,
// captured packets, plaintext frames of endpoint streams, issues and losses.
// Every call must return at once (the recorder queues and writes on its own
// thread); the engine calls it with a shard lock held.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "wire/frame.h"

namespace vtl::analyzer {

// Capture information of one packet.
struct PacketInfo {
  int64_t timestamp_ns = 0;
  uint32_t captured_length = 0;
  uint32_t length = 0;    // on the wire
  int32_t link_type = 1;  // LINKTYPE_ETHERNET
};

class Recorder {
 public:
  virtual ~Recorder() = default;

  // A connection was opened. open carries the connection's identity with
  // sensor_id and service already defaulted; source is "network" or
  // "endpoint".
  virtual void Open(const std::string& id, const wire::Frame& open, std::string_view source) = 0;
  // One captured packet of a connection (network input only).
  virtual void Packet(const std::string& id, std::span<const uint8_t> data,
                      const PacketInfo& info) = 0;
  // One DATA, DATAGRAM or QUIC_STREAM frame of an endpoint stream.
  virtual void Frame(const wire::Frame& frame) = 0;
  // The analyzer forgot a connection; timestamp_ns is its last frame time.
  virtual void Close(const std::string& id, bool incomplete, int64_t timestamp_ns) = 0;
  // An issue of one connection, such as "input_closed_without_connection_end".
  virtual void MarkIncomplete(const std::string& id, std::string_view issue) = 0;
  // Something meant for the recorder was dropped before it got there.
  virtual void Loss() = 0;
  // The network input's buffer of raw fragment packets was full and dropped
  // a group's packets: counts "fragment_buffer_drops" and one loss.
  virtual void FragmentBufferDrop() = 0;
  // Whether connections of this source ("network" or "endpoint") are recorded.
  virtual bool WantsSource(std::string_view source) const = 0;
  // The recorder's named counters ("queue_drops", ...).
  virtual std::map<std::string, uint64_t> Counters() const = 0;
  // The status snapshot placed under "recording" in the analyzer's status.
  virtual nlohmann::json Snapshot() const = 0;
};

// Recording disabled: takes everything and keeps nothing.
class NullRecorder final : public Recorder {
 public:
  void Open(const std::string&, const wire::Frame&, std::string_view) override {}
  void Packet(const std::string&, std::span<const uint8_t>, const PacketInfo&) override {}
  void Frame(const wire::Frame&) override {}
  void Close(const std::string&, bool, int64_t) override {}
  void MarkIncomplete(const std::string&, std::string_view) override {}
  void Loss() override {}
  void FragmentBufferDrop() override {}
  bool WantsSource(std::string_view) const override { return false; }
  std::map<std::string, uint64_t> Counters() const override { return {}; }
  nlohmann::json Snapshot() const override { return DisabledSnapshot(); }

  static nlohmann::json DisabledSnapshot() { return nlohmann::json{{"enabled", false}}; }
};

}  // namespace vtl::analyzer
