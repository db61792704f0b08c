/*
 * Translates filter operators to and from their text and classifies them. Both directions search
 * one table, so they cannot disagree.
 */
#include "framework/tools/qerlo/expr.h"

#include <array>
#include <utility>

namespace qs::qerlo {
namespace {

// Order does not matter, since a lookup compares the whole text: "?!=" is never taken for "?=". A
// new operator needs an entry here and, if it is an any-match form, a case in IsAnyMatchOp.
constexpr std::array<std::pair<SignOp, std::string_view>, 16> kSignOps{{
    {SignOp::Eq, "="},
    {SignOp::Neq, "!="},
    {SignOp::Like, "~"},
    {SignOp::NotLike, "!~"},
    {SignOp::Lt, "<"},
    {SignOp::Lte, "<="},
    {SignOp::Gt, ">"},
    {SignOp::Gte, ">="},
    {SignOp::AnyEq, "?="},
    {SignOp::AnyNeq, "?!="},
    {SignOp::AnyLike, "?~"},
    {SignOp::AnyNotLike, "?!~"},
    {SignOp::AnyLt, "?<"},
    {SignOp::AnyLte, "?<="},
    {SignOp::AnyGt, "?>"},
    {SignOp::AnyGte, "?>="},
}};

}  // namespace

std::string_view SignOpText(SignOp op) {
  for (const auto& [candidate, text] : kSignOps) {
    if (candidate == op) return text;
  }
  // SignOp::None has no table entry and ends up here.
  return "";
}

std::optional<SignOp> SignOpFromText(std::string_view text) {
  for (const auto& [op, candidate] : kSignOps) {
    if (candidate == text) return op;
  }
  return std::nullopt;
}

bool IsAnyMatchOp(SignOp op) {
  switch (op) {
    case SignOp::AnyEq:
    case SignOp::AnyNeq:
    case SignOp::AnyLike:
    case SignOp::AnyNotLike:
    case SignOp::AnyLt:
    case SignOp::AnyLte:
    case SignOp::AnyGt:
    case SignOp::AnyGte:
      return true;
    default:
      return false;
  }
}

std::string_view JoinOpText(JoinOp op) { return op == JoinOp::Or ? "||" : "&&"; }

bool Expr::IsZero() const {
  // Eof with an empty literal marks an operand that has not been read.
  return Op == SignOp::None && Left.Type == TokenType::Eof && Left.Literal.empty() && Right.Type == TokenType::Eof &&
         Right.Literal.empty();
}

}  // namespace qs::qerlo
