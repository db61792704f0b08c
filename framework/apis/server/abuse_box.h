#pragma once

// Client networks a server shuts out for a while after one of their
// connections abused it (HTTP/2 streams opened and reset in a flood), so
// that reconnecting at once does not renew the attack. Bounded: past its
// cap the entry closest to its end makes room.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qs::apis::server {

class AbuseBox {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxEntries = 4096;

  // Shuts `network` out until `until`.
  void shutOut(std::string network, Clock::time_point until);
  // Whether `network` is shut out at `now`.
  [[nodiscard]] bool isShutOut(std::string_view network, Clock::time_point now);
  // Whether no network is shut out: every accepted connection asks, and
  // the box is nearly always empty, so the answer takes no lock and lets
  // the caller skip working out the client's network at all.
  [[nodiscard]] bool empty() const { return entries_.load(std::memory_order_acquire) == 0; }

 private:
  // Looks up a std::string_view without building a std::string.
  struct NetworkHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point, NetworkHash, std::equal_to<>> until_;  // guarded by mu_
  std::atomic<size_t> entries_{0};  // until_.size(), written under mu_
};

}  // namespace qs::apis::server
