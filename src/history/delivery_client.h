// Asks the running event service for one event's delivery receipts on its
// loopback `/delivery` endpoint.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vtl::history {

// Sink name -> "pending", "acknowledged" or "unconfirmed".
using DeliveryState = std::map<std::string, std::string>;

inline constexpr std::chrono::milliseconds kDeliveryTimeout{3000};
inline constexpr size_t kMaxDeliveryBody = 65536;

// GET http://METRICS/delivery?ids=ID (the ID URL-escaped) within the
// timeout, reading at most kMaxDeliveryBody bytes of JSON. Fails with
// "local metrics endpoint is disabled" (empty metrics), "delivery status
// unavailable" (no answer), "delivery status HTTP %d" (any status but 200)
// and "invalid delivery status response" (a body that is too long, not
// JSON or without a map of states for the ID).
Result<DeliveryState> FetchDelivery(const Context& ctx, const std::string& metrics,
                                    const std::string& id,
                                    std::chrono::milliseconds timeout = kDeliveryTimeout);

}  // namespace vtl::history
