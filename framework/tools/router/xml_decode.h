#pragma once

// The small XML reader behind XML request bodies. It reads the first
// element of a document into a tree of element names and texts:
// - before the element: blanks, the XML declaration, processing
//   instructions and comments; a DOCTYPE is refused, so no entity ever
//   expands beyond the five predefined ones and character references;
// - inside: child elements, text (entities decoded), CDATA sections (kept
//   as written), comments and processing instructions (skipped);
//   attributes are read past and dropped; names lose a namespace prefix;
// - nesting is limited to kMaxXMLDepth levels; anything after the element
//   is ignored.
//
// Into a map, each child of the root becomes a key: an element with child
// elements a nested map, else its inferred text (as a form value would be);
// repeated names a list. Into a form, the children become form values under
// dotted names ("address.city"), bound as a URL-encoded body would be.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace qs::router {

class BindDestination;

inline constexpr size_t kMaxXMLDepth = 64;

struct XMLElement {
  std::string Name;  // local name
  std::string Text;  // the element's own character data
  std::vector<XMLElement> Children;
};

[[nodiscard]] Result<XMLElement> ParseXMLElement(std::string_view document);

[[nodiscard]] Status UnmarshalXMLInto(std::string_view document, Any::Map& dst);
[[nodiscard]] Status UnmarshalXMLInto(std::string_view document, BindDestination& dst);

}  // namespace qs::router
