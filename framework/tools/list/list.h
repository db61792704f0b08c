#pragma once

// List helpers: membership tests (exact, or by patterns written as
// "^...$") and the normalisation of loosely typed values into lists of
// distinct, non-empty texts.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/any/any.h"

namespace qs::list {

// Whether an item equal to `item` is in `list`.
template <class T, std::ranges::input_range R>
[[nodiscard]] bool ExistInSlice(const T& item, const R& list) {
  return std::ranges::find(list, item) != std::ranges::end(list);
}

template <class T, class U>
[[nodiscard]] bool ExistInSlice(const T& item, std::initializer_list<U> list) {
  return std::ranges::find(list, item) != list.end();
}

namespace detail {
// Whether `text` equals `entry`, or `entry` is a pattern ("^...$") that
// compiles and matches `text`.
[[nodiscard]] bool entryMatches(std::string_view text, std::string_view entry);
}  // namespace detail

// Whether `text` equals one of the entries or matches one of the entries
// that begin with "^" and end with "$" as a regular expression. A pattern
// that does not compile matches nothing. Compiled patterns are shared by
// every caller through one cache of at most kPatternCacheLimit entries;
// patterns beyond it are compiled on each use.
template <std::ranges::input_range R>
[[nodiscard]] bool ExistInSliceWithRegex(std::string_view text, const R& list) {
  for (const auto& entry : list) {
    if (detail::entryMatches(text, entry)) return true;
  }
  return false;
}

[[nodiscard]] inline bool ExistInSliceWithRegex(std::string_view text,
                                                std::initializer_list<std::string_view> list) {
  for (std::string_view entry : list) {
    if (detail::entryMatches(text, entry)) return true;
  }
  return false;
}

inline constexpr int64_t kPatternCacheLimit = 500;

// The distinct non-empty texts a loosely typed value stands for, in
// first-seen order:
// - null gives none;
// - a text gives itself, unless it contains "[" and reads as a JSON array
//   of texts, which gives its items;
// - a list gives the text form of each element (numbers in plain decimal,
//   bools as "true"/"false", typed values by their text form; null, lists
//   and maps inside give nothing);
// - a typed value is taken by its JSON form, which must be an array of
//   texts (otherwise none);
// - a number or bool gives its text form; a map gives none.
[[nodiscard]] std::vector<std::string> ToUniqueStringSlice(const Any& value);

}  // namespace qs::list
