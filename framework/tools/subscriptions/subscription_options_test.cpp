/*
 * Runs a table of subscription texts through parseSubscriptionOptions and compares both resulting
 * maps with the expected ones. The rows cover finding the query in the text, decoding its JSON,
 * and converting values and header names. The parser reports no errors, so rows with rejected
 * input expect two empty maps.
 */
#include "framework/tools/subscriptions/subscription_options.h"

#include <string>

#include <gtest/gtest.h>

namespace qs::subscriptions {
namespace {

using Values = SubscriptionOptions::Values;

// One table row. The name labels failures through SCOPED_TRACE; query and headers are the complete
// expected maps, so an extra entry fails the row just as a missing one does.
struct Case {
  std::string name;
  std::string subscription;
  Values query;
  Values headers;
};

TEST(ParseSubscriptionOptions, Table) {
  // Some rows differ by little. "1a:b" is refused because a scheme cannot start with a digit,
  // which leaves a colon in the first path segment; "@oauth2" has no colon there and passes. In
  // "options=&options=..." the first value is empty and the second is not tried. The URL check
  // ignores escapes in the query, so "options=%zz" gets past it and ends up empty only later.
  const Case cases[] = {
      {"bare topic", "posts/abc", {}, {}},
      {"no options parameter", "posts?filter=x", {}, {}},
      {"raw json",
       R"(posts/abc?options={"query":{"expand":"author","n":1.5},"headers":{"X-Token":"t"}})",
       {{"expand", "author"}, {"n", "1.5"}},
       {{"x_token", "t"}}},
      {"percent-encoded json",
       "posts?options=%7B%22query%22%3A%7B%22a%22%3A%22x%20y%22%7D%7D",
       {{"a", "x y"}},
       {}},
      {"values turned into text",
       R"(t?options={"query":{"s":"x","i":2,"big":1e21,"t":true,"f":false,"z":null,"l":[1],"o":{"a":1}}})",
       {{"big", "1000000000000000000000"}, {"f", "false"}, {"i", "2"}, {"l", ""}, {"o", ""}, {"s", "x"},
        {"t", "true"}, {"z", ""}},
       {}},
      {"header names in snake case", R"(t?options={"headers":{"Content-Type":"a","userId":"b"}})", {},
       {{"content_type", "a"}, {"user_id", "b"}}},
      {"member keys ignore case", R"(t?options={"QUERY":{"a":"1"},"Headers":{"b":"2"}})", {{"a", "1"}},
       {{"b", "2"}}},
      {"wrong-kind member skipped, other kept", R"(t?options={"query":"nope","headers":{"h":"1"}})", {},
       {{"h", "1"}}},
      {"null member", R"(t?options={"query":null})", {}, {}},
      {"malformed json decodes nothing", R"(t?options={"query":{"a":"1"},)", {}, {}},
      {"json not an object", "t?options=[1,2]", {}, {}},
      {"first value is used", R"(t?options=&options={"query":{"a":"1"}})", {}, {}},
      {"fragment is not query", R"(t?x=1#options={"query":{"a":"1"}})", {}, {}},
      {"query before fragment", R"(t?options={"query":{"a":"1"}}#frag)", {{"a", "1"}}, {}},
      {"control byte: not a url", "t\x01?options={\"query\":{\"a\":\"1\"}}", {}, {}},
      {"bad escape in path: not a url", R"(t%zz?options={"query":{"a":"1"}})", {}, {}},
      {"leading colon: not a url", R"(:t?options={"query":{"a":"1"}})", {}, {}},
      {"colon in first segment: not a url", R"(1a:b?options={"query":{"a":"1"}})", {}, {}},
      {"scheme-like topic", R"(@oauth2?options={"query":{"a":"1"}})", {{"a", "1"}}, {}},
      {"bad escape in options value", "t?options=%zz", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubscriptionOptions got = parseSubscriptionOptions(c.subscription);
    EXPECT_EQ(got.Query, c.query);
    EXPECT_EQ(got.Headers, c.headers);
  }
}

}  // namespace
}  // namespace qs::subscriptions
