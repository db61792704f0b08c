// The default middlewares as one chain: their running order, the security
// headers, auth-token loading, the superuser IP list and panic recovery.

#include <cstring>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"
#include "framework/apis/auth_token.h"
#include "framework/apis/body_limit.h"
#include "framework/apis/middleware_ids.h"
#include "framework/apis/www_redirect.h"
#include "framework/tools/router/api_error.h"
#include "framework/tools/router/http.h"

namespace qs::apis {
namespace {

using testing::ApiAppTest;
using testing::Response;

class DefaultChainTest : public ApiAppTest {};

// Probes bound between the default middlewares note what the earlier ones
// left behind; their priorities are the gaps of the default chain.
TEST_F(DefaultChainTest, MiddlewaresRunInPriorityOrder) {
  auto user = createAuthRecord("users", "ann@example.com");
  std::map<int64_t, std::string> seen;
  build([&](core::ApiRouter& r) {
    // Each priority falls between two default middlewares, so comparing neighbouring probes shows
    // what the one in between added.
    for (int64_t priority : {-1045, -1035, -1025, -1017, -1012, -1005, -995, -985}) {
      r.Bind(Middleware{[&seen, priority](core::RequestEvent& e) {
                          // Four positions, a dash meaning absent: T for the recorded start value,
                          // A for a loaded auth record, H for the security headers and L for a
                          // body wrapped in limitedReader. "TAH-" is therefore a request with
                          // everything but the body limit in place.
                          std::string state;
                          state += e.Get(kRequestValueExecStart).isNull() ? "-" : "T";
                          state += e.Auth ? "A" : "-";
                          state += e.Response->ResponseHeader().Has("X-Frame-Options") ? "H" : "-";
                          state += dynamic_cast<limitedReader*>(e.Request->Body.get()) ? "L" : "-";
                          seen[priority] = state;
                          return e.Next();
                        },
                        "probe" + std::to_string(priority), priority});
    }
    r.GET("/probe/{name}", [&seen](core::RequestEvent& e) {
      // Key 0 is free because the probes use negative priorities; the handler shares the map so
      // that one comparison covers the route as well.
      seen[0] = e.Request->Pattern;  // the rate limits key counters by it
      return e.NoContent(204);
    });
  });
  // A valid token is needed, or the A would never appear and the place of auth loading would go
  // unchecked.
  auto res = serve("GET", "/probe/x", tokenOf(user));
  EXPECT_EQ(res.code, 204);
  const std::map<int64_t, std::string> want = {
      {-1045, "----"},  // before the activity logger
      {-1035, "T---"},  // after it
      {-1025, "T---"},  // after panic recovery
      {-1017, "TA--"},  // after the auth token
      {-1012, "TA--"},  // after the superuser IP list
      {-1005, "TAH-"},  // after the security headers
      {-995, "TAH-"},   // after the rate limit
      {-985, "TAHL"},   // after the body limit
      {0, "GET /probe/{name}"},
  };
  EXPECT_EQ(seen, want);
}

// The two throwing middlewares differ only in priority. At -1035 the exception is raised before
// recovery has started and escapes from serve(); at -1025 recovery is already around it and turns
// it into a 500. Both are bound to a route, which shows that route middlewares are ordered
// together with the default ones.
TEST_F(DefaultChainTest, PanicRecoveryCoversOnlyWhatRunsAfterIt) {
  build([](core::ApiRouter& r) {
    r.GET("/before", [](core::RequestEvent& e) { return e.NoContent(204); })
        .Bind(Middleware{[](core::RequestEvent&) -> Status { throw std::runtime_error("early"); }, "early", -1035});
    r.GET("/after", [](core::RequestEvent& e) { return e.NoContent(204); })
        .Bind(Middleware{[](core::RequestEvent&) -> Status { throw std::runtime_error("late"); }, "late", -1025});
  });
  EXPECT_THROW(serve("GET", "/before"), std::runtime_error);
  EXPECT_EQ(serve("GET", "/after").code, 500);
}

// A handler that fails once its status went out (an allocation failing
// while its body is written) cannot be answered with an error any more:
// the response is abandoned, so the server ends it broken, never as a
// whole answer of that status with a short body.
TEST_F(DefaultChainTest, AFailureAfterTheStatusWentOutAbandonsTheResponse) {
  build([](core::ApiRouter& r) {
    r.GET("/written", [](core::RequestEvent& e) -> Status {
      // From here on the client may have seen the 200, so recovery can no longer replace it with a
      // 500.
      e.Response->WriteHeader(200);
      throw std::bad_alloc();
    });
    // The same exception before any status has gone out, to show that the written status makes the
    // difference and not the type of exception.
    r.GET("/unwritten", [](core::RequestEvent&) -> Status { throw std::bad_alloc(); });
  });
  EXPECT_THROW(serve("GET", "/written"), router::AbortHandler);
  EXPECT_EQ(serve("GET", "/unwritten").code, 500);
}

TEST_F(DefaultChainTest, EveryAnswerCarriesTheSecurityHeaders) {
  build([](core::ApiRouter& r) {
    r.GET("/ok", [](core::RequestEvent& e) { return e.String(200, "ok"); });
    r.GET("/fails", [](core::RequestEvent& e) -> Status { return fail(e.BadRequestError("nope")); });
    // An int is not a std::exception, so this route also covers recovery from arbitrary thrown
    // values.
    r.GET("/throws", [](core::RequestEvent&) -> Status { throw 42; });
  });
  // Covers a normal answer, a returned error, a thrown value, a path with no route and a path this
  // test does not register. The headers have to be in place before the handler runs for the
  // failing ones to carry them.
  for (const char* path : {"/ok", "/fails", "/throws", "/missing", "/api/health"}) {
    SCOPED_TRACE(path);
    auto res = serve("GET", path);
    EXPECT_NE(res.code, 0);
    EXPECT_EQ(res.header.Get("X-XSS-Protection"), "1; mode=block");
    EXPECT_EQ(res.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.header.Get("X-Frame-Options"), "SAMEORIGIN");
  }
}

TEST_F(DefaultChainTest, AuthTokenFromTheAuthorizationHeader) {
  auto user = createAuthRecord("users", "ann@example.com");
  const std::string token = tokenOf(user);
  std::string sawAuth;
  build([&](core::ApiRouter& r) {
    // The handler notes whom the chain loaded; "guest" stands for a null e.Auth.
    r.GET("/who", [&](core::RequestEvent& e) {
      sawAuth = e.Auth ? e.Auth->Id : "guest";
      return e.NoContent(204);
    });
  });
  struct Case {
    const char* name;
    std::string header;
    std::string want;
  } cases[] = {
      {"Bearer prefix", "Bearer " + token, user->Id},
      {"lower-case prefix", "bearer " + token, user->Id},
      {"mixed-case prefix", "BeArEr " + token, user->Id},
      {"bare token", token, user->Id},
      {"no header", "", "guest"},
      {"bad token", "Bearer abc.def.ghi", "guest"},
      {"prefix alone", "Bearer ", "guest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that a handler that did not run leaves an empty string, which matches neither an
    // id nor "guest", instead of the previous row's value.
    sawAuth.clear();
    auto res = serve("GET", "/who", c.header);
    EXPECT_EQ(res.code, 204) << "a bad token never fails the request";
    EXPECT_EQ(sawAuth, c.want);
  }
}

TEST(AuthTokenTest, GetAuthTokenFromRequest) {
  // The prefix is matched without regard to case and exactly one space goes with it, so "BEARER
  // abc" keeps its second space. "Bearer " with nothing after it is returned whole, as is a value
  // with another scheme such as "Basic abc".
  struct Case {
    std::string header;
    std::string want;
  } cases[] = {
      {"", ""}, {"Bearer abc", "abc"}, {"bearer abc", "abc"}, {"BEARER  abc", " abc"},
      {"Bearer ", "Bearer "}, {"abc", "abc"}, {"Basic abc", "Basic abc"},
  };
  for (const auto& c : cases) {
    router::RecordingResponseWriter w;
    auto r = router::testing::newRequest("GET", "/");
    if (!c.header.empty()) r.Headers.Set("Authorization", c.header);
    // The event has no app, so the function must work from the request alone.
    core::RequestEvent e(nullptr, &w, &r);
    EXPECT_EQ(getAuthTokenFromRequest(e), c.want) << c.header;
  }
}

TEST_F(DefaultChainTest, SuperuserIPAllowList) {
  auto superuser = createSuperuser();
  auto user = createAuthRecord("users", "ann@example.com");
  // Built once for all rows: the list is changed through the settings below, so it has to take
  // effect without rebuilding the router.
  build([](core::ApiRouter& r) { r.GET("/x", [](core::RequestEvent& e) { return e.NoContent(204); }); });
  struct Case {
    const char* name;
    std::vector<std::string> list;
    core::RecordPtr who;
    std::string remote;
    int want;
  } cases[] = {
      {"superuser inside", {"10.0.0.0/8"}, superuser, "10.1.2.3:1000", 204},
      {"superuser outside", {"10.0.0.0/8"}, superuser, "192.168.1.1:1000", 403},
      {"guest outside", {"10.0.0.0/8"}, nullptr, "192.168.1.1:1000", 204},
      {"user outside", {"10.0.0.0/8"}, user, "192.168.1.1:1000", 204},
      {"empty list", {}, superuser, "192.168.1.1:1000", 204},
      {"mapped IPv6 peer inside", {"10.0.0.0/8"}, superuser, "[::ffff:10.9.9.9]:1000", 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    editSettings([&](core::SettingsRecord& s) { s.SuperuserIPs = c.list; });
    auto r = request("GET", "/x");
    // The peer address includes a port, which must not get in the way of the range check.
    r.RemoteAddr = c.remote;
    if (c.who) r.Headers.Set("Authorization", tokenOf(c.who));
    auto res = serve(std::move(r));
    EXPECT_EQ(res.code, c.want) << res.body;
    if (c.want == 403) {
      EXPECT_NE(res.body.find("You are not allowed to perform this request."), std::string::npos);
    }
  }
}

TEST_F(DefaultChainTest, PanicsBecome500AndAreLogged) {
  build([](core::ApiRouter& r) {
    r.GET("/std", [](core::RequestEvent&) -> Status { throw std::runtime_error("boom"); });
    r.GET("/int", [](core::RequestEvent&) -> Status { throw 42; });
    // AbortHandler is the exception to recovery: it has to pass through instead of becoming a 500.
    r.GET("/abort", [](core::RequestEvent&) -> Status { throw router::AbortHandler(); });
  });
  // One body for both failures, so the exception's own text reaches the log but not the client.
  const std::string want500 =
      "{\"data\":{},\"message\":\"Something went wrong while processing your request.\",\"status\":500}\n";
  auto stdRes = serve("GET", "/std");
  EXPECT_EQ(stdRes.code, 500);
  EXPECT_EQ(stdRes.body, want500);
  auto intRes = serve("GET", "/int");
  EXPECT_EQ(intRes.code, 500);
  EXPECT_EQ(intRes.body, want500);
  EXPECT_THROW(serve("GET", "/abort"), router::AbortHandler) << "the server must see the abort";

  // Three requests were made, but only the two recovered ones are expected here.
  auto logs = requestLogs(2);
  ASSERT_EQ(logs.size(), 2u) << "the abort leaves no entry";
  // Points into logs, which must stay unchanged while this map is in use.
  std::map<std::string, const core::Log*> byURL;
  for (const auto& log : logs) byURL[log.Data.Get("url").asString()] = &log;
  for (const auto& [url, what] : {std::pair{"/std", "boom"}, std::pair{"/int", "42"}}) {
    SCOPED_TRACE(url);
    // operator[] inserts a null pointer for a URL that was not logged, and the assertion below
    // catches it before it is used.
    const core::Log* log = byURL[url];
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->Level, 8);
    EXPECT_EQ(log->Data.Get("status").numberAsDouble(), 500);
    const auto& details = log->Data.Get("details");
    ASSERT_TRUE(details.isString());
    // rfind() with position 0 tests only the start of the text, so this checks the prefix without
    // fixing the stack that follows.
    EXPECT_EQ(details.asString().rfind(std::string("[PANIC RECOVER] ") + what + " ", 0), 0u) << details.asString();
    // For "boom" the bound is 16 bytes of prefix, 4 of message, 1 space and 2048 of stack, 2069 in
    // all.
    EXPECT_LE(details.asString().size(), std::string("[PANIC RECOVER] ").size() + std::strlen(what) + 1 + 2048)
        << "the stack is cut to 2048 bytes";
  }
}

TEST_F(DefaultChainTest, WWWRedirect) {
  build([](core::ApiRouter& r) {
    // The port is part of an entry, so the same host is listed once without and once with 8443.
    r.Bind(WWWRedirect({"www.example.com", "www.example.com:8443"}));
    r.GET("/a", [](core::RequestEvent& e) { return e.String(200, "served"); });
  });
  struct Case {
    const char* name;
    std::string host;
    bool tls;
    int code;
    std::string location;
    // Rows that give no target use the origin form; the absolute-form rows replace it.
    std::string target = "/a?b=1";
  } cases[] = {
      {"plain", "www.example.com", false, 307, "http://example.com/a?b=1"},
      {"tls", "www.example.com", true, 307, "https://example.com/a?b=1"},
      {"with the port", "www.example.com:8443", true, 307, "https://example.com:8443/a?b=1"},
      {"bare host", "example.com", true, 200, ""},
      {"www host not in the list", "www.other.com", false, 200, ""},
      // An absolute-form target: only its path and query follow the host.
      {"absolute target", "www.example.com", true, 307, "https://example.com/a?b=1",
       "https://www.example.com/a?b=1"},
      {"absolute target with escapes", "www.example.com:8443", false, 307, "http://example.com:8443/a%20b?b=%41",
       "http://www.example.com:8443/a%20b?b=%41"},
      {"absolute target without a path", "www.example.com", false, 307, "http://example.com/?b=1",
       "http://www.example.com?b=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request("GET", "/a?b=1");
    // Overwrites the request line's target after the request is made, so that absolute forms reach
    // the middleware exactly as written.
    r.RequestURI = c.target;
    r.Host = c.host;
    r.TLS = c.tls;
    auto res = serve(std::move(r));
    EXPECT_EQ(res.code, c.code);
    EXPECT_EQ(res.header.Get("Location"), c.location);
    EXPECT_EQ(res.header.Has("X-Frame-Options"), c.code == 200) << "redirects go out before the security headers";
  }
  // Two rows expect a 200, the bare host and the unlisted www host, hence two entries. The
  // redirected rows must add none.
  auto logs = settledRequestLogs(2);
  EXPECT_EQ(logs.size(), 2u) << "only the served requests are logged";
}

}  // namespace
}  // namespace qs::apis
