#pragma once

// The operator's notice of forwarding headers that were ignored: a proxy
// the settings do not name makes every client it forwards look like the
// proxy itself (one bucket for each rate limit, the proxy's address for
// the superuser IP list), and nothing else would say so.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "framework/core/request_info.h"

namespace qs::core {

class App;

// The peers already reported, at most a few: one warning per peer, and a
// bounded memory whatever the number of peers that send the header.
class ForwardingNotices {
 public:
  static constexpr size_t kMaxPeers = 32;

  explicit ForwardingNotices(size_t maxPeers = kMaxPeers) : maxPeers_(maxPeers) {}

  // True the first time `peer` comes, while fewer than the maximum number
  // of peers have; false for a peer already reported and for every new
  // one once the maximum is reached.
  [[nodiscard]] bool First(std::string_view peer);

 private:
  const size_t maxPeers_;
  std::mutex mu_;
  std::unordered_set<std::string> reported_;  // guarded by mu_
};

// Logs at warn level, the first time a peer of `app` sends a configured
// forwarding header that RealIP ignores (ResolveClientAddress), that the
// header was ignored and how to name the proxy. The peers reported are
// kept in the app's store.
void WarnIgnoredForwarding(App& app, const IgnoredForwarding& ignored);

}  // namespace qs::core
