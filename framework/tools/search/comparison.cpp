/*
 * Turns two resolved operands and a filter operator into an SQL condition whose values stay bound
 * parameters. buildResolversExpr picks the comparison by operator; equality goes through
 * resolveEqualExpr, which treats NULL and the empty string as the same unless an operand disables
 * that. When an operand is multi-valued and the operator is not an any-match one, a NOT EXISTS
 * part is added that rejects the record if some value fails. That part calls buildResolversExpr
 * again while rendering, with plain operands that carry no subquery, so the recursion ends there.
 */
#include "framework/tools/search/comparison.h"

#include <fmt/format.h>

#include "framework/tools/security/random.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::search::detail {
namespace {

// Folds ASCII letters only and leaves other bytes alone, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A numeric 0 is not empty; only null and zero-length text are.
bool isEmptyValue(const sqldb::Value& v) { return v.isNull() || (v.isText() && v.asText().empty()); }

// Numbers as plain decimals (no exponent), null as "", texts and blobs as
// their bytes.
std::string likeText(const sqldb::Value& v) {
  if (v.isDouble()) return textfmt::formatFixed(textfmt::shortestDecimal(v.asDouble()));
  return v.toText();
}

// Every value of one multi-valued operand compares true with the other
// operand: no value fails the comparison.
class ManyVsOneExp final : public sqldb::Expression {
 public:
  // `inverse` means the multi-valued operand stood on the right. It keeps the written order, which
  // matters for operators such as "<" that are not symmetric.
  ManyVsOneExp(ResolverResult other, std::shared_ptr<const MultiMatchSubquery> subQuery, qerlo::SignOp op, bool inverse,
               NullFallbackPreference nullFallback)
      : other_(std::move(other)),
        subQuery_(std::move(subQuery)),
        op_(op),
        inverse_(inverse),
        nullFallback_(nullFallback) {}

  // Composed anew (with a new alias) on every render, so the list query and
  // its count query can render it at once.
  std::string build(sqldb::Params& params) const override {
    // A constant false condition: without a complete subquery nothing can be proved about the
    // values, so the record is left out.
    if (!subQuery_ || !subQuery_->complete()) return "0=1";
    const std::string alias = drawName("__sm");
    ResolverResult value;
    value.Identifier = "[[" + alias + ".multiMatchValue]]";
    value.NullFallback = nullFallback_;
    // Negating the comparison makes the subquery look for a value that fails. For "tags = 'a'"
    // with values a and b, b is found and NOT EXISTS becomes false.
    value.AfterBuild = [](sqldb::ExprPtr e) { return sqldb::Not(std::move(e)); };
    ResolverResult other;
    // Only the identifier and parameters are carried over. Copying the AfterBuild hook too would
    // apply it inside the subquery as well as to the whole expression.
    other.Identifier = other_.Identifier;
    other.Params = other_.Params;
    auto w = inverse_ ? buildResolversExpr(other, op_, value) : buildResolversExpr(value, op_, other);
    if (!w) return "0=1";
    std::string sub = subQuery_->Build(&params);
    std::string cond = (*w)->build(params);
    // A subquery with no rows makes this true, so an empty list passes here and the plain
    // comparison joined to it by AND decides.
    return "NOT EXISTS (SELECT 1 FROM (" + sub + ") {{" + alias + "}} WHERE " + cond + ")";
  }

 private:
  ResolverResult other_;
  std::shared_ptr<const MultiMatchSubquery> subQuery_;
  qerlo::SignOp op_;
  bool inverse_;
  NullFallbackPreference nullFallback_;
};

// Both operands multi-valued: no pair of values fails the comparison.
class ManyVsManyExp final : public sqldb::Expression {
 public:
  ManyVsManyExp(ResolverResult left, ResolverResult right, qerlo::SignOp op)
      : left_(std::move(left)), right_(std::move(right)), op_(op) {}

  std::string build(sqldb::Params& params) const override {
    const auto& l = left_.MultiMatchSubQuery;
    const auto& r = right_.MultiMatchSubQuery;
    if (!l || !r || !l->complete() || !r->complete()) return "0=1";
    const std::string lAlias = drawName("__ml");
    const std::string rAlias = drawName("__mr");
    ResolverResult lValue;
    lValue.Identifier = "[[" + lAlias + ".multiMatchValue]]";
    lValue.NullFallback = left_.NullFallback;
    ResolverResult rValue;
    rValue.Identifier = "[[" + rAlias + ".multiMatchValue]]";
    rValue.NullFallback = right_.NullFallback;
    // Only one side carries the negation. buildResolversExpr applies both hooks, so setting it on
    // the left as well would cancel it.
    rValue.AfterBuild = [](sqldb::ExprPtr e) { return sqldb::Not(std::move(e)); };
    auto w = buildResolversExpr(lValue, op_, rValue);
    if (!w) return "0=1";
    std::string lSub = l->Build(&params);
    std::string rSub = r->Build(&params);
    std::string cond = (*w)->build(params);
    // A LEFT JOIN without ON pairs each left value with each right one, so 2 and 3 values give 6
    // pairs. With no right values, the left ones are still kept and compared with NULL.
    return "NOT EXISTS (SELECT 1 FROM (" + lSub + ") {{" + lAlias + "}} LEFT JOIN (" + rSub + ") {{" + rAlias +
           "}} WHERE " + cond + ")";
  }

 private:
  ResolverResult left_;
  ResolverResult right_;
  qerlo::SignOp op_;
};

sqldb::ExprPtr likeExpr(const ResolverResult& left, const ResolverResult& right, bool negated) {
  const std::string_view op = negated ? "NOT LIKE" : "LIKE";
  // With parameters, the wildcards go into the bound value. Without them the right side is SQL
  // such as a column, so the percent signs are concatenated in the statement instead.
  if (!right.Params.empty()) {
    return sqldb::NewExp(fmt::format("{} {} {} ESCAPE '\\'", left.Identifier, op, right.Identifier),
                         mergeParams(left.Params, wrapLikeParams(right.Params)));
  }
  return sqldb::NewExp(fmt::format("{} {} ('%' || {} || '%') ESCAPE '\\'", left.Identifier, op, right.Identifier),
                       left.Params);
}

sqldb::ExprPtr binaryExpr(const ResolverResult& left, std::string_view op, const ResolverResult& right) {
  return sqldb::NewExp(fmt::format("{} {} {}", left.Identifier, op, right.Identifier),
                       mergeParams(left.Params, right.Params));
}

}  // namespace

// The random tail keeps aliases of nested or repeated subqueries apart. The fuzz target's isDrawn
// expects this same length of eight.
std::string drawName(std::string_view prefix) {
  std::string out(prefix);
  out += security::PseudorandomStringWithAlphabet(8, security::kDefaultAlphabet);
  return out;
}


// When both sides have a name, the right value wins.
sqldb::Params mergeParams(const sqldb::Params& left, const sqldb::Params& right) {
  sqldb::Params out = left;
  for (const auto& [name, value] : right) out.insert_or_assign(name, value);
  return out;
}

bool isEmptyIdentifier(const ResolverResult& operand) {
  const std::string id = lower(operand.Identifier);
  return id.empty() || id == "null" || id == "''" || id == "\"\"" || id == "``";
}

// One empty value is enough; an operand with no parameters gives false.
bool hasEmptyParamValue(const ResolverResult& operand) {
  for (const auto& [name, value] : operand.Params) {
    if (isEmptyValue(value)) return true;
  }
  return false;
}

// A plain column has no parameters and so is not known to be non-empty, while a placeholder bound
// to 5 is. Enforced is tested first and overrides even the literals.
bool isKnownNonEmptyIdentifier(const ResolverResult& operand) {
  if (operand.NullFallback == NullFallbackPreference::Enforced) return false;
  const std::string id = lower(operand.Identifier);
  if (id == "0" || id == "1" || id == "true" || id == "false") return true;
  return !operand.Params.empty() && !hasEmptyParamValue(operand) && !isEmptyIdentifier(operand);
}

sqldb::ExprPtr resolveEqualExpr(bool equal, const ResolverResult& left, const ResolverResult& right) {
  sqldb::Params params = mergeParams(left.Params, right.Params);
  // One side with Disabled is enough to switch off the empty-string handling. IS and IS NOT still
  // give true or false when an operand is NULL.
  if (left.NullFallback == NullFallbackPreference::Disabled || right.NullFallback == NullFallbackPreference::Disabled) {
    return sqldb::NewExp(fmt::format("{} {} {}", left.Identifier, equal ? "IS" : "IS NOT", right.Identifier),
                         std::move(params));
  }
  auto isEmpty = [](const ResolverResult& o) {
    // An empty parameter marks the operand as empty only if it is the sole one; an expression with
    // several may have a value even when one of them is empty.
    return isEmptyIdentifier(o) ||
           (o.NullFallback == NullFallbackPreference::Auto && o.Params.size() == 1 && hasEmptyParamValue(o));
  };
  const bool leftEmpty = isEmpty(left);
  const bool rightEmpty = isEmpty(right);
  // IS NOT rather than "!=", because NULL != 'x' is NULL and would drop the row, while NULL IS NOT
  // 'x' is true.
  const std::string_view op = equal ? "=" : "IS NOT";
  const std::string_view connector = equal ? "OR" : "AND";
  const std::string_view nullCheck = equal ? "IS NULL" : "IS NOT NULL";

  std::string sql;
  if (leftEmpty && rightEmpty) {
    // A constant: true for equality, false for inequality.
    sql = fmt::format("'' {} ''", op);
  } else if (isKnownNonEmptyIdentifier(left) || isKnownNonEmptyIdentifier(right)) {
    // No NULL check is needed when one side is surely non-empty: NULL = 5 does not select the row,
    // and NULL IS NOT 5 does.
    sql = fmt::format("{} {} {}", leftEmpty ? std::string("''") : left.Identifier, op,
                      rightEmpty ? std::string("''") : right.Identifier);
  } else if (leftEmpty) {
    sql = fmt::format("('' {} {} {} {} {})", op, right.Identifier, connector, right.Identifier, nullCheck);
  } else if (rightEmpty) {
    // For a column title this gives (title = '' OR title IS NULL), or (title IS NOT '' AND title
    // IS NOT NULL) when negated. The parentheses keep the OR together when the condition is joined
    // to others by AND.
    sql = fmt::format("({} {} '' {} {} {})", left.Identifier, op, connector, left.Identifier, nullCheck);
  } else {
    // Neither side is known, so both are folded and a NULL on one side equals an empty string on
    // the other.
    sql = fmt::format("COALESCE({}, '') {} COALESCE({}, '')", left.Identifier, op, right.Identifier);
  }
  return sqldb::NewExp(std::move(sql), std::move(params));
}

qs::Result<sqldb::ExprPtr> buildResolversExpr(const ResolverResult& left, qerlo::SignOp op,
                                              const ResolverResult& right) {
  using qerlo::SignOp;
  sqldb::ExprPtr expr;
  // An any-match operator yields the same comparison as its plain form; the two part ways only at
  // the multi-match step below.
  switch (op) {
    case SignOp::Eq:
    case SignOp::AnyEq:
      expr = resolveEqualExpr(true, left, right);
      break;
    case SignOp::Neq:
    case SignOp::AnyNeq:
      expr = resolveEqualExpr(false, left, right);
      break;
    case SignOp::Like:
    case SignOp::AnyLike:
      expr = likeExpr(left, right, false);
      break;
    case SignOp::NotLike:
    case SignOp::AnyNotLike:
      expr = likeExpr(left, right, true);
      break;
    case SignOp::Lt:
    case SignOp::AnyLt:
      expr = binaryExpr(left, "<", right);
      break;
    case SignOp::Lte:
    case SignOp::AnyLte:
      expr = binaryExpr(left, "<=", right);
      break;
    case SignOp::Gt:
    case SignOp::AnyGt:
      expr = binaryExpr(left, ">", right);
      break;
    case SignOp::Gte:
    case SignOp::AnyGte:
      expr = binaryExpr(left, ">=", right);
      break;
    case SignOp::None:
      return fail(fmt::format("unknown expression operator {}", textfmt::quote("")));
  }

  // With tags a and b, an any-match "= 'a'" is satisfied by the joined row for a alone. The plain
  // operator also needs the subquery to find no failing value, and b fails.
  if (!qerlo::IsAnyMatchOp(op)) {
    if (left.MultiMatchSubQuery && right.MultiMatchSubQuery) {
      expr = sqldb::Enclose(sqldb::And({expr, std::make_shared<ManyVsManyExp>(left, right, op)}));
    } else if (left.MultiMatchSubQuery) {
      expr = sqldb::Enclose(sqldb::And(
          {expr, std::make_shared<ManyVsOneExp>(right, left.MultiMatchSubQuery, op, false, left.NullFallback)}));
    } else if (right.MultiMatchSubQuery) {
      expr = sqldb::Enclose(sqldb::And(
          {expr, std::make_shared<ManyVsOneExp>(left, right.MultiMatchSubQuery, op, true, right.NullFallback)}));
    }
  }
  // The hooks come last so that they wrap the multi-match part too. The right one receives what
  // the left one returned.
  if (left.AfterBuild) expr = left.AfterBuild(expr);
  if (right.AfterBuild) expr = right.AfterBuild(expr);
  return expr;
}

sqldb::Params wrapLikeParams(const sqldb::Params& params) {
  sqldb::Params out;
  for (const auto& [name, value] : params) {
    std::string text = likeText(value);
    // A wildcard given by the caller means the text is already a pattern and stays as it is: "a%"
    // is bound unchanged. Otherwise "a_b" becomes "%a\_b%", and empty text becomes "%%".
    if (!containsUnescapedChar(text, '%')) {
      std::string pattern = "%";
      pattern.append(escapeUnescapedChars(text, "\\%_"));
      pattern.push_back('%');
      text = std::move(pattern);
    }
    out.emplace(name, std::move(text));
  }
  return out;
}

// An escaped "\%" does not count, but in "\\%" the two backslashes form a pair and the percent
// sign after them does.
bool containsUnescapedChar(std::string_view text, char ch) {
  char prev = 0;
  for (char c : text) {
    if (c == ch && prev != '\\') return true;
    // A backslash that follows a backslash escapes nothing after it.
    prev = (c == '\\' && prev == '\\') ? 0 : c;
  }
  return false;
}

// Walked from the end: a character of the set gets a backslash unless one
// already stands right before it; that backslash is then kept as its
// escape and not examined itself.
std::string escapeUnescapedChars(std::string_view text, std::string_view chars) {
  std::string reversed;
  reversed.reserve(text.size() + 4);
  for (size_t n = text.size(); n-- > 0;) {
    const char c = text[n];
    reversed.push_back(c);
    if (chars.find(c) == std::string_view::npos) continue;
    // The backslash is pushed after its character because the string is reversed at the end: "a_b"
    // is collected as "b_\a" and returned as "a\_b".
    reversed.push_back('\\');
    // Skipping the existing backslash keeps "\_" from becoming "\\\_". The test on n comes first
    // because n - 1 would wrap around at the start of the text.
    if (n > 0 && text[n - 1] == '\\') --n;
  }
  return std::string(reversed.rbegin(), reversed.rend());
}

}  // namespace qs::search::detail
