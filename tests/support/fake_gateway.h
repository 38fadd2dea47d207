// A loopback stand-in for the Vizarav gateway, shared by the sink's unit tests
// and the service's end-to-end tests. It records every request and answers
// with the scripted replies in order, then with the default reply.
#pragma once

#include <httplib.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vtl::test_support {

class FakeGateway {
 public:
  struct Reply {
    int status = 204;
    std::string retry_after;  // empty: no Retry-After header
  };
  struct Request {
    std::string path, token, precision, content_type, body;
  };

  explicit FakeGateway(std::vector<Reply> script = {}) : script_(script.begin(), script.end()) {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      requests_.push_back({req.path, req.get_param_value("token"),
                           req.get_param_value("precision"), req.get_header_value("Content-Type"),
                           req.body});
      Reply reply = fallback_;
      if (!script_.empty()) {
        reply = script_.front();
        script_.pop_front();
      }
      res.status = reply.status;
      if (!reply.retry_after.empty()) res.set_header("Retry-After", reply.retry_after);
      if (reply.status == 302) res.set_header("Location", "http://127.0.0.1:1/elsewhere");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeGateway() {
    server_.stop();
    thread_.join();
  }
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The reply once the script has run out.
  void Answer(int status, std::string retry_after = "") {
    std::lock_guard lock(mu_);
    fallback_ = {status, std::move(retry_after)};
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;  // guards everything below
  std::deque<Reply> script_;
  Reply fallback_;
  std::vector<Request> requests_;
};

}  // namespace vtl::test_support
