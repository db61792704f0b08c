#pragma once

// What the caller of an operation hands down: an optional deadline and an
// optional cancellation, applied to the database statements the operation
// runs. An empty context has neither.

#include <chrono>
#include <optional>
#include <stop_token>

namespace qs::core {

struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::stop_token stop;

  [[nodiscard]] bool empty() const { return !deadline && !stop.stop_possible(); }
  [[nodiscard]] static Context background() { return {}; }
  [[nodiscard]] static Context withTimeout(std::chrono::milliseconds timeout) {
    return Context{std::chrono::steady_clock::now() + timeout, {}};
  }
};

}  // namespace qs::core
