#pragma once

// Reversible escaping of chosen code points in keys, shared by the drivers:
// each chosen code point becomes "__0x<lower-case hex>__" ("/" gives
// "__0x2f__", a line feed "__0xa__").

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace qs::filesystem::blob {

// Says whether the code point at position i of the text's code points is
// to be escaped. All positions are judged against the unchanged text.
using EscapePredicate = std::function<bool(std::span<const char32_t> codePoints, size_t i)>;

// The text with the chosen code points escaped; unchanged when none is
// chosen.
[[nodiscard]] std::string HexEscape(std::string_view text, const EscapePredicate& shouldEscape);

// Decodes every "__0x<hex>__" whose hex (either case) fits a signed 32-bit
// number; everything else stays as it is.
[[nodiscard]] std::string HexUnescape(std::string_view text);

}  // namespace qs::filesystem::blob
