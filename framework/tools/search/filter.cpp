/*
 * Turns a filter text into a tree of SQL expressions in two stages. Parsing depends only on the
 * text, the limit and the placeholder setting, so its result is kept in a process-wide cache and
 * shared as read-only data. Building runs anew on each call: it resolves both operands of every
 * comparison, binds the values under fresh names and joins the conditions level by level.
 * CheckFilterLimits uses the same cache, so a text that it has parsed need not be parsed again
 * when it is built with the same limit and without placeholder maps.
 */
#include "framework/tools/search/filter.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>

#include "framework/tools/qerlo/parser.h"
#include "framework/tools/search/comparison.h"
#include "framework/tools/search/filter_functions.h"
#include "framework/tools/search/identifier_macros.h"
#include "framework/tools/store/store.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::search {
namespace {

using qerlo::Token;
using qerlo::TokenType;
using Parsed = std::shared_ptr<const std::vector<qerlo::ExprGroup>>;

store::Store<Parsed>& parsedCache() {
  static auto* cache = new store::Store<Parsed>();  // never destroyed: used by threads at exit
  return *cache;
}

// Whether `s` holds `word` (upper-case ASCII) in any letter case.
bool containsIgnoreCase(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (size_t i = 0; i + word.size() <= s.size(); ++i) {
    size_t j = 0;
    while (j < word.size()) {
      char c = s[i + j];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != word[j]) break;
      ++j;
    }
    if (j == word.size()) return true;
  }
  return false;
}

// The keywords an identifier may name when the resolver does not know it.
const char* keywordSQL(std::string_view literal) {
  // Letter case does not matter, so "NULL" and "null" give the same SQL. The booleans become the
  // numbers 1 and 0, and a null return lets the caller report its own error.
  if (textfmt::equalFoldAscii(literal, "null")) return "NULL";
  if (textfmt::equalFoldAscii(literal, "true")) return "1";
  if (textfmt::equalFoldAscii(literal, "false")) return "0";
  return nullptr;
}

ResolverResult boundValue(sqldb::Value value) {
  ResolverResult r;
  // A new name is drawn for each operand, so two values in one statement are unlikely to share a
  // parameter; the same text used twice gives two parameters.
  std::string name = detail::drawName("t");
  r.Identifier = "{:" + name + "}";
  r.Params.emplace(std::move(name), std::move(value));
  return r;
}

// A number literal of the grammar (digits, a leading "-", one "."). Its
// nearest double; a literal too large for a double is refused rather than
// bound as some other number.
qs::Result<double> parseNumber(const std::string& literal) {
  double v = 0;
  const char* begin = literal.data();
  const char* end = begin + literal.size();
  auto [ptr, ec] = std::from_chars(begin, end, v);
  // The end pointer must reach the end of the literal, otherwise a number followed by other
  // characters would pass with its tail ignored.
  if (ec == std::errc() && ptr == end) return v;
  if (ec == std::errc::result_out_of_range && ptr == end) {
    // Out of range either way: too large (refused) or too small (its
    // nearest double is zero).
    const size_t dot = literal.find('.');
    // The part before the dot tells the two cases apart. "0." followed by 400 zeros and a 1 has no
    // digit from 1 to 9 there and becomes zero, with the sign kept for "-0."; a 1 followed by 400
    // digits has one and is refused. Without a dot the whole literal is examined.
    const std::string_view whole = std::string_view(literal).substr(0, dot);
    if (whole.find_first_of("123456789") == std::string_view::npos) return literal.front() == '-' ? -0.0 : 0.0;
    return fail(fmt::format("number {} is beyond the floating-point range", textfmt::quote(literal)));
  }
  return fail(fmt::format("invalid number {}", textfmt::quote(literal)));
}

class ExprBuilder {
 public:
  // Keeps references to both arguments, so the builder must not outlive them; BuildExprWithLimit
  // uses it only as a local variable.
  ExprBuilder(FieldResolver& resolver, const std::vector<sqldb::Params>& params)
      : resolver_(resolver), params_(params) {}

  // Gives one operand as SQL plus its bound values. Function arguments come back here through the
  // callback, so a field, number or placeholder inside a call follows the same rules as one that
  // stands alone.
  qs::Result<ResolverResult> resolveToken(const Token& token) {
    switch (token.Type) {
      case TokenType::Identifier:
        return resolveIdentifier(token.Literal);
      case TokenType::Text:
        return boundValue(sqldb::Value(token.Literal));
      case TokenType::Number: {
        QS_ASSIGN_OR_RETURN(double v, parseNumber(token.Literal));
        return boundValue(sqldb::Value(v));
      }
      case TokenType::Placeholder: {
        for (const auto& map : params_) {
          // The value is copied under a newly drawn name, so the placeholder's own name does not
          // reach the SQL and cannot clash with another parameter.
          if (auto it = map.find(token.Literal); it != map.end()) return boundValue(it->second);
        }
        return fail(fmt::format("missing value for the placeholder {{:{}}}", token.Literal));
      }
      case TokenType::Function: {
        FilterFunc fn = FindFilterFunction(token.Literal);
        if (!fn) return fail(fmt::format("unknown function {}", textfmt::quote(token.Literal)));
        return fn([this](const Token& arg) { return resolveToken(arg); }, token.Meta);
      }
      default:
        return fail(fmt::format("unsupported token type {}", textfmt::quote(qerlo::TokenTypeName(token.Type))));
    }
  }

  qs::Result<sqldb::ExprPtr> buildList(const std::vector<qerlo::ExprGroup>& list, int& remaining);

 private:
  // A macro wins over any field, and a field the resolver knows over the
  // keywords.
  qs::Result<ResolverResult> resolveIdentifier(const std::string& literal) {
    if (MacroFunc macro = FindIdentifierMacro(literal)) {
      // Macros run while the condition is built, not while the text is parsed, so a cached filter
      // still gets a current value each time.
      QS_ASSIGN_OR_RETURN(auto value, macro());
      return boundValue(std::move(value));
    }
    auto resolved = resolver_.Resolve(literal);
    // An empty identifier is handled like an error, which gives "null", "true" and "false" their
    // chance as keywords before the failure is reported.
    if (resolved && !resolved->Identifier.empty()) return resolved;
    if (const char* sql = keywordSQL(literal)) {
      ResolverResult r;
      r.Identifier = sql;
      return r;
    }
    if (!resolved) return resolved;
    return fail(Error(""));  // the resolver gave an empty identifier and no reason
  }

  qs::Result<sqldb::ExprPtr> buildComparison(const qerlo::Expr& e) {
    // The left side goes first and its failure ends the comparison, so the resolver does not see
    // the right operand and the error names the first bad one.
    auto left = resolveToken(e.Left);
    if (!left) {
      return fail(Error::wrapWithText(
          fmt::format("invalid left operand {} - {}", textfmt::quote(e.Left.Literal), left.error().message()),
          left.error()));
    }
    auto right = resolveToken(e.Right);
    if (!right) {
      return fail(Error::wrapWithText(
          fmt::format("invalid right operand {} - {}", textfmt::quote(e.Right.Literal), right.error().message()),
          right.error()));
    }
    return detail::buildResolversExpr(*left, e.Op, *right);
  }

  FieldResolver& resolver_;
  const std::vector<sqldb::Params>& params_;
};

// The items of one level in order, with their joins; a single comparison
// stands bare unless its own SQL holds AND or OR.
class ConcatExp final : public sqldb::Expression {
 public:
  // The parts do not change after construction and build works on local variables only, so this
  // class adds no shared state when several threads render it.
  explicit ConcatExp(std::vector<sqldb::ExprPtr> parts) : parts_(std::move(parts)) {}
  std::string build(sqldb::Params& params) const override {
    std::vector<std::string> rendered;
    rendered.reserve(parts_.size());
    for (const auto& part : parts_) {
      std::string sql = part->build(params);
      if (!sql.empty()) rendered.push_back(std::move(sql));
    }
    if (rendered.empty()) return {};
    // The test looks at the rendered text, because one comparison may expand to several
    // conditions. "[[a]] = {:x}" stays bare, while "[[a]] = '' OR [[a]] IS NULL" gets parentheses
    // so that a surrounding AND cannot split it.
    if (rendered.size() == 1 && !containsIgnoreCase(rendered.front(), " AND ") &&
        !containsIgnoreCase(rendered.front(), " OR ")) {
      return std::move(rendered.front());
    }
    std::string out = "(";
    for (size_t i = 0; i < rendered.size(); ++i) {
      if (i > 0) out += ' ';
      out += rendered[i];
    }
    return out + ")";
  }

 private:
  std::vector<sqldb::ExprPtr> parts_;
};

// The operator is a part of its own between two conditions, so "a = 1 && b = 2" becomes three
// parts that render as "(… AND …)".
class OpExp final : public sqldb::Expression {
 public:
  explicit OpExp(bool isOr) : isOr_(isOr) {}
  std::string build(sqldb::Params&) const override { return isOr_ ? "OR" : "AND"; }

 private:
  bool isOr_;
};

// The counter is passed by reference through all nested levels, so the limit holds for the whole
// filter and not per group. With a limit of 2 the third comparison fails before its operands are
// resolved.
qs::Result<sqldb::ExprPtr> ExprBuilder::buildList(const std::vector<qerlo::ExprGroup>& list, int& remaining) {
  if (list.empty()) return fail("empty filter expression");
  std::vector<sqldb::ExprPtr> parts;
  // n items need n conditions and n - 1 operators, so twice the count is enough.
  parts.reserve(list.size() * 2);
  for (const auto& item : list) {
    sqldb::ExprPtr e;
    if (const auto* cmp = std::get_if<qerlo::Expr>(&item.Item)) {
      if (remaining <= 0) return fail("max filter expressions limit reached");
      --remaining;
      QS_ASSIGN_OR_RETURN(e, buildComparison(*cmp));
    } else {
      QS_ASSIGN_OR_RETURN(e, buildList(std::get<std::vector<qerlo::ExprGroup>>(item.Item), remaining));
    }
    // The first item has nothing before it, so its join is ignored.
    if (!parts.empty()) parts.push_back(std::make_shared<OpExp>(item.Join == qerlo::JoinOp::Or));
    parts.push_back(std::move(e));
  }
  return std::make_shared<ConcatExp>(std::move(parts));
}

// The parsed filter, from the cache when the same text was parsed before
// with the same limit and placeholder setting. Placeholder values are not
// part of the text, so they never make entries of their own.
qs::Result<Parsed> parseCached(const std::string& text, int limit, bool placeholders) {
  // The text "a=1" with limit 200 has the key "a=1/200", or "a=1/200/p" with placeholders. The
  // suffix matters because the same text can parse in one setting and fail in the other.
  std::string key = text;
  key += '/';
  key += std::to_string(limit);
  if (placeholders) key += "/p";
  auto& cache = parsedCache();
  if (auto [parsed, found] = cache.GetOk(key); found) return parsed;
  QS_ASSIGN_OR_RETURN(auto list, qerlo::Parse(text, qerlo::ScannerOptions{.placeholders = placeholders}));
  auto parsed = std::make_shared<const std::vector<qerlo::ExprGroup>>(std::move(list));
  // A failed parse has returned already and is not stored. When the cache is full the new tree is
  // still returned, just not kept.
  cache.SetIfLessThanLimit(key, parsed, detail::kParsedFilterCacheLimit);
  return parsed;
}

}  // namespace

qs::Result<sqldb::ExprPtr> FilterData::BuildExpr(FieldResolver& resolver,
                                                 const std::vector<sqldb::Params>& params) const {
  return BuildExprWithLimit(resolver, kDefaultMaxFilterExpressions, params);
}

qs::Result<sqldb::ExprPtr> FilterData::BuildExprWithLimit(FieldResolver& resolver, int maxExpressions,
                                                          const std::vector<sqldb::Params>& params) const {
  // Placeholders are switched on by the presence of a map, even an empty one. The shared pointer
  // keeps the tree alive through the build if the cache is emptied meanwhile.
  QS_ASSIGN_OR_RETURN(auto parsed, parseCached(text_, maxExpressions, !params.empty()));
  ExprBuilder builder(resolver, params);
  int remaining = maxExpressions;
  return builder.buildList(*parsed, remaining);
}

namespace {

// Counts as buildList does: a group costs nothing itself, so "a=1 && (b=2 || c=3)" counts 3.
int countComparisons(const std::vector<qerlo::ExprGroup>& list) {
  int n = 0;
  for (const auto& item : list) {
    if (const auto* nested = std::get_if<std::vector<qerlo::ExprGroup>>(&item.Item)) {
      n += countComparisons(*nested);
    } else {
      ++n;
    }
  }
  return n;
}

}  // namespace

Status CheckFilterLimits(std::string_view text, int maxExpressions) {
  // The length is checked first, so an overlong text is neither parsed nor cached here; exactly
  // kMaxFilterLength bytes still pass.
  if (text.size() > kMaxFilterLength) return fail("max filter length limit reached");
  auto parsed = parseCached(std::string(text), maxExpressions, false);
  if (parsed && countComparisons(**parsed) > maxExpressions) return fail("max filter expressions limit reached");
  return ok();
}

namespace detail {

size_t parsedFilterCacheSize() { return parsedCache().Length(); }

void resetParsedFilterCache() { parsedCache().Reset(); }

}  // namespace detail

}  // namespace qs::search
