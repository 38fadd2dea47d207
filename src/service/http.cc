/*
 * Serves the service's HTTP endpoints (metrics, status, readiness, health, the business snapshot,
 * event delivery and optional verification) with one event-loop thread and four workers. The loop
 * owns every connection: it accepts, reads until one whole request has arrived within the head,
 * body and deadline limits, and queues that request as a Job. A worker replays the bytes through
 * httplib on a MemoryStream and returns the answer as a Done. A byte on the wake pipe then brings
 * the loop back to write it. Start registers the handlers before Listen starts the threads; Stop
 * sets stopping_ under mu_ and joins every thread before closing the pipe.
 */
#include "service/http.h"

#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "service/service.h"

namespace vtl::service {

namespace {

// Reported as it is beside delivery states; nothing here enforces it.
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

// Empty pieces are kept: "" gives one empty string and "a,,b" gives three pieces. Callers then
// reject or skip them.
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

// Exactly 32 hexadecimal digits, in either case.
bool IsHexID(const std::string& id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

// Delivery states of the given IDs, or nullopt when the queue does not answer.
std::optional<nlohmann::json> DeliveryOf(Service* s, const std::vector<std::string>& ids) {
  // One context with a one-second timeout serves the lookup of every ID.
  Context ctx = Context().WithTimeout(std::chrono::seconds(1));
  nlohmann::json out = nlohmann::json::object();
  for (const auto& id : ids) {
    auto st = s->queue().DeliveryState(ctx, id);
    // A single failed lookup discards everything, so callers answer 503 rather than a partial
    // list.
    if (!st) return std::nullopt;
    nlohmann::json per = nlohmann::json::object();
    for (const auto& [sink, state] : *st) per[sink] = state;
    out[id] = per;
  }
  return out;
}

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kMaxConnections = 128;
constexpr auto kHeaderDeadline = 3s;  // a whole request head, from its first byte
constexpr auto kIdleKeepAlive = 5s;   // matches the Keep-Alive header httplib writes
constexpr auto kWriteDeadline = 5s;   // for a client that does not read its answer
constexpr size_t kKeepAliveRequests = 16;
constexpr size_t kMaxHeadBytes = 65536;  // request line and headers
constexpr size_t kMaxBodyBytes = 65536;  // no endpoint reads a body
constexpr int kWorkers = 4;

// One complete request in memory as an httplib stream; the answer is
// collected in out.
class MemoryStream : public httplib::Stream {
 public:
  // in_ is a view, so the request bytes must outlive the stream; in Work, job.request does.
  MemoryStream(std::string_view in, const std::string& ip, int port, const std::string& local_ip,
               int local_port)
      : in_(in), ip_(ip), port_(port), local_ip_(local_ip), local_port_(local_port) {}
  bool is_readable() const override { return pos_ < in_.size(); }
  bool is_writable() const override { return true; }
  // Returns 0 once the request has been used up.
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  // Every write succeeds, and the whole answer accumulates in out.
  ssize_t write(const char* ptr, size_t size) override {
    out.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = ip_;
    port = port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_ip_;
    port = local_port_;
  }
  // No socket: httplib must not select() on it.
  socket_t socket() const override { return INVALID_SOCKET; }

  std::string out;

 private:
  std::string_view in_;
  size_t pos_ = 0;
  std::string ip_;
  int port_;
  std::string local_ip_;
  int local_port_;
};

// httplib's parsing, routing and answer writing, applied to a request that
// the event loop has already read whole.
class Processor : public httplib::Server {
 public:
  // The answer's bytes; *close when the connection must close after it.
  std::string Answer(MemoryStream& strm, bool last, bool* close) {
    bool closed = false;
    // closed carries httplib's own close decision. A failed request also closes the connection,
    // and so does the last request the connection is allowed.
    bool ok = process_request(strm, last, closed, nullptr);
    *close = !ok || closed || last;
    return std::move(strm.out);
  }
};

// ASCII comparison that ignores case, used for header names and the chunked token.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips spaces and tabs at both ends, and also a trailing carriage return left by CRLF line ends.
std::string_view TrimSpace(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
    v.remove_suffix(1);
  return v;
}

// The first value of a header in a request head, as httplib reads it.
std::optional<std::string_view> HeaderValue(std::string_view head, std::string_view name) {
  // The search starts after the first newline, which skips the request line. Lines without a colon
  // are passed over, and the first matching name wins.
  size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    size_t start = pos + 1;
    size_t end = head.find('\n', start);
    std::string_view line =
        head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualFold(TrimSpace(line.substr(0, colon)), name)) {
      return TrimSpace(line.substr(colon + 1));
    }
    pos = end;
  }
  return std::nullopt;
}

// Where a chunked body ends (after its last chunk and trailers), 0 when it
// has not arrived yet, npos when it is malformed or too large.
size_t ChunkedEnd(std::string_view body) {
  // For example, "5\r\nhello\r\n0\r\n\r\n" reads size 5 (from_chars stops at the \r) and skips the
  // data and its line end to offset 10. It then reads size 0 at 13 and returns 15 at the empty
  // trailer line.
  size_t pos = 0, total = 0;
  for (;;) {
    size_t nl = body.find('\n', pos);
    // A size line that still has no newline after 64 bytes cannot be valid.
    if (nl == std::string_view::npos) return body.size() - pos > 64 ? std::string_view::npos : 0;
    std::string_view size_line = body.substr(pos, nl - pos);
    uint64_t n = 0;
    auto r = std::from_chars(size_line.data(), size_line.data() + size_line.size(), n, 16);
    // No hex digit at the start of the line means the size is malformed.
    if (r.ptr == size_line.data()) return std::string_view::npos;
    pos = nl + 1;
    if (n == 0) break;
    total += n;
    // The running total across all chunks is capped at kMaxBodyBytes.
    if (total > kMaxBodyBytes) return std::string_view::npos;
    if (body.size() < pos + n) return 0;
    pos += n;
    size_t end = body.find('\n', pos);
    // Only a short line end may follow the chunk data; more than two bytes without a newline is
    // malformed.
    if (end == std::string_view::npos) return body.size() - pos > 2 ? std::string_view::npos : 0;
    pos = end + 1;
  }
  // Trailers up to an empty line.
  for (;;) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos)
      return body.size() - pos > kMaxHeadBytes ? std::string_view::npos : 0;
    std::string_view line = body.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty() || line == "\r") return pos;
  }
}

// Asks only for numeric forms, so no name lookup happens. On failure the host is empty and the
// port is 0.
std::string NumericHost(const sockaddr_storage& a, socklen_t len, int* port) {
  char host[NI_MAXHOST] = "", serv[NI_MAXSERV] = "";
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, host, sizeof host, serv,
                    sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    *port = 0;
    return "";
  }
  *port = std::atoi(serv);
  return host;
}

}  // namespace

class HttpServer::Impl {
 public:
  // One httplib server holds the routes and is shared by all workers.
  Processor processor;

  ~Impl() { Stop(); }

  // address is used only in error texts. AI_NUMERICHOST refuses host names, and only the first
  // getaddrinfo result is tried.
  Status Listen(const std::string& address, const std::string& host, const std::string& port_text,
                int* port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res);
    if (rc != 0 || !res) {
      return Err("listen tcp " + address + ": " + ::gai_strerror(rc));
    }
    int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // errno is saved at once so the message reflects the socket call before later calls overwrite
    // it.
    int err = errno;
    if (fd >= 0) {
      // SO_REUSEADDR only lets a restarted service bind past old TIME_WAIT
      // connections; without SO_REUSEPORT a second listener is refused.
      int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
        err = errno;
        ::close(fd);
        fd = -1;
      }
    }
    ::freeaddrinfo(res);
    if (fd < 0) {
      // The message begins in lower case, e.g. "address already in use".
      std::string text = std::strerror(err);
      if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
      return Err("listen tcp " + address + ": bind: " + text);
    }
    sockaddr_storage local{};
    // getsockname reports the port actually bound, which matters when port 0 lets the kernel
    // choose one.
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    local_ip_ = NumericHost(local, len, &local_port_);
    *port = local_port_;
    listen_fd_ = fd;
    // Both ends of the wake pipe are nonblocking, so neither Wake nor the drain in Loop can stall.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      int e = errno;
      ::close(listen_fd_);
      listen_fd_ = -1;
      return Err(SysError("pipe", "http", e));
    }
    // The threads start last, once the listen socket, the local address and the pipe all exist.
    for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { Work(); });
    loop_ = std::thread([this] { Loop(); });
    return Ok();
  }

  // Repeat calls return at once because stopping_ is already set. Workers are released through
  // jobs_cv_ and the loop through the pipe; as it exits, the loop closes the connections and the
  // listen socket itself. The pipe is closed only after every thread has joined, because workers
  // write to it.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    jobs_cv_.notify_all();
    Wake();
    if (loop_.joinable()) loop_.join();
    for (auto& w : workers_) w.join();
    workers_.clear();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
    wake_[0] = wake_[1] = -1;
  }

 private:
  // Per-connection state, touched only by the loop thread.
  struct Conn {
    int fd = -1;
    std::string ip;
    int port = 0;
    std::string in;   // received, not yet handed on
    std::string out;  // answer not yet written
    // Bytes of out already sent.
    size_t written = 0;
    bool busy = false;    // a worker holds its request
    bool reading = true;  // a request is under way (a new connection starts one)
    // Set when the last answer must close the connection once it has been written.
    bool close_after = false;
    // Answers delivered so far, compared against kKeepAliveRequests.
    size_t served = 0;
    Clock::time_point since;  // start of the request under way, of idleness, or of the write
  };
  // A complete request copied out of Conn::in, tagged with its connection's id.
  struct Job {
    uint64_t id;
    std::string request;
    std::string ip;
    int port;
    bool last;
  };
  // A worker's answer for connection id; close tells the loop to close the connection after
  // writing it.
  struct Done {
    uint64_t id;
    std::string answer;
    bool close;
  };

  // A full pipe drops the byte without harm, because unread bytes already keep the pipe readable.
  void Wake() {
    if (wake_[1] >= 0) {
      char b = 1;
      (void)!::write(wake_[1], &b, 1);
    }
  }

  void Work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        // Once stopping_ is set, workers leave even if jobs are still queued.
        jobs_cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      MemoryStream strm(job.request, job.ip, job.port, local_ip_, local_port_);
      Done d{job.id, {}, false};
      // Parsing and handlers run outside the lock, so up to four requests can be in progress at
      // once.
      d.answer = processor.Answer(strm, job.last, &d.close);
      {
        std::lock_guard lock(mu_);
        // An answer that finishes during shutdown is dropped.
        if (stopping_) return;
        done_.push_back(std::move(d));
      }
      Wake();
    }
  }

  // An id that is already gone is ignored.
  void Close(uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    ::close(it->second.fd);
    conns_.erase(it);
  }

  void Accept(Clock::time_point now) {
    // Drains every pending connection on one readiness report.
    for (;;) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;  // EAGAIN, or a transient error: poll again
      // At 128 connections, only idle keep-alive connections can be evicted. A fresh connection
      // starts out reading, so it is never chosen.
      if (conns_.size() >= kMaxConnections) {
        // Make room by closing the connection that has been idle longest.
        auto oldest = conns_.end();
        for (auto it = conns_.begin(); it != conns_.end(); ++it) {
          const Conn& c = it->second;
          if (c.busy || c.reading || !c.out.empty()) continue;
          if (oldest == conns_.end() || c.since < oldest->second.since) oldest = it;
        }
        // With no idle candidate, the newcomer is closed at once.
        if (oldest == conns_.end()) {
          ::close(fd);
          continue;
        }
        Close(oldest->first);
      }
      Conn c;
      c.fd = fd;
      c.ip = NumericHost(peer, len, &c.port);
      c.since = now;
      // Ids only grow, so a Done for a closed connection can never reach a newer one.
      conns_.emplace(next_id_++, std::move(c));
    }
  }

  // Hands on the next complete request of c, if one has arrived. False when
  // the connection must be closed.
  bool Dispatch(uint64_t id, Conn& c, Clock::time_point now) {
    // One request per connection at a time: while a worker holds a request or an answer is being
    // written, further bytes wait in in.
    if (c.busy || !c.out.empty() || c.close_after || c.in.empty()) return true;
    // The first byte after an idle spell restarts the head deadline.
    if (!c.reading) {
      c.reading = true;
      c.since = now;
    }
    // The head ends at whichever comes first, CRLF CRLF or a bare LF LF. For "GET / HTTP/1.1\n\n",
    // bare is 14 and head_end is 16.
    size_t head_end = c.in.find("\r\n\r\n");
    size_t bare = c.in.find("\n\n");
    if (head_end != std::string::npos) head_end += 4;
    if (bare != std::string::npos && (head_end == std::string::npos || bare + 2 < head_end)) {
      head_end = bare + 2;
    }
    // An unfinished head may grow up to kMaxHeadBytes before the connection is closed.
    if (head_end == std::string::npos) return c.in.size() <= kMaxHeadBytes;
    if (head_end > kMaxHeadBytes) return false;
    std::string_view head(c.in.data(), head_end);
    size_t total = head_end;
    // With 15 answers served, the 16th request is marked last.
    bool last = c.served + 1 >= kKeepAliveRequests;
    auto te = HeaderValue(head, "Transfer-Encoding");
    // Chunked encoding is checked first, so it wins over any Content-Length.
    if (te && EqualFold(*te, "chunked")) {
      size_t end = ChunkedEnd(std::string_view(c.in).substr(head_end));
      if (end == std::string_view::npos) return false;
      if (end == 0) return true;
      total += end;
    } else if (auto cl = HeaderValue(head, "Content-Length")) {
      // A value that is not a number parses as 0, and the request is treated as having no body.
      uint64_t n = std::strtoull(std::string(*cl).c_str(), nullptr, 10);
      if (n > kMaxBodyBytes) {
        // httplib answers 413 from the head alone; the body is not read.
        last = true;
      } else if (c.in.size() < head_end + n) {
        return true;
      } else {
        total += n;
      }
    }
    // Only this request is copied; pipelined bytes after it stay in in for the next Dispatch.
    Job job{id, c.in.substr(0, total), c.ip, c.port, last};
    c.in.erase(0, total);
    c.busy = true;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    jobs_cv_.notify_one();
    return true;
  }

  // Writes what it can; false when the connection must be closed.
  bool Flush(Conn& c, Clock::time_point now) {
    while (c.written < c.out.size()) {
      // MSG_NOSIGNAL keeps a reset peer from raising SIGPIPE. EAGAIN keeps the connection and
      // waits for POLLOUT, while any other send error closes it.
      ssize_t n = ::send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      c.written += static_cast<size_t>(n);
    }
    c.out.clear();
    c.written = 0;
    // Once the answer is fully written, a closing answer ends the connection; otherwise the idle
    // period starts now.
    if (c.close_after) return false;
    c.reading = false;
    c.since = now;
    return true;
  }

  void Loop() {
    // The poll set is rebuilt on each pass: slot 0 is the listener, slot 1 the wake pipe, then one
    // slot per connection in ids order. The 100 ms timeout bounds how late deadlines and stopping_
    // are noticed.
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
      }
      fds.clear();
      ids.clear();
      fds.push_back({listen_fd_, POLLIN, 0});
      fds.push_back({wake_[0], POLLIN, 0});
      for (auto& [id, c] : conns_) {
        short events = 0;
        if (!c.out.empty())
          events = POLLOUT;
        else if (!c.busy && !c.close_after && c.in.size() <= kMaxHeadBytes + kMaxBodyBytes)
          events = POLLIN;
        fds.push_back({c.fd, events, 0});
        ids.push_back(id);
      }
      ::poll(fds.data(), fds.size(), 100);
      auto now = Clock::now();

      if (fds[1].revents & POLLIN) {
        char buf[64];
        // Drains every wake byte; one pass then handles all finished answers.
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
        std::deque<Done> done;
        {
          std::lock_guard lock(mu_);
          // The queue is swapped out so the lock is held only briefly.
          done.swap(done_);
        }
        for (auto& d : done) {
          auto it = conns_.find(d.id);
          // The connection may have been closed by a deadline, an eviction or an error while its
          // request was with a worker.
          if (it == conns_.end()) continue;
          Conn& c = it->second;
          c.busy = false;
          c.served++;
          c.out = std::move(d.answer);
          c.written = 0;
          c.close_after = d.close;
          c.since = now;
          // Writes at once, then hands on any request already buffered behind this one.
          if (!Flush(c, now) || !Dispatch(d.id, c, now)) Close(d.id);
        }
      }

      for (size_t i = 0; i < ids.size(); ++i) {
        // Connection slots start at index 2.
        short rev = fds[i + 2].revents;
        if (rev == 0) continue;
        auto it = conns_.find(ids[i]);
        // Handling the finished answers above may already have closed it.
        if (it == conns_.end()) continue;
        Conn& c = it->second;
        bool keep = true;
        if (!c.out.empty() && (rev & (POLLOUT | POLLERR | POLLHUP))) {
          // Pending output comes first; once it drains, a buffered request is dispatched.
          keep = Flush(c, now) && Dispatch(ids[i], c, now);
        } else if (rev & (POLLIN | POLLERR | POLLHUP)) {
          char buf[16384];
          // One recv per readiness report; level-triggered poll brings the remainder on the next
          // pass.
          ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
          if (n > 0) {
            c.in.append(buf, static_cast<size_t>(n));
            keep = Dispatch(ids[i], c, now);
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            keep = false;
          }
        }
        if (!keep) Close(ids[i]);
      }

      // Accepted last, so newcomers join the poll set on the next pass.
      if (fds[0].revents & POLLIN) Accept(now);

      // Deadlines: a request head that is too slow, an idle connection, a
      // client that does not read its answer.
      for (auto it = conns_.begin(); it != conns_.end();) {
        const Conn& c = it->second;
        bool expired = false;
        // A connection whose request is with a worker never expires here.
        if (c.busy) {
          expired = false;
        } else if (!c.out.empty()) {
          expired = now - c.since > kWriteDeadline;
        } else if (c.reading) {
          expired = now - c.since > kHeaderDeadline;
        } else {
          expired = now - c.since > kIdleKeepAlive;
        }
        if (expired) {
          ::close(c.fd);
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // On exit the loop closes every connection and then the listen socket.
    for (auto& [id, c] : conns_) ::close(c.fd);
    conns_.clear();
    ::close(listen_fd_);
    listen_fd_ = -1;
  }

  std::string local_ip_;
  int local_port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread loop_;
  std::vector<std::thread> workers_;
  // Ordered by id, and so by accept order.
  std::map<uint64_t, Conn> conns_;  // the loop's own; by accept order
  uint64_t next_id_ = 1;

  std::mutex mu_;  // guards stopping_, jobs_ and done_
  std::condition_variable jobs_cv_;
  bool stopping_ = false;
  std::deque<Job> jobs_;
  std::deque<Done> done_;
};

Result<std::unique_ptr<HttpServer>> HttpServer::Start(Service* s, const std::string& address) {
  // Splits at the last colon, so "[::1]:8080" gives host ::1 and port 8080. An address with no
  // colon is an error.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Err("listen tcp " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string port_text = address.substr(colon + 1);

  std::unique_ptr<HttpServer> h(new HttpServer());
  h->impl_ = std::make_unique<Impl>();
  auto& srv = h->impl_->processor;
  // httplib's keep-alive limits match the loop's, so the headers it writes agree with when the
  // loop actually closes.
  srv.set_keep_alive_max_count(kKeepAliveRequests);
  srv.set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(kIdleKeepAlive).count());
  srv.set_payload_max_length(kMaxBodyBytes);

  // Registers one handler under six methods, so most endpoints answer whatever the method;
  // /delivery checks for GET itself.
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
    // The ready flag of the status document chooses 200 or 503, and the body is the same either
    // way.
    SendJSON(res, doc["ready"].get<bool>() ? 200 : 503, doc);
  });
  any("/healthz", [s](const httplib::Request&, httplib::Response& res) {
    // Health depends only on the queue answering a Stats call within five seconds.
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
    // Sixteen 32-digit IDs plus 15 commas make 527 characters, the longest valid list. Empty
    // pieces fail IsHexID below.
    if (raw.empty() || raw.size() >= 528 || ids.size() > 16)
      return SendText(res, 400, "select 1..16 event IDs");
    for (const auto& id : ids)
      if (!IsHexID(id)) return SendText(res, 400, "invalid event ID");
    auto delivery = DeliveryOf(s, ids);
    if (!delivery) return SendText(res, 503, "delivery state unavailable");
    SendJSON(res, 200,
             {{"delivery", *delivery},
              {"receipt_capacity", kReceiptCapacity},
              {"semantics", kSemantics}});
  });
  // Registered only when verification exists at start.
  if (s->verification()) {
    any("/verification", [s](const httplib::Request& req, httplib::Response& res) {
      uint64_t after = 0;
      std::string after_text = req.has_param("after") ? req.get_param_value("after") : "";
      // Absent parameters read as empty strings.
      std::string service = req.get_param_value("service");
      std::string ids_text = req.get_param_value("ids");
      bool ok = service.size() <= 256 && ids_text.size() <= 4096;
      if (!after_text.empty()) {
        // after must be a complete decimal number; trailing characters and overflow are refused.
        auto r = std::from_chars(after_text.data(), after_text.data() + after_text.size(), after);
        ok = ok && r.ec == std::errc() && r.ptr == after_text.data() + after_text.size();
      }
      if (!ok) return SendText(res, 400, "invalid verification query");
      std::optional<std::string_view> filter;
      // A service parameter that is present, even if empty, becomes a filter; an absent one means
      // no filter.
      if (req.has_param("service")) filter = service;
      auto doc = s->verification()->Snapshot(after, filter);
      std::vector<std::string> ids;
      if (!ids_text.empty()) {
        auto parts = SplitCommas(ids_text);
        if (parts.size() > 16) return SendText(res, 400, "at most 16 event IDs");
        for (auto& p : parts) {
          // Unlike /delivery, empty pieces are skipped here and only the length is checked.
          if (p.empty()) continue;
          if (p.size() != 32) return SendText(res, 400, "invalid event ID");
          ids.push_back(p);
        }
      }
      // With no IDs, DeliveryOf returns an empty object without asking the queue.
      auto delivery = DeliveryOf(s, ids);
      if (!delivery) return SendText(res, 503, "delivery state unavailable");
      doc["receipt_capacity"] = kReceiptCapacity;
      doc["delivery"] = *delivery;
      SendJSON(res, 200, doc);
    });
  }
  // Only 404 answers get a body here; other statuses are left unchanged.
  srv.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404) res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  });

  // Listen runs after every route is registered, so no request reaches an empty router.
  if (auto st = h->impl_->Listen(address, host, port_text, &h->port_); !st) return Err(st.error());
  return h;
}

void HttpServer::Stop() {
  if (impl_) impl_->Stop();
}

// Stop is idempotent, so an explicit Stop before destruction is harmless.
HttpServer::~HttpServer() { Stop(); }

}  // namespace vtl::service
