/*
 * Checks the CORS middleware through a built router and the matching functions directly. The
 * fixture binds the middleware and a route "/x" that has its own OPTIONS handler, so a test can
 * tell who answered a preflight. Tests call buildWith() first and then send(), which goes through
 * that router. The origin rules are covered by a table whose rows are each tried as a plain
 * request and as a preflight.
 */
#include "framework/apis/cors.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"

namespace qs::apis {
namespace {

using testing::ApiAppTest;
using testing::Response;

class CorsTest : public ApiAppTest {
 protected:
  // Has to come before send(). The config is moved into the middleware inside the build callback,
  // which captures it by reference, so the callback can use it only once.
  void buildWith(CORSConfig config) {
    build([&](core::ApiRouter& r) {
      r.Bind(CORS(std::move(config)));
      r.GET("/x", [](core::RequestEvent& e) { return e.String(200, "x"); });
      // Counts its runs, so a preflight that slipped past the middleware would show up both in the
      // counter and as a 200 with body "own".
      r.OPTIONS("/x", [this](core::RequestEvent& e) {
        ++ownOptionsRuns;
        return e.String(200, "own");
      });
    });
  }

  // Empty arguments leave their header out altogether, which is how a request without an Origin is
  // made.
  Response send(std::string method, std::string origin, std::string requestHeaders = "") {
    auto r = request(std::move(method), "/x");
    if (!origin.empty()) r.Headers.Set("Origin", origin);
    if (!requestHeaders.empty()) r.Headers.Set("Access-Control-Request-Headers", requestHeaders);
    return serve(std::move(r));
  }

  int ownOptionsRuns = 0;
};

TEST_F(CorsTest, PreflightOfAnAllowedOrigin) {
  buildWith({.AllowOrigins = {"https://app.example.com"}});
  // AllowHeaders is empty here, so the requested header list must come back unchanged.
  auto res = send("OPTIONS", "https://app.example.com", "content-type,x-custom");
  EXPECT_EQ(res.code, 204);
  EXPECT_TRUE(res.body.empty());
  EXPECT_EQ(res.header.Get("Access-Control-Allow-Origin"), "https://app.example.com");
  EXPECT_EQ(res.header.Get("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE");
  EXPECT_EQ(res.header.Get("Access-Control-Allow-Headers"), "content-type,x-custom");
  EXPECT_FALSE(res.header.Has("Access-Control-Max-Age"));
  EXPECT_FALSE(res.header.Has("Access-Control-Allow-Credentials"));
  const auto* vary = res.header.Values("Vary");
  ASSERT_NE(vary, nullptr);
  // The order matters in this comparison: Origin is added for every request, the other two only
  // once a preflight's origin has been allowed.
  EXPECT_EQ(*vary, (std::vector<std::string>{"Origin", "Access-Control-Request-Method",
                                              "Access-Control-Request-Headers"}));
  EXPECT_EQ(ownOptionsRuns, 0) << "the route's own OPTIONS handler never runs";
  EXPECT_FALSE(res.header.Has("X-Frame-Options")) << "answered before the security headers";
}

TEST_F(CorsTest, ConfiguredHeadersMaxAgeAndCredentials) {
  buildWith({.AllowOrigins = {"https://a.example"},
             .AllowMethods = {"GET", "POST"},
             .AllowHeaders = {"X-One", "X-Two"},
             .AllowCredentials = true,
             .ExposeHeaders = {"X-Total", "X-Page"},
             .MaxAge = 600});
  // The requested "x-ignored" must not appear in the answer, because a configured AllowHeaders
  // list takes precedence over echoing.
  auto preflight = send("OPTIONS", "https://a.example", "x-ignored");
  EXPECT_EQ(preflight.header.Get("Access-Control-Allow-Methods"), "GET,POST");
  EXPECT_EQ(preflight.header.Get("Access-Control-Allow-Headers"), "X-One,X-Two");
  EXPECT_EQ(preflight.header.Get("Access-Control-Max-Age"), "600");
  EXPECT_EQ(preflight.header.Get("Access-Control-Allow-Credentials"), "true");

  auto plain = send("GET", "https://a.example");
  EXPECT_EQ(plain.code, 200);
  EXPECT_EQ(plain.header.Get("Access-Control-Expose-Headers"), "X-Total,X-Page");
  // A plain request continues down the chain, so it gets the security headers that a preflight
  // lacks.
  EXPECT_EQ(plain.header.Get("X-Frame-Options"), "SAMEORIGIN");
}

TEST_F(CorsTest, AllowedOrigins) {
  const std::string host262 = "https://" + std::string(247, 'a') + ".ex.com";
  ASSERT_EQ(host262.size(), 262u);
  // A longer scheme leaves the host part short enough for a subdomain entry.
  const std::string ext262 = "chrome-extension://" + std::string(236, 'a') + ".ex.com";
  ASSERT_EQ(ext262.size(), 262u);
  // Rows with a label like "*a" or "app?" need the compiled pattern, since matchSubdomain()
  // accepts only a label that is exactly "*". The 261-byte row drops one letter from host262 by
  // skipping the byte at index 8, which lands exactly on the limit.
  struct Case {
    const char* name;
    CORSConfig config;
    std::string origin;
    std::string want;  // Access-Control-Allow-Origin; "" for none
  } cases[] = {
      {"default is every origin, answered with *", {}, "https://x.y", "*"},
      {"* with credentials stays *", {.AllowOrigins = {"*"}, .AllowCredentials = true}, "https://x.y", "*"},
      {"* echoes the origin only when explicitly unsafe",
       {.AllowOrigins = {"*"}, .AllowCredentials = true, .UnsafeWildcardOriginWithAllowCredentials = true},
       "https://x.y",
       "https://x.y"},
      {"exact origin", {.AllowOrigins = {"https://x.y"}}, "https://x.y", "https://x.y"},
      {"other origin", {.AllowOrigins = {"https://x.y"}}, "https://z.y", ""},
      {"subdomain one level", {.AllowOrigins = {"https://*.d"}}, "https://a.d", "https://a.d"},
      {"subdomain two levels", {.AllowOrigins = {"https://*.d"}}, "https://a.b.d", "https://a.b.d"},
      {"subdomain other scheme", {.AllowOrigins = {"https://*.d"}}, "http://a.d", ""},
      {"subdomain bare domain", {.AllowOrigins = {"https://*.d"}}, "https://d", ""},
      {"pattern with ?", {.AllowOrigins = {"https://app?.ex.com"}}, "https://app1.ex.com", "https://app1.ex.com"},
      {"pattern ? is one character", {.AllowOrigins = {"https://app?.ex.com"}}, "https://app12.ex.com", ""},
      {"pattern dots are literal", {.AllowOrigins = {"https://app?.ex.com"}}, "https://app1.exxcom", ""},
      {"pattern with * inside", {.AllowOrigins = {"https://*-preview.ex.com"}}, "https://pr-7-preview.ex.com",
       "https://pr-7-preview.ex.com"},
      {"262-byte origin is no pattern match", {.AllowOrigins = {"https://*a.ex.com"}}, host262, ""},
      {"262-byte origin matches exactly", {.AllowOrigins = {host262}}, host262, host262},
      {"262-byte origin matches a subdomain entry", {.AllowOrigins = {"chrome-extension://*.ex.com"}}, ext262,
       ext262},
      {"262-byte origin is no pattern match, any scheme", {.AllowOrigins = {"chrome-extension://a*.ex.com"}}, ext262,
       ""},
      {"261-byte origin matches a pattern", {.AllowOrigins = {"https://*a.ex.com"}}, host262.substr(0, 8) + host262.substr(9),
       host262.substr(0, 8) + host262.substr(9)},
      {"allow func yes", {.AllowOriginFunc = [](std::string_view) -> Result<bool> { return true; }}, "https://q.r",
       "https://q.r"},
      {"allow func no", {.AllowOriginFunc = [](std::string_view) -> Result<bool> { return false; }}, "https://q.r", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The config is passed as a copy and the router built anew, so no row sees the origins of an
    // earlier one.
    buildWith(c.config);
    auto plain = send("GET", c.origin);
    EXPECT_EQ(plain.code, 200) << "a refused origin still reaches the route";
    EXPECT_EQ(plain.header.Get("Access-Control-Allow-Origin"), c.want);
    auto preflight = send("OPTIONS", c.origin);
    EXPECT_EQ(preflight.code, 204);
    EXPECT_EQ(preflight.header.Get("Access-Control-Allow-Origin"), c.want);
    // A refused preflight is still 204, so the missing Allow-Methods header is what tells it from
    // an allowed one.
    EXPECT_EQ(preflight.header.Has("Access-Control-Allow-Methods"), !c.want.empty());
  }
}

TEST_F(CorsTest, NoOriginAndFailingAllowFunc) {
  // The function fails on every call, so the two requests without an Origin succeed only because
  // handle() returns before asking it.
  buildWith({.AllowOriginFunc = [](std::string_view) -> Result<bool> { return fail("origin lookup failed"); }});
  auto preflight = send("OPTIONS", "");
  EXPECT_EQ(preflight.code, 204);
  EXPECT_FALSE(preflight.header.Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(send("GET", "").code, 200);
  EXPECT_EQ(send("GET", "https://a.b").code, 400) << "the function's error fails the request";
}

TEST(CorsMatchTest, Subdomains) {
  struct Case {
    std::string origin, pattern;
    bool want;
  } cases[] = {
      {"https://a.d", "https://*.d", true},
      {"https://a.b.d", "https://*.d", true},
      {"https://a.b.d", "https://*.b.d", true},
      {"https://a.c.d", "https://*.b.d", false},
      {"https://d", "https://*.d", false},
      {"http://a.d", "https://*.d", false},
      {"https://a.d", "https:/*.d", false},
      {"a.d", "*.d", false},
      {"https://" + std::string(254, 'a'), "https://*", false},
      {"https://" + std::string(253, 'a'), "https://*", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchSubdomain(c.origin, c.pattern), c.want) << c.origin << " " << c.pattern;
}

}  // namespace
}  // namespace qs::apis
