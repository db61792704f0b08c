#pragma once

// A small XML encoder for dynamic values, for the handlers that answer in
// XML. The value becomes one element:
// - a map: one child element per entry, named by its key, in key order;
//   a key that is not an XML name (letters, digits, "_", "-", ".", not
//   starting with a digit, "-" or ".") is an error, so no key can inject
//   markup;
// - a list: one child element named "item" per entry;
// - null: an empty element; bools "true"/"false"; integers in decimal;
//   other numbers in their shortest form ("1.5", "1e+06");
// - text: escaped character data (&, <, >, quotes, tab, CR and LF as
//   references; bytes that XML cannot hold as U+FFFD);
// - a typed value: its plain form.
// Empty elements are written as a start and an end tag, never
// self-closed.

#include <string>
#include <string_view>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace qs::router {

// The root element's name when none is given.
inline constexpr std::string_view kXMLRootName = "response";

// The XML encoding of `value` as the element `root` (no declaration).
[[nodiscard]] Result<std::string> MarshalXML(const Any& value, std::string_view root = kXMLRootName);

}  // namespace qs::router
