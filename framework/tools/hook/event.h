#pragma once

#include <functional>

#include "framework/tools/errors/error.h"

namespace qs::hook {

// Embedded in every event type: the continuation of the running chain.
class Event {
 public:
  // Runs the rest of the chain; no error when nothing follows.
  [[nodiscard]] Status Next() {
    if (!next_) return ok();
    return next_();
  }

  // For the hook machinery only.
  [[nodiscard]] const std::function<Status()>& nextFunc() const { return next_; }
  void setNextFunc(std::function<Status()> fn) { next_ = std::move(fn); }

 protected:
  Event() = default;
  ~Event() = default;
  Event(const Event&) = default;
  Event& operator=(const Event&) = default;

 private:
  std::function<Status()> next_;
};

}  // namespace qs::hook
