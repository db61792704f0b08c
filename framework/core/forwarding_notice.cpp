#include "framework/core/forwarding_notice.h"

#include <memory>

#include "framework/core/app.h"
#include "framework/core/settings.h"

namespace qs::core {

namespace {

constexpr std::string_view kForwardingNoticesStoreKey = "qsForwardingNotices";

class ForwardingNoticesHandle final : public AnyObject {
 public:
  explicit ForwardingNoticesHandle(std::shared_ptr<ForwardingNotices> n) : notices(std::move(n)) {}
  [[nodiscard]] std::string_view typeName() const override { return "forwardingNotices"; }
  [[nodiscard]] Any toAny() const override { return Any(); }
  [[nodiscard]] std::string toString() const override { return std::string(kForwardingNoticesStoreKey); }

  const std::shared_ptr<ForwardingNotices> notices;
};

std::shared_ptr<ForwardingNotices> forwardingNoticesOf(App& app) {
  const Any value = app.Store().GetOrSet(kForwardingNoticesStoreKey, [] {
    return Any(Any::Object(std::make_shared<const ForwardingNoticesHandle>(std::make_shared<ForwardingNotices>())));
  });
  const auto* handle = value.ifObject<ForwardingNoticesHandle>();
  return handle ? handle->notices : nullptr;
}

}  // namespace

bool ForwardingNotices::First(std::string_view peer) {
  std::lock_guard lock(mu_);
  if (reported_.size() >= maxPeers_) return false;
  return reported_.emplace(peer).second;
}

void WarnIgnoredForwarding(App& app, const RequestDescription& req, const TrustedProxyConfig& config) {
  const auto ignored = FindIgnoredForwarding(req, config);
  if (!ignored) return;
  const auto notices = forwardingNoticesOf(app);
  if (!notices || !notices->First(ignored->Peer)) return;
  app.Logger().Warn(
      "Ignored a forwarding header from a peer that is not a named proxy: its requests count as its own address",
      {{"peer", ignored->Peer},
       {"header", ignored->Header},
       {"hint", "if the peer is a proxy, name it in the settings' trustedProxy.proxyIPs"}});
}

}  // namespace qs::core
