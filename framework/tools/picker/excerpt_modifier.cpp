/*
 * Turns HTML into a short plain text. The parsed tree is walked with an explicit stack, skipping
 * excluded elements, folding white space and putting a space around blocks; HtmlExcerpt then trims
 * the result and cuts it by characters. NewExcerptModifier checks the textual arguments, and the
 * modifier it makes applies HtmlExcerpt to text values.
 */
#include "framework/tools/picker/excerpt_modifier.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "framework/tools/picker/html_bound.h"
#include "framework/tools/picker/html_tree.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::picker {
namespace {

constexpr std::array<std::string_view, 18> kExcluded{"head",   "style", "script",   "iframe",  "embed",  "applet",
                                                     "object", "svg",   "img",      "picture", "dialog", "template",
                                                     "button", "form",  "textarea", "input",   "select", "option"};
// Elements in neither list count as blocks. `button` is in both, but the exclusion is tested
// first, so it is dropped.
constexpr std::array<std::string_view, 21> kInline{"a",      "abbr", "acronym", "b",      "bdo", "big",   "br",
                                                   "button", "cite", "code",    "em",     "i",   "label", "q",
                                                   "small",  "span", "strong",  "strike", "sub", "sup",   "time"};

template <size_t N>
bool oneOf(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }


// Empty for nodes that are not elements, which the walk then treats as neither excluded nor a
// block.
std::string_view tagName(const GumboNode* node) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return {};
  if (node->v.element.tag == GUMBO_TAG_UNKNOWN) return "\x01";  // in no list: a block
  return gumbo_normalized_tagname(node->v.element.tag);
}

bool isText(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA;
}

// Collects the text of the tree depth first, without recursion.
class TextWalk {
 public:
  explicit TextWalk(size_t limit) : limit_(limit) {}

  // Good for one call: the collected text is moved out at the end.
  std::string run(const GumboNode* root) {
    visit(root, false);
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      const GumboVector* children = htmlChildrenOf(top.node);
      if (top.next >= children->length) {
        // Copied because pop_back destroys the frame `top` refers to.
        const bool block = top.block;
        stack_.pop_back();
        if (block) space();
        continue;
      }
      // The index is advanced before visit, whose push_back may reallocate the stack and leave
      // `top` dangling.
      const auto* child = static_cast<const GumboNode*>(children->data[top.next++]);
      const std::string_view tag = tagName(child);
      if (!tag.empty() && oneOf(tag, kExcluded)) continue;
      const bool block = !tag.empty() && !oneOf(tag, kInline);
      if (block) space();
      visit(child, block);
    }
    return std::move(out_);
  }

 private:
  struct Frame {
    const GumboNode* node;
    unsigned next;
    bool block;  // a space follows once its children are done
  };

  // Writes a text node; children are visited later unless enough text has
  // been collected already.
  void visit(const GumboNode* node, bool block) {
    if (isText(node)) appendText(node->v.text.text);
    // Beyond the limit no further node is descended into, but text directly under nodes already on
    // the stack is still appended. The result can thus exceed the limit, and the caller has to cut
    // it.
    if (htmlChildrenOf(node) && out_.size() <= limit_) {
      stack_.push_back(Frame{node, 0, block});
    } else if (block) {
      // No frame was pushed, so the closing space of a block is written here instead.
      space();
    }
  }

  void space() {
    if (lastSpace_) return;
    out_.push_back(' ');
    lastSpace_ = true;
  }

  // Folds each run of white space to one blank, also across nodes: "a \n b" becomes "a b", and
  // after text ending in a blank, " c" adds only "c".
  void appendText(std::string_view text) {
    std::string collapsed;
    collapsed.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
      if (isSpace(text[i])) {
        while (i < text.size() && isSpace(text[i])) ++i;
        collapsed.push_back(' ');
      } else {
        collapsed.push_back(text[i++]);
      }
    }
    std::string_view piece = collapsed;
    if (lastSpace_) {
      while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    }
    if (piece.empty()) return;
    out_ += piece;
    lastSpace_ = piece.back() == ' ';
  }

  // In bytes, not characters.
  size_t limit_;
  std::string out_;
  // Whether `out_` ends in a space. It starts false, so a leading space can be written;
  // HtmlExcerpt trims it.
  bool lastSpace_ = false;
  std::vector<Frame> stack_;
};

// from_chars takes a minus sign but no plus, hence the strip. Anything but a whole number in range
// gives 0 ("12abc", say), which NewExcerptModifier then rejects as not > 0.
int64_t looseInt(std::string_view s) {
  s = textfmt::trimSpace(s);
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size() ? v : 0;
}

// Other spellings, "yes" or " true" with its blank, count as false.
bool looseBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

}  // namespace

std::string HtmlExcerpt(std::string_view html, int64_t max, bool withEllipsis) {
  html = html.substr(0, detail::htmlParseLength(html));
  const HtmlTree tree(html);

  const size_t limit = max > 0 ? static_cast<size_t>(max) + 2 : 2;
  std::string text = tree.document() ? TextWalk(limit).run(tree.document()) : std::string();
  std::string_view trimmed = textfmt::trimSpace(text);

  // Cut by characters, never inside one.
  size_t count = 0;
  size_t cut = 0;
  // decodeUtf8 moves `i` past one character, and `cut` follows it. For "héllo" and max 3, `cut`
  // goes 1, 3, 4, which leaves "hél".
  for (size_t i = 0; i < trimmed.size() && count < static_cast<size_t>(max); ++count) {
    textfmt::decodeUtf8(trimmed, i);
    cut = i;
  }
  // Text of exactly `max` characters is whole, so it gets no ellipsis.
  if (count < static_cast<size_t>(max) || cut == trimmed.size()) return std::string(trimmed);
  // The cut may fall right after a blank: "ab cd" at 3 gives "ab ", trimmed to "ab". The dots are
  // added on top of `max`.
  std::string out(textfmt::trimSpace(trimmed.substr(0, cut)));
  if (withEllipsis) out += "...";
  return out;
}

qs::Result<Any> ExcerptModifier::Modify(const Any& value) const {
  const std::string* text = value.ifString();
  if (!text) return value;
  return Any(HtmlExcerpt(*text, max_, withEllipsis_));
}

qs::Result<std::shared_ptr<const Modifier>> NewExcerptModifier(const std::vector<std::string>& args) {
  if (args.empty()) return fail("max argument is required - expected (max, withEllipsis?)");
  if (args.size() > 2) return fail("too many arguments - expected (max, withEllipsis?)");
  const int64_t max = looseInt(args[0]);
  if (max <= 0) return fail("max argument must be > 0");
  const bool withEllipsis = args.size() > 1 && looseBool(args[1]);
  return std::make_shared<const ExcerptModifier>(max, withEllipsis);
}

}  // namespace qs::picker
