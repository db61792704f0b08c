/*
 * Checks how a plain RequestDescription becomes the info that access rules read, and how the
 * client address is found behind proxies, with no server involved. The first tests cover the
 * building of the info and the cache that builds it once. The address tests then go from parsing
 * the direct peer, through a broad table of headers and proxy lists, to the right-to-left walk and
 * the question of which peers are believed at all. Most are tables whose rows share no state,
 * since each row gets its own config and request.
 */
#include "framework/core/request_info.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/core/core_test_support.h"
#include "framework/core/settings.h"
#include "framework/tools/router/http.h"
#include "framework/tools/router/net_address.h"

namespace qs::core {
namespace {

using testing::recordOf;

// Canonicalising comes before snake case and decides the key: "XToken" first folds to "Xtoken" and
// so gives the single word "xtoken". A name with a space skips the folding, yet its space still
// becomes an underscore.
TEST(RequestInfoTest, HeadersUnderSnakeCaseNamesWithFirstValues) {
  RequestDescription req;
  req.Method = "PATCH";
  req.Headers = {
      {"X-Forwarded-For", "1.1.1.1"}, {"x-forwarded-for", "2.2.2.2"},  // one header, first value kept
      {"content-type", "application/json"},
      {"XToken", "t"},        // canonical form is "Xtoken"
      {"Bad Name", "b"},      // not a token: kept as written
      {"accept-LANGUAGE", "en"},
  };
  const auto info = NewRequestInfo(req, {}, nullptr, "");
  const std::map<std::string, std::string> want{
      {"x_forwarded_for", "1.1.1.1"}, {"content_type", "application/json"}, {"xtoken", "t"},
      {"bad_name", "b"},              {"accept_language", "en"},
  };
  // The whole map is compared, so a second entry for the repeated header would fail as surely as a
  // wrong value.
  EXPECT_EQ(info.Headers, want);
  EXPECT_EQ(info.Method, "PATCH");
}

// Values go in with try_emplace, so the later "a" = "2" is dropped, while an empty value still
// creates its key.
TEST(RequestInfoTest, QueryKeepsFirstValueOfRepeatedKey) {
  RequestDescription req;
  req.Query = {{"a", "1"}, {"b", ""}, {"a", "2"}};
  const auto info = NewRequestInfo(req, {}, nullptr, "");
  const std::map<std::string, std::string> want{{"a", "1"}, {"b", ""}};
  EXPECT_EQ(info.Query, want);
}

TEST(RequestInfoTest, ContextWordAndBody) {
  const auto def = NewRequestInfo({}, Any::Map{{"x", Any(1)}}, nullptr, "");
  EXPECT_EQ(def.Context, "default");
  EXPECT_EQ(def.Body.at("x").asInt(), 1);
  EXPECT_EQ(NewRequestInfo({}, {}, nullptr, kRequestInfoContextBatch).Context, "batch");
}

// The collection name must match in full: "_superusers2" shares the prefix and is refused. A null
// record is a guest and answers false without being dereferenced.
TEST(RequestInfoTest, HasSuperuserAuth) {
  EXPECT_FALSE(NewRequestInfo({}, {}, nullptr, "").HasSuperuserAuth());
  EXPECT_FALSE(NewRequestInfo({}, {}, recordOf("users"), "").HasSuperuserAuth());
  EXPECT_FALSE(NewRequestInfo({}, {}, recordOf("_superusers2"), "").HasSuperuserAuth());
  EXPECT_TRUE(NewRequestInfo({}, {}, recordOf("_superusers"), "").HasSuperuserAuth());
}

TEST(RequestInfoCacheTest, BuildsOnceRefreshingAuthAndContext) {
  RequestInfoCache cache;
  RequestDescription req;
  req.Method = "POST";
  req.Query = {{"q", "1"}};
  // Counts body decodes; it must still be 1 after the second Get, as a request body is meant to be
  // read once.
  int binds = 0;
  const RequestInfoCache::BodyBinder bind = [&]() -> Result<Any::Map> {
    ++binds;
    return Any::Map{{"b", Any("x")}};
  };
  auto first = cache.Get(req, bind, nullptr, "");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->Context, "default");
  EXPECT_EQ((*first)->Body.at("b").asString(), "x");

  req.Query = {{"q", "2"}};  // not read again
  auto user = recordOf("_superusers");
  auto second = cache.Get(req, bind, user, "realtime");
  ASSERT_TRUE(second.has_value());
  // Both results point at one info, so the second call has also changed what `first` shows.
  EXPECT_EQ(second->get(), first->get());
  EXPECT_EQ(binds, 1);
  EXPECT_EQ((*second)->Query.at("q"), "1");
  EXPECT_EQ((*second)->Context, "realtime");
  EXPECT_TRUE((*second)->HasSuperuserAuth());
}

// The binder runs before the info is stored, so its error returns with the cache still empty. Once
// `fails` is cleared the next Get binds again and succeeds; a remembered failure would break the
// last check.
TEST(RequestInfoCacheTest, BodyErrorCachesNothing) {
  RequestInfoCache cache;
  bool fails = true;
  const RequestInfoCache::BodyBinder bind = [&]() -> Result<Any::Map> {
    if (fails) return fail("bad body");
    return Any::Map{};
  };
  auto bad = cache.Get({}, bind, nullptr, "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "bad body");
  fails = false;
  EXPECT_TRUE(cache.Get({}, bind, nullptr, "").has_value());
}

// Only a hyphen starts a new capital, so "x_real_ip" becomes "X_real_ip". A name with a space is
// no header token and comes back unchanged.
TEST(RequestInfoTest, CanonicalHeaderKey) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases{
      {"x-forwarded-for", "X-Forwarded-For"}, {"CONTENT-TYPE", "Content-Type"}, {"x_real_ip", "X_real_ip"},
      {"a b", "a b"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(router::CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(RemoteIPTest, Forms) {
  struct Case {
    std::string addr, want;
  };
  const std::vector<Case> cases{
      {"1.2.3.4:80", "1.2.3.4"},
      {"[::1]:8090", "0000:0000:0000:0000:0000:0000:0000:0001"},
      {"[2001:db8::ff00:42:8329]:1", "2001:0db8:0000:0000:0000:ff00:0042:8329"},
      {"[fe80::1%eth0]:1", "fe80:0000:0000:0000:0000:0000:0000:0001%eth0"},
      {"[::ffff:1.2.3.4]:1", "0000:0000:0000:0000:0000:ffff:0102:0304"},
      {"1.2.3.4", "invalid IP"},  // no port
      {"::1", "invalid IP"},      // no brackets
      {"[::1]", "invalid IP"},
      {"01.2.3.4:80", "invalid IP"},
      {"example.com:80", "invalid IP"},
      {"", "invalid IP"},
  };
  for (const auto& c : cases) EXPECT_EQ(router::RemoteIP(c.addr), c.want) << c.addr;
}

// One request and the settings it meets: `trusted` becomes ProxyIPs and `remote` the peer's
// "host:port". `reqHeaders` is in arrival order and may repeat a name, which matters because the
// last occurrence is the one read.
struct RealIPCase {
  std::string name;
  std::vector<std::string> headers;  // configured
  bool leftmost = false;
  std::vector<std::string> trusted;
  std::string remote;
  std::vector<std::pair<std::string, std::string>> reqHeaders;
  std::string want;
};

TEST(RealIPTest, Table) {
  const std::string xff = "X-Forwarded-For";
  const std::vector<RealIPCase> cases{
      {"no headers configured: peer even with forwarding headers", {}, false, {"0.0.0.0/0"}, "10.0.0.1:5",
       {{xff, "9.9.9.9"}}, "10.0.0.1"},
      {"untrusted peer forging the header gets its socket address", {xff}, false, {"10.0.0.0/8"},
       "203.0.113.7:5", {{xff, "1.2.3.4"}}, "203.0.113.7"},
      {"no trusted list: headers never honoured", {xff}, true, {}, "10.0.0.1:5", {{xff, "1.2.3.4"}},
       "10.0.0.1"},
      {"trusted peer, rightmost", {xff}, false, {"10.0.0.0/8"}, "10.0.0.1:5",
       {{xff, "1.1.1.1, 2.2.2.2, 3.3.3.3"}}, "3.3.3.3"},
      {"trusted peer, leftmost", {xff}, true, {"10.0.0.0/8"}, "10.0.0.1:5",
       {{xff, "1.1.1.1, 2.2.2.2, 3.3.3.3"}}, "1.1.1.1"},
      {"the rightmost entry with a port is the client", {xff}, false, {"10.0.0.0/8"}, "10.0.0.1:5",
       {{xff, "1.1.1.1,2.2.2.2, unknown ,3.3.3.3:80"}}, "3.3.3.3"},
      {"leftmost: the first address, brackets and port stripped", {xff}, true, {"10.0.0.0/8"}, "10.0.0.1:5",
       {{xff, "01.1.1.1 , [::1]:80, 2.2.2.2"}}, "0000:0000:0000:0000:0000:0000:0000:0001"},
      {"only the last occurrence is read", {xff}, true, {"10.0.0.0/8"}, "10.0.0.1:5",
       {{xff, "1.1.1.1"}, {"x-forwarded-for", "2.2.2.2"}}, "2.2.2.2"},
      {"empty last occurrence: next header", {xff, "X-Real-IP"}, false, {"10.0.0.0/8"}, "10.0.0.1:5",
       {{xff, "1.1.1.1"}, {xff, ""}, {"X-Real-Ip", "4.4.4.4"}}, "4.4.4.4"},
      {"nothing parses: peer", {xff}, false, {"10.0.0.0/8"}, "10.0.0.1:5", {{xff, "a, b"}}, "10.0.0.1"},
      {"IPv6 from header in full form, its zone dropped", {xff}, false, {"10.0.0.1"}, "10.0.0.1:5",
       {{xff, "2001:db8::1, fe80::a%eth1"}}, "fe80:0000:0000:0000:0000:0000:0000:000a"},
      {"IPv4-mapped stays IPv6", {xff}, false, {"10.0.0.1/32"}, "10.0.0.1:5", {{xff, "::ffff:5.6.7.8"}},
       "0000:0000:0000:0000:0000:ffff:0506:0708"},
      {"IPv6 trusted range", {xff}, false, {"bogus", "fd00::/8"}, "[fd12::1]:5", {{xff, "1.2.3.4"}},
       "1.2.3.4"},
      {"IPv6 peer outside range", {xff}, false, {"fd00::/8"}, "[fe80::1%lo]:5", {{xff, "1.2.3.4"}},
       "fe80:0000:0000:0000:0000:0000:0000:0001%lo"},
      {"IPv4-mapped peer matches an IPv4 range", {xff}, false, {"127.0.0.0/8"}, "[::ffff:127.0.0.1]:5",
       {{xff, "1.2.3.4"}}, "1.2.3.4"},
      {"prefix bits within a byte", {xff}, false, {"192.168.0.0/23"}, "192.168.2.1:5", {{xff, "1.2.3.4"}},
       "192.168.2.1"},
      {"unparsable peer", {xff}, false, {"0.0.0.0/0"}, "nope", {{xff, "1.2.3.4"}}, "invalid IP"},
  };
  for (const auto& c : cases) {
    TrustedProxyConfig cfg;
    cfg.Headers = c.headers;
    cfg.UseLeftmostIP = c.leftmost;
    // Assigned even when empty, which replaces the default list: such a row names no proxy at all.
    cfg.ProxyIPs = c.trusted;
    RequestDescription req;
    req.RemoteAddr = c.remote;
    req.Headers = c.reqHeaders;
    EXPECT_EQ(RealIP(req, cfg), c.want) << c.name;
  }
}

// The walk from the right: the peer is a named proxy, so is every entry
// that names one; the first other address is the client, and an entry
// that is no address ends the walk on the last trusted address.
TEST(RealIPTest, WalkFromTheRightOverNamedProxies) {
  const std::string peer = "10.0.0.5:9000";
  const std::string v6 = "2001:0db8:0000:0000:0000:0000:0000:0009";
  struct Case {
    std::string xff;
    std::string want;
  } cases[] = {
      {"6.6.6.6, 203.0.113.9", "203.0.113.9"},
      {"6.6.6.6, 203.0.113.9:5678", "203.0.113.9"},
      {"6.6.6.6, [2001:db8::9]:443", v6},
      {"6.6.6.6, [2001:db8::9]", v6},
      {"6.6.6.6, 2001:db8::9", v6},
      {"6.6.6.6, 2001:db8::9%anything", v6},
      {"6.6.6.6, [2001:db8::9%eth0]:443", v6},
      {"127.0.0.1, 6.6.6.6:1", "6.6.6.6"},
      // Entries that are no address stop the walk on the peer.
      {"6.6.6.6, unknown", "10.0.0.5"},
      {"6.6.6.6, for=203.0.113.9", "10.0.0.5"},
      {"6.6.6.6, 203.0.113.9:http", "10.0.0.5"},
      {"6.6.6.6, 203.0.113.9:", "10.0.0.5"},
      {"6.6.6.6, [2001:db8::9]x", "10.0.0.5"},
      {"6.6.6.6, ", "10.0.0.5"},
      // Named proxies in the chain are passed over.
      {"6.6.6.6, 203.0.113.9, 10.0.0.7", "203.0.113.9"},
      {"6.6.6.6, 203.0.113.9, 10.0.0.7:80", "203.0.113.9"},
      {"6.6.6.6, unknown, 10.0.0.7", "10.0.0.7"},
      {"10.0.0.8, 10.0.0.7", "10.0.0.8"},
  };
  for (const auto& c : cases) {
    TrustedProxyConfig cfg;
    cfg.Headers = {"X-Forwarded-For", "X-Real-IP"};
    cfg.ProxyIPs = {"10.0.0.0/24"};
    RequestDescription req;
    req.RemoteAddr = peer;
    req.Headers = {{"X-Forwarded-For", c.xff}, {"X-Real-IP", "7.7.7.7"}};
    EXPECT_EQ(RealIP(req, cfg), c.want) << c.xff;
  }
}

// Peers × forwarding header × named proxies: the header speaks only for a
// peer that is a named proxy; every other peer, private networks and
// neighbours on the fleet's shared address space included, is itself.
TEST(RealIPTest, APeerIsATrustedProxyOnlyWhenHeadersAreNamed) {
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::vector<std::string>> proxies;  // nullopt: the settings' default
    std::string peer;
    bool want;
  } cases[] = {
      {{}, std::nullopt, "127.0.0.1", false},
      {{"X-Forwarded-For"}, std::nullopt, "127.0.0.1", true},
      {{"X-Forwarded-For"}, std::nullopt, "127.9.0.1", true},
      {{"X-Forwarded-For"}, std::nullopt, "::1", true},
      {{"X-Forwarded-For"}, std::nullopt, "10.0.0.5", false},
      {{"X-Forwarded-For"}, std::vector<std::string>{"10.0.0.0/24"}, "10.0.0.5", true},
      {{"X-Forwarded-For"}, std::vector<std::string>{"10.0.0.0/24"}, "127.0.0.1", false},
      {{"X-Forwarded-For"}, std::vector<std::string>{"fe80::/10"}, "fe80::1%eth0", true},
      {{"X-Forwarded-For"}, std::vector<std::string>{}, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    TrustedProxyConfig cfg;
    cfg.Headers = c.headers;
    // Left untouched for nullopt, so that the default list is tested; an empty list is a different
    // case and names nobody.
    if (c.proxies) cfg.ProxyIPs = *c.proxies;
    EXPECT_EQ(IsTrustedProxyPeer(c.peer, cfg), c.want) << c.peer;
  }
}

TEST(RealIPTest, ForwardedHeadersOnlyFromNamedProxies) {
  const std::optional<std::vector<std::string>> byDefault;
  // Getting this address back means the header was believed; otherwise the row expects the peer
  // itself.
  const std::string forged = "9.9.9.9";
  struct Case {
    std::optional<std::vector<std::string>> proxies;  // nullopt: the settings' default
    std::string peer;
    std::optional<std::string> xff;  // nullopt: no header sent
    std::string want;
  } cases[] = {
      // The default names the host's own loopback and nothing else.
      {byDefault, "127.0.0.1:9000", forged, "9.9.9.9"},
      {byDefault, "127.8.0.1:9000", forged, "9.9.9.9"},
      {byDefault, "[::1]:9000", forged, "9.9.9.9"},
      {byDefault, "[::ffff:127.0.0.1]:9000", forged, "9.9.9.9"},
      {byDefault, "127.0.0.1:9000", std::nullopt, "127.0.0.1"},
      {byDefault, "10.1.2.3:9000", forged, "10.1.2.3"},
      {byDefault, "172.16.0.9:9000", forged, "172.16.0.9"},
      {byDefault, "192.168.1.1:9000", forged, "192.168.1.1"},
      {byDefault, "100.64.0.7:9000", forged, "100.64.0.7"},
      {byDefault, "[::ffff:10.1.2.3]:9000", forged, "0000:0000:0000:0000:0000:ffff:0a01:0203"},
      {byDefault, "[fd00::7]:9000", forged, "fd00:0000:0000:0000:0000:0000:0000:0007"},
      {byDefault, "[fe80::1%eth0]:9000", forged, "fe80:0000:0000:0000:0000:0000:0000:0001%eth0"},
      {byDefault, "8.8.8.8:9000", forged, "8.8.8.8"},
      // A named proxy keeps today's answer; its neighbours do not.
      {std::vector<std::string>{"10.0.0.5"}, "10.0.0.5:9000", forged, "9.9.9.9"},
      {std::vector<std::string>{"10.0.0.5"}, "[::ffff:10.0.0.5]:9000", forged, "9.9.9.9"},
      {std::vector<std::string>{"10.0.0.5"}, "10.0.0.5:9000", std::nullopt, "10.0.0.5"},
      {std::vector<std::string>{"10.0.0.5"}, "10.0.0.6:9000", forged, "10.0.0.6"},
      {std::vector<std::string>{"10.0.0.5"}, "127.0.0.1:9000", forged, "127.0.0.1"},
      {std::vector<std::string>{"100.64.0.0/10", "::1"}, "100.100.1.2:9000", forged, "9.9.9.9"},
      {std::vector<std::string>{"100.64.0.0/10", "::1"}, "[::1]:9000", forged, "9.9.9.9"},
      {std::vector<std::string>{"100.64.0.0/10", "::1"}, "100.128.0.1:9000", forged, "100.128.0.1"},
      {std::vector<std::string>{"fe80::/10"}, "[fe80::1%eth0]:9000", forged, "9.9.9.9"},
      {std::vector<std::string>{"not-an-address"}, "127.0.0.1:9000", forged, "127.0.0.1"},
      // An empty list names no proxy at all.
      {std::vector<std::string>{}, "127.0.0.1:9000", forged, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    TrustedProxyConfig cfg;
    cfg.Headers = {"X-Forwarded-For"};
    if (c.proxies) cfg.ProxyIPs = *c.proxies;
    RequestDescription req;
    req.RemoteAddr = c.peer;
    // With nullopt the header is left out altogether, and even a named proxy is then reported as
    // the client.
    if (c.xff) req.Headers = {{"X-Forwarded-For", *c.xff}};
    // Used only in the failure message, where it tells the default list from an empty one.
    std::string named = c.proxies ? "" : "default";
    for (const auto& p : c.proxies.value_or(std::vector<std::string>{})) named += p + " ";
    EXPECT_EQ(RealIP(req, cfg), c.want) << c.peer << " via [" << named << "]";
  }
}

}  // namespace
}  // namespace qs::core
