#pragma once

// Base64 in the two forms the system writes: the standard alphabet with "="
// padding (sealed secrets) and the URL-safe alphabet without padding (tokens,
// PKCE challenges). Decoding is strict: only the form's own alphabet, no
// blanks or line breaks, and the unused low bits of the last character must
// be zero, so every text has exactly one decoding and every change to a
// character changes the bytes or fails.

#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::security {

enum class Base64 {
  Std,     // A-Z a-z 0-9 + /, padded with "=" to a multiple of four
  RawURL,  // A-Z a-z 0-9 - _, no padding
};

[[nodiscard]] std::string base64Encode(std::string_view data, Base64 form);
// Fails with "illegal base64 data at input byte N" (N the offset of the first
// offending character, or the text length when the text ends too early).
[[nodiscard]] Result<std::string> base64Decode(std::string_view text, Base64 form);

}  // namespace qs::security
