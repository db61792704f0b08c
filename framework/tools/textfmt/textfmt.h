#pragma once

// Text forms that reach clients and logs and so must match the wire texts
// byte for byte: double-quoted literals with backslash escapes (`quote`),
// default value forms (`formatValue`: lists as "[a b]", maps as
// "map[k:v]") and the shortest float forms.

#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "framework/tools/any/any.h"

namespace qs::textfmt {

// A double-quoted literal: \a \b \f \n \r \t \v \\ \" escaped, printable
// Unicode kept, other code points as \uXXXX or \UXXXXXXXX, invalid UTF-8
// bytes as \xNN.
[[nodiscard]] std::string quote(std::string_view s);

// A single-quoted character literal of one code point ('%c' style in
// messages uses the plain character; this is for a quoted rune).
[[nodiscard]] std::string quoteRune(char32_t r);

// The default text form of a value: null "<nil>", bools and numbers as
// written, texts as they are, lists "[a b]", maps "map[a:1 b:2]" with
// sorted keys, objects by their own text form.
[[nodiscard]] std::string formatValue(const Any& v);

// "[a b c]".
[[nodiscard]] std::string formatList(std::span<const std::string> items);

// The default float text form: shortest round-trip digits, exponent form
// when the decimal exponent is below -4 or at least 6 ("1e+06", "1e-05",
// "123456", "0.0001"), "NaN", "+Inf", "-Inf".
[[nodiscard]] std::string formatFloat(double v);

// Shortest round-trip decimal digits of a finite |v| and the exponent of
// the first digit: 1234.5 gives {"12345", 3}; 0 gives {"0", 0}.
struct Decimal {
  std::string digits;
  int exp10 = 0;
  bool negative = false;
};
[[nodiscard]] Decimal shortestDecimal(double v);
// Writes `d` in plain positional notation ("18446744073709552000",
// "0.000001").
[[nodiscard]] std::string formatFixed(const Decimal& d);
// Writes `d` as mantissa and exponent with at least `minExpDigits` digits
// ("1e+21", "1.5e-07").
[[nodiscard]] std::string formatExponent(const Decimal& d, int minExpDigits);

// Unicode white space: tab, line feed, vertical tab, form feed, carriage
// return, blank, U+0085, U+00A0 and the separator categories (Zs, Zl, Zp).
[[nodiscard]] bool isSpace(char32_t r);
// `s` without leading and trailing Unicode white space.
[[nodiscard]] std::string_view trimSpace(std::string_view s);
// `text` with every occurrence of `from` replaced by `to`, left to right
// and without overlaps; an empty `from` changes nothing.
[[nodiscard]] std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

// Whether two UTF-8 texts are equal under Unicode simple case folding:
// code point by code point, so "ß" and "SS" differ while "K" and the Kelvin
// sign U+212A match. Invalid bytes compare as U+FFFD.
[[nodiscard]] bool equalFold(std::string_view a, std::string_view b);
// Whether two texts are equal with the ASCII letters compared regardless of
// case and every other byte exactly (SQL keywords, header names, fixed
// words).
[[nodiscard]] bool equalFoldAscii(std::string_view a, std::string_view b);
// The text with A-Z lowered, every other byte unchanged (as SQLite's LOWER).
[[nodiscard]] std::string toLowerAscii(std::string_view s);
// The text with every code point mapped to its simple upper case.
[[nodiscard]] std::string toUpper(std::string_view s);

// The text with & ' < > " written as HTML character references.
[[nodiscard]] std::string escapeHTML(std::string_view text);
void appendEscapedHTML(std::string& out, std::string_view text);

// One component of a URL query: percent escapes decoded and "+" read as a
// blank; none for a malformed escape.
[[nodiscard]] std::optional<std::string> unescapeQueryComponent(std::string_view s);
// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~")
// as %XX with upper-case digits.
[[nodiscard]] std::string percentEncode(std::string_view s);

// Appends the UTF-8 encoding of `r` (invalid code points as U+FFFD).
void appendUtf8(std::string& out, char32_t r);

// Decodes one code point at `s[i]`; returns it and advances `i`. Invalid
// sequences give U+FFFD and advance by one byte; `valid` tells them apart
// from a real U+FFFD.
char32_t decodeUtf8(std::string_view s, size_t& i, bool* valid = nullptr);
// The number of code points in `s`, each invalid byte counted as one.
[[nodiscard]] size_t runeCount(std::string_view s);

// The value of one hexadecimal digit of either case; -1 for any other
// character.
[[nodiscard]] constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace qs::textfmt
