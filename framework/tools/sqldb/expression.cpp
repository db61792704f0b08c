/*
 * Turns condition objects into SQL text while collecting their values in the query's parameter
 * map. The factory functions at the end wrap the private classes in shared pointers, and build()
 * then walks the tree, passing the same map down so that generated names stay distinct. Empty text
 * means "no condition" and travels upwards: the combining classes drop such members instead of
 * emitting broken SQL.
 */
#include "framework/tools/sqldb/expression.h"

#include <string_view>

#include "framework/tools/sqldb/placeholders.h"

namespace qs::sqldb {
namespace {

class RawExp final : public Expression {
 public:
  RawExp(std::string sql, Params params) : sql_(std::move(sql)), params_(std::move(params)) {}
  std::string build(Params& params) const override {
    // The caller chose these names, so they are kept as written; one already in the map takes the
    // new value.
    for (const auto& [name, value] : params_) params.insert_or_assign(name, value);
    return sql_;
  }

 private:
  std::string sql_;
  Params params_;
};

class HashExpr final : public Expression {
 public:
  explicit HashExpr(std::vector<std::pair<std::string, Value>> columns) : columns_(std::move(columns)) {}
  std::string build(Params& params) const override {
    std::string out;
    for (const auto& [column, value] : columns_) {
      if (!out.empty()) out += " AND ";
      out += columnRef(column);
      // In SQL "= NULL" is never true, so a null needs IS NULL and uses up no parameter.
      if (value.isNull()) {
        out += " IS NULL";
      } else {
        out += '=';
        out += addParam(params, value);
      }
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, Value>> columns_;
};

class JoinedExp final : public Expression {
 public:
  JoinedExp(std::vector<ExprPtr> exprs, std::string_view op) : exprs_(std::move(exprs)), op_(op) {}
  std::string build(Params& params) const override {
    std::vector<std::string> parts;
    for (const auto& e : exprs_) {
      // Null pointers and conditions that build to nothing are both skipped, so callers can pass
      // optional parts unchecked.
      if (!e) continue;
      std::string part = e->build(params);
      if (!part.empty()) parts.push_back(std::move(part));
    }
    // A lone part needs no parentheses, as there is no operator beside it to regroup its terms.
    if (parts.size() == 1) return std::move(parts.front());
    std::string out;
    for (const auto& part : parts) {
      if (!out.empty()) out += op_;
      out += '(';
      out += part;
      out += ')';
    }
    return out;
  }

 private:
  std::vector<ExprPtr> exprs_;
  // A view, not a copy: the operator text must outlive the object, as the literals passed by And
  // and Or do. The same goes for open_ below.
  std::string_view op_;
};

// open + expr + ")", or nothing when expr is empty (NOT, Enclose).
class ParenthesizedExp final : public Expression {
 public:
  ParenthesizedExp(std::string_view open, ExprPtr e) : open_(open), e_(std::move(e)) {}
  std::string build(Params& params) const override {
    if (!e_) return {};
    std::string inner = e_->build(params);
    if (inner.empty()) return {};
    std::string sql(open_);
    sql += inner;
    sql += ')';
    return sql;
  }

 private:
  std::string_view open_;
  ExprPtr e_;
};

class InExp final : public Expression {
 public:
  InExp(std::string column, std::vector<Value> values, bool negated)
      : column_(std::move(column)), values_(std::move(values)), negated_(negated) {}
  std::string build(Params& params) const override {
    // Nothing is in an empty list, so IN must match no row and NOT IN must not restrict at all.
    if (values_.empty()) return negated_ ? "" : "0=1";
    std::string out = columnRef(column_);
    out += negated_ ? " NOT IN (" : " IN (";
    for (size_t i = 0; i < values_.size(); ++i) {
      if (i > 0) out += ", ";
      out += addParam(params, values_[i]);
    }
    out += ')';
    return out;
  }

 private:
  std::string column_;
  std::vector<Value> values_;
  bool negated_;
};

class LikeExp final : public Expression {
 public:
  LikeExp(std::string column, std::string value, bool left, bool right)
      : column_(std::move(column)), value_(std::move(value)), left_(left), right_(right) {}
  std::string build(Params& params) const override {
    std::string pattern;
    pattern.reserve(value_.size() + 4);
    if (left_) pattern += '%';
    for (char c : value_) {
      // Puts a backslash before each character special to LIKE, and before the backslash itself.
      // The value a_b with both sides open becomes %a\_b%.
      if (c == '\\' || c == '%' || c == '_') pattern += '\\';
      pattern += c;
    }
    if (right_) pattern += '%';
    // SQLite's LIKE has no escape character by default, so without the ESCAPE clause the added
    // backslashes would be matched literally.
    return columnRef(column_) + " LIKE " + addParam(params, Value(std::move(pattern))) + " ESCAPE '\\'";
  }

 private:
  std::string column_;
  std::string value_;
  bool left_, right_;
};

}  // namespace

ExprPtr NewExp(std::string sql, Params params) {
  return std::make_shared<RawExp>(std::move(sql), std::move(params));
}

ExprPtr HashExp(std::vector<std::pair<std::string, Value>> columns) {
  return std::make_shared<HashExpr>(std::move(columns));
}

ExprPtr And(std::vector<ExprPtr> exprs) { return std::make_shared<JoinedExp>(std::move(exprs), " AND "); }
ExprPtr Or(std::vector<ExprPtr> exprs) { return std::make_shared<JoinedExp>(std::move(exprs), " OR "); }
ExprPtr Not(ExprPtr expr) { return std::make_shared<ParenthesizedExp>("NOT (", std::move(expr)); }

ExprPtr Enclose(ExprPtr expr) { return std::make_shared<ParenthesizedExp>("(", std::move(expr)); }

ExprPtr In(std::string column, std::vector<Value> values) {
  return std::make_shared<InExp>(std::move(column), std::move(values), false);
}

ExprPtr NotIn(std::string column, std::vector<Value> values) {
  return std::make_shared<InExp>(std::move(column), std::move(values), true);
}

ExprPtr Like(std::string column, std::string value, bool matchLeft, bool matchRight) {
  return std::make_shared<LikeExp>(std::move(column), std::move(value), matchLeft, matchRight);
}

}  // namespace qs::sqldb
