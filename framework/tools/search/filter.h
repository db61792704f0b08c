#pragma once

// Compiles a filter text (a list filter or an access rule) into one SQL
// condition of the query builder. Identifiers go through the field
// resolver; texts, numbers, macro values and the values of "{:name}"
// placeholders become bound parameters, so nothing of the filter text
// itself is ever written into the statement.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"
#include "framework/tools/search/field_resolver.h"
#include "framework/tools/sqldb/expression.h"
#include "framework/tools/sqldb/value.h"

namespace qs::search {

// The comparison limit of BuildExpr.
inline constexpr int kDefaultMaxFilterExpressions = 200;
// The longest filter text a list (or a subscription) accepts, in bytes.
inline constexpr size_t kMaxFilterLength = 3500;

// Whether `text` keeps within the limits a filter is held to before
// anything of it is resolved: kMaxFilterLength bytes ("max filter length
// limit reached") and `maxExpressions` comparisons ("max filter
// expressions limit reached"). A text that does not parse passes: it
// fails with its parse error when it is built.
[[nodiscard]] Status CheckFilterLimits(std::string_view text, int maxExpressions);

class FilterData {
 public:
  FilterData() = default;
  FilterData(std::string text) : text_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  FilterData(const char* text) : text_(text) {}             // NOLINT(google-explicit-constructor)

  [[nodiscard]] const std::string& text() const { return text_; }

  // BuildExprWithLimit with the limit of 200 comparisons.
  [[nodiscard]] qs::Result<sqldb::ExprPtr> BuildExpr(FieldResolver& resolver,
                                                     const std::vector<sqldb::Params>& params = {}) const;

  // The condition, or the first error (a parse error, a comparison beyond
  // `maxExpressions`, an operand that does not resolve). `params` holds the
  // values of the "{:name}" placeholders the filter text may use outside
  // its quoted texts (the first map holding a name supplies its value).
  // Each value is bound as it is, byte for byte; a placeholder inside a
  // quoted text is plain text. Without maps "{" is no part of the
  // language. The returned expression may be rendered any number of times,
  // by two threads at once.
  [[nodiscard]] qs::Result<sqldb::ExprPtr> BuildExprWithLimit(FieldResolver& resolver, int maxExpressions,
                                                              const std::vector<sqldb::Params>& params = {}) const;

 private:
  std::string text_;
};

namespace detail {
// The parsed-filter cache keeps at most this many entries, never evicted.
inline constexpr int64_t kParsedFilterCacheLimit = 500;
[[nodiscard]] size_t parsedFilterCacheSize();
// Empties the cache (benchmarks of the cold path).
void resetParsedFilterCache();
}  // namespace detail

}  // namespace qs::search
