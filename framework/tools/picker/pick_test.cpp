/*
 * Checks Pick from JSON text to JSON text, so that each case reads as an input, a "fields"
 * expression and the expected answer. The helpers parse the data, run the selection and write the
 * result back, turning failures into text as well. The last two tests call Pick directly, because
 * they need values that JSON text cannot supply: integers, NaN and a typed list page.
 */
#include "framework/tools/picker/pick.h"

#include <gtest/gtest.h>

#include "framework/tools/json/json.h"

namespace qs::picker {
namespace {

Any parse(std::string_view text) {
  auto v = json::parseAny(text);
  // EXPECT does not end the function, so a parse failure is recorded and null is returned in place
  // of the value.
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Any();
}

// Errors come back as "error: " and the message, which lets the tables compare successes and
// failures as one string. HTML escaping is off so that tags in the expected text stay readable.
std::string picked(std::string_view data, std::string_view fields) {
  auto got = Pick(parse(data), fields);
  if (!got) return "error: " + got.error().message();
  auto text = json::marshal(*got, {.escapeHTML = false});
  return text ? *text : "error: " + text.error().message();
}

TEST(PickTest, Selections) {
  const std::string record =
      R"({"id":"r1","title":"Hello","description":"<p>Some <b>long</b> text here, longer than twenty</p>",)"
      R"("views":3,"expand":{"author":{"id":"u1","name":"Ann","email":"a@x"},"tags":[{"id":"t1","name":"n"}]}})";
  // The excerpt of 20 ends right after the comma, as "Some long text here," has exactly 20
  // characters. Expected objects list their keys in alphabetical order, whatever the order in the
  // record or in the selection.
  const struct {
    std::string fields;
    std::string want;
  } cases[] = {
      {"title,description:excerpt(20,true)", R"({"description":"Some long text here,...","title":"Hello"})"},
      {"title, description:excerpt(20, true)", R"({"description":"Some long text here,...","title":"Hello"})"},
      {"title,description:excerpt 20", R"({"description":"Some long text here,","title":"Hello"})"},
      {"*,expand.author.name",
       R"({"description":"<p>Some <b>long</b> text here, longer than twenty</p>","expand":{"author":{"name":"Ann"}},)"
       R"("id":"r1","title":"Hello","views":3})"},
      {"expand", R"({"expand":{"author":{"email":"a@x","id":"u1","name":"Ann"},"tags":[{"id":"t1","name":"n"}]}})"},
      {"expand.*", R"({"expand":{"author":{"email":"a@x","id":"u1","name":"Ann"},"tags":[{"id":"t1","name":"n"}]}})"},
      {"expand.tags.name,id", R"({"expand":{"tags":[{"name":"n"}]},"id":"r1"})"},
      {"expand.author.*:excerpt(1)", R"({"expand":{"author":{"email":"a","id":"u","name":"A"}}})"},
      {"views:excerpt(1)", R"({"views":3})"},
      {"missing", "{}"},
      {"",
       R"({"description":"<p>Some <b>long</b> text here, longer than twenty</p>","expand":{"author":{"email":"a@x",)"
       R"("id":"u1","name":"Ann"},"tags":[{"id":"t1","name":"n"}]},"id":"r1","title":"Hello","views":3})"},
      {"title,title:excerpt(2)", R"({"title":"He"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(picked(record, c.fields), c.want) << c.fields;
}

TEST(PickTest, Lists) {
  EXPECT_EQ(picked(R"([{"a":1,"b":2},{"a":3,"c":4}])", "a"), R"([{"a":1},{"a":3}])");
  // The first item is an object, so the objects are trimmed and the other items stay. In the next
  // case the first item is a number, and the whole list is left alone.
  EXPECT_EQ(picked(R"([{"a":1,"b":2},5,"x"])", "a"), R"([{"a":1},5,"x"])");
  EXPECT_EQ(picked(R"([1,{"a":1,"b":2}])", "a"), R"([1,{"a":1,"b":2}])");
  EXPECT_EQ(picked(R"("text")", "a"), R"("text")");
}

TEST(PickTest, Errors) {
  // Zero, negative and non-numeric limits share one message. The unbalanced parenthesis is caught
  // while the field list is split, before a modifier is looked up, so its message quotes the whole
  // expression.
  const struct {
    std::string fields;
    std::string want;
  } cases[] = {
      {"title:", "invalid or empty modifier expression \"\""},
      {"title:  ", "invalid or empty modifier expression \"\""},
      {"title:upper(1)", "missing or invalid modifier \"upper\""},
      {"title:excerpt()", "max argument is required - expected (max, withEllipsis?)"},
      {"title:excerpt(0)", "max argument must be > 0"},
      {"title:excerpt(-5)", "max argument must be > 0"},
      {"title:excerpt(abc)", "max argument must be > 0"},
      {"title:excerpt(1,true,3)", "too many arguments - expected (max, withEllipsis?)"},
      {"title:excerpt(1", "unbalanced parenthesis or quoted expression: \"title:excerpt(1\""},
  };
  for (const auto& c : cases) EXPECT_EQ(picked(R"({"title":"x"})", c.fields), "error: " + c.want) << c.fields;
}

TEST(PickTest, NumbersBecomeDoublesAndTypedValuesTheirJson) {
  Any::Map m;
  m.emplace("n", Any(7));
  m.emplace("nan", Any(std::numeric_limits<double>::quiet_NaN()));
  auto ok = Pick(Any(Any::Map{{"n", Any(7)}}), "n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->find("n")->isDouble());
  // Only "n" is selected, yet the NaN under the other key fails the call, because conversion comes
  // before trimming.
  EXPECT_FALSE(Pick(Any(std::move(m)), "n").has_value());
}

TEST(PickTest, ListPageItemsArePicked) {
  search::Result page;
  // The totals need not agree with the two items here; they only have to come through unchanged.
  page.Items = {parse(R"({"id":"a","title":"x"})"), parse(R"({"id":"b","title":"y"})")};
  page.Page = 2;
  page.PerPage = 2;
  page.TotalItems = 5;
  page.TotalPages = 3;
  auto got = Pick(page, "id");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The page numbers have become doubles by now but are still written without a fraction.
  EXPECT_EQ(json::marshal(*got).value(),
            R"({"items":[{"id":"a"},{"id":"b"}],"page":2,"perPage":2,"totalItems":5,"totalPages":3})");
}

}  // namespace
}  // namespace qs::picker
