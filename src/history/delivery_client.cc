/*
 * Fetches one event's per-sink delivery states from the event service's loopback HTTP endpoint
 * with libcurl and turns the JSON answer into a DeliveryState map. OnBody gathers the response
 * into a Body capped at kMaxDeliveryBody, and OnProgress aborts the transfer once the context
 * reports cancellation. FetchDelivery wires both into one easy handle, runs a single GET, and maps
 * transport, status, size and shape failures onto its fixed error messages.
 */
#include "history/delivery_client.h"

#include <curl/curl.h>

#include <memory>

#include "base/json.h"

namespace vtl::history {

namespace {

// Holds the response so far; too_long records that OnBody refused a chunk, which lets
// FetchDelivery tell an oversized body from other write errors.
struct Body {
  std::string bytes;
  bool too_long = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  const size_t len = size * n;
  // The cap is checked before appending, so bytes never exceeds kMaxDeliveryBody; returning a
  // count other than len makes libcurl end the transfer with CURLE_WRITE_ERROR.
  if (b->bytes.size() + len > kMaxDeliveryBody) {
    b->too_long = true;
    return 0;  // stops the transfer
  }
  b->bytes.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return aborts the transfer, so cancellation takes effect at the next progress
  // callback instead of only at the timeout.
  return static_cast<const Context*>(user)->Cancelled() ? 1 : 0;
}

}  // namespace

Result<DeliveryState> FetchDelivery(const Context& ctx, const std::string& metrics,
                                    const std::string& id, std::chrono::milliseconds timeout) {
  if (metrics.empty()) return Err("local metrics endpoint is disabled");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return Err("delivery status unavailable");
  CURL* h = easy.get();
  // Escaping keeps spaces, commas and ampersands in the ID from splitting or ending the query
  // parameter; "a b,&c" travels as a%20b%2C%26c.
  char* escaped = curl_easy_escape(h, id.data(), static_cast<int>(id.size()));
  if (!escaped) return Err("delivery status unavailable");
  const std::string url = "http://" + metrics + "/delivery?ids=" + escaped;
  curl_free(escaped);

  Body body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Plain HTTP only and no redirects, so the request goes only to the address named by metrics.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // The service listens on loopback; a proxy from the environment must not
  // carry the request elsewhere.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals to enforce the timeout.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // Progress callbacks are off by default; turning them on is what lets OnProgress see a
  // cancellation.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A write error caused by the size cap is let through so that, with status 200, the oversized
  // body is reported as an invalid response rather than as an unavailable service.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body.too_long)) {
    return Err("delivery status unavailable");
  }
  if (status != 200) return Err("delivery status HTTP " + std::to_string(status));
  if (body.too_long) return Err("invalid delivery status response");

  auto doc = ParseJSON(body.bytes);
  if (!doc || !doc->is_object()) return Err("invalid delivery status response");
  auto delivery = doc->find("delivery");
  if (delivery == doc->end() || !delivery->is_object()) {
    return Err("invalid delivery status response");
  }
  // Entries for other IDs and top-level members beside delivery are ignored; an answer without
  // this exact ID fails.
  auto entry = delivery->find(id);
  if (entry == delivery->end() || !entry->is_object()) {
    return Err("invalid delivery status response");
  }
  DeliveryState out;
  // One non-string state fails the whole answer rather than being skipped.
  for (const auto& [sink, state] : entry->items()) {
    if (!state.is_string()) return Err("invalid delivery status response");
    out.emplace(sink, state.get<std::string>());
  }
  return out;
}

}  // namespace vtl::history
