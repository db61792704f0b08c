/*
 * Drives RequestEvent over a hand-made request and a recording writer, so what a handler would see
 * can be checked without a socket. The earlier tests construct the event directly and check the
 * info it builds, the client address it reports and its superuser test. The last one hands the
 * same event type to a router and sends requests through a middleware and a handler. AppTest
 * supplies the app, whose settings the address test edits in place as it goes, so the order of its
 * steps matters.
 */
#include "framework/core/request_event.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "framework/core/core_test_support.h"
#include "framework/core/settings.h"
#include "framework/tools/router/router.h"

namespace qs::core {
namespace {

using testing::AppTest;
using testing::recordOf;

// The query repeats "a" and leaves "b" empty, and the token header comes in two spellings, so a
// test can see which value survives.
router::Request jsonRequest(std::string body) {
  router::Request r;
  r.Method = "POST";
  r.Path = "/api/echo";
  r.RequestURI = "/api/echo?a=1&a=2&b=";
  r.RawQuery = "a=1&a=2&b=";
  r.Headers.Add("Content-Type", "application/json");
  r.Headers.Add("X-Token", "t1");
  r.Headers.Add("x-token", "t2");
  // The size must be read before the next line moves the body away.
  r.ContentLength = static_cast<int64_t>(body.size());
  r.Body = router::NewBytesBody(std::move(body));
  r.RemoteAddr = "10.0.0.7:4000";
  return r;
}

class RequestEventTest : public AppTest {};

TEST_F(RequestEventTest, RequestInfoIsBuiltOnceAndRefreshesAuthAndContext) {
  router::RecordingResponseWriter w;
  auto req = jsonRequest(R"({"title":"x","n":2})");
  RequestEvent e(app, &w, &req);

  auto first = e.RequestInfo();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)->Method, "POST");
  EXPECT_EQ((*first)->Context, "default");
  // Of "a=1&a=2&b=" the first "a" stays, and "b" keeps its key with an empty value.
  EXPECT_EQ((*first)->Query, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}));
  EXPECT_EQ((*first)->Headers.at("x_token"), "t1");
  EXPECT_EQ((*first)->Body.at("title").asString(), "x");
  EXPECT_EQ((*first)->Auth, nullptr);

  e.Auth = recordOf("users");
  e.Set(kRequestInfoContextKey, Any(std::string(kRequestInfoContextRealtime)));
  req.RawQuery = "c=3";  // read once: later changes are not seen
  auto second = e.RequestInfo();
  ASSERT_TRUE(second);
  // The same object, not merely an equal one: the refreshed auth and context show through `first`
  // too.
  EXPECT_EQ(second->get(), first->get());
  EXPECT_EQ((*second)->Auth, e.Auth);
  EXPECT_EQ((*second)->Context, "realtime");
  EXPECT_EQ((*second)->Query.count("c"), 0u);

  auto clone = (*second)->Clone();
  clone->Query["z"] = "1";
  EXPECT_EQ((*second)->Query.count("z"), 0u);
  // Clone takes a fresh copy of the auth record, hence another pointer with the same collection
  // name.
  EXPECT_NE(clone->Auth, e.Auth);
  EXPECT_EQ(clone->Auth->Collection()->Name, "users");
}

TEST_F(RequestEventTest, UndecodableBodyIsReportedAndNothingCached) {
  router::RecordingResponseWriter w;
  auto req = jsonRequest("{broken");
  RequestEvent e(app, &w, &req);
  EXPECT_FALSE(e.RequestInfo());
  EXPECT_FALSE(e.RequestInfo());  // built anew, failing again
}

TEST_F(RequestEventTest, RealIPHonoursTrustedHeadersFromNamedProxiesOnly) {
  router::RecordingResponseWriter w;
  struct Case {
    std::string peer;
    std::vector<std::string> forwarded;
    bool leftmost;
    std::string want;
  };
  // ProxyIPs keeps its default for now; the block below needs a header configured but this peer
  // not yet named.
  app->Settings()->TrustedProxy.Headers = {"X-Forwarded-For"};
  {
    // A private-network peer is not a proxy until the settings name it.
    router::Request req;
    req.RemoteAddr = "10.0.0.7:4000";
    req.Headers.Add("X-Forwarded-For", "1.1.1.1");
    EXPECT_EQ(RequestEvent(app, &w, &req).RealIP(), "10.0.0.7");
  }
  app->Settings()->TrustedProxy.ProxyIPs = {"10.0.0.0/8"};
  const Case cases[] = {
      {"10.0.0.7:4000", {"1.1.1.1, 2.2.2.2, 3.3.3.3"}, false, "3.3.3.3"},
      {"10.0.0.7:4000", {"1.1.1.1, 2.2.2.2, 3.3.3.3"}, true, "1.1.1.1"},
      {"10.0.0.7:4000", {"9.9.9.9", "nope, 2001:db8::1"}, false, "2001:0db8:0000:0000:0000:0000:0000:0001"},
      {"8.8.8.8:4000", {"1.1.1.1"}, false, "8.8.8.8"},  // a public peer cannot name itself
  };
  for (const auto& c : cases) {
    app->Settings()->TrustedProxy.UseLeftmostIP = c.leftmost;
    router::Request req;
    req.RemoteAddr = c.peer;
    for (const auto& v : c.forwarded) req.Headers.Add("X-Forwarded-For", v);
    RequestEvent e(app, &w, &req);
    EXPECT_EQ(e.RealIP(), c.want) << c.peer << " " << c.forwarded.back();
  }
  app->Settings()->TrustedProxy.Headers.clear();
  router::Request req;
  req.RemoteAddr = "10.0.0.7:4000";
  req.Headers.Add("X-Forwarded-For", "1.1.1.1");
  EXPECT_EQ(RequestEvent(app, &w, &req).RealIP(), "10.0.0.7");
}

TEST_F(RequestEventTest, HasSuperuserAuth) {
  router::RecordingResponseWriter w;
  router::Request req;
  RequestEvent e(app, &w, &req);
  EXPECT_FALSE(e.HasSuperuserAuth());
  e.Auth = recordOf("users");
  EXPECT_FALSE(e.HasSuperuserAuth());
  e.Auth = recordOf("_superusers");
  EXPECT_TRUE(e.HasSuperuserAuth());
}

// The application's event travels the router like its own: middlewares see
// the app and the auth record they set, handlers answer through it.
TEST_F(RequestEventTest, RoutesRunWithTheApplicationsEvent) {
  auto r = router::NewRouter<RequestEvent>([this](router::ResponseWriter& w, router::Request& req) {
    return router::EventWithCleanup<RequestEvent>{std::make_unique<RequestEvent>(app, &w, &req), nullptr};
  });
  // Auth has to be set before Next, which leads on to the handler that checks it.
  r->BindFunc([](RequestEvent& e) {
    e.Auth = recordOf("_superusers");
    return e.Next();
  });
  r->POST("/api/echo", [](RequestEvent& e) -> qs::Status {
    // A body that does not decode leaves here, before the auth check, and ends as the 400 below.
    QS_ASSIGN_OR_RETURN(auto info, e.RequestInfo());
    if (!e.HasSuperuserAuth() || !e.App) return fail(e.ForbiddenError(""));
    return e.JSON(200, Any(Any::Map{{"title", info->Body.at("title")}, {"ip", Any(e.RealIP())}}));
  });
  auto mux = r->BuildMux();
  ASSERT_TRUE(mux);

  router::RecordingResponseWriter ok;
  auto req = jsonRequest(R"({"title":"x"})");
  (*mux)(ok, req);
  EXPECT_EQ(ok.Code(), 200);
  // The text is compared exactly: "ip" precedes "title" although the handler lists them the other
  // way round, and a newline ends it.
  EXPECT_EQ(ok.BodyText(), "{\"ip\":\"10.0.0.7\",\"title\":\"x\"}\n");

  router::RecordingResponseWriter bad;
  auto broken = jsonRequest("{broken");
  (*mux)(bad, broken);
  EXPECT_EQ(bad.Code(), 400);

  router::RecordingResponseWriter missing;
  router::Request unknown;
  unknown.Method = "GET";
  unknown.Path = "/nope";
  unknown.RequestURI = "/nope";
  (*mux)(missing, unknown);
  EXPECT_EQ(missing.Code(), 404);
  EXPECT_NE(missing.BodyText().find("The requested resource wasn't found."), std::string::npos);
}

}  // namespace
}  // namespace qs::core
