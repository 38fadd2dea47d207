/*
 * Implements the Context checks and waits, plus a SignalCapture that turns process signals into a
 * stop request or a callback. A Context is cancelled once its stop token is stopped or its
 * deadline passes, and SleepFor waits on a condition variable that wakes on either one.
 * SignalCapture blocks SIGINT, SIGTERM and SIGHUP, reads them from a signalfd on its own thread,
 * and shares the hangup callback with OnHangup under a mutex. A pipe lets the destructor wake that
 * thread so it can be joined before the descriptors are closed.
 */
#include "base/context.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace vtl {

bool Context::Cancelled() const {
  if (token_.stop_requested()) return true;
  return deadline_ && Clock::now() >= *deadline_;
}

// A child never gets a later deadline than its parent: with a parent deadline of now+1s, asking
// for now+5s yields now+1s.
Context Context::WithDeadline(Clock::time_point deadline) const {
  if (deadline_ && *deadline_ < deadline) deadline = *deadline_;
  return Context(token_, deadline);
}

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The stop-token overload of wait_until returns when the token is stopped or the time is
  // reached. Because the predicate is always false, spurious wakeups just resume the wait. The
  // local mutex and condition variable exist only to get this stop-aware wait.
  cv.wait_until(lock, token_, until, [] { return false; });
  // If the wait ended at the context's own deadline, this returns false; if d ran out first, it
  // returns true.
  return !Cancelled();
}

Status Context::Check() const {
  // When both hold, cancellation is reported before the deadline.
  if (token_.stop_requested()) return Err("context canceled", ErrorKind::kCancelled);
  if (deadline_ && Clock::now() >= *deadline_)
    return Err("context deadline exceeded", ErrorKind::kDeadline);
  return Ok();
}

struct SignalCapture::State {
  sigset_t set;
  sigset_t old_mask;
  int sfd = -1;
  int wake[2] = {-1, -1};
  std::mutex mu;  // guards hangup
  std::function<void()> hangup;
  std::thread thread;
};

SignalCapture::SignalCapture() : state_(std::make_unique<State>()) {
  State& s = *state_;
  sigemptyset(&s.set);
  sigaddset(&s.set, SIGINT);
  sigaddset(&s.set, SIGTERM);
  sigaddset(&s.set, SIGHUP);
  // Blocking the signals first makes them queue on the signalfd instead of taking their default
  // action. The old mask is saved so the destructor can restore it.
  pthread_sigmask(SIG_BLOCK, &s.set, &s.old_mask);
  s.sfd = signalfd(-1, &s.set, SFD_CLOEXEC);
  // If the pipe cannot be made, both ends are set to -1 so the destructor skips writing to them
  // and closing them.
  if (pipe2(s.wake, O_CLOEXEC) != 0) s.wake[0] = s.wake[1] = -1;
  s.thread = std::thread([this] {
    State& st = *state_;
    for (;;) {
      pollfd fds[2] = {{st.sfd, POLLIN, 0}, {st.wake[0], POLLIN, 0}};
      // A negative timeout waits with no limit. A failed poll, such as one interrupted by a
      // signal, is simply retried.
      int n = ::poll(fds, 2, -1);
      if (n < 0) continue;
      // The wake pipe is checked before the signalfd, so shutdown wins over a signal that is still
      // pending.
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info;
        if (::read(st.sfd, &info, sizeof info) != sizeof info) continue;
        if (info.ssi_signo == SIGHUP) {
          std::function<void()> fn;
          {
            std::lock_guard lock(st.mu);
            // The callback is copied under the lock and run outside it, so it can call OnHangup
            // without deadlocking.
            fn = st.hangup;
          }
          if (fn) fn();
        } else {
          // Repeated SIGINT or SIGTERM calls request_stop again, which has no further effect once
          // a stop has been requested.
          source_.request_stop();
        }
      }
    }
  });
}

SignalCapture::~SignalCapture() {
  State& s = *state_;
  if (s.wake[1] >= 0) {
    char c = 0;
    (void)!::write(s.wake[1], &c, 1);
  }
  // The thread is joined before the descriptors it polls are closed. The signal mask is restored
  // only after that.
  if (s.thread.joinable()) s.thread.join();
  if (s.sfd >= 0) ::close(s.sfd);
  if (s.wake[0] >= 0) ::close(s.wake[0]);
  if (s.wake[1] >= 0) ::close(s.wake[1]);
  pthread_sigmask(SIG_SETMASK, &s.old_mask, nullptr);
}

void SignalCapture::OnHangup(std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  // Replaces any earlier callback; passing an empty function makes SIGHUP do nothing.
  state_->hangup = std::move(fn);
}

}  // namespace vtl
