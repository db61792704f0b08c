// Request targets and host values as they come off the wire.

#include "framework/apis/server/request_target.h"

#include <gtest/gtest.h>

namespace qs::apis::server {
namespace {

// Runs one table through each accepted form and several refusals. The rows also pin down finer
// rules: a plus sign in a path is not turned into a space, an escaped slash decodes to a slash,
// and a bare trailing question mark gives an empty query.
TEST(RequestTargetTest, Forms) {
  struct Case {
    const char* target;
    bool connect;
    bool ok;
    const char* path;
    const char* query;
    const char* host;
  };
  const Case cases[] = {
      {"/", false, true, "/", "", ""},
      {"/a%20b/%2F?x=1&y", false, true, "/a b//", "x=1&y", ""},
      {"/a+b?", false, true, "/a+b", "", ""},
      {"*", false, true, "*", "", ""},
      {"http://example.com:8080/p?q=1", false, true, "/p", "q=1", "example.com:8080"},
      {"https://user@example.com", false, true, "/", "", "example.com"},
      {"example.com:443", true, true, "", "", "example.com:443"},
      {"/a%2", false, false, "", "", ""},
      {"/a%zz", false, false, "", "", ""},
      {"relative", false, false, "", "", ""},
      {"", false, false, "", "", ""},
      {"/a b", false, false, "", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto parsed = parseRequestTarget(tc.target, tc.connect);
    // ASSERT rather than EXPECT: the fields below are read through parsed, which holds no value
    // after a failed parse.
    ASSERT_EQ(parsed.has_value(), tc.ok);
    if (!tc.ok) continue;
    EXPECT_EQ(parsed->path, tc.path);
    EXPECT_EQ(parsed->rawQuery, tc.query);
    EXPECT_EQ(parsed->host, tc.host);
  }
}

// The last refused value holds the two UTF-8 bytes of an accented letter, which shows that
// non-ASCII hosts are turned down.
TEST(RequestTargetTest, HostValues) {
  for (const char* good : {"example.com", "example.com:8080", "[::1]:80", "", "a_b.c-d"}) {
    EXPECT_TRUE(validHostHeader(good)) << good;
  }
  for (const char* bad : {"a b", "a/b", "a\tb", "a\"b", "a<b", "caf\xc3\xa9"}) {
    EXPECT_FALSE(validHostHeader(bad)) << bad;
  }
}

}  // namespace
}  // namespace qs::apis::server
