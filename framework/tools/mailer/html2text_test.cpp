/*
 * Checks html2Text against a table of small documents and their exact text, then against one
 * extremely deep document. The table covers line breaks, blanks, links, skipped elements, entities
 * and unclosed tags.
 */
#include "framework/tools/mailer/html2text.h"

#include <gtest/gtest.h>

#include <string>

namespace qs::mailer {
namespace {

// Each row is an input and the exact output, CR LF included. In the two-paragraph row the second p
// finds a line with content and so adds one break, while the first p adds none.
TEST(Html2TextTest, Table) {
  const struct {
    std::string html;
    std::string want;
  } cases[] = {
      {"", ""},
      {"<p>Hello</p><p>World <b>you</b></p>", "Hello\r\nWorld you"},
      {"<a href=\"/help\">Open</a>", "[Open](/help)"},
      {"<a></a>", "[LINK]"},
      {"<a href=\"\">  </a>", "[LINK]"},
      {"<a href=\"x\">  <b> bold </b> text </a>", "[bold  text](x)"},
      {"<ul><li>one</li><li>two</li></ul>", "- one\r\n- two"},
      {"<p>a</p><script>var secret = 1;</script><style>p { color: red }</style><p>b</p>", "a\r\nb"},
      {"<div>  lots \n\t of\r\n   blanks  </div>", "lots of blanks"},
      {"one<br>two<br><br>three", "one\r\ntwo\r\n\r\nthree"},
      {"<span>in</span><em>line</em><strong>s</strong>", "inlines"},
      {"<div><div><div>deep</div></div></div>", "deep"},
      {"Tom &amp; Jerry &lt;3", "Tom & Jerry <3"},
      {"&nbsp;x&nbsp;", "x"},  // U+00A0 is kept inside but trimmed at the ends
      {"<p>a&nbsp; b</p>", "a\xc2\xa0 b"},
      {"<form>Name <input value=x><button>Go</button></form>after", "after"},
      {"<svg><text>drawn</text></svg><img alt=pic><template>t</template>shown", "shown"},
      {"<!-- note -->visible", "visible"},
      {"<p>see <a href=\"https://x.test/?a=1&amp;b=2\">the <i>docs</i></a> now</p>",
       "see [the docs](https://x.test/?a=1&b=2) now"},
      {"<table><tr><td>a</td><td>b</td></tr></table>", "a\r\nb"},
      {"<p>unclosed <b>bold", "unclosed bold"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = html2Text(c.html);
    // Stops the test at the first failed conversion, since the result is dereferenced next; a mere
    // text mismatch lets the later rows run.
    ASSERT_TRUE(got) << c.html;
    EXPECT_EQ(*got, c.want) << c.html;
  }
}

// A hostile nesting depth must neither overflow the stack in the walk nor
// in the release of the tree.
TEST(Html2TextTest, DeepNesting) {
  std::string html;
  // The spans are never closed, so they nest 50000 deep, and being inline they add no line breaks:
  // only the "x" remains.
  for (int i = 0; i < 50000; ++i) html += "<span>";
  html += "x";
  Result<std::string> got = html2Text(html);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "x");
}

}  // namespace
}  // namespace qs::mailer
