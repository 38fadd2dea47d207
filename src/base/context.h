// Cancellation and deadlines over std::stop_token, and process signals.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/error.h"

namespace vtl {

using Clock = std::chrono::steady_clock;

// A cancellation context: cancelled when its stop token is stopped or when
// its deadline passes. The default context is never cancelled.
class Context {
 public:
  Context() = default;
  explicit Context(std::stop_token token, std::optional<Clock::time_point> deadline = std::nullopt)
      : token_(std::move(token)), deadline_(deadline) {}

  bool Cancelled() const;
  const std::stop_token& token() const { return token_; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // A child with the earlier of its own deadline and the given one.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
  }

  // Sleeps for d or until cancelled; returns false when cancelled.
  bool SleepFor(Clock::duration d) const;

  // "context canceled" or "context deadline exceeded"; success while live.
  Status Check() const;

 private:
  std::stop_token token_;
  std::optional<Clock::time_point> deadline_;
};

// Captures SIGINT, SIGTERM and SIGHUP for the life of the object. The first
// SIGINT or SIGTERM stops the source; later ones are swallowed so shutdown is
// not interrupted. SIGHUP calls the hangup callback when one is set and is
// ignored otherwise. The previous signal disposition returns on destruction.
// Construct it before starting other threads so they inherit the blocked mask.
class SignalCapture {
 public:
  SignalCapture();
  ~SignalCapture();
  SignalCapture(const SignalCapture&) = delete;
  SignalCapture& operator=(const SignalCapture&) = delete;

  Context context() const { return Context(source_.get_token()); }
  std::stop_source& source() { return source_; }
  void OnHangup(std::function<void()> fn);

 private:
  struct State;
  std::stop_source source_;
  std::unique_ptr<State> state_;
};

}  // namespace vtl
