#pragma once

// Internal to the search package: the SQL of one comparison between two
// resolved operands, with the rules for NULL against the empty value, LIKE
// patterns and operands that hold several values.

#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"
#include "framework/tools/qerlo/expr.h"
#include "framework/tools/search/field_resolver.h"

namespace qs::search::detail {

// prefix + 8 characters from the 62 ASCII letters and digits (fast, not
// cryptographic): names of bound parameters and sub-query aliases.
[[nodiscard]] std::string drawName(std::string_view prefix);

// left op right as a condition; for the operators without "?" an operand
// with several values must match with every value.
[[nodiscard]] qs::Result<sqldb::ExprPtr> buildResolversExpr(const ResolverResult& left, qerlo::SignOp op,
                                                            const ResolverResult& right);

[[nodiscard]] sqldb::ExprPtr resolveEqualExpr(bool equal, const ResolverResult& left, const ResolverResult& right);

// The right operand's values as LIKE patterns: a value with an unescaped
// "%" is the client's own pattern; any other is escaped and matched as a
// contained text.
[[nodiscard]] sqldb::Params wrapLikeParams(const sqldb::Params& params);
[[nodiscard]] bool containsUnescapedChar(std::string_view text, char ch);
[[nodiscard]] std::string escapeUnescapedChars(std::string_view text, std::string_view chars);

[[nodiscard]] bool isEmptyIdentifier(const ResolverResult& operand);
[[nodiscard]] bool isKnownNonEmptyIdentifier(const ResolverResult& operand);
[[nodiscard]] bool hasEmptyParamValue(const ResolverResult& operand);

// The left parameters, then the right ones (the right wins on a name).
[[nodiscard]] sqldb::Params mergeParams(const sqldb::Params& left, const sqldb::Params& right);

}  // namespace qs::search::detail
