// The loopback HTTP endpoints of the event service.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace vtl::service {

class Service;

class HttpServer {
 public:
  // Binds host:port (a literal loopback IP, possibly in brackets) and serves
  // until Stop.
  static Result<std::unique_ptr<HttpServer>> Start(Service* service, const std::string& address);
  ~HttpServer();
  void Stop();
  int port() const { return port_; }

 private:
  HttpServer() = default;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace vtl::service
