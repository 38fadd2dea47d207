#include "analyzer/stream_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/socket.h"
#include "wire/io.h"

namespace vtl::analyzer {
namespace {

constexpr int kListenBacklog = 128;
constexpr std::string_view kInUse = "stream socket already in use";
constexpr std::string_view kNotSocket = "stream path is not a socket";
// How the socket helper reports a path that holds a non-socket.
constexpr std::string_view kOccupiedByNonSocket = "socket path is occupied by a non-socket";
// Pause after the process ran out of descriptors, so the acceptor does not
// spin on a connection it cannot take.
constexpr int kAcceptBackoffMs = 100;

}  // namespace

Result<std::unique_ptr<StreamServer>> StreamServer::Listen(const std::string& path,
                                                           StreamHandlers handlers,
                                                           RunCounters& counters) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Err(SysError("eventfd", path, errno));
  auto listener = ListenUnixStream(path, kListenBacklog, kInUse);
  if (!listener) {
    if (listener.error().message() == kOccupiedByNonSocket) return Err(std::string(kNotSocket));
    return Err(listener.error());
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return Err(SysError("stat", path, e));
  }
  std::unique_ptr<StreamServer> server(
      new StreamServer(path, std::move(*listener), std::move(handlers), counters));
  server->wake_ = std::move(wake);
  server->socket_dev_ = st.st_dev;
  server->socket_ino_ = st.st_ino;
  return server;
}

StreamServer::StreamServer(std::string path, UniqueFd listener, StreamHandlers handlers,
                           RunCounters& counters)
    : path_(std::move(path)),
      listener_(std::move(listener)),
      handlers_(std::move(handlers)),
      counters_(counters) {}

StreamServer::~StreamServer() { Stop(); }

void StreamServer::Start() {
  if (acceptor_.joinable() || stopped_) return;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

size_t StreamServer::client_count() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

void StreamServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      LogError("stream socket accept failed",
               {{"error", SysError("poll", path_, errno).message()}});
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == EAGAIN || e == ECONNABORTED) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        pollfd w = {wake_.get(), POLLIN, 0};
        ::poll(&w, 1, kAcceptBackoffMs);
        continue;
      }
      LogError("stream socket accept failed", {{"error", SysError("accept", path_, e).message()}});
      return;
    }
    ReapFinished();
    std::unique_lock lock(mu_);
    if (clients_.size() >= kMaxStreamClients) {
      lock.unlock();
      // Counted before the close, so whoever sees the close sees the count.
      counters_.Add(RunCounter::kStreamClientRejections);
      if (handlers_.rejected) handlers_.rejected();
      ::close(fd);
      continue;
    }
    const uint64_t owner = next_owner_++;
    auto& client = clients_[owner];
    client.fd = fd;
    try {
      // The reader forgets itself under mu_, which is held until it is
      // registered here.
      client.reader = std::thread([this, owner, fd] { ServeClient(owner, fd); });
    } catch (const std::system_error&) {
      clients_.erase(owner);
      lock.unlock();
      counters_.Add(RunCounter::kStreamClientRejections);
      if (handlers_.rejected) handlers_.rejected();
      ::close(fd);
    }
  }
}

void StreamServer::ServeClient(uint64_t owner, int fd) {
  // No read deadline: producers may stay silent for as long as their
  // connections are idle.
  wire::FdReader raw(fd);
  wire::BufferedReader in(raw);
  wire::Frame frame;
  Error failure;
  for (;;) {
    auto st = wire::ReadInto(in, frame);
    if (!st) {
      failure = st.error();
      break;
    }
    if (handlers_.frame) handlers_.frame(owner, frame);
  }
  // A connection that ends between frames was closed on purpose; one that
  // breaks while serving lost data, except at shutdown, when the server
  // itself cut it.
  const bool clean = failure.Is(ErrorKind::kEndOfStream);
  const bool complete = clean || shutting_down_.load();
  if (!complete) {
    LogWarn("stream client connection broken", {{"owner", owner}, {"error", failure.message()}});
  }
  if (handlers_.end) handlers_.end(owner, complete);
  std::lock_guard lock(mu_);
  auto it = clients_.find(owner);
  finished_.push_back(std::move(it->second.reader));
  clients_.erase(it);
  ::close(fd);
  if (clients_.empty()) all_gone_.notify_all();
}

void StreamServer::ReapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

void StreamServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  shutting_down_.store(true);
  if (acceptor_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    acceptor_.join();
  }
  listener_.reset();
  {
    std::unique_lock lock(mu_);
    // Readers close their own descriptors once forgotten, so every fd here
    // is still open.
    for (auto& [owner, client] : clients_) ::shutdown(client.fd, SHUT_RDWR);
    all_gone_.wait(lock, [this] { return clients_.empty(); });
  }
  ReapFinished();
  // Only the socket this server created: never a path another process has
  // taken over since.
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == socket_dev_ && st.st_ino == socket_ino_) {
    ::unlink(path_.c_str());
  }
}

}  // namespace vtl::analyzer
