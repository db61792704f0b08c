/*
 * Copies a request into a plain description and works out from it the client's address and the
 * view of the request that access rules read. RealIP copies the whole request only when the
 * settings name a forwarding header. RequestInfo hands its cache two callbacks, so describing the
 * request and decoding its body wait until the cache asks for them.
 */
#include "framework/core/request_event.h"

#include "framework/core/app.h"
#include "framework/core/forwarding_notice.h"
#include "framework/core/settings.h"
#include "framework/tools/router/request_body.h"

namespace qs::core {

RequestDescription RequestEvent::describe() const {
  RequestDescription d;
  if (!Request) return d;
  d.Method = Request->Method;
  d.RemoteAddr = Request->RemoteAddr;
  for (const auto& [key, values] : Request->Query()) {
    for (const auto& v : values) d.Query.emplace_back(key, v);
  }
  for (const auto& [name, values] : Request->Headers.All()) {
    for (const auto& v : values) d.Headers.emplace_back(name, v);
  }
  return d;
}

std::string RequestEvent::RealIP() const {
  TrustedProxyConfig config;
  if (App) {
    // Without an app or settings, config keeps its defaults.
    if (auto settings = App->Settings()) config = settings->trustedProxy();
  }
  if (config.Headers.empty()) {
    // No forwarding header is trusted: the peer's address is the client's,
    // and the request's headers and query need no copy to tell it.
    RequestDescription peer;
    if (Request) peer.RemoteAddr = Request->RemoteAddr;
    return ResolveClientAddress(peer, config).IP;
  }
  ClientAddress address = ResolveClientAddress(describe(), config);
  if (App && address.Ignored) WarnIgnoredForwarding(*App, *address.Ignored);
  return std::move(address.IP);
}

bool RequestEvent::HasSuperuserAuth() const { return Auth && Auth->IsSuperuser(); }

qs::Result<std::shared_ptr<core::RequestInfo>> RequestEvent::RequestInfo() {
  std::string context;
  // A context value that is not a string is passed over, and the cache gets an empty context.
  if (auto word = Get(kRequestInfoContextKey); word.isString()) context = word.asString();
  return infoCache_.GetLazily(
      [this] { return describe(); },
      [this]() -> qs::Result<Any::Map> {
        Any::Map body;
        if (Request) QS_TRY(router::BindBody(*Request, body));
        return body;
      },
      Auth, context);
}

}  // namespace qs::core
