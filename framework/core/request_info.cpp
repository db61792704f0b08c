#include "framework/core/request_info.h"

#include <optional>
#include <string_view>
#include <vector>

#include "framework/core/settings.h"
#include "framework/tools/inflector/inflector.h"
#include "framework/tools/router/http.h"
#include "framework/tools/router/ip_list.h"
#include "framework/tools/router/net_address.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {

namespace {

// Whether the peer is one of the named proxies. A zone names the peer's
// interface, not another host, so it plays no part.
bool isNamedProxy(std::string_view peer, std::span<const std::string> proxies) {
  return router::isIPInList(proxies, peer.substr(0, peer.find('%')));
}

// The last occurrence of the header `name` when it has a value, else null.
const std::string* lastHeaderValue(const RequestDescription& req, std::string_view name) {
  const std::string* last = nullptr;
  for (const auto& [key, value] : req.Headers) {
    if (textfmt::equalFoldAscii(key, name)) last = &value;
  }
  return last == nullptr || last->empty() ? nullptr : last;
}

// The address of one forwarded entry: trimmed, a port (after "a.b.c.d:"
// or "[v6]:") and the brackets stripped, a zone dropped (it names an
// interface of whichever host wrote it, never the client), in expanded
// form; nullopt when what remains is no IP address.
std::optional<std::string> forwardedEntryIP(std::string_view entry) {
  entry = textfmt::trimSpace(entry);
  const auto isPort = [](std::string_view port) {
    return !port.empty() && port.size() <= 5 &&
           port.find_first_not_of("0123456789") == std::string_view::npos;
  };
  std::string_view host = entry;
  if (entry.starts_with('[')) {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && isPort(rest.substr(1)))) return std::nullopt;
  } else if (const size_t colon = entry.find(':');
             colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    if (!isPort(entry.substr(colon + 1))) return std::nullopt;
    host = entry.substr(0, colon);
  }
  host = host.substr(0, host.find('%'));
  if (host.empty()) return std::nullopt;
  return router::ExpandedIP(host);
}

std::vector<std::string_view> splitEntries(std::string_view value) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    auto comma = value.find(',', start);
    parts.push_back(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

// The client a header names. From the right, each entry was written by
// the host on its right, so an entry is believed only while every host to
// its right is a named proxy: the walk passes over named proxies and the
// first other entry is the client. An entry that is no address ends the
// walk on the last address trusted so far (the peer to begin with), since
// what lies beyond it was written by a host nobody vouches for. With
// UseLeftmostIP the leftmost address is taken, as the operator asked.
std::string clientFromHeaderValue(std::string_view value, const TrustedProxyConfig& config,
                                  const std::string& peer) {
  const auto parts = splitEntries(value);
  if (config.UseLeftmostIP) {
    for (const auto part : parts) {
      if (auto ip = forwardedEntryIP(part)) return std::move(*ip);
    }
    return peer;
  }
  std::string trusted = peer;
  for (size_t k = parts.size(); k-- > 0;) {
    auto ip = forwardedEntryIP(parts[k]);
    if (!ip) return trusted;
    if (!isNamedProxy(*ip, config.ProxyIPs)) return std::move(*ip);
    trusted = std::move(*ip);
  }
  return trusted;
}

// The first configured header with a value that a peer which is no named
// proxy sent, unless the peer is on loopback. `host` is the peer as the
// request gives it, `peer` as RealIP writes it.
std::optional<IgnoredForwarding> ignoredForwarding(const RequestDescription& req, const TrustedProxyConfig& config,
                                                   std::string_view host, const std::string& peer) {
  static const std::string loopback[] = {"127.0.0.0/8", "::1"};
  for (const auto& header : config.Headers) {
    if (!lastHeaderValue(req, header)) continue;
    if (isNamedProxy(host, loopback)) return std::nullopt;
    return IgnoredForwarding{peer, header};
  }
  return std::nullopt;
}

}  // namespace

bool RequestInfo::HasSuperuserAuth() const { return Auth && Auth->IsSuperuser(); }

std::shared_ptr<RequestInfo> RequestInfo::Clone() const {
  auto clone = std::make_shared<RequestInfo>(*this);
  if (Auth) clone->Auth = Auth->Fresh();
  return clone;
}

Result<std::shared_ptr<RequestInfo>> RequestInfoCache::Get(const RequestDescription& req,
                                                           const BodyBinder& bindBody, const RecordPtr& auth,
                                                           std::string_view context) {
  return GetLazily([&req] { return req; }, bindBody, auth, context);
}

Result<std::shared_ptr<RequestInfo>> RequestInfoCache::GetLazily(const std::function<RequestDescription()>& describe,
                                                           const BodyBinder& bindBody, const RecordPtr& auth,
                                                           std::string_view context) {
  std::lock_guard lock(mu_);
  if (cached_) {
    cached_->Auth = auth;
    cached_->Context = context.empty() ? std::string(kRequestInfoContextDefault) : std::string(context);
    return cached_;
  }
  Any::Map body;
  if (bindBody) {
    QS_ASSIGN_OR_RETURN(body, bindBody());
  }
  cached_ = std::make_shared<RequestInfo>(NewRequestInfo(describe(), std::move(body), auth, context));
  return cached_;
}

RequestInfo NewRequestInfo(const RequestDescription& req, Any::Map body, RecordPtr auth, std::string_view context) {
  RequestInfo info;
  info.Method = req.Method;
  info.Context = context.empty() ? std::string(kRequestInfoContextDefault) : std::string(context);
  info.Body = std::move(body);
  info.Auth = std::move(auth);
  for (const auto& [key, value] : req.Query) info.Query.try_emplace(key, value);
  // Names that differ only in case are one header; the first value in
  // arrival order wins.
  for (const auto& [name, value] : req.Headers) {
    info.Headers.try_emplace(inflector::Snakecase(router::CanonicalHeaderKey(name)), value);
  }
  return info;
}

ClientAddress ResolveClientAddress(const RequestDescription& req, const TrustedProxyConfig& config) {
  auto hostPort = router::SplitHostPort(req.RemoteAddr);
  std::optional<std::string> peer;
  if (hostPort) peer = router::ExpandedIP(hostPort->host);
  if (!peer) return {"invalid IP", std::nullopt};
  if (config.Headers.empty()) return {std::move(*peer), std::nullopt};
  if (!IsTrustedProxyPeer(hostPort->host, config)) {
    auto ignored = ignoredForwarding(req, config, hostPort->host, *peer);
    return {std::move(*peer), std::move(ignored)};
  }

  // The first configured header the proxy sent decides; a later one is
  // not consulted when its entries end the walk, since the proxy may not
  // write that one and the client could.
  for (const auto& header : config.Headers) {
    const std::string* last = lastHeaderValue(req, header);
    if (last == nullptr) continue;
    return {clientFromHeaderValue(*last, config, *peer), std::nullopt};
  }
  return {std::move(*peer), std::nullopt};
}

bool IsTrustedProxyPeer(std::string_view peer, const TrustedProxyConfig& config) {
  return !config.Headers.empty() && isNamedProxy(peer, config.ProxyIPs);
}

std::string RealIP(const RequestDescription& req, const TrustedProxyConfig& config) {
  return ResolveClientAddress(req, config).IP;
}

}  // namespace qs::core
