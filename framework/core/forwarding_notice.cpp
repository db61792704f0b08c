/*
 * Turns an ignored forwarding header into at most one warning per peer: the app's store holds the
 * set of peers already reported, and a warning is logged only when that set accepts the peer as
 * new.
 */
#include "framework/core/forwarding_notice.h"

#include <memory>

#include "framework/core/app_store_object.h"

namespace qs::core {

namespace {

constexpr std::string_view kForwardingNoticesStoreKey = "qsForwardingNotices";

std::shared_ptr<ForwardingNotices> forwardingNoticesOf(App& app) {
  return AppStoreObject<ForwardingNotices>(app, kForwardingNoticesStoreKey,
                                           [] { return std::make_shared<ForwardingNotices>(); });
}

}  // namespace

bool ForwardingNotices::First(std::string_view peer) {
  std::lock_guard lock(mu_);
  // The cap is tested before the insert, so a full set stops growing and refuses known and new
  // peers alike.
  if (reported_.size() >= maxPeers_) return false;
  return reported_.emplace(peer).second;
}

void WarnIgnoredForwarding(App& app, const IgnoredForwarding& ignored) {
  const auto notices = forwardingNoticesOf(app);
  if (!notices || !notices->First(ignored.Peer)) return;
  app.Logger().Warn(
      "Ignored a forwarding header from a peer that is not a named proxy: its requests count as its own address",
      {{"peer", ignored.Peer},
       {"header", ignored.Header},
       {"hint", "if the peer is a proxy, name it in the settings' trustedProxy.proxyIPs"}});
}

}  // namespace qs::core
