// The analyzer's side of the packet recorder: hands engine and network
// input calls to a recording::Recorder.
#pragma once

#include <memory>

#include "analyzer/recorder.h"
#include "recording/recorder.h"

namespace vtl::analyzer {

// Forwards each analyzer call one to one to a recording::Recorder, renaming Open and Close to
// OpenConnection and CloseConnection and repacking PacketInfo into PacketMeta field by field.
class ArchiveRecorder final : public Recorder {
 public:
  explicit ArchiveRecorder(recording::Recorder* r) : r_(r) {}

  void Open(const std::string& id, const wire::Frame& open, std::string_view source) override {
    r_->OpenConnection(id, open, source);
  }
  void Packet(const std::string& id, std::span<const uint8_t> data,
              const PacketInfo& info) override {
    r_->Packet(id, data,
               recording::PacketMeta{info.timestamp_ns, info.captured_length, info.length,
                                     info.link_type});
  }
  void Frame(const wire::Frame& frame) override { r_->Frame(frame); }
  void Close(const std::string& id, bool incomplete, int64_t timestamp_ns) override {
    r_->CloseConnection(id, incomplete, timestamp_ns);
  }
  void MarkIncomplete(const std::string& id, std::string_view issue) override {
    r_->MarkIncomplete(id, issue);
  }
  void Loss() override { r_->Loss(); }
  // The one call that becomes two: the named counter is bumped first, then a loss is reported.
  void FragmentBufferDrop() override {
    r_->Count("fragment_buffer_drops");
    r_->Loss();
  }
  bool WantsSource(std::string_view source) const override { return r_->WantsSource(source); }
  std::map<std::string, uint64_t> Counters() const override { return r_->Counters(); }
  nlohmann::json Snapshot() const override { return r_->Snapshot(); }

 private:
  // Dereferenced on every call, so it must be non-null and outlive this object.
  recording::Recorder* r_;
};

}  // namespace vtl::analyzer
