#include "framework/core/request_info.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>

#include "framework/core/settings.h"
#include "framework/tools/inflector/inflector.h"
#include "framework/tools/router/http.h"
#include "framework/tools/router/net_address.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {

namespace {

struct IPAddr {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  std::string zone;

  [[nodiscard]] bool isV4Mapped() const {
    if (v4) return false;
    for (int i = 0; i < 10; ++i) {
      if (bytes[i] != 0) return false;
    }
    return bytes[10] == 0xff && bytes[11] == 0xff;
  }
};

// A plain address: dotted IPv4 without leading zeros, or IPv6 with an
// optional non-empty zone. No port, no brackets.
std::optional<IPAddr> parseIP(std::string_view text) {
  IPAddr ip;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, std::string(text).c_str(), ip.bytes.data()) != 1) return std::nullopt;
    ip.v4 = true;
    return ip;
  }
  std::string_view addr = text;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    ip.zone = std::string(text.substr(pct + 1));
    if (ip.zone.empty()) return std::nullopt;
    addr = text.substr(0, pct);
  }
  if (inet_pton(AF_INET6, std::string(addr).c_str(), ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

struct Prefix {
  IPAddr base;
  int bits = 0;
};

std::optional<Prefix> parsePrefix(std::string_view text) {
  auto slash = text.find('/');
  auto ip = parseIP(text.substr(0, slash));
  if (!ip || !ip->zone.empty()) return std::nullopt;
  const int maxBits = ip->v4 ? 32 : 128;
  if (slash == std::string_view::npos) return Prefix{*ip, maxBits};
  std::string_view digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > maxBits) return std::nullopt;
  return Prefix{*ip, bits};
}

bool prefixContains(const Prefix& p, const IPAddr& ip) {
  if (p.base.v4 != ip.v4) return false;
  for (int i = 0; i < p.bits / 8; ++i) {
    if (p.base.bytes[i] != ip.bytes[i]) return false;
  }
  if (int rest = p.bits % 8; rest != 0) {
    const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
    if ((p.base.bytes[p.bits / 8] & mask) != (ip.bytes[p.bits / 8] & mask)) return false;
  }
  return true;
}

// Dual-stack sockets report IPv4 peers as IPv4-mapped IPv6: such a peer
// matches IPv4 ranges too. The zone plays no part.
bool isTrustedPeer(IPAddr peer, std::span<const std::string> trustedProxies) {
  peer.zone.clear();
  std::optional<IPAddr> unmapped;
  if (peer.isV4Mapped()) {
    IPAddr v4;
    v4.v4 = true;
    for (int i = 0; i < 4; ++i) v4.bytes[i] = peer.bytes[12 + i];
    unmapped = v4;
  }
  for (const auto& entry : trustedProxies) {
    auto prefix = parsePrefix(entry);
    if (!prefix) continue;
    if (prefixContains(*prefix, peer) || (unmapped && prefixContains(*prefix, *unmapped))) return true;
  }
  return false;
}

// The first plain address among the comma-separated parts of `value`.
std::optional<std::string> ipFromHeaderValue(std::string_view value, bool leftmost) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    auto comma = value.find(',', start);
    parts.push_back(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  const size_t n = parts.size();
  for (size_t k = 0; k < n; ++k) {
    auto part = textfmt::trimSpace(parts[leftmost ? k : n - 1 - k]);
    if (auto ip = router::ExpandedIP(part)) return ip;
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

std::string RealIP(const RequestDescription& req, const TrustedProxyConfig& config,
                   std::span<const std::string> trustedProxies) {
  auto hostPort = router::SplitHostPort(req.RemoteAddr);
  std::optional<IPAddr> peer;
  if (hostPort) peer = parseIP(hostPort->host);
  if (!peer) return "invalid IP";
  const std::string peerText = *router::ExpandedIP(hostPort->host);
  if (config.Headers.empty() || !isTrustedPeer(*peer, trustedProxies)) return peerText;

  for (const auto& header : config.Headers) {
    const std::string* last = nullptr;
    for (const auto& [name, value] : req.Headers) {
      if (textfmt::equalFoldAscii(name, header)) last = &value;
    }
    if (last == nullptr || last->empty()) continue;
    if (auto ip = ipFromHeaderValue(*last, config.UseLeftmostIP)) return *ip;
  }
  return peerText;
}

std::span<const std::string> defaultTrustedProxyRanges() {
  static const std::vector<std::string> ranges{"127.0.0.0/8",    "::1/128",        "10.0.0.0/8",
                                               "172.16.0.0/12",  "192.168.0.0/16", "100.64.0.0/10",
                                               "fc00::/7",       "fe80::/10"};
  return ranges;
}

std::string RealIP(const RequestDescription& req, const TrustedProxyConfig& config) {
  return RealIP(req, config, defaultTrustedProxyRanges());
}

}  // namespace qs::core
