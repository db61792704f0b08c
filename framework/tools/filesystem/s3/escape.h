#pragma once

// The percent-encodings of the S3 wire. They differ in the bytes they keep:
// - escape: ASCII letters, digits and "-" "." "_" "~" (the signer's form,
//   used for URL paths and the canonical query);
// - escapePathSegment: those plus "$" "&" "+" ":" "=" "@" (a URL path
//   segment: the copy source header and metadata);
// - encodeForm: as escape, but a blank becomes "+" (a query on the wire).
// Every other byte becomes "%" and two upper-case hexadecimal digits, the
// bytes of a multi-byte character one by one.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qs::filesystem::s3 {

// Query parameters in the order given; a name may repeat.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

[[nodiscard]] std::string escape(std::string_view s);
// Each "/"-separated piece escaped; empty pieces (doubled slashes) stay.
[[nodiscard]] std::string escapePath(std::string_view path);
[[nodiscard]] std::string escapePathSegment(std::string_view s);

// The canonical query: names in ascending byte order (the values of one
// name in their order), each "name=value" escaped, joined with "&"; ""
// for no parameters.
[[nodiscard]] std::string escapeQuery(QueryParams params);
// The query as sent: the same order, blanks as "+".
[[nodiscard]] std::string encodeForm(QueryParams params);

// Percent-escapes decoded ("+" stays); none when a "%" is not followed by
// two hexadecimal digits.
[[nodiscard]] std::optional<std::string> unescapePath(std::string_view s);
// The parameters of a raw query: pairs split at "&", a name without "="
// has the empty value, "+" reads as a blank, escapes are decoded; a pair
// with a malformed escape is dropped.
[[nodiscard]] QueryParams parseQuery(std::string_view rawQuery);

}  // namespace qs::filesystem::s3
