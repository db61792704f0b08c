/*
 * Runs the router from registration to answer. The tests register a tree on a TestRouter, turn it
 * into a handler with build, send requests through it and compare the status, the body and a trace
 * of handler names. That trace is a vector owned by the test and reached by pointer from every
 * event, so it has to outlive the handler.
 */
#include "framework/tools/router/router.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/tools/router/router_test_support.h"

namespace qs::router {
namespace {

using testing::newRequest;

struct TracingEvent : Event {
  using Event::Event;
  // The factory sets this after construction, because the inherited constructors do not take it.
  // The handlers dereference it unchecked.
  std::vector<std::string>* trace = nullptr;
};

using TestRouter = Router<TracingEvent>;
using Trace = std::vector<std::string>;

// A router whose events append to `trace`.
std::unique_ptr<TestRouter> newTestRouter(Trace& trace, int* cleanups = nullptr) {
  return NewRouter<TracingEvent>([&trace, cleanups](ResponseWriter& w, Request& r) {
    auto e = std::make_unique<TracingEvent>(&w, &r);
    e->trace = &trace;
    EventCleanupFunc cleanup;
    // Without a counter the function stays empty, and the router tests for that before it calls
    // Cleanup.
    if (cleanups) cleanup = [cleanups] { ++*cleanups; };
    return EventWithCleanup<TracingEvent>{std::move(e), std::move(cleanup)};
  });
}

// The name is recorded before Next, so the trace shows the order in which handlers are entered.
// Returning what Next returns carries an error from further down back to the router.
hook::Handler<TracingEvent> mw(std::string name, std::string id = "", int64_t priority = 0) {
  return {[name](TracingEvent& e) {
            e.trace->push_back(name);
            return e.Next();
          },
          std::move(id), priority};
}

// Leaves the name both in the trace and in the body, so a test can tell from either which route
// answered.
hook::HandlerFunc<TracingEvent> action(std::string name) {
  return [name](TracingEvent& e) -> qs::Status {
    e.trace->push_back(name);
    return e.String(200, name);
  };
}

// The writer is kept beside the copied code and body so that a test can also look at the headers
// that were sent.
struct Served {
  int code = 0;
  std::string body;
  RecordingResponseWriter writer;
};

Served serve(const HTTPHandler& h, std::string method, std::string_view target, std::string body = "") {
  Request r = newRequest(std::move(method), target, std::move(body));
  Served s;
  h(s.writer, r);
  s.code = s.writer.Code();
  s.body = s.writer.BodyText();
  return s;
}

HTTPHandler build(TestRouter& router) {
  auto mux = router.BuildMux();
  // EXPECT is used because the fatal ASSERT macros need a function returning void. A failed build
  // is recorded here, and the empty handler below lets the test go on without dereferencing a
  // failed result.
  EXPECT_TRUE(mux) << (mux ? "" : mux.error().message());
  return mux ? *mux : HTTPHandler([](ResponseWriter&, Request&) {});
}

// The comparison is exact, including the final newline. BuildMux gives the error an empty message,
// so this text is the default one.
constexpr std::string_view kNotFoundJSON =
    "{\"data\":{},\"message\":\"The requested resource wasn't found.\",\"status\":404}\n";

// Each case builds a tree and names the route (by its request path) whose
// chain is checked.
TEST(RouterTest, ChainOrderAndExclusions) {
  struct Case {
    const char* name;
    std::function<void(TestRouter&)> setup;
    std::string path;
    Trace want;
  } cases[] = {
      {"route unbinds a root middleware; its sibling keeps it",
       [](TestRouter& r) {
         r.Bind(mw("root-a", "a"));
         auto& g = r.Group("/g");
         // GET returns the new route, so this Unbind acts on "/one" alone and not on the group.
         g.GET("/one", action("one")).Unbind("a");
         g.GET("/two", action("two"));
       },
       "/g/one", {"one"}},
      {"sibling of the unbinding route",
       [](TestRouter& r) {
         r.Bind(mw("root-a", "a"));
         auto& g = r.Group("/g");
         g.GET("/one", action("one")).Unbind("a");
         g.GET("/two", action("two"));
       },
       "/g/two", {"root-a", "two"}},
      {"unbind then bind on a group: routes that existed exclude both",
       [](TestRouter& r) {
         r.Bind(mw("root-a", "a"));
         auto& g = r.Group("/g");
         g.GET("/old", action("old"));
         // Only "/old" exists below the group now, so only it receives the exclusion. The Bind
         // that follows lifts the exclusion on the group, but "/old" keeps its own and drops
         // group-a as well.
         g.Unbind("a");
         g.Bind(mw("group-a", "a"));
         g.GET("/new", action("new"));
       },
       "/g/old", {"old"}},
      {"unbind then bind on a group: later routes run the group's",
       [](TestRouter& r) {
         r.Bind(mw("root-a", "a"));
         auto& g = r.Group("/g");
         g.GET("/old", action("old"));
         g.Unbind("a");
         g.Bind(mw("group-a", "a"));
         // Registered after the Unbind, so it has no exclusion. Both root-a and group-a carry the
         // id "a", and the inner one takes the outer one's place.
         g.GET("/new", action("new"));
       },
       "/g/new", {"group-a", "new"}},
      {"a subgroup made after the unbind runs the root's handler",
       [](TestRouter& r) {
         r.Bind(mw("root-a", "a"));
         auto& g = r.Group("/g");
         g.Unbind("a");
         // "/sub" and its route were made after the Unbind, and the exclusion stored on g does not
         // stop the root's handler for them.
         g.Group("/sub").GET("/x", action("x"));
       },
       "/g/sub/x", {"root-a", "x"}},
      {"a route's handler replaces an ancestor's with the same id, at its own priority",
       [](TestRouter& r) {
         r.Bind(mw("root-a", "a", -5));
         r.Bind(mw("root-b", "b", 0));
         // The new handler brings its priority 10, so it sorts after root-b at 0. With the
         // replaced handler's -5 it would have run first.
         r.GET("/x", action("x")).Bind(mw("route-a", "a", 10));
       },
       "/x", {"root-b", "route-a", "x"}},
      {"equal priorities run outer first; a lower priority runs before both",
       [](TestRouter& r) {
         r.Bind(mw("root", "", 3));
         auto& g = r.Group("/g");
         g.Bind(mw("group", "", 3));
         // The priorities in binding order are 3, 3 and 1. Sorting moves the route's handler to
         // the front and keeps root before group.
         g.GET("/x", action("x")).Bind(mw("route", "", 1));
       },
       "/g/x", {"route", "root", "group", "x"}},
      {"BindFunc runs at priority 0",
       [](TestRouter& r) {
         r.Bind(mw("pos", "", 1));
         r.BindFunc([](TracingEvent& e) {
           e.trace->push_back("func");
           return e.Next();
         });
         r.Bind(mw("neg", "", -1));
         r.GET("/x", action("x"));
       },
       "/x", {"neg", "func", "pos", "x"}},
      {"two handlers with one id on a group: the later takes the earlier's place",
       [](TestRouter& r) {
         auto& g = r.Group("");
         // All three have priority 0, so sorting moves nothing: "second" takes the slot of "first"
         // and stays ahead of "mid".
         g.Bind(mw("first", "dup"), mw("mid", "m"), mw("second", "dup"));
         g.GET("/x", action("x"));
       },
       "/x", {"second", "mid", "x"}},
      {"unbinding an empty id changes nothing",
       [](TestRouter& r) {
         r.Bind(mw("anon"));
         // The handler above has an empty id itself, so matching the empty id like any other would
         // remove it.
         r.Unbind("");
         r.GET("/x", action("x")).Unbind("");
       },
       "/x", {"anon", "x"}},
      {"a middleware that does not call Next ends the chain",
       [](TestRouter& r) {
         r.BindFunc([](TracingEvent& e) {
           e.trace->push_back("stop");
           return e.NoContent(204);
         });
         r.GET("/x", action("x"));
       },
       "/x", {"stop"}},
      {"root middlewares apply to unknown paths",
       [](TestRouter& r) {
         r.Bind(mw("root"));
         // "/unknown" is served by the catch-all that BuildMux adds at the root, so its chain
         // holds the root's middleware. The catch-all's action writes nothing to the trace.
         r.GET("/x", action("x"));
       },
       "/unknown", {"root"}},
  };
  for (const auto& c : cases) {
    // A fresh trace and router for each case keep names from one case out of the next.
    Trace trace;
    auto router = newTestRouter(trace);
    c.setup(*router);
    auto h = build(*router);
    serve(h, "GET", c.path);
    EXPECT_EQ(trace, c.want) << c.name;
  }
}

TEST(RouterTest, PatternsJoinPrefixesAsTheyAre) {
  Trace trace;
  auto router = newTestRouter(trace);
  router->Group("/api").GET("/health", action("health"));
  router->Route("get", "/lower", action("lower"));
  router->GET("/_/{path...}", action("ui"));
  EXPECT_TRUE(router->HasRoute("GET", "/api/health"));
  EXPECT_TRUE(router->HasRoute("get", "/api/health"));   // the method is upper-cased for the lookup
  EXPECT_FALSE(router->HasRoute("get", "/lower"));       // ... but stored as given
  EXPECT_TRUE(router->HasRoute("GET", "/_/"));           // a trailing rest wildcard counts as the directory
  EXPECT_FALSE(router->HasRoute("", "/api/health"));
  auto h = build(*router);
  EXPECT_EQ(serve(h, "GET", "/api/health").body, "health");
  EXPECT_EQ(serve(h, "get", "/lower").body, "lower");
  // The stored method is "get", so this request misses that route and falls through to the
  // catch-all.
  auto upper = serve(h, "GET", "/lower");
  EXPECT_EQ(upper.code, 404);
  EXPECT_EQ(upper.body, kNotFoundJSON);

  // "/api/" and "/x" make "/api//x", which a method pattern cannot serve.
  Trace t2;
  auto slashy = newTestRouter(t2);
  slashy->Group("/api/").GET("/x", action("x"));
  EXPECT_TRUE(slashy->HasRoute("GET", "/api//x"));
  auto mux = slashy->BuildMux();
  ASSERT_FALSE(mux);
  EXPECT_NE(mux.error().message().find("\"GET /api//x\""), std::string::npos) << mux.error().message();
}

TEST(RouterTest, CatchAllAnswersJSONNotFound) {
  Trace trace;
  auto router = newTestRouter(trace);
  router->GET("/x", action("x"));
  // Checked before the build, because BuildMux itself adds the route to the tree.
  EXPECT_FALSE(router->HasRoute("", "/"));
  auto h = build(*router);
  EXPECT_TRUE(router->HasRoute("", "/"));  // the router keeps it
  // The catch-all has no method, so each of these gets the JSON answer.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto s = serve(h, method, "/nope");
    EXPECT_EQ(s.code, 404) << method;
    EXPECT_EQ(s.body, kNotFoundJSON) << method;
    EXPECT_EQ(s.writer.SentHeader().Get("Content-Type"), "application/json");
  }
  // A second build does not add another catch-all (which would conflict).
  EXPECT_TRUE(router->BuildMux());
}

TEST(RouterTest, CatchAllIsLeftOutOnlyForRoutesThatTakeEveryPath) {
  {
    Trace trace;
    auto router = newTestRouter(trace);
    router->Any("/{path...}", action("spa"));
    auto h = build(*router);
    EXPECT_EQ(serve(h, "PUT", "/any/thing").body, "spa");
  }
  {
    // Its pattern strips to "/" too, but it does not take "/" itself: the
    // catch-all is still added, so such paths keep the JSON answer.
    Trace trace;
    auto router = newTestRouter(trace);
    router->Any("/{a}/{rest...}", action("deep"));
    // This holds before any catch-all was added, so HasRoute cannot tell whether one is needed;
    // BuildMux uses hasCatchAllRoute for that.
    EXPECT_TRUE(router->HasRoute("", "/"));
    auto h = build(*router);
    EXPECT_EQ(serve(h, "GET", "/a/b").body, "deep");
    EXPECT_EQ(serve(h, "GET", "/").body, kNotFoundJSON);
  }
}

TEST(RouterTest, RequestFunctionWrapsAndCleansUp) {
  Trace trace;
  int cleanups = 0;
  auto router = newTestRouter(trace, &cleanups);
  // A middleware reads the whole body; the action reads it again.
  router->BindFunc([](TracingEvent& e) -> qs::Status {
    auto first = ReadAll(*e.Request->Body);
    if (!first) return fail(first.error());
    e.trace->push_back("mw:" + *first);
    return e.Next();
  });
  router->POST("/users/{id}", [](TracingEvent& e) -> qs::Status {
    auto again = ReadAll(*e.Request->Body);
    if (!again) return fail(again.error());
    // Records the second read together with the path value. If the middleware's read had used up
    // the body, this entry would be "action::42".
    e.trace->push_back("action:" + *again + ":" + e.Request->PathValue("id"));
    // The writer the event got is the router's tracking writer.
    EXPECT_NE(dynamic_cast<TrackingResponseWriter*>(e.Response), nullptr);
    return e.NoContent(204);
  });
  auto h = build(*router);

  // Declared before the request, so the flag outlives the body that is given its address.
  bool closed = false;
  Request r = newRequest("POST", "/users/42");
  r.Body = std::make_shared<testing::TrackedBody>("{\"a\":1}", &closed);
  RecordingResponseWriter w;
  // Called directly and not through serve, which makes its own request and could not carry this
  // body.
  h(w, r);
  EXPECT_EQ(w.Code(), 204);
  EXPECT_EQ(trace, (Trace{"mw:{\"a\":1}", "action:{\"a\":1}:42"}));
  EXPECT_TRUE(closed);
  EXPECT_EQ(cleanups, 1);
}

TEST(RouterTest, ChainErrorsAreAnsweredUnlessWritten) {
  struct Case {
    const char* name;
    hook::HandlerFunc<TracingEvent> act;
    int code;
    std::string body;
  } cases[] = {
      {"api error", [](TracingEvent& e) -> qs::Status { return fail(e.ForbiddenError("")); }, 403,
       "{\"data\":{},\"message\":\"You are not allowed to perform this request.\",\"status\":403}\n"},
      {"plain error becomes 400", [](TracingEvent&) -> qs::Status { return fail("secret detail"); }, 400,
       "{\"data\":{},\"message\":\"Something went wrong while processing your request.\",\"status\":400}\n"},
      {"bad fields selection", [](TracingEvent& e) -> qs::Status { return e.JSON(200, Any(Any::Map{})); }, 400,
       "{\"data\":{},\"message\":\"Invalid fields parameter.\",\"status\":400}\n"},
      {"error after writing",
       [](TracingEvent& e) -> qs::Status {
         // Starts the response with 202, so the error returned next adds nothing to the status or
         // the body.
         QS_TRY(e.String(202, "partial"));
         return fail("late");
       },
       202, "partial"},
  };
  for (const auto& c : cases) {
    Trace trace;
    auto router = newTestRouter(trace);
    router->GET("/x", c.act);
    auto h = build(*router);
    // Every case gets the bad selection, but only the one calling e.JSON fails because of it. The
    // error bodies still arrive whole.
    auto s = serve(h, "GET", "/x?fields=a:nope()");
    EXPECT_EQ(s.code, c.code) << c.name;
    EXPECT_EQ(s.body, c.body) << c.name;
  }
}

TEST(RouterTest, BuildFailsForConflictingRoutes) {
  Trace trace;
  auto router = newTestRouter(trace);
  router->GET("/a/{x}", action("x"));
  // The prefix and path join to "/a/{y}", which matches the same requests as "/a/{x}" since
  // wildcard names do not tell patterns apart. Registration accepts both; the conflict appears in
  // BuildMux.
  router->Group("/a").GET("/{y}", action("y"));
  auto mux = router->BuildMux();
  ASSERT_FALSE(mux);
  EXPECT_NE(mux.error().message().find("conflicts"), std::string::npos);
}

}  // namespace
}  // namespace qs::router
