// Delivery to the Vizarav ingestion gateway: one POST per batch, one line of
// line protocol per event.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "output/sink.h"

namespace vtl::output {

// What the gateway's line needs from an event; the message field carries the
// whole event's JSON encoding.
struct LineEvent {
  std::string sensor_id, rule_id, service, protocol, severity, id;
  int64_t timestamp_ns = 0;
  std::string json;  // the event's JSON encoding
};

// Appends one line (with its line feed) of the gateway's line protocol.
void AppendLine(std::string& out, const LineEvent& ev);
std::string EscapeTag(std::string_view v);
std::string QuoteFieldString(std::string_view v);

// The delay before retrying after a non-2xx answer: 300 s for 400, 401 and
// 403, 1 s otherwise; a positive whole-second Retry-After or a future HTTP
// date replaces it; never more than 3600 s.
std::chrono::seconds RetryDelay(long status, std::optional<std::string_view> retry_after,
                                std::time_t now);

// A non-2xx answer: "Vizarav returned HTTP %d".
struct RetryError {
  long status = 0;
  std::chrono::seconds after{0};
};

// The request address: base URL path without trailing slashes, plus
// "/v1/write/logging", with the query "precision=ns&token=...".
Result<std::string> WriteEndpoint(const std::string& base_url, const std::string& token);

class VizaravSink final : public Sink {
 public:
  static constexpr const char* kName = "vizarav";

  VizaravSink(std::string url, std::string token) : url_(std::move(url)), token_(std::move(token)) {}

  // Sends one batch. On a non-2xx answer, *retry (when given) receives the
  // status and delay and the error is "Vizarav returned HTTP %d".
  Status WriteLines(const Context& ctx, const std::vector<LineEvent>& events,
                    RetryError* retry = nullptr);

  std::string_view name() const override { return kName; }
  // One POST of the whole batch; a non-2xx answer stores its delay in
  // *retry_after.
  Status Deliver(const Context& ctx, std::span<const model::Event> events,
                 std::chrono::seconds* retry_after) override;
  // Nothing is held between batches.
  void Close() override {}

 private:
  std::string url_;
  std::string token_;
  std::vector<LineEvent> lines_;  // reused by Deliver
};

}  // namespace vtl::output
