#pragma once

// Single-value validation rules. A rule takes a value and returns no error
// when the value passes, or the rule's validation error (see
// validation.h) when it does not, so rules can be listed per key and their
// errors gathered into an Errors map.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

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

// "validation_unsupported_value_type" / "Invalid or unsupported value type."
[[nodiscard]] Error unsupportedValueType();

// "validation_min_greater_equal_than_required" / "must be no less than
// {{.threshold}}" for a number below `threshold`. Blank values pass; a value
// that is not a number fails with the unsupported-type error.
[[nodiscard]] std::optional<Error> minValue(const Any& value, int64_t threshold);
// "validation_max_less_equal_than_required" / "must be no greater than
// {{.threshold}}" for a number above `threshold`; blank and non-number
// values as for minValue.
[[nodiscard]] std::optional<Error> maxValue(const Any& value, int64_t threshold);

// Byte length of a text between min and max (0 meaning no bound on that
// side); the empty text passes. Equal bounds give "validation_length_invalid"
// / "the length must be exactly {{.min}}", only a maximum
// "validation_length_too_long" / "the length must be no more than {{.max}}",
// only a minimum "validation_length_too_short" / "the length must be no less
// than {{.min}}", both "validation_length_out_of_range" / "the length must
// be between {{.min}} and {{.max}}". The parameters are min and max.
[[nodiscard]] std::optional<Error> length(const Any& value, size_t min, size_t max);

// "validation_in_invalid" / "must be a valid value" for a text that is none
// of `allowed` (exact comparison); the empty text passes.
[[nodiscard]] std::optional<Error> inStrings(const Any& value, const std::vector<std::string_view>& allowed);

// "validation_match_invalid" / "must be in a valid format" for a text that
// the (RE2) pattern does not match somewhere; the empty text passes.
[[nodiscard]] std::optional<Error> match(const Any& value, std::string_view pattern);

// The longest e-mail address, in bytes (RFC 5321).
inline constexpr size_t kMaxEmailAddressBytes = 254;

// Whether `text` is an e-mail address by format: at most kMaxEmailAddressBytes, a
// local part of dot-separated atoms (or a quoted string), "@", and a domain
// of at least two labels whose last label is not all digits.
[[nodiscard]] bool isValidEmail(std::string_view text);
// "validation_is_email" / "must be a valid email address"; blank passes.
[[nodiscard]] std::optional<Error> isEmail(const Any& value);

// "validation_is_hex_color" / "must be a valid hexadecimal color code" for
// a text that is not "#" (optional) and 3 or 6 hexadecimal digits; blank
// passes.
[[nodiscard]] std::optional<Error> isHexColor(const Any& value);

// Whether `text` is an IPv4 or IPv6 address or a DNS name (labels of
// letters, digits, "_" and inner "-", at most 63 bytes each, at most 255
// bytes without the dots).
[[nodiscard]] bool isValidHost(std::string_view text);
// "validation_is_host" / "must be a valid IP address or DNS name"; blank
// passes.
[[nodiscard]] std::optional<Error> isHost(const Any& value);

// Whether `text` is a plain IPv4 address (four decimal parts without
// leading zeros), a plain IPv6 address (with an optional zone), or either
// followed by "/" and a prefix length in range (no zone then).
[[nodiscard]] bool isValidIPOrSubnet(std::string_view text);
// "validation_invlaid_ip_or_subnet" / "invalid IP or CIDR subnet"; the empty
// text passes, a value that is not a text fails with the unsupported-type
// error.
[[nodiscard]] std::optional<Error> ipOrSubnet(const Any& value);

}  // namespace qs::validation
