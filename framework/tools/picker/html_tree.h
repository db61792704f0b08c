#pragma once

// An HTML5 document tree whose parser memory lives in one arena that is
// freed at once with the tree. The parser's own release walks the tree
// recursively, once per level of nesting, which a deeply nested (hostile)
// document could overflow.

#include <gumbo.h>

#include <memory>
#include <string_view>

namespace qs::picker {

class HtmlTree {
 public:
  // Parses `html` as a whole document (parse errors are not collected).
  explicit HtmlTree(std::string_view html);
  ~HtmlTree();
  HtmlTree(const HtmlTree&) = delete;
  HtmlTree& operator=(const HtmlTree&) = delete;

  // The document node; null only when the parser built nothing.
  [[nodiscard]] const GumboNode* document() const;

 private:
  struct Arena;
  std::unique_ptr<Arena> arena_;
  const GumboOutput* output_ = nullptr;
};

// The children of a document, element or template node; null for any
// other node.
[[nodiscard]] const GumboVector* htmlChildrenOf(const GumboNode* node);

}  // namespace qs::picker
