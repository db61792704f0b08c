/*
 * Turns filter text into a list of comparisons and groups. A loop takes tokens from the scanner
 * and steps through left operand, sign, right operand and join, refusing any token that the
 * current step does not expect. A group token carries its content as text, which is parsed by a
 * recursive call with a scanner of its own. The first error ends the parse at every level.
 */
#include "framework/tools/qerlo/parser.h"

#include <fmt/format.h>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::qerlo {
namespace {

// What the parser expects next. A comparison passes through the first three; a group stands in for
// all of them and leads straight to Join.
enum class Step { Left, Sign, Right, Join };

bool isOperand(TokenType t) {
  return t == TokenType::Identifier || t == TokenType::Text || t == TokenType::Number || t == TokenType::Function ||
         t == TokenType::Placeholder;
}

std::string got(const Token& t) { return fmt::format("{} ({})", textfmt::quote(t.Literal), TokenTypeName(t.Type)); }

// The error for a token that the step does not take. A group is refused
// after a left operand, a sign or a comparison as well, so that an
// incomplete comparison is never dropped silently ("a = (b = 1)").
Error unexpectedToken(Step step, const Token& t) {
  switch (step) {
    case Step::Left:
      return Error("expected left operand (identifier, function, text or number), got " + got(t));
    case Step::Sign:
      return Error("expected a sign operator, got " + got(t));
    case Step::Right:
      return Error("expected right operand (identifier, function text or number), got " + got(t));
    case Step::Join:
      break;
  }
  return Error("expected && or ||, got " + got(t));
}

Result<std::vector<ExprGroup>> parse(std::string_view text, ScannerOptions options, int depth) {
  Scanner scanner(text, options);
  std::vector<ExprGroup> result;
  Expr pending;
  JoinOp join = JoinOp::And;
  Step step = Step::Left;

  while (true) {
    Token t;
    QS_TRY(scanner.Scan(t));
    if (t.Type == TokenType::Whitespace || t.Type == TokenType::Comment) continue;

    if (t.Type == TokenType::Eof) {
      // Input may end only after a complete item. "a = 1 &&" stops at Left with one item stored
      // and is reported as incomplete, while blank text has nothing stored or pending and is
      // reported as empty.
      if (step == Step::Join) return result;
      if (result.empty() && pending.IsZero()) return fail("empty filter expression");
      return fail("invalid or incomplete filter expression");
    }

    if (t.Type == TokenType::Group) {
      if (step != Step::Left) return fail(unexpectedToken(step, t));
      // The outermost list has depth 0, so kMaxGroupDepth levels of groups fit below it. This also
      // bounds the recursion.
      if (depth >= kMaxGroupDepth) return fail(fmt::format("max nested groups reached (max: {})", kMaxGroupDepth));
      QS_ASSIGN_OR_RETURN(auto nested, parse(t.Literal, options, depth + 1));
      // `join` is the operator read before this item. In "a = 1 || b = 2" the first item gets the
      // initial And and the second gets Or.
      result.push_back(ExprGroup{std::move(nested), join});
      step = Step::Join;
      continue;
    }

    switch (step) {
      case Step::Left:
        if (!isOperand(t.Type)) return fail(unexpectedToken(step, t));
        pending = Expr{};
        pending.Left = std::move(t);
        step = Step::Sign;
        break;
      case Step::Sign:
        if (t.Type != TokenType::Sign) return fail(unexpectedToken(step, t));
        // Relies on the scanner giving sign tokens only texts that SignOpFromText knows.
        pending.Op = *SignOpFromText(t.Literal);
        step = Step::Right;
        break;
      case Step::Right:
        if (!isOperand(t.Type)) return fail(unexpectedToken(step, t));
        pending.Right = std::move(t);
        result.push_back(ExprGroup{std::move(pending), join});
        // The move left the old comparison in an unspecified state, so it is reset.
        pending = Expr{};
        step = Step::Join;
        break;
      case Step::Join:
        if (t.Type != TokenType::Join) return fail(unexpectedToken(step, t));
        join = t.Literal == "||" ? JoinOp::Or : JoinOp::And;
        step = Step::Left;
        break;
    }
  }
}

}  // namespace

Result<std::vector<ExprGroup>> Parse(std::string_view text, ScannerOptions options) { return parse(text, options, 0); }

}  // namespace qs::qerlo
