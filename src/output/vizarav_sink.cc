/*
 * Turns events into lines of the gateway's line protocol and posts each batch over HTTP with
 * libcurl. Deliver maps events into the reused lines_ and calls WriteLines, which builds the
 * endpoint from url_ and token_, joins AppendLine output into one body and performs one POST. The
 * header callback captures Retry-After, the body callback only counts bytes, and the progress
 * callback aborts on cancellation. A non-2xx status becomes a RetryError whose delay comes from
 * RetryDelay.
 */
#include "output/vizarav_sink.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/json.h"

namespace vtl::output {

std::string EscapeTag(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case ' ': out.append("\\ "); break;
      case ',': out.append("\\,"); break;
      case '=': out.append("\\="); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Inside the quotes only backslash, quote and line breaks are escaped; spaces, commas and equals
// signs pass through unchanged.
std::string QuoteFieldString(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 2);
  out.push_back('"');
  for (char c : v) {
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case '"': out.append("\\\""); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

void AppendLine(std::string& out, const LineEvent& ev) {
  out.append("vantorel,sensor_id=").append(EscapeTag(ev.sensor_id));
  out.append(",rule_id=").append(EscapeTag(ev.rule_id));
  out.append(",service=").append(EscapeTag(ev.service.empty() ? "unknown" : ev.service));
  out.append(",protocol=").append(EscapeTag(ev.protocol.empty() ? "unknown" : ev.protocol));
  out.append(" message=").append(QuoteFieldString(ev.json));
  out.append(",status=").append(QuoteFieldString(ev.severity));
  out.append(",event_id=").append(QuoteFieldString(ev.id));
  out.push_back(' ');
  AppendJSONInt(out, ev.timestamp_ns);
  out.push_back('\n');
}

std::chrono::seconds RetryDelay(long status, std::optional<std::string_view> retry_after,
                                std::time_t now) {
  using std::chrono::seconds;
  // 400, 401 and 403 wait 5 minutes; every other non-2xx status, redirects and server errors
  // included, waits 1 s unless Retry-After says otherwise.
  seconds delay = (status == 400 || status == 401 || status == 403) ? seconds(300) : seconds(1);
  if (retry_after) {
    std::string v(*retry_after);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
    // Both ends are trimmed because OnHeader keeps everything after the colon, including the
    // leading space and the line's trailing CR LF.
    size_t b = 0;
    while (b < v.size() && std::isspace(static_cast<unsigned char>(v[b]))) ++b;
    v = v.substr(b);
    bool digits = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      // Anything past the cap saturates; a value of 0 keeps the default.
      long long n = v.size() > 9 ? 1000000000LL : std::stoll(v);
      if (n > 0) delay = seconds(n);
    } else if (!v.empty()) {
      // curl_getdate returns -1 for text it cannot parse, which is never later than now, so junk
      // keeps the default.
      std::time_t when = curl_getdate(v.c_str(), nullptr);
      if (when > now) delay = seconds(when - now);
    }
  }
  return std::min(delay, seconds(3600));
}

namespace {

// Each wrapper frees its libcurl handle at scope exit, so early returns in WriteEndpoint and
// WriteLines release it.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
};

struct CurlEasy {
  CURL* h = curl_easy_init();
  ~CurlEasy() { curl_easy_cleanup(h); }
};

struct CurlHeaders {
  curl_slist* h = nullptr;
  ~CurlHeaders() { curl_slist_free_all(h); }
};

struct Response {
  size_t body_bytes = 0;
  bool body_capped = false;
  std::optional<std::string> retry_after;
};

constexpr size_t kMaxBody = 65536;

// The body is only counted, never stored; past 64 KiB, returning 0 makes libcurl stop with a write
// error, which WriteLines does not count as a failure.
size_t OnBody(char*, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  size_t len = size * n;
  r->body_bytes += len;
  if (r->body_bytes > kMaxBody) {
    r->body_capped = true;
    return 0;  // stop reading; the status is already known
  }
  return len;
}

// Called once per header line, status line included; the name is matched case-insensitively and
// the raw rest of the line is kept for RetryDelay to trim.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  std::string_view line(data, size * n);
  constexpr std::string_view kName = "retry-after:";
  if (line.size() > kName.size()) {
    std::string head(line.substr(0, kName.size()));
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (head == kName) r->retry_after = std::string(line.substr(kName.size()));
  }
  return size * n;
}

// A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which FailureKind reports
// as cancelled.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->Cancelled() ? 1 : 0;
}

const char* FailureKind(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return "timeout";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "resolve";
    case CURLE_COULDNT_CONNECT: return "connect";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return "tls";
    case CURLE_ABORTED_BY_CALLBACK: return "cancelled";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: return "connection";
    default: return "transport";
  }
}

}  // namespace

// Example: a base path of /base/ becomes /base/v1/write/logging, and a URL with no path, read back
// as /, becomes just /v1/write/logging.
Result<std::string> WriteEndpoint(const std::string& base_url, const std::string& token) {
  CurlUrl u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, base_url.c_str(), 0) != CURLUE_OK)
    return Err("invalid Vizarav endpoint");
  char* path = nullptr;
  std::string p;
  if (curl_url_get(u.h, CURLUPART_PATH, &path, 0) == CURLUE_OK && path) {
    p = path;
    curl_free(path);
  }
  while (!p.empty() && p.back() == '/') p.pop_back();
  p += "/v1/write/logging";
  if (curl_url_set(u.h, CURLUPART_PATH, p.c_str(), 0) != CURLUE_OK)
    return Err("invalid Vizarav endpoint");
  curl_url_set(u.h, CURLUPART_QUERY, nullptr, 0);
  std::string precision = "precision=ns";
  std::string tok = "token=" + token;
  // The value after the equals sign is URL-encoded, so an ampersand in the token becomes %26 and
  // cannot start another parameter.
  if (curl_url_set(u.h, CURLUPART_QUERY, precision.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE) !=
          CURLUE_OK ||
      curl_url_set(u.h, CURLUPART_QUERY, tok.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE) !=
          CURLUE_OK)
    return Err("invalid Vizarav endpoint");
  char* full = nullptr;
  if (curl_url_get(u.h, CURLUPART_URL, &full, 0) != CURLUE_OK || !full)
    return Err("invalid Vizarav endpoint");
  std::string out = full;
  curl_free(full);
  return out;
}

Status VizaravSink::WriteLines(const Context& ctx, const std::vector<LineEvent>& events,
                               RetryError* retry) {
  auto endpoint = WriteEndpoint(url_, token_);
  if (!endpoint) return Err(endpoint.error());
  std::string body;
  for (const auto& ev : events) AppendLine(body, ev);

  CurlEasy easy;
  CurlHeaders headers;
  headers.h = curl_slist_append(nullptr, "Content-Type: text/plain; charset=utf-8");
  if (!easy.h || !headers.h) return Err("cannot create Vizarav request");
  Response resp;
  CURL* h = easy.h;
  curl_easy_setopt(h, CURLOPT_URL, endpoint->c_str());
  // Redirects are not followed, so a 3xx answer comes back as a plain non-2xx status and is
  // retried after 1 s.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.h);
  // libcurl does not copy POSTFIELDS, so body has to live until curl_easy_perform returns, as this
  // local does.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp);
  // Progress reporting must be switched on for OnProgress, and with it cancellation, to run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  CURLcode rc = curl_easy_perform(h);
  // A write error from the body cap still means the status line was received, so the status is
  // read as usual.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && resp.body_capped)) {
    // Only the kind of failure: the library's text may repeat the address,
    // which carries the token.
    return Err(std::string("Vizarav request failed (") + FailureKind(rc) + ")");
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status <= 299) return Ok();
  RetryError re;
  re.status = status;
  re.after = RetryDelay(status, resp.retry_after, std::time(nullptr));
  if (retry) *retry = re;
  return Err("Vizarav returned HTTP " + std::to_string(status));
}

Status VizaravSink::Deliver(const Context& ctx, std::span<const model::Event> events,
                            std::chrono::seconds* retry_after) {
  lines_.clear();
  for (const auto& e : events)
    lines_.push_back({e.sensor_id, e.rule_id, e.service, e.protocol, e.severity, e.id,
                      e.timestamp_ns, model::EncodeEvent(e)});
  RetryError retry;
  auto st = WriteLines(ctx, lines_, &retry);
  // retry.status stays 0 after transport failures, so only a real HTTP answer overwrites the
  // caller's delay.
  if (!st && retry.status != 0 && retry_after) *retry_after = retry.after;
  return st;
}

}  // namespace vtl::output
