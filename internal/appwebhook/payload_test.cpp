/*
 * Checks the payload reader through its public functions: bodies are parsed by media type, values
 * are then read by pointer and compared as serialized text. Further tests cover number formatting,
 * equality and the nesting depth at which each JSON reader gives up.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "framework/tools/json/json.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/appwebhook/payload.h"

namespace tavix::appwebhook::payload_test {

// A failed parse is recorded as a test failure and yields an empty Payload, so the calling test
// runs on instead of reading a missing result.
Payload json(const char* text) {
  auto p = parseWebhookPayload(text, "application/json");
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : Payload{};
}

// Folds success and failure into one string, so a table row needs a single expected text.
// Serializing keeps types apart: the string "1" comes back with its quotes, the number 1 without.
std::string pointed(const Payload& p, const char* pointer) {
  auto v = pointerValue(p, pointer);
  if (!v) return "error: " + v.error().message();
  return boost::json::serialize(*v->value);
}

TEST(Pointer, Traversal) {
  const Payload p = json(R"({"items":["a","b"],"a/b":1,"m~n":2,"o":{"x":null}})");
  struct Case {
    const char* pointer;
    const char* want;
  };
  // "/items/0/z" steps into the string "a", hence the scalar error, while "/a~2b" is refused
  // before any lookup because of its escape.
  for (const auto& c : std::vector<Case>{{"/items/1", R"("b")"},
                                         {"/items/+1", R"("b")"},
                                         {"/items/01", R"("b")"},
                                         {"/items/2", R"(error: JSON Pointer index "2" is invalid)"},
                                         {"/x", R"(error: JSON Pointer field "x" is missing)"},
                                         {"/a~1b", "1"},
                                         {"/m~0n", "2"},
                                         {"/items/0/z", "error: JSON Pointer traverses a scalar"},
                                         {"/o/x", "null"},
                                         {"/a~2b", "error: invalid JSON Pointer"}}) {
    EXPECT_EQ(pointed(p, c.pointer), c.want) << c.pointer;
  }
  EXPECT_EQ(pointed(p, ""), boost::json::serialize(p.value));
}

TEST(Payload, FormLists) {
  // The encoded payload field is {"k":[1,2]}. The repeated tag becomes a form list that refuses an
  // index, while one, sent once, stays the string "1".
  auto p = parseWebhookPayload("tag=a&tag=b&one=1&payload=%7B%22k%22%3A%5B1%2C2%5D%7D",
                               "application/x-www-form-urlencoded");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(pointed(*p, "/one"), R"("1")");
  EXPECT_EQ(pointed(*p, "/tag/0"), "error: JSON Pointer traverses a scalar");
  // A JSON document posted in the payload field is a value, not a text.
  EXPECT_EQ(pointed(*p, "/payload/k/1"), "2");
}

TEST(Payload, MediaTypes) {
  EXPECT_TRUE(parseWebhookPayload("{}", ""));
  // The +json suffix is matched in lower case, so this passes only if parsing the media type
  // lowers the case and drops the parameter.
  EXPECT_TRUE(parseWebhookPayload("{}", "Application/Vnd.Thing+JSON; charset=utf-8"));
  auto text = parseWebhookPayload("{}", "text/plain");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "unsupported content type \"text/plain\"");
  EXPECT_FALSE(parseWebhookPayload("", "application/json"));
  EXPECT_FALSE(parseWebhookPayload("a=%zz", "application/x-www-form-urlencoded"));
  EXPECT_FALSE(parseWebhookPayload("a=1;b=2", "application/x-www-form-urlencoded"));
  // An empty body is a valid form without parameters, although the same body is refused as JSON
  // above.
  auto empty = parseWebhookPayload("", "application/x-www-form-urlencoded");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->value.is_object() && empty->value.as_object().empty());
}

TEST(Payload, Numbers) {
  EXPECT_EQ(plainNumber(3.0), "3");
  EXPECT_EQ(plainNumber(1234567890), "1234567890");
  EXPECT_EQ(plainNumber(0.5), "0.5");
  EXPECT_EQ(plainNumber(1e21), "1000000000000000000000");
  EXPECT_EQ(plainNumber(-2.25), "-2.25");
  // The two sides parse to different number kinds, an integer and a double, and still have to be
  // equal; the last check repeats this inside an array.
  EXPECT_TRUE(jsonEqual(boost::json::parse("1"), boost::json::parse("1.0")));
  EXPECT_FALSE(jsonEqual(boost::json::parse("1"), boost::json::parse("\"1\"")));
  EXPECT_TRUE(jsonEqual(boost::json::parse(R"({"a":[1,true]})"), boost::json::parse(R"({"a":[1.0,true]})")));
}

// Only the arrays add depth: nested(2) gives [[1]].
std::string nested(size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// A body nests as deep as any other body the server reads, in each of the
// places a delivery's JSON is read: the body, a form's payload field, and
// the body of a raw endpoint (for its lineage).
TEST(Payload, NestingUpToTheReadersLimit) {
  struct Case {
    size_t depth;
    bool read;
  };
  for (const auto& c : std::vector<Case>{{33, true}, {100, true}, {qs::json::kMaxDepth, true},
                                         {qs::json::kMaxDepth + 1, false}}) {
    const std::string doc = nested(c.depth);
    EXPECT_EQ(static_cast<bool>(parseWebhookPayload(doc, "application/json")), c.read) << c.depth;
    // The brackets are percent-encoded for the form, and decoding the form restores the same
    // document.
    std::string form = "payload=" + qs::textfmt::replaceAll(qs::textfmt::replaceAll(doc, "[", "%5B"), "]", "%5D");
    auto p = parseWebhookPayload(form, "application/x-www-form-urlencoded");
    // The form parses at each depth, even one past the limit. There the payload field just stays a
    // string, which is why the next check looks at its type and not for an error.
    ASSERT_TRUE(p) << c.depth;
    EXPECT_EQ(p->value.as_object().at("payload").is_array(), c.read) << c.depth;
    EXPECT_EQ(bodyJSON(doc).has_value(), c.read) << c.depth;
  }
  EXPECT_FALSE(bodyJSON("not json"));
  // A second document after the first makes the whole body unreadable, so the first is not
  // returned alone.
  EXPECT_FALSE(bodyJSON("{} {}"));
}

}  // namespace tavix::appwebhook::payload_test
