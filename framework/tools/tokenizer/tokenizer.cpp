/*
 * Cuts text into tokens in a single forward pass: `pos_` only moves on, and a token ends at a
 * separator outside quotes and parentheses, at a NUL or at the end of the text. Scan calls
 * readToken until there is a token to return, and ScanAll repeats Scan. The separators and flags
 * are read while scanning, so a change affects only the tokens not yet read.
 */
#include "framework/tools/tokenizer/tokenizer.h"

#include <algorithm>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::tokenizer {

namespace {

constexpr std::u32string_view kBlanks = U"\t\n\v\f\r \u0085\u00A0";

bool isQuote(char32_t r) { return r == '"' || r == '\'' || r == '`'; }

// One code point of `s` at `i`: its value and the end of its bytes.
struct Decoded {
  char32_t rune;
  size_t end;
};

Decoded decodeAt(std::string_view s, size_t i) {
  const char32_t r = textfmt::decodeUtf8(s, i);
  return {r, i};
}

}  // namespace

Tokenizer::Tokenizer(std::string text) : text_(std::move(text)) { Separators(U","); }

void Tokenizer::Separators(std::u32string_view separators) {
  // Must come before the loop, because isSeparator reads `separators_`.
  separators_.assign(separators);
  trimCutset_.clear();
  for (char32_t r : kBlanks) {
    // A separator in the trim set would be cut off again after KeepSeparator appended it: "a b"
    // split at blanks must give "a " first.
    if (!isSeparator(r)) trimCutset_.push_back(r);
  }
}

bool Tokenizer::isSeparator(char32_t r) const {
  return separators_.find(r) != std::u32string::npos;
}

bool Tokenizer::isTrimmed(char32_t r) const {
  return trimCutset_.find(r) != std::u32string::npos;
}

std::string_view Tokenizer::trim(std::string_view token) const {
  // Trimmed characters are found forwards; the token keeps the bytes from
  // the first kept code point up to the end of the last one.
  size_t begin = std::string_view::npos;
  size_t end = 0;
  for (size_t i = 0; i < token.size();) {
    const size_t at = i;
    const Decoded d = decodeAt(token, i);
    i = d.end;
    if (isTrimmed(d.rune)) continue;
    if (begin == std::string_view::npos) begin = at;
    // Moves only past kept code points, so inner blanks survive: " a b " gives begin 1 and end 4,
    // the token "a b".
    end = i;
  }
  if (begin == std::string_view::npos) return {};
  return token.substr(begin, end - begin);
}

Result<std::string> Tokenizer::readToken() {
  std::string token;
  char32_t openQuote = 0;
  int depth = 0;
  char32_t prev = 0;
  const std::string_view text = text_;

  while (pos_ < text.size()) {
    const size_t at = pos_;
    const Decoded d = decodeAt(text, pos_);
    pos_ = d.end;
    const char32_t r = d.rune;
    // `pos_` is already past the NUL, so the next call goes on behind it: "a\0b" gives "a" and
    // "b".
    if (r == 0) break;
    const std::string_view bytes = text.substr(at, d.end - at);

    // A backslash only disarms a following quote or parenthesis.
    if (prev != '\\') {
      if (!ignoreParenthesis_ && r == '(' && openQuote == 0) {
        ++depth;
      } else if (!ignoreParenthesis_ && r == ')' && depth > 0 && openQuote == 0) {
        // The depth never drops below zero; a stray ")" is ordinary text.
        --depth;
      } else if (isQuote(r)) {
        // Inside quotes only the same character closes them; the other two kinds are plain text,
        // as in "it's".
        if (openQuote == r) {
          openQuote = 0;
        } else if (openQuote == 0) {
          openQuote = r;
        }
      }
    }

    if (isSeparator(r) && depth == 0 && openQuote == 0) {
      if (keepSeparator_) token.append(bytes);
      break;
    }
    prev = r;
    token.append(bytes);
  }

  if (depth > 0 || openQuote != 0) {
    // Quotes the token before trimming, so leading blanks show in the message.
    return fail("unbalanced parenthesis or quoted expression: " + textfmt::quote(token));
  }
  return std::string(trim(token));
}

Result<std::optional<std::string>> Tokenizer::Scan() {
  while (true) {
    // A separator at the very end leaves nothing to read, so "a,b," gives two tokens even when
    // empty ones are kept. A NUL at the start of a token ends the input for good, since `pos_`
    // stays on it.
    if (pos_ >= text_.size() || text_[pos_] == '\0') return std::optional<std::string>();
    QS_ASSIGN_OR_RETURN(std::string token, readToken());
    if (token.empty() && !keepEmptyTokens_) continue;
    return std::optional<std::string>(std::move(token));
  }
}

Result<std::vector<std::string>> Tokenizer::ScanAll() {
  std::vector<std::string> tokens;
  while (true) {
    QS_ASSIGN_OR_RETURN(std::optional<std::string> token, Scan());
    if (!token) return tokens;
    tokens.push_back(std::move(*token));
  }
}

}  // namespace qs::tokenizer
