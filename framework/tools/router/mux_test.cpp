/*
 * Drives Mux through its public calls and checks what a client would see: status, body, Location
 * and Allow. The fixture's handlers echo their own pattern and the path values, so the body alone
 * tells which pattern won. Each fixture test registers its patterns first and then serves requests
 * into a recording writer. The last test works on registration alone, with a new Mux for each case
 * so that conflicts come only from the patterns listed there.
 */
#include "framework/tools/router/mux.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "framework/tools/router/router_test_support.h"

namespace qs::router {
namespace {

using testing::newRequest;

// A mux whose handlers answer with the pattern that served and the path
// values they saw.
struct ServedBy {
  int code = 0;
  std::string body;
  std::string location;
  std::string allow;
};

class MuxTest : public ::testing::Test {
 protected:
  void add(const std::string& pattern) {
    // The pattern is captured by value because the mux keeps the handler after add has returned
    // and its argument is gone.
    auto st = mux_.Handle(pattern, [pattern](ResponseWriter& w, Request& r) {
      std::string out = pattern;
      for (const auto& [k, v] : r.PathValues) out += " " + k + "=" + v;
      (void)w.Write(out);
    });
    // A failed ASSERT here leaves only add, not the calling test, which goes on without the
    // pattern. The error text is read only when the check fails, so a successful status is never
    // asked for its error.
    ASSERT_TRUE(st) << pattern << ": " << st.error().message();
  }

  ServedBy serve(std::string method, std::string_view target, std::string host = "example.com") {
    Request r = newRequest(std::move(method), target);
    // Set after newRequest, so this host replaces whatever the request was built with.
    r.Host = std::move(host);
    RecordingResponseWriter w;
    mux_.ServeHTTP(w, r);
    return {w.Code(), w.BodyText(), w.SentHeader().Get("Location"), w.SentHeader().Get("Allow")};
  }

  Mux mux_;
};

TEST_F(MuxTest, MostSpecificPatternServes) {
  // "/" comes first in the list yet may serve only what no other pattern matches, which shows that
  // the order of registration does not decide the winner.
  for (const char* p : {"/", "/a/b", "/a/{x}", "/a/{x}/c", "/files/{path...}", "/docs/", "GET /m", "/m",
                        "HEAD /h", "GET /h", "/s/{$}", "example.com/host", "/host", "POST /only"}) {
    add(p);
  }
  struct Case {
    std::string method, target, served;
  } cases[] = {
      {"GET", "/a/b", "/a/b"},
      {"GET", "/a/zz", "/a/{x} x=zz"},
      {"GET", "/a/zz/c", "/a/{x}/c x=zz"},
      {"GET", "/a/zz/d", "/"},
      {"GET", "/files/x/y/z.txt", "/files/{path...} path=x/y/z.txt"},
      {"GET", "/files/", "/files/{path...} path="},  // the rest may be empty
      {"GET", "/docs/", "/docs/"},
      {"GET", "/docs/deep/er", "/docs/"},
      {"GET", "/m", "GET /m"},
      {"POST", "/m", "/m"},
      {"HEAD", "/m", "GET /m"},  // GET serves HEAD
      {"HEAD", "/h", "HEAD /h"},  // unless HEAD has its own
      {"get", "/m", "/m"},        // methods are case-sensitive
      {"GET", "/s/", "/s/{$}"},
      {"GET", "/s/x", "/"},
      {"GET", "/host", "example.com/host"},
      {"GET", "/nowhere", "/"},
      // an escaped slash stays inside its segment
      {"GET", "/a/b%2Fc", "/a/{x} x=b/c"},
      {"GET", "/files/a%20b", "/files/{path...} path=a b"},
  };
  // Take "/a/zz/d": "/a/{x}" covers two segments only and "/a/{x}/c" needs a final "c", so the mux
  // must give up the whole "/a" branch and fall back to "/". EXPECT lets the remaining cases run
  // after a mismatch.
  for (const auto& c : cases) {
    auto got = serve(c.method, c.target);
    EXPECT_EQ(got.code, 200) << c.method << " " << c.target;
    EXPECT_EQ(got.body, c.served) << c.method << " " << c.target;
  }
  // A host pattern applies only to that host (the port does not count).
  EXPECT_EQ(serve("GET", "/host", "example.com:8090").body, "example.com/host");
  EXPECT_EQ(serve("GET", "/host", "other.test").body, "/host");
}

TEST_F(MuxTest, RedirectsUncleanPathsAndSubtreeRoots) {
  add("/docs/");
  add("/a/{x}");
  struct Case {
    std::string method, target, location, body;
  } cases[] = {
      {"GET", "/docs", "/docs/", "<a href=\"/docs/\">Moved Permanently</a>.\n\n"},
      {"POST", "/docs?x=1", "/docs/?x=1", ""},
      {"GET", "/a//b", "/a/b", "<a href=\"/a/b\">Moved Permanently</a>.\n\n"},
      {"GET", "/x/../a/./b?q=a&amp", "/a/b?q=a&amp", "<a href=\"/a/b?q=a&amp;amp\">Moved Permanently</a>.\n\n"},
      // the subtree redirect is found first, on the cleaned path
      {"HEAD", "/docs/../docs", "/docs/", ""},
  };
  // Only the GET cases expect the HTML link, with "&" escaped in the body but not in Location. The
  // query survives the redirect. "/docs/../docs" cleans to "/docs", which only "/docs/" can serve,
  // so a single redirect does both steps.
  for (const auto& c : cases) {
    auto got = serve(c.method, c.target);
    EXPECT_EQ(got.code, 301) << c.target;
    EXPECT_EQ(got.location, c.location) << c.target;
    EXPECT_EQ(got.body, c.body) << c.target;
  }
}

TEST_F(MuxTest, UnmatchedRequestsGetPlainErrors) {
  add("GET /x");
  add("PUT /x/");
  // "GET /x" matches the path directly and brings HEAD with it; "PUT /x/" would match once a slash
  // is added, so PUT is listed too.
  auto notAllowed = serve("POST", "/x");
  EXPECT_EQ(notAllowed.code, 405);
  EXPECT_EQ(notAllowed.allow, "GET, HEAD, PUT");
  EXPECT_EQ(notAllowed.body, "Method Not Allowed\n");
  // No method has a pattern for "/y", so this is a 404 and not a 405.
  auto missing = serve("GET", "/y");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  auto star = newRequest("OPTIONS", "*");
  // Sets the path directly, so the mux sees a bare "*" however newRequest splits the target.
  star.Path = "*";
  RecordingResponseWriter w;
  mux_.ServeHTTP(w, star);
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(w.SentHeader().Get("Connection"), "close");
}

TEST(MuxRegistrationTest, MalformedAndConflictingPatternsFail) {
  // The before patterns must all register; pattern is then tried against them, and error is a
  // fragment of the expected message. "GET /a/{x}" fails after "/a/b" because GET /a/b matches
  // both, one being narrower by method and the other by path. "HEAD /a/{x}" and "GET /a/b" clash
  // the same way, since GET also serves HEAD.
  struct Case {
    std::vector<std::string> before;
    std::string pattern;
    std::string error;  // empty: accepted
  } cases[] = {
      {{}, "", "empty pattern"},
      {{}, "GET", "host/path missing /"},
      {{}, "G@T /x", "invalid method"},
      {{}, "/a/{x", "must end with '}'"},
      {{}, "/a/x{y}", "must start with '{'"},
      {{}, "/{x...}/b", "{...} wildcard not at end"},
      {{}, "/{$}/b", "{$} not at end"},
      {{}, "/{}", "empty wildcard"},
      {{}, "/{1x}", "bad wildcard name \"1x\""},
      {{}, "/{x}/{x}", "duplicate wildcard name \"x\""},
      {{}, "ho{st}/x", "host contains '{'"},
      {{}, "GET /a/../b", "unclean path can never match"},
      {{}, "GET /api//x", "unclean path can never match"},
      {{}, "/a//b", ""},  // without a method it is accepted (and never matched)
      {{"/a/{x}"}, "/a/{y}", "match the same requests"},
      {{"/a/"}, "/a/{rest...}", "match the same requests"},
      {{"GET /x"}, "GET /x", "match the same requests"},
      {{"/a/b"}, "GET /a/{x}", "neither is more specific"},
      {{"/{x}/b"}, "/a/{y}", "neither is more specific"},
      {{"HEAD /a/{x}"}, "GET /a/b", "neither is more specific"},
      {{"/a/{x}"}, "/a/b", ""},
      {{"/x"}, "GET /x", ""},
      {{"GET /x"}, "POST /x", ""},
      {{"/"}, "/{a}/{rest...}", ""},
      {{"/a/{x}"}, "/a/{$}", ""},
      {{"/x"}, "example.com/x", ""},
  };
  for (const auto& c : cases) {
    Mux mux;
    for (const auto& p : c.before) ASSERT_TRUE(mux.Handle(p, [](ResponseWriter&, Request&) {})) << p;
    auto st = mux.Handle(c.pattern, [](ResponseWriter&, Request&) {});
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.pattern << ": " << st.error().message();
    } else {
      // Must be an ASSERT: the next line reads the error, which exists only when registration
      // failed.
      ASSERT_FALSE(st) << c.pattern;
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << c.pattern << ": " << st.error().message();
    }
  }
  Mux mux;
  // nullptr becomes an empty std::function; the pattern itself is valid, so the handler is the
  // only reason to refuse.
  EXPECT_FALSE(mux.Handle("/x", nullptr));
}

}  // namespace
}  // namespace qs::router
