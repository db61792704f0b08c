#pragma once

// Reads the tokens of a filter text one at a time.

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"
#include "framework/tools/qerlo/token.h"

namespace qs::qerlo {

struct ScannerOptions {
  // Read "{:name}" (name of ASCII letters, digits and "_") outside quoted
  // texts as a Placeholder token: a value that the calling code binds. Off,
  // "{" is an unexpected character like any other.
  bool placeholders = false;
};

// How deeply function calls may nest in one another's arguments.
inline constexpr int kMaxFunctionDepth = 3;

// The input is decoded as UTF-8 one character at a time; an invalid byte
// reads as U+FFFD. The scanner views `input`, which must outlive it; it
// belongs to one caller.
class Scanner {
 public:
  explicit Scanner(std::string_view input, ScannerOptions options = {});

  // Reads the next token into `token`. On an error the token still holds
  // the kind and the literal read so far.
  [[nodiscard]] Status Scan(Token& token);

 private:
  // The next character, or kEnd at the end of the input (without
  // advancing). A NUL byte is an ordinary character, so a filter never
  // ends early at one.
  char32_t read();
  // Steps back over the last character read (once; never before the start).
  void unread();

  Status scanWhitespace(Token& token);
  Status scanText(Token& token, bool preserveQuotes);
  Status scanNumber(Token& token);
  Status scanIdentifier(Token& token, int funcDepth);
  Status scanFunctionArgs(Token& token, std::string name, int funcDepth);
  Status scanSign(Token& token);
  Status scanJoin(Token& token);
  Status scanComment(Token& token);
  Status scanGroup(Token& token);
  Status scanPlaceholder(Token& token);

  std::string_view input_;
  size_t pos_ = 0;
  size_t lastSize_ = 0;  // bytes of the last character read; 0 when none to unread
  int maxFunctionDepth_ = kMaxFunctionDepth;
  ScannerOptions options_;
};

// A scanner with the default function nesting budget.
[[nodiscard]] inline Scanner NewScanner(std::string_view input, ScannerOptions options = {}) {
  return Scanner(input, options);
}

}  // namespace qs::qerlo
