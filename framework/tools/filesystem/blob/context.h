#pragma once

// The carrier of cancellation and deadlines that every storage operation
// takes. A default context (Background) is never done. A context derived
// with WithCancel is done when its own cancel runs or when its parent is
// done; cancelling a child never touches the parent. Copies share state, so
// a copy kept by a driver writer sees the cancel of the original.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "framework/tools/errors/error.h"

namespace qs::filesystem::blob {

struct CancelableContext;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never done.
  Context() = default;
  // Done once `stop` is requested or `deadline` has passed (either may be
  // absent).
  Context(std::stop_token stop, std::optional<Clock::time_point> deadline);

  [[nodiscard]] static Context Background() { return {}; }
  // The parent's cancellation plus a deadline (the earlier one wins).
  [[nodiscard]] static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  [[nodiscard]] static Context WithTimeout(const Context& parent, Clock::duration timeout);

  // No error while the context is live; ErrCanceled once stopped,
  // ErrDeadlineExceeded once past its deadline.
  [[nodiscard]] Status Err() const;
  [[nodiscard]] bool Done() const { return !Err(); }

  // For waits that must end when the context is cancelled
  // (std::condition_variable_any::wait with a stop token). The deadline is
  // not part of it: waits bound themselves with Deadline().
  [[nodiscard]] std::stop_token StopToken() const { return stop_; }
  [[nodiscard]] const std::optional<Clock::time_point>& Deadline() const { return deadline_; }

 private:
  friend CancelableContext WithCancel(const Context& parent);

  std::stop_token stop_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<const void> link_;  // keeps the derived stop source linked to its parent
};

// A context derived from a parent and the function that cancels it.
// Cancel is idempotent and safe from any thread.
struct CancelableContext {
  Context ctx;
  std::function<void()> cancel;
};

[[nodiscard]] CancelableContext WithCancel(const Context& parent);

}  // namespace qs::filesystem::blob
