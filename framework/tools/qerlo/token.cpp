/*
 * Gives each token kind the lower-case word that error messages show.
 */
#include "framework/tools/qerlo/token.h"

namespace qs::qerlo {

std::string_view TokenTypeName(TokenType type) {
  // Has no default label, so a compiler that warns about unhandled enumerators can point out a
  // kind added without a name.
  switch (type) {
    case TokenType::Eof:
      return "eof";
    case TokenType::Whitespace:
      return "whitespace";
    case TokenType::Comment:
      return "comment";
    case TokenType::Group:
      return "group";
    case TokenType::Identifier:
      return "identifier";
    case TokenType::Text:
      return "text";
    case TokenType::Number:
      return "number";
    case TokenType::Function:
      return "function";
    case TokenType::Sign:
      return "sign";
    case TokenType::Join:
      return "join";
    case TokenType::Placeholder:
      return "placeholder";
    case TokenType::Unexpected:
      return "unexpected";
  }
  // Reached only by a value that matches no enumerator.
  return "unexpected";
}

}  // namespace qs::qerlo
