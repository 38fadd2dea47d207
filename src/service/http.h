// The loopback HTTP endpoints of the event service.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace vtl::service {

class Service;

// The sockets are served by one event loop of our own, so idle and slow
// clients cost a slot each and never a thread: a request's headers must
// arrive whole within 3 seconds, an idle keep-alive connection is closed
// after 5, and at the connection limit the oldest idle one makes room.
// Complete requests go to a few workers that answer them through
// cpp-httplib's request handling, so routes and answers are httplib's.
class HttpServer {
 public:
  // Binds host:port (a literal loopback IP, possibly in brackets; the port
  // is never shared with another listener) and serves until Stop.
  static Result<std::unique_ptr<HttpServer>> Start(Service* service, const std::string& address);
  ~HttpServer();
  // Closes the listener and every connection at once, then waits for the
  // workers to finish the requests they hold.
  void Stop();
  int port() const { return port_; }

  class Impl;

 private:
  HttpServer() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace vtl::service
