/*
 * Checks that htmlParseLength returns the full length for markup that repeats without nesting, and
 * a shorter one once open elements pile up.
 */
#include "framework/tools/picker/html_bound.h"

#include <gtest/gtest.h>

#include <string>

namespace qs::picker::detail {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(HtmlBoundTest, RealDocumentsAreParsedWhole) {
  const std::string cases[] = {
      repeat("<p>para", 1000),  // unclosed paragraphs close each other
      repeat("<div><p>text</p><br><img src=x></div>", 1000),
      repeat("<ul><li>a<li>b</ul>", 1000),
      repeat("<div><span>sloppy</div>", 1000),  // the div's end closes the span
      "<script>" + repeat("<div>", 1000) + "</script>after",
      "<!--" + repeat("<div>", 1000) + "-->after",
      "<svg>" + repeat("<path d='M0 0'/>", 1000) + "</svg>",
      repeat("<a title='>'>x</a>", 1000),
  };
  // Some inputs are many thousand bytes long, so a failure prints only the first 60.
  for (const auto& html : cases) EXPECT_EQ(htmlParseLength(html), html.size()) << html.substr(0, 60);
}

TEST(HtmlBoundTest, DeepNestingIsCut) {
  const std::string deep = "x" + repeat("<div>", 300);
  // The "x" is one byte and 256 tags of five bytes fit, so the cut is at 1281, before the 257th
  // div.
  EXPECT_EQ(htmlParseLength(deep), 1 + 256 * 5u);
  // Each round leaves a span and a div open, so the bound is passed in the 129th.
  const std::string ignored = repeat("<span><div></span>", 300);
  EXPECT_LT(htmlParseLength(ignored), ignored.size());
  const std::string selfClosed = repeat("<div/>", 300);  // "/>" does not close an HTML element
  EXPECT_LT(htmlParseLength(selfClosed), selfClosed.size());
}

}  // namespace
}  // namespace qs::picker::detail
