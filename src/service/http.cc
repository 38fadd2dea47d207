#include "service/http.h"

#include <httplib.h>

#include <cctype>
#include <charconv>

#include "base/json.h"
#include "base/strings.h"
#include "service/service.h"

namespace vtl::service {

namespace {

constexpr int kReceiptCapacity = 8192;
constexpr const char* kSemantics =
    "file append or Vizarav HTTP acceptance; expired or unknown receipts are unconfirmed";

void SendJSON(httplib::Response& res, int status, const nlohmann::json& doc) {
  res.status = status;
  res.set_content(EncodeJSON(doc) + "\n", "application/json");
}

void SendText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find(',', i);
    out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

bool IsHexID(const std::string& id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

// Delivery states of the given IDs, or nullopt when the queue does not answer.
std::optional<nlohmann::json> DeliveryOf(Service* s, const std::vector<std::string>& ids) {
  Context ctx = Context().WithTimeout(std::chrono::seconds(1));
  nlohmann::json out = nlohmann::json::object();
  for (const auto& id : ids) {
    auto st = s->queue().DeliveryState(ctx, id);
    if (!st) return std::nullopt;
    nlohmann::json per = nlohmann::json::object();
    for (const auto& [sink, state] : *st) per[sink] = state;
    out[id] = per;
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::Start(Service* s, const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Err("listen tcp " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  std::string port_text = address.substr(colon + 1);
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);

  std::unique_ptr<HttpServer> h(new HttpServer());
  h->server_ = std::make_unique<httplib::Server>();
  auto& srv = *h->server_;
  srv.set_read_timeout(3, 0);
  srv.set_keep_alive_max_count(16);

  auto any = [&](const std::string& path, httplib::Server::Handler fn) {
    srv.Get(path, fn);
    srv.Post(path, fn);
    srv.Put(path, fn);
    srv.Delete(path, fn);
    srv.Patch(path, fn);
    srv.Options(path, fn);
  };
  any("/metrics", [s](const httplib::Request&, httplib::Response& res) {
    res.set_content(s->MetricsText(), "text/plain; version=0.0.4");
  });
  any("/status", [s](const httplib::Request&, httplib::Response& res) {
    SendJSON(res, 200, s->StatusDocument());
  });
  any("/readyz", [s](const httplib::Request&, httplib::Response& res) {
    auto doc = s->StatusDocument();
    SendJSON(res, doc["ready"].get<bool>() ? 200 : 503, doc);
  });
  any("/healthz", [s](const httplib::Request&, httplib::Response& res) {
    if (s->queue().Stats(Context().WithTimeout(std::chrono::seconds(5)))) {
      res.set_content("ok\n", "text/plain; charset=utf-8");
    } else {
      SendText(res, 503, "queue unavailable");
    }
  });
  any("/business", [s](const httplib::Request&, httplib::Response& res) {
    SendJSON(res, 200, s->business().Snapshot(50));
  });
  any("/delivery", [s](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET") return SendText(res, 405, "GET required");
    std::string raw = req.has_param("ids") ? req.get_param_value("ids") : "";
    auto ids = SplitCommas(raw);
    if (raw.empty() || raw.size() >= 528 || ids.size() > 16)
      return SendText(res, 400, "select 1..16 event IDs");
    for (const auto& id : ids)
      if (!IsHexID(id)) return SendText(res, 400, "invalid event ID");
    auto delivery = DeliveryOf(s, ids);
    if (!delivery) return SendText(res, 503, "delivery state unavailable");
    SendJSON(res, 200,
             {{"delivery", *delivery}, {"receipt_capacity", kReceiptCapacity}, {"semantics", kSemantics}});
  });
  if (s->verification()) {
    any("/verification", [s](const httplib::Request& req, httplib::Response& res) {
      uint64_t after = 0;
      std::string after_text = req.has_param("after") ? req.get_param_value("after") : "";
      std::string service = req.get_param_value("service");
      std::string ids_text = req.get_param_value("ids");
      bool ok = service.size() <= 256 && ids_text.size() <= 4096;
      if (!after_text.empty()) {
        auto r = std::from_chars(after_text.data(), after_text.data() + after_text.size(), after);
        ok = ok && r.ec == std::errc() && r.ptr == after_text.data() + after_text.size();
      }
      if (!ok) return SendText(res, 400, "invalid verification query");
      std::optional<std::string_view> filter;
      if (req.has_param("service")) filter = service;
      auto doc = s->verification()->Snapshot(after, filter);
      std::vector<std::string> ids;
      if (!ids_text.empty()) {
        auto parts = SplitCommas(ids_text);
        if (parts.size() > 16) return SendText(res, 400, "at most 16 event IDs");
        for (auto& p : parts) {
          if (p.empty()) continue;
          if (p.size() != 32) return SendText(res, 400, "invalid event ID");
          ids.push_back(p);
        }
      }
      auto delivery = DeliveryOf(s, ids);
      if (!delivery) return SendText(res, 503, "delivery state unavailable");
      doc["receipt_capacity"] = kReceiptCapacity;
      doc["delivery"] = *delivery;
      SendJSON(res, 200, doc);
    });
  }
  srv.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404) res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  });

  if (port == 0) {
    h->port_ = srv.bind_to_any_port(host);
  } else {
    h->port_ = srv.bind_to_port(host, port) ? port : -1;
  }
  if (h->port_ <= 0) return Err("listen tcp " + address + ": bind: address already in use");
  h->thread_ = std::thread([&srv] { srv.listen_after_bind(); });
  return h;
}

void HttpServer::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

HttpServer::~HttpServer() { Stop(); }

}  // namespace vtl::service
