#pragma once

// Internal to the picker: bounds the work of building an HTML tree.
//
// Tree construction costs time in proportion to the nesting depth for many
// start tags (each looks up the stack of open elements), so a document of
// many thousand nested elements takes seconds. htmlParseLength estimates
// the nesting by following start and end tags (void elements, raw text
// elements, comments, implied ends of p, li, dt, dd and option) and gives
// the length of the longest prefix whose estimate stays within maxDepth; the
// estimate errs toward deeper, so real documents (nested a few dozen levels
// at most) are parsed whole.

#include <cstddef>
#include <string_view>

namespace qs::picker::detail {

inline constexpr int kMaxHtmlDepth = 256;

[[nodiscard]] size_t htmlParseLength(std::string_view html, int maxDepth = kMaxHtmlDepth);

}  // namespace qs::picker::detail
