#pragma once

// The request as access rules see it, and the client address behind
// trusted proxies. The HTTP layer describes each request with a plain
// RequestDescription; everything here works on that description, so it can
// be built and tested without a server.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/record.h"
#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace qs::core {

struct TrustedProxyConfig;

// The request-scoped key under which a handler stores the context word.
inline constexpr const char* kRequestInfoContextKey = "infoContext";

// Context words: the situation in which a request is evaluated.
inline constexpr const char* kRequestInfoContextDefault = "default";
inline constexpr const char* kRequestInfoContextExpand = "expand";
inline constexpr const char* kRequestInfoContextRealtime = "realtime";
inline constexpr const char* kRequestInfoContextProtectedFile = "protectedFile";
inline constexpr const char* kRequestInfoContextBatch = "batch";
inline constexpr const char* kRequestInfoContextOAuth2 = "oauth2";
inline constexpr const char* kRequestInfoContextOTP = "otp";
inline constexpr const char* kRequestInfoContextPasswordAuth = "password";

// The collection whose records are superusers.
inline constexpr const char* kSuperusersCollectionName = "_superusers";

// What the HTTP layer knows of one request before any handler runs.
struct RequestDescription {
  std::string Method;
  // Decoded query parameters in the order of the query string.
  std::vector<std::pair<std::string, std::string>> Query;
  // Header fields in arrival order, names as the client wrote them.
  std::vector<std::pair<std::string, std::string>> Headers;
  // The direct peer: "host:port", an IPv6 host in brackets.
  std::string RemoteAddr;
};

struct RequestInfo {
  // The first value of each query parameter.
  std::map<std::string, std::string> Query;
  // The first value of each header, keyed by the snake case of its
  // canonical name ("X-Forwarded-For" -> "x_forwarded_for").
  std::map<std::string, std::string> Headers;
  // The decoded body.
  Any::Map Body;
  // The authenticated record; null for a guest.
  RecordPtr Auth;
  std::string Method;
  std::string Context;

  // Whether the auth record belongs to the superusers collection.
  [[nodiscard]] bool HasSuperuserAuth() const;
  // An independent copy: the maps copied, the auth record replaced by a
  // fresh copy of it.
  [[nodiscard]] std::shared_ptr<RequestInfo> Clone() const;
};

// The info of a request whose body was already decoded. An empty context
// word gives "default".
[[nodiscard]] RequestInfo NewRequestInfo(const RequestDescription& req, Any::Map body, RecordPtr auth,
                                         std::string_view context);

// The lazily built info of one request event. The first successful Get
// builds it; later calls reuse it, refreshing only Auth and Context, so a
// handler that changes the auth record or the context word sees the change
// while the query, headers and body are read once. The info is shared, not
// copied: a caller that changes it changes it for every later reader.
class RequestInfoCache {
 public:
  // Decodes the request body; an error is returned as it comes and leaves
  // nothing cached.
  using BodyBinder = std::function<Result<Any::Map>()>;

  [[nodiscard]] Result<std::shared_ptr<RequestInfo>> Get(const RequestDescription& req, const BodyBinder& bindBody,
                                                         const RecordPtr& auth, std::string_view context);
  // The same, describing the request only when the info is first built.
  [[nodiscard]] Result<std::shared_ptr<RequestInfo>> GetLazily(const std::function<RequestDescription()>& describe,
                                                         const BodyBinder& bindBody, const RecordPtr& auth,
                                                         std::string_view context);

 private:
  std::mutex mu_;
  std::shared_ptr<RequestInfo> cached_;  // guarded by mu_
};

// The client's address. The configured forwarding headers are read only
// when the direct peer is one of the named proxies (`ProxyIPs`: addresses
// or CIDR ranges, matched as the superuser IP list is; malformed entries
// match nothing); from any other peer they are ignored, since any client
// can send them. The first configured header present (its last
// occurrence, split at ",") decides. Its entries are read from the right
// over named proxies: the first entry that is no named proxy is the
// client; an entry that is no address (after a port and brackets are
// stripped and a zone dropped) ends the walk on the last address trusted
// so far, the peer to begin with. UseLeftmostIP takes the leftmost
// address instead. IPv4 is written dotted, IPv6 as eight groups of four
// lower-case hex digits (the peer's own with its "%zone"); an IPv4-mapped
// IPv6 address stays IPv6.
[[nodiscard]] std::string RealIP(const RequestDescription& req, const TrustedProxyConfig& config);

// A configured forwarding header that RealIP ignored, and the peer that
// sent it.
struct IgnoredForwarding {
  std::string Peer;    // as RealIP writes an address
  std::string Header;  // the configured name
};

// The client's address as RealIP gives it, and the forwarding header it
// ignored: the first configured header the request carries with a value,
// when its direct peer is neither a named proxy nor a loopback address;
// none otherwise, and none for a peer address that does not parse. A
// remote peer sending the header is most likely a proxy the settings do
// not name (yet); on loopback it is the host's own tools and tests. One
// reading of the peer serves both.
struct ClientAddress {
  std::string IP;
  std::optional<IgnoredForwarding> Ignored;
};
[[nodiscard]] ClientAddress ResolveClientAddress(const RequestDescription& req, const TrustedProxyConfig& config);

// Whether the direct peer `peer` (an address, without port or brackets)
// names its requests' client: forwarding headers are configured and it is
// one of the named proxies, so ResolveClientAddress reads its headers.
[[nodiscard]] bool IsTrustedProxyPeer(std::string_view peer, const TrustedProxyConfig& config);

}  // namespace qs::core
