#pragma once

// Single-value validation rules. A rule takes a value and returns no error
// when the value passes, or the rule's validation error (see
// validation.h) when it does not, so rules can be listed per key and their
// errors gathered into an Errors map.

#include <optional>
#include <string_view>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace qs::validation {

// Whether the value counts as not given: null, "", 0, false, an empty list
// or map, or a typed value whose plain form is one of these.
[[nodiscard]] bool isBlank(const Any& value);

// "validation_required" / "cannot be blank" for a blank value.
[[nodiscard]] std::optional<Error> required(const Any& value);

// Whether `text` is a URL worth handing to a browser or an HTTP client:
// - at most 2083 bytes of valid UTF-8, without white space or control
//   characters, not starting with ".";
// - an optional scheme, which must be one of http, https, ftp, ws, wss
//   (any case); text without "scheme://" is read as an http URL, in which
//   case it may not carry user information and its host must hold a "."
//   or be an IP literal, or a port must be given ("example.com",
//   "localhost:8090");
// - a non-empty host: an IPv4 address, a bracketed IPv6 address, or a
//   name of dot-separated labels (1-63 bytes each of letters, digits, "-",
//   "_" or non-ASCII characters, not beginning or ending with "-"; one
//   trailing "." allowed; at most 253 bytes) whose last label is not all
//   digits;
// - a port, when given, of 1 to 65535;
// - a path, query and fragment that are well formed once non-ASCII
//   characters and the characters " < > \ ^ ` { | } [ ] are percent-encoded
//   (a stray "%" is not).
[[nodiscard]] bool isValidURL(std::string_view text);

// "validation_is_url" / "must be a valid URL" for a text that is not a
// valid URL (see isValidURL). A blank value passes; a value that is not a
// text fails with "must be either a string or byte slice".
[[nodiscard]] std::optional<Error> isURL(const Any& value);

}  // namespace qs::validation
