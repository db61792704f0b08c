#pragma once

// Loose value conversions: how raw input (form values, decoded JSON,
// column texts, typed values) becomes text, a number, a boolean or a map.
// None of them fails; what cannot be converted gives the zero value.

#include <cstdint>
#include <string>

#include "framework/tools/any/any.h"

namespace qs::cast {

// null "", texts as they are, booleans "true"/"false", integers in
// decimal, doubles in their shortest decimal form without exponent, typed
// values by their text form, anything else "".
[[nodiscard]] std::string ToString(const Any& value);
// null 0, numbers as they are, true 1, texts read as floating-point
// literals (decimal or hexadecimal, inf/infinity/nan in any case; blanks
// not trimmed; out of range or unreadable 0), anything else 0.
[[nodiscard]] double ToFloat(const Any& value);
// ToFloat, except that a text holding a literal beyond a double's range
// gives that infinity, for a caller that refuses it rather than store 0.
[[nodiscard]] double ToNumber(const Any& value);
// ToFloat truncated toward zero (saturated at the int64 range; NaN 0);
// texts holding an integer literal are read exactly.
[[nodiscard]] int64_t ToInt(const Any& value);
// booleans as they are, numbers true unless 0, the texts "1", "t", "T",
// "TRUE", "true", "True" true, any other value false.
[[nodiscard]] bool ToBool(const Any& value);
// A map as it is, a text holding a JSON object decoded, a typed value by
// its plain form when that is a map; anything else an empty map.
[[nodiscard]] Any::Map ToStringMap(const Any& value);

}  // namespace qs::cast
