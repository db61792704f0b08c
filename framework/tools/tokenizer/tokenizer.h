#pragma once

// Splits expressions such as "a, (b, c), 'd,e'" into tokens at separator
// characters that are outside quotes (', ", `) and, unless told otherwise,
// outside parentheses. Used for index definitions, select lists and field
// pickers. Text is UTF-8; separators and trimmed characters are code
// points. A Tokenizer belongs to one thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"

namespace qs::tokenizer {

class Tokenizer {
 public:
  // A tokenizer over (a copy of) `text`, separating at "," with every flag
  // off.
  explicit Tokenizer(std::string text);

  // Replaces the separators; the trim set becomes the blanks (tab, LF, VT,
  // FF, CR, space, U+0085, U+00A0) that are not separators.
  void Separators(std::u32string_view separators);
  // Append the separator that ends a token to it.
  void KeepSeparator(bool keep) { keepSeparator_ = keep; }
  // Return empty tokens instead of skipping them.
  void KeepEmptyTokens(bool keep) { keepEmptyTokens_ = keep; }
  // Treat parentheses as ordinary characters.
  void IgnoreParenthesis(bool ignore) { ignoreParenthesis_ = ignore; }

  // The next token, or no value at the end of the input (its end or a NUL
  // character). Fails with "unbalanced parenthesis or quoted expression:
  // \"...\"" when a token ends inside quotes or parentheses.
  [[nodiscard]] Result<std::optional<std::string>> Scan();
  // Every remaining token in order, or the first error alone.
  [[nodiscard]] Result<std::vector<std::string>> ScanAll();

 private:
  [[nodiscard]] Result<std::string> readToken();
  [[nodiscard]] bool isSeparator(char32_t r) const;
  [[nodiscard]] bool isTrimmed(char32_t r) const;
  [[nodiscard]] std::string_view trim(std::string_view token) const;

  std::string text_;
  size_t pos_ = 0;
  std::u32string separators_;
  std::u32string trimCutset_;
  bool keepSeparator_ = false;
  bool keepEmptyTokens_ = false;
  bool ignoreParenthesis_ = false;
};

// A tokenizer over `text` with the defaults.
[[nodiscard]] inline Tokenizer New(std::string text) { return Tokenizer(std::move(text)); }

}  // namespace qs::tokenizer
