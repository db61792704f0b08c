#pragma once

// Client networks a server shuts out for a while after one of their
// connections abused it (HTTP/2 streams opened and reset in a flood), so
// that reconnecting at once does not renew the attack. Bounded: past its
// cap the entry closest to its end makes room.

#include <chrono>
#include <cstddef>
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

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> until_;  // guarded by mu_
};

}  // namespace qs::apis::server
