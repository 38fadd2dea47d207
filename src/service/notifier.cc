#include "service/notifier.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vtl::service {

RecorderNotifier::RecorderNotifier(std::string socket_path, Metrics* metrics)
    : path_(std::move(socket_path)), metrics_(metrics), thread_([this] { Loop(); }) {}

RecorderNotifier::~RecorderNotifier() { Stop(); }

void RecorderNotifier::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RecorderNotifier::Send(std::string datagram) {
  {
    std::lock_guard lock(mu_);
    if (!stop_ && queue_.size() < kQueueSize) {
      queue_.push_back(std::move(datagram));
      cv_.notify_one();
      return;
    }
  }
  metrics_->Add("recording_trigger_drops_total", 1);
}

void RecorderNotifier::Loop() {
  for (;;) {
    std::string next;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    metrics_->Add(SendOne(next) ? "recording_triggers_sent_total" : "recording_trigger_failures_total", 1);
  }
}

bool RecorderNotifier::SendOne(const std::string& datagram) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = false;
  // Connect and write each within 20 ms; a datagram socket connects at once
  // or fails, and a full receiver buffer is waited for briefly.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      ssize_t n = ::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(datagram.size())) {
        ok = true;
        break;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && attempt == 0) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 20);
        continue;
      }
      break;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace vtl::service
