#pragma once

// A parsed filter: comparisons joined by && and ||, parenthesised groups as
// nested lists.

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/tools/qerlo/token.h"

namespace qs::qerlo {

// The sixteen comparison operators; the "Any" forms are written with a
// leading "?". None is the empty operator of a comparison not yet read.
enum class SignOp {
  None,
  Eq,          // =
  Neq,         // !=
  Like,        // ~
  NotLike,     // !~
  Lt,          // <
  Lte,         // <=
  Gt,          // >
  Gte,         // >=
  AnyEq,       // ?=
  AnyNeq,      // ?!=
  AnyLike,     // ?~
  AnyNotLike,  // ?!~
  AnyLt,       // ?<
  AnyLte,      // ?<=
  AnyGt,       // ?>
  AnyGte,      // ?>=
};

// The operator's text ("" for None).
[[nodiscard]] std::string_view SignOpText(SignOp op);
// The operator written as `text`, or none when it is not one of the sixteen.
[[nodiscard]] std::optional<SignOp> SignOpFromText(std::string_view text);
// Whether the operator is one of the "?" (any value matches) forms.
[[nodiscard]] bool IsAnyMatchOp(SignOp op);

enum class JoinOp { And, Or };

[[nodiscard]] std::string_view JoinOpText(JoinOp op);

// One comparison.
struct Expr {
  Token Left;
  SignOp Op = SignOp::None;
  Token Right;

  // True while nothing of the comparison has been read (Meta is not looked
  // at).
  [[nodiscard]] bool IsZero() const;
};

// One item of a parsed filter: a comparison or a group, and the operator
// joining it to the item before it (the first item of a list always carries
// And, which consumers ignore).
struct ExprGroup {
  std::variant<Expr, std::vector<ExprGroup>> Item;
  JoinOp Join = JoinOp::And;
};

}  // namespace qs::qerlo
