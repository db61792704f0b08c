#pragma once

// The plain-text form of an HTML mail body.

#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::mailer {

// Parses the text as an HTML5 document and writes its text: runs of white
// space as one blank, a line break (CR LF) before every element that is not
// inline (a, span, small, strike, strong, sub, sup, em, b, u, i) when the
// line has content and at every br, "- " before list items, links as
// "[text](href)" ("[LINK]" when the text is empty, no "(...)" without an
// href), nothing from style, script, iframe, applet, object, svg, img,
// button, form, textarea, input, select, option and template elements; the
// result trimmed of white space. Fails only when the parser cannot build a
// tree.
[[nodiscard]] Result<std::string> html2Text(std::string_view html);

}  // namespace qs::mailer
