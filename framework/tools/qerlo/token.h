#pragma once

// The lexical units of the filter language.

#include <string>
#include <string_view>
#include <vector>

namespace qs::qerlo {

// Its names ("eof", "identifier", ...) appear in error messages and are what
// TokenTypeName gives.
enum class TokenType {
  Eof,          // end of input; empty literal
  Whitespace,   // a run of blanks, tabs and line feeds
  Comment,      // "//" to the end of the line
  Group,        // a parenthesised sub-expression; literal = the inner text
  Identifier,   // a field path, macro or keyword
  Text,         // a quoted text; literal without the quotes
  Number,       // a decimal number
  Function,     // an identifier followed by a parenthesised argument list
  Sign,         // a comparison operator
  Join,         // "&&" or "||"
  Placeholder,  // "{:name}" (only when the scanner accepts placeholders); literal = name
  Unexpected,   // a character that starts no token
};

[[nodiscard]] std::string_view TokenTypeName(TokenType type);

struct Token {
  // The argument tokens of a function call, in the order written; empty for
  // every other kind.
  std::vector<Token> Meta;
  TokenType Type = TokenType::Eof;
  std::string Literal;
};

}  // namespace qs::qerlo
