#pragma once

// Validation rules shared by collections, fields, records and forms.
// A rule takes one value and returns no error when it passes, or its
// validation error.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace qs::sqldb {
class Builder;
}

namespace qs::validators {

using Rule = std::function<std::optional<Error>(const Any& value)>;

// "validation_values_mismatch" / "Values don't match." unless the value
// equals `expected`.
[[nodiscard]] Rule Equal(Any expected);
// "validation_invalid_or_existing_id" when a row of `table` has the id (or
// the lookup fails otherwise than with no rows); non-texts and "" pass.
[[nodiscard]] Rule UniqueId(std::shared_ptr<sqldb::Builder> db, std::string table);
// "validation_invalid_regex" with the engine's message.
[[nodiscard]] std::optional<Error> IsRegex(const Any& value);
// "validation_invlaid_ip_or_subnet" / "invalid IP or CIDR subnet".
[[nodiscard]] std::optional<Error> IPOrSubnet(const Any& value);
// Upload checks over a file value (see filesystem::fileToAny).
[[nodiscard]] Rule UploadedFileSize(int64_t maxBytes);
[[nodiscard]] Rule UploadedFileMimeType(std::vector<std::string> validTypes);

// A unique-constraint failure of the database turned into
// "validation_not_unique" errors under the named fields; other errors
// unchanged.
[[nodiscard]] Error NormalizeUniqueIndexError(const Error& err, std::string_view tableOrAlias,
                                              const std::vector<std::string>& fieldNames);
// Two validation results merged (b's entries replacing a's); otherwise
// whichever is a non-empty error map, else both joined.
[[nodiscard]] std::optional<Error> JoinValidationErrors(const std::optional<Error>& a,
                                                        const std::optional<Error>& b);

// The first n bytes followed by "..." for a longer text.
[[nodiscard]] std::string cutStr(std::string_view text, size_t n);

// Whether the value counts as absent: null, or a typed value without an
// object behind it.
[[nodiscard]] bool checkIsNil(const Any& value);
// The value with every typed wrapper replaced by its plain form; none when
// a wrapper is empty (or the chain does not end).
[[nodiscard]] std::optional<Any> dereference(const Any& value);
// Equal kind and value; or both absent; or equal kind and value once both
// sides are dereferenced. Never fails: what cannot be compared is unequal.
[[nodiscard]] bool compareValues(const Any& a, const Any& b);

}  // namespace qs::validators
