/*
 * Drives the handler directly with hand-built requests and a recording writer, so no server or
 * socket is involved. One test runs a table of requests against a store with a single pending
 * token, covering the challenge answers, the redirects and the refusals. The other checks that a
 * removed token is no longer served.
 */
#include <gtest/gtest.h>

#include "framework/apis/autocert/challenges.h"

namespace qs::apis::autocert {
namespace {

// Cuts the target at the first '?': "/a/b?x=1&y=%20" gives the Path "/a/b" and the RawQuery
// "x=1&y=%20". Nothing is percent-decoded, and an absolute target keeps its scheme and host in
// Path, which still sends it to the redirect because it does not start with the challenge prefix.
router::Request plainRequest(std::string method, std::string host, std::string target) {
  router::Request r;
  r.Method = std::move(method);
  r.Host = std::move(host);
  r.RequestURI = target;
  const size_t q = target.find('?');
  // Without a '?' q is npos, and substr then takes the whole target.
  r.Path = target.substr(0, q);
  if (q != std::string::npos) r.RawQuery = target.substr(q + 1);
  return r;
}

TEST(HTTPHandlerTest, AnswersPendingTokensAndSendsTheRestToHTTPS) {
  auto challenges = std::make_shared<PendingChallenges>();
  // The only pending token, so the row asking for tok-2 must get a 404.
  challenges->PutHTTPToken("tok-1", "tok-1.thumb");
  const router::HTTPHandler handler = NewHTTPHandler(challenges);

  // HEAD rows expect an empty body because the handler sends headers only. Redirect rows expect an
  // empty contentType because redirectToHTTPS sets none.
  const struct {
    const char* name;
    const char* method;
    const char* host;
    const char* target;
    int status;
    const char* body;
    const char* location;
    const char* contentType;
  } cases[] = {
      {"pending token", "GET", "example.test", "/.well-known/acme-challenge/tok-1", 200, "tok-1.thumb", "",
       "text/plain"},
      {"pending token, HEAD", "HEAD", "example.test:80", "/.well-known/acme-challenge/tok-1", 200, "", "",
       "text/plain"},
      {"unknown token", "GET", "example.test", "/.well-known/acme-challenge/tok-2", 404, "404 page not found\n", "",
       "text/plain; charset=utf-8"},
      {"no token", "GET", "example.test", "/.well-known/acme-challenge/", 404, "404 page not found\n", "",
       "text/plain; charset=utf-8"},
      {"token by POST", "POST", "example.test", "/.well-known/acme-challenge/tok-1", 404, "404 page not found\n", "",
       "text/plain; charset=utf-8"},
      {"GET with port and query", "GET", "example.test:8080", "/a/b?x=1&y=%20", 302, "",
       "https://example.test/a/b?x=1&y=%20", ""},
      {"HEAD", "HEAD", "example.test", "/", 302, "", "https://example.test/", ""},
      {"IPv6 host", "GET", "[::1]:8080", "/p", 302, "", "https://[::1]/p", ""},
      {"absolute target", "GET", "example.test", "http://example.test/a%20b?x=1", 302, "",
       "https://example.test/a%20b?x=1", ""},
      {"outside the challenge path", "GET", "example.test", "/.well-known/other", 302, "",
       "https://example.test/.well-known/other", ""},
      {"POST", "POST", "example.test:80", "/api/items", 400, "Use HTTPS\n", "", "text/plain; charset=utf-8"},
      {"PUT", "PUT", "example.test", "/", 400, "Use HTTPS\n", "", "text/plain; charset=utf-8"},
      {"no host", "GET", "", "/", 400, "Use HTTPS\n", "", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    // All rows share the same EXPECT lines, so the name tells which row failed.
    SCOPED_TRACE(c.name);
    router::Request r = plainRequest(c.method, c.host, c.target);
    // A new writer for each row keeps the status and headers of one case out of the next.
    router::RecordingResponseWriter w;
    handler(w, r);
    EXPECT_EQ(w.Code(), c.status);
    EXPECT_EQ(w.BodyText(), c.body);
    EXPECT_EQ(w.SentHeader().Get("Location"), c.location);
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), c.contentType);
  }
}

TEST(HTTPHandlerTest, ForgetsAWithdrawnToken) {
  auto challenges = std::make_shared<PendingChallenges>();
  const router::HTTPHandler handler = NewHTTPHandler(challenges);
  challenges->PutHTTPToken("tok", "tok.thumb");
  // The next request finds no entry and gets the 404 of the challenge path; it does not fall
  // through to the HTTPS redirect.
  challenges->RemoveHTTPToken("tok");
  router::Request r = plainRequest("GET", "example.test", "/.well-known/acme-challenge/tok");
  router::RecordingResponseWriter w;
  handler(w, r);
  EXPECT_EQ(w.Code(), 404);
}

}  // namespace
}  // namespace qs::apis::autocert
