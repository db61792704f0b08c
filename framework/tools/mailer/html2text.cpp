/*
 * Turns HTML into plain text by walking the parsed tree with an explicit stack. Entering a node
 * writes its text or line break, and leaving a link writes its collected label and target. Output
 * goes to the innermost open link's buffer, or to the main text when no link is open. One flag,
 * shared by all the buffers, tells whether the current line has content and so decides which
 * breaks and leading blanks are kept.
 */
#include "framework/tools/mailer/html2text.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "framework/tools/picker/html_tree.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::mailer {
namespace {

constexpr std::array<GumboTag, 11> kInline{GUMBO_TAG_A,      GUMBO_TAG_SPAN, GUMBO_TAG_SMALL, GUMBO_TAG_STRIKE,
                                           GUMBO_TAG_STRONG, GUMBO_TAG_SUB,  GUMBO_TAG_SUP,   GUMBO_TAG_EM,
                                           GUMBO_TAG_B,      GUMBO_TAG_U,    GUMBO_TAG_I};
constexpr std::array<GumboTag, 14> kSkipped{GUMBO_TAG_STYLE,  GUMBO_TAG_SCRIPT, GUMBO_TAG_IFRAME,   GUMBO_TAG_APPLET,
                                            GUMBO_TAG_OBJECT, GUMBO_TAG_SVG,    GUMBO_TAG_IMG,      GUMBO_TAG_BUTTON,
                                            GUMBO_TAG_FORM,   GUMBO_TAG_TEXTAREA, GUMBO_TAG_INPUT, GUMBO_TAG_SELECT,
                                            GUMBO_TAG_OPTION, GUMBO_TAG_TEMPLATE};

template <size_t N>
bool oneOf(GumboTag tag, const std::array<GumboTag, N>& tags) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// The ASCII white space of the collapsing rule (Unicode blanks such as
// U+00A0 stay, and only the final trim removes them).
bool isCollapsible(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }


// Gumbo gives template nodes a type of their own, but they use the same v.element data as
// elements.
bool isElement(const GumboNode* node) { return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE; }

// The depth-first walk, without recursion. Link texts go to a buffer of
// their own; a finished link is written to the main output.
class TextWalk {
 public:
  std::string run(const GumboNode* root) {
    enter(root);
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      // A node without a child list, such as a text node, is left on the first look at its frame.
      const GumboVector* children = picker::htmlChildrenOf(top.node);
      if (!children || top.next >= children->length) {
        leave();
        continue;
      }
      // The index moves on before enter() pushes a frame, because that push may reallocate the
      // stack and leave top dangling.
      const auto* child = static_cast<const GumboNode*>(children->data[top.next++]);
      // Skipping before enter() drops the whole subtree: no text, no line break and no link buffer
      // comes from it.
      if (isElement(child) && oneOf(child->v.element.tag, kSkipped)) continue;
      enter(child);
    }
    return std::move(main_);
  }

 private:
  struct Frame {
    const GumboNode* node;
    unsigned next = 0;
    // Set exactly when enter() opened a buffer for this node, so that leave() closes as many
    // buffers as were opened.
    bool link = false;
  };

  std::string& active() { return links_.empty() ? main_ : links_.back(); }

  void enter(const GumboNode* node) {
    const bool link = node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_A;
    if (link) links_.emplace_back();
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        text(node->v.text.text);
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        element(node->v.element.tag);
        break;
      default:
        break;
    }
    stack_.push_back(Frame{node, 0, link});
  }

  // Blanks are collapsed within one text node only, so two blanks can meet where nodes join. In
  // "<b> bold </b> text" the first node gives "bold " at the start of a line and the second "
  // text", together "bold  text".
  void text(std::string_view raw) {
    std::string collapsed;
    collapsed.reserve(raw.size());
    for (size_t i = 0; i < raw.size();) {
      if (isCollapsible(raw[i])) {
        collapsed += ' ';
        while (i < raw.size() && isCollapsible(raw[i])) ++i;
      } else {
        collapsed += raw[i++];
      }
    }
    std::string_view out = collapsed;
    if (!lineHasContent_) {
      while (!out.empty() && out.front() == ' ') out.remove_prefix(1);
    }
    if (out.empty()) return;
    active() += out;
    lineHasContent_ = true;
  }

  void element(GumboTag tag) {
    // A br breaks the line even when it is empty, so two in a row leave a blank line; other
    // elements break only a line that has content, so nested divs add nothing.
    if (tag == GUMBO_TAG_BR) {
      active() += "\r\n";
      lineHasContent_ = false;
    } else if (lineHasContent_ && !oneOf(tag, kInline)) {
      active() += "\r\n";
      lineHasContent_ = false;
    }
    // The dash does not count as content, so blanks at the start of the item's text are still
    // dropped and a p directly inside the li stays on the dash's line.
    if (tag == GUMBO_TAG_LI) active() += "- ";
  }

  void leave() {
    const Frame done = stack_.back();
    stack_.pop_back();
    if (!done.link) return;
    // The label is copied out before its buffer is destroyed by the pop.
    std::string label(textfmt::trimSpace(links_.back()));
    links_.pop_back();
    main_ += '[';
    main_ += label.empty() ? "LINK" : label;
    main_ += ']';
    const GumboAttribute* href = gumbo_get_attribute(&done.node->v.element.attributes, "href");
    // An empty href is treated like a missing one: only the label in brackets is written.
    if (href && href->value && *href->value) {
      main_ += '(';
      main_ += href->value;
      main_ += ')';
    }
  }

  std::vector<Frame> stack_;
  std::string main_;
  std::vector<std::string> links_;  // the buffers of the open links, innermost last
  bool lineHasContent_ = false;
};

}  // namespace

Result<std::string> html2Text(std::string_view html) {
  const picker::HtmlTree tree(html);
  if (!tree.document()) return fail("html2text: the HTML parser built no document");
  // The nodes belong to the tree, which must stay alive until the walk has copied their text.
  std::string text = TextWalk().run(tree.document());
  return std::string(textfmt::trimSpace(text));
}

}  // namespace qs::mailer
