// The delivery receipt client against a loopback HTTP server.
#include "history/delivery_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vtl::history {
namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";

// A loopback server on port 0 whose /delivery answer the test sets.
class FakeService {
 public:
  // The handler records the decoded ids parameter and the raw request target under mu_, then, if
  // Hold was called, blocks until Release before answering with the configured status and body.
  FakeService() {
    server_.Get("/delivery", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ids_ = req.get_param_value("ids");
      target_ = req.target;
      // The wait releases mu_, so Answer, Release and the accessors still work from the test
      // thread while a request is held.
      if (hold_) released_.wait(lock, [this] { return !hold_; });
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // Binding to port 0 on loopback lets the system choose a free port, which address() reports.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The server listens on its own thread; the constructor then polls is_running so the first
    // request cannot race the server start.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeService() {
    // Release comes first so that a handler blocked by Hold returns, letting stop shut the server
    // down before the listener thread is joined.
    Release();
    server_.stop();
    thread_.join();
  }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    released_.notify_all();
  }
  std::string ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }
  std::string target() {
    std::lock_guard lock(mu_);
    return target_;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;  // guards everything below
  std::condition_variable released_;
  bool hold_ = false;
  int status_ = 200;
  std::string body_, ids_, target_;
};

// Builds a service answer that maps id to the given states object, plus extra top-level members
// the client has to ignore.
std::string Receipts(const std::string& id, const std::string& states) {
  return "{\"delivery\":{\"" + id + "\":" + states +
         "},\"receipt_capacity\":8192,\"semantics\":\"x\"}\n";
}

TEST(DeliveryClientTest, ReadsTheReceiptsOfTheID) {
  FakeService svc;
  svc.Answer(200, Receipts(kId, "{\"file\":\"acknowledged\",\"vizarav\":\"pending\"}"));
  auto d = FetchDelivery(Context(), svc.address(), kId);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, (DeliveryState{{"file", "acknowledged"}, {"vizarav", "pending"}}));
  // ids() holds the parameter as the server decoded it, so it equals the raw ID.
  EXPECT_EQ(svc.ids(), kId);

  // The ID travels URL-escaped, whatever it holds.
  const std::string odd = "a b,&c";
  svc.Answer(200, Receipts("a b,&c", "{\"file\":\"unconfirmed\"}"));
  d = FetchDelivery(Context(), svc.address(), odd);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(svc.ids(), odd);
  // target() is the raw request target, which shows the escaping itself: space, comma and
  // ampersand become %20, %2C and %26.
  EXPECT_EQ(svc.target(), "/delivery?ids=a%20b%2C%26c");
}

TEST(DeliveryClientTest, Failures) {
  FakeService svc;
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;
  };
  // Each case feeds one answer through the same server: non-200 statuses, a non-JSON body, two
  // concatenated documents, a missing delivery map, only another ID, a non-string state, and a
  // body longer than the cap.
  const Case cases[] = {
      {"service error", 503, "delivery state unavailable\n", "delivery status HTTP 503"},
      {"bad request", 400, "invalid event ID\n", "delivery status HTTP 400"},
      {"not json", 200, "ok\n", "invalid delivery status response"},
      {"two documents", 200, "{}{}", "invalid delivery status response"},
      {"no delivery", 200, "{\"receipt_capacity\":8192}", "invalid delivery status response"},
      {"other id", 200, Receipts("ffff", "{\"file\":\"pending\"}"),
       "invalid delivery status response"},
      {"state not a string", 200, Receipts(kId, "{\"file\":1}"),
       "invalid delivery status response"},
      {"too long", 200, Receipts(kId, "{\"file\":\"" + std::string(kMaxDeliveryBody, 'p') + "\"}"),
       "invalid delivery status response"},
  };
  // The padding alone is kMaxDeliveryBody bytes in the too-long case, so that body exceeds the cap
  // and OnBody stops the transfer before the JSON is ever parsed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.Answer(c.status, c.body);
    auto d = FetchDelivery(Context(), svc.address(), kId);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.error);
  }
}

TEST(DeliveryClientTest, NoAnswer) {
  // An empty metrics address fails before any curl handle is created.
  EXPECT_EQ(FetchDelivery(Context(), "", kId).error().message(),
            "local metrics endpoint is disabled");

  // A bound socket that does not listen refuses connections and keeps its
  // port from anyone else meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is zero, so the kernel chooses one; getsockname then reads the chosen port
  // back into addr.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string refused = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // A connection to a bound but non-listening port is refused, which surfaces as unavailable
  // rather than as an HTTP status.
  EXPECT_EQ(FetchDelivery(Context(), refused, kId).error().message(),
            "delivery status unavailable");
  ::close(fd);

  // A service that never answers is given up on at the timeout.
  FakeService svc;
  // Hold keeps the handler waiting, so the 200 ms timeout expires first; the destructor's Release
  // later lets the held handler finish.
  svc.Hold();
  EXPECT_EQ(FetchDelivery(Context(), svc.address(), kId, std::chrono::milliseconds(200))
                .error()
                .message(),
            "delivery status unavailable");
}

}  // namespace
}  // namespace vtl::history
