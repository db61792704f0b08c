#pragma once

// The XML of the S3 wire: a strict reader of the answers (listings, copy,
// multipart start, error documents) into a tree of elements, and the text
// escaping of the completion body.
//
// The reader takes the first element of a document: before it, blanks, the
// declaration, processing instructions and comments; a DOCTYPE is refused,
// so no entity expands beyond the five predefined ones and character
// references. Inside: child elements, text (entities decoded), CDATA (kept
// as written); comments and processing instructions are skipped,
// attributes read past. Names lose their namespace prefix. Anything after
// the element is ignored. A document that is empty, cut short or not well
// formed up to the end of its first element is an error.

#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"

namespace qs::filesystem::s3 {

inline constexpr size_t kMaxXMLDepth = 64;

struct XMLNode {
  std::string Name;  // local name
  std::string Text;  // the element's own character data
  std::vector<XMLNode> Children;

  // The first child of that name, or null.
  [[nodiscard]] const XMLNode* Child(std::string_view name) const;
  // The first child's text, "" when there is none.
  [[nodiscard]] std::string ChildText(std::string_view name) const;
};

[[nodiscard]] Result<XMLNode> parseXML(std::string_view document);
// The root, which must be named `root`.
[[nodiscard]] Result<XMLNode> parseXMLRoot(std::string_view document, std::string_view root);

// Character data with & < > " ' tab, line feed and carriage return as
// references ("&#34;" for a double quote) and bytes that are not valid
// UTF-8 or not allowed in XML as U+FFFD.
[[nodiscard]] std::string xmlEscapeText(std::string_view text);

}  // namespace qs::filesystem::s3
