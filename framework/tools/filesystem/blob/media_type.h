#pragma once

// Media type texts ("Text/HTML; Charset=UTF-8") read and written back in
// canonical form: type, subtype and parameter names in lower case,
// parameters sorted by name, values quoted only where they must be.

#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::filesystem::blob {

// The canonical form, or "mime: no media type", "mime: expected slash
// after first token", "mime: expected token after slash", "mime: unexpected
// content after media subtype", "mime: invalid media parameter" or
// "mime: duplicate parameter name".
[[nodiscard]] Result<std::string> canonicalMediaType(std::string_view text);

}  // namespace qs::filesystem::blob
