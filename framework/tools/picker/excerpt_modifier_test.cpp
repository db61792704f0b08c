/*
 * Checks how HTML is reduced to a short plain text and how the modifier that does so in the picker
 * is built from string arguments. The first test compares HtmlExcerpt with a table of inputs and
 * results. The next two go through NewExcerptModifier, as the picker does, and look at the values
 * and settings that come out. The last one feeds nesting far past the depth bound.
 */
#include "framework/tools/picker/excerpt_modifier.h"

#include <gtest/gtest.h>

#include <string>

namespace qs::picker {
namespace {

TEST(ExcerptTest, Text) {
  // `max` counts characters of the resulting text, not bytes: with a limit of 2, two accented
  // letters of two bytes each are kept. The ellipsis comes on top of the limit and only when text
  // was cut, so "Hello" with a limit of 5 stays bare.
  const struct {
    std::string html;
    int64_t max;
    bool ellipsis;
    std::string want;
  } cases[] = {
      {"<p>Hello</p><p>World</p>", 100, false, "Hello World"},
      {"<b>Hello</b><i>World</i>", 100, false, "HelloWorld"},
      {"<p>Hi</p><script>alert(1)</script><style>p{}</style><p>there</p>", 100, false, "Hi there"},
      {"plain   text\n\twith \r\n blanks", 100, false, "plain text with blanks"},
      {"<div>  a  <span> b </span>\n<em>c</em></div>", 100, false, "a b c"},
      {"Tom &amp; Jerry &lt;3 &nbsp;x", 100, false, "Tom & Jerry <3 \xc2\xa0x"},
      {"<ul><li>one</li><li>two</li></ul><br>three", 100, false, "one two three"},
      {"<form>Name <input value=x><button>Go</button></form>after", 100, false, "after"},
      {"<svg><text>drawn</text></svg><img alt=pic>shown", 100, false, "shown"},
      {"<!-- note -->visible", 100, false, "visible"},
      {"<p>Hello World</p>", 5, true, "Hello..."},
      {"<p>Hello World</p>", 6, true, "Hello..."},  // cut, then trimmed again
      {"<p>Hello</p>", 5, true, "Hello"},
      {"\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xab", 2, false, "\xc3\xa9\xc3\xa8"},
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 2, true, "\xe2\x82\xac\xe2\x82\xac..."},
      {"", 10, false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HtmlExcerpt(c.html, c.max, c.ellipsis), c.want) << c.html;
}

TEST(ExcerptTest, OnlyTextsAreModified) {
  auto m = NewExcerptModifier({"3", "true"});
  ASSERT_TRUE(m.has_value());
  // Values that are not text must come back equal, although the same modifier cuts "abcdef" after
  // three characters.
  EXPECT_EQ((*m)->Modify(Any(5.0)).value(), Any(5.0));
  EXPECT_EQ((*m)->Modify(Any(true)).value(), Any(true));
  EXPECT_EQ((*m)->Modify(Any()).value(), Any());
  EXPECT_EQ((*m)->Modify(Any("abcdef")).value(), Any("abc..."));
}

TEST(ExcerptTest, FactoryArguments) {
  auto m = NewExcerptModifier({"200"});
  ASSERT_TRUE(m.has_value());
  const auto* e = dynamic_cast<const ExcerptModifier*>(m->get());
  // The cast gives null for another modifier type, so this has to stop the test before `e` is
  // used.
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->max(), 200);
  EXPECT_FALSE(e->withEllipsis());
  auto yes = NewExcerptModifier({"1", "t"});
  ASSERT_TRUE(yes.has_value());
  EXPECT_TRUE(dynamic_cast<const ExcerptModifier*>(yes->get())->withEllipsis());
  // An unrecognised flag is no error; it leaves the ellipsis off.
  auto other = NewExcerptModifier({"1", "yes"});
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(dynamic_cast<const ExcerptModifier*>(other->get())->withEllipsis());
}

// Deep nesting neither recurses per level nor parses for long: the text
// before the nesting bound is kept.
TEST(ExcerptTest, HostileNesting) {
  std::string deep = "start ";
  for (int i = 0; i < 200000; ++i) deep += "<div>";
  deep += "end";
  EXPECT_EQ(HtmlExcerpt(deep, 100, false), "start");

  // The open div keeps </span> from closing its span, so each round leaves two more elements open.
  std::string misnested;
  for (int i = 0; i < 50000; ++i) misnested += "<span><div></span>";
  EXPECT_EQ(HtmlExcerpt("x" + misnested + "y", 10, false), "x");

  std::string formatting;
  for (int i = 0; i < 50000; ++i) formatting += "<b><div></b>";
  EXPECT_EQ(HtmlExcerpt("x" + formatting + "y", 10, false), "x");
}

}  // namespace
}  // namespace qs::picker
