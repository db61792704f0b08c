/*
 * Cuts a filter text into tokens on demand, one for each call of Scan. Scan reads one character to
 * choose the kind, steps back over it and lets the matching method read the token again from its
 * start. These methods share the read position through read and unread, and stop just before the
 * first character that does not belong to them. Function arguments become nested tokens by
 * recursion under a depth budget, whereas a group is kept as raw text for a later scan. On failure
 * the token keeps its kind and the text read so far, which error messages quote.
 */
#include "framework/tools/qerlo/scanner.h"

#include <fmt/format.h>

#include "framework/tools/qerlo/expr.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::qerlo {
namespace {

// Outside the code point range, so no input character reads as it.
constexpr char32_t kEnd = 0xFFFFFFFF;

// A carriage return is not in the set, so "\r\n" outside comments and quoted texts fails at the
// "\r".
bool isWhitespace(char32_t c) { return c == ' ' || c == '\t' || c == '\n'; }
bool isLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char32_t c) { return c >= '0' && c <= '9'; }
// "@" and "#" can start an identifier but not continue one, so "a@b" reads as the two identifiers
// "a" and "@b".
bool isIdentifierStart(char32_t c) { return isLetter(c) || c == '_' || c == '@' || c == '#'; }
bool isIdentifierPart(char32_t c) { return isLetter(c) || isDigit(c) || c == '_' || c == '.' || c == ':'; }
bool isTextStart(char32_t c) { return c == '\'' || c == '"'; }
// There is no minus operator; "-" belongs to the number after it, so "1-2" reads as the numbers 1
// and -2.
bool isNumberStart(char32_t c) { return c == '-' || isDigit(c); }
bool isSignChar(char32_t c) { return c == '=' || c == '?' || c == '!' || c == '<' || c == '>' || c == '~'; }
bool isJoinChar(char32_t c) { return c == '&' || c == '|'; }
bool isPlaceholderNameChar(char32_t c) { return isLetter(c) || isDigit(c) || c == '_'; }

// Judges only emptiness, the last character and the lone signs; which characters may occur is
// decided while reading. "a.b" passes, "a." and "@" do not.
bool isValidIdentifier(std::string_view s) {
  if (s.empty()) return false;
  if (s.back() == '.' || s.back() == ':') return false;
  return !(s == "@" || s == "#" || s == "_");
}

std::string q(std::string_view s) { return textfmt::quote(s); }

// Takes both strings by value. A message that quotes the literal must be built before the call,
// since the order in which arguments are evaluated is not fixed and the literal may already have
// been moved away.
Status failf(Token& token, TokenType type, std::string literal, std::string message) {
  token.Type = type;
  token.Literal = std::move(literal);
  return fail(std::move(message));
}

}  // namespace

Scanner::Scanner(std::string_view input, ScannerOptions options) : input_(input), options_(options) {}

char32_t Scanner::read() {
  if (pos_ >= input_.size()) {
    // With a size of 0, an unread after the end moves nothing, so callers need not treat the end
    // specially.
    lastSize_ = 0;
    return kEnd;
  }
  const size_t start = pos_;
  // decodeUtf8 moves pos_ past the character; the difference is its length in bytes, for example 2
  // for "é", which unread needs.
  const char32_t c = textfmt::decodeUtf8(input_, pos_);
  lastSize_ = pos_ - start;
  return c;
}

void Scanner::unread() {
  pos_ -= lastSize_;
  // Cleared so that a second unread in a row has no effect instead of stepping back by a stale
  // size.
  lastSize_ = 0;
}

Status Scanner::Scan(Token& token) {
  // Callers may reuse one token for many calls; without the reset, the arguments of an earlier
  // function would remain in Meta.
  token = Token{};
  const char32_t ch = read();
  if (ch == kEnd) {
    // The position does not move at the end, so further calls give Eof again.
    token.Type = TokenType::Eof;
    return ok();
  }
  if (isWhitespace(ch)) {
    unread();
    return scanWhitespace(token);
  }
  if (isTextStart(ch)) {
    unread();
    return scanText(token, false);
  }
  if (isIdentifierStart(ch)) {
    unread();
    // Each top-level call starts with the full nesting budget; only nesting uses it up, not the
    // number of functions in a filter.
    return scanIdentifier(token, maxFunctionDepth_);
  }
  if (ch == '(') {
    unread();
    return scanGroup(token);
  }
  if (isNumberStart(ch)) {
    unread();
    return scanNumber(token);
  }
  if (isSignChar(ch)) {
    unread();
    return scanSign(token);
  }
  if (isJoinChar(ch)) {
    unread();
    return scanJoin(token);
  }
  if (ch == '/') {
    unread();
    return scanComment(token);
  }
  if (ch == '{' && options_.placeholders) {
    unread();
    return scanPlaceholder(token);
  }
  // The character is not put back, so the position is already past it when the error is returned.
  std::string literal;
  textfmt::appendUtf8(literal, ch);
  return failf(token, TokenType::Unexpected, std::move(literal),
               fmt::format("unexpected character {}", textfmt::quoteRune(ch)));
}

Status Scanner::scanWhitespace(Token& token) {
  std::string literal;
  for (char32_t ch = read(); ch != kEnd; ch = read()) {
    if (!isWhitespace(ch)) {
      // The character belongs to the next token, which the next Scan starts with.
      unread();
      break;
    }
    textfmt::appendUtf8(literal, ch);
  }
  token.Type = TokenType::Whitespace;
  token.Literal = std::move(literal);
  return ok();
}

// A quote right after a backslash never ends the text, even when that
// backslash follows another backslash, so a text cannot end with one.
Status Scanner::scanText(Token& token, bool preserveQuotes) {
  std::string literal;
  const char32_t quote = read();
  textfmt::appendUtf8(literal, quote);
  bool closed = false;
  // No character precedes the first one inside the quotes, so '' closes at once and yields an
  // empty text.
  char32_t prev = 0;
  for (char32_t ch = read(); ch != kEnd; ch = read()) {
    textfmt::appendUtf8(literal, ch);
    // Only the opening kind of quote closes the text; the other kind is ordinary content, as in
    // '"'.
    if (ch == quote && prev != '\\') {
      closed = true;
      break;
    }
    prev = ch;
  }
  if (!closed) {
    std::string message = fmt::format("invalid quoted text {}", q(literal));
    return failf(token, TokenType::Text, std::move(literal), std::move(message));
  }
  token.Type = TokenType::Text;
  // scanGroup needs the text exactly as written, because the group's literal is scanned again
  // later and must still have its quotes and escapes.
  if (preserveQuotes) {
    token.Literal = std::move(literal);
    return ok();
  }
  // Unquote and drop the backslash of every escaped quote of the opening
  // kind; every other backslash stays.
  const std::string_view inner = std::string_view(literal).substr(1, literal.size() - 2);
  std::string out;
  out.reserve(inner.size());
  // Working byte by byte is enough: quotes and backslashes are ASCII and never occur inside a
  // multi-byte UTF-8 sequence.
  for (size_t i = 0; i < inner.size(); ++i) {
    // Skips the backslash only; the quote is copied in the next round. For a\\'b the first
    // backslash is followed by another and stays, the second is followed by the quote and goes,
    // giving a\'b.
    if (inner[i] == '\\' && i + 1 < inner.size() && static_cast<char32_t>(inner[i + 1]) == quote) continue;
    out.push_back(inner[i]);
  }
  token.Literal = std::move(out);
  return ok();
}

Status Scanner::scanNumber(Token& token) {
  std::string literal;
  bool hadDot = false;
  for (char32_t ch = read(); ch != kEnd; ch = read()) {
    // A minus counts only as the first character and a dot only once. "1.2.3" therefore stops
    // after "1.2", and "--1" stops after the first "-", which is rejected below.
    const bool minus = ch == '-' && literal.empty();
    const bool dot = ch == '.' && !hadDot;
    if (!isDigit(ch) && !minus && !dot) {
      unread();
      break;
    }
    if (ch == '.') hadDot = true;
    literal.push_back(static_cast<char>(ch));
  }
  token.Type = TokenType::Number;
  // A dot needs a digit after it but not before it when a minus leads: "-.5" passes and "1."
  // fails.
  if (literal.empty() || literal == "-" || literal.front() == '.' || literal.back() == '.') {
    std::string message = fmt::format("invalid number {}", q(literal));
    token.Literal = std::move(literal);
    return fail(std::move(message));
  }
  token.Literal = std::move(literal);
  return ok();
}

// Reads an identifier, or a whole function call if "(" follows without a gap; in "f (x)" the
// identifier ends at the blank. funcDepth is the number of call levels still allowed, counting
// this one.
Status Scanner::scanIdentifier(Token& token, int funcDepth) {
  std::string literal;
  textfmt::appendUtf8(literal, read());
  for (char32_t ch = read(); ch != kEnd; ch = read()) {
    if (ch == '(') {
      // Checked before any argument is read, so the budget also bounds the mutual recursion with
      // scanFunctionArgs.
      if (funcDepth <= 0) {
        return failf(token, TokenType::Function, std::move(literal),
                     fmt::format("max nested function arguments reached (max: {})", maxFunctionDepth_));
      }
      if (!isValidIdentifier(literal)) {
        std::string message = fmt::format("invalid function name {}", q(literal));
        return failf(token, TokenType::Function, std::move(literal), std::move(message));
      }
      // scanFunctionArgs reads the "(" itself.
      unread();
      return scanFunctionArgs(token, std::move(literal), funcDepth);
    }
    if (!isIdentifierPart(ch)) {
      unread();
      break;
    }
    // The narrowing loses nothing, as isIdentifierPart accepts ASCII characters only.
    literal.push_back(static_cast<char>(ch));
  }
  token.Type = TokenType::Identifier;
  if (!isValidIdentifier(literal)) {
    std::string message = fmt::format("invalid identifier {}", q(literal));
    token.Literal = std::move(literal);
    return fail(std::move(message));
  }
  token.Literal = std::move(literal);
  return ok();
}

// Reads from "(" to the matching ")" and stores the arguments in Meta only after success. Blanks
// and comments between arguments are dropped.
Status Scanner::scanFunctionArgs(Token& token, std::string name, int funcDepth) {
  token.Type = TokenType::Function;
  token.Literal = name;
  if (read() != '(') return fail(fmt::format("invalid or incomplete function call {}", q(name)));

  std::vector<Token> args;
  // True right after an argument, when only a comma or ")" may follow. It is false at the start
  // and after a comma, which is why f(,a) and f(a,,b) fail.
  bool expectComma = false;
  while (true) {
    const char32_t ch = read();
    if (ch == kEnd) return fail(fmt::format("invalid or incomplete function {} (expected ')')", q(name)));
    if (isWhitespace(ch)) continue;
    if (ch == '/') {
      unread();
      Token comment;
      if (auto st = scanComment(comment); !st) {
        return fail(Error::wrapWithText(
            fmt::format("failed to scan comment in function {}: {}", q(name), st.error().message()), st.error()));
      }
      continue;
    }
    // Accepted in either state, so both "f()" and a trailing comma as in "f(a,)" are valid.
    if (ch == ')') break;
    if (ch == ',') {
      if (!expectComma) return fail(fmt::format("unexpected comma in function {}", q(name)));
      expectComma = false;
      continue;
    }
    if (expectComma) return fail(fmt::format("expected comma after the last argument in function {}", q(name)));

    Token arg;
    Status st;
    std::string_view what;
    if (isTextStart(ch)) {
      unread();
      st = scanText(arg, false);
      what = "text";
    } else if (isIdentifierStart(ch)) {
      unread();
      // One level less for the inner call: in a(b(c(d(1)))) a gets 3, b 2, c 1 and d 0, so d is
      // refused.
      st = scanIdentifier(arg, funcDepth - 1);
      what = "identifier";
    } else if (isNumberStart(ch)) {
      unread();
      st = scanNumber(arg);
      what = "number";
    } else if (ch == '{' && options_.placeholders) {
      unread();
      st = scanPlaceholder(arg);
      what = "placeholder";
    } else {
      return fail(fmt::format("unsupported argument character {} in function {}", textfmt::quoteRune(ch), q(name)));
    }
    if (!st) {
      // Every enclosing function adds its own prefix, so the message leads from the outermost call
      // to the failing argument, whose partial literal it quotes.
      return fail(Error::wrapWithText(
          fmt::format("invalid {} argument {} in function {}: {}", what, q(arg.Literal), q(name), st.error().message()),
          st.error()));
    }
    args.push_back(std::move(arg));
    expectComma = true;
  }
  token.Meta = std::move(args);
  return ok();
}

Status Scanner::scanSign(Token& token) {
  std::string literal;
  // Takes the whole run of sign characters before judging it, so "==" is one invalid operator and
  // not two valid ones.
  for (char32_t ch = read(); ch != kEnd; ch = read()) {
    if (!isSignChar(ch)) {
      unread();
      break;
    }
    literal.push_back(static_cast<char>(ch));
  }
  token.Type = TokenType::Sign;
  const bool valid = SignOpFromText(literal).has_value();
  token.Literal = literal;
  if (!valid) return fail(fmt::format("invalid sign operator {}", q(literal)));
  return ok();
}

Status Scanner::scanJoin(Token& token) {
  std::string literal;
  // As with signs, the run is read whole: "||&&" is a single invalid join.
  for (char32_t ch = read(); ch != kEnd; ch = read()) {
    if (!isJoinChar(ch)) {
      unread();
      break;
    }
    literal.push_back(static_cast<char>(ch));
  }
  token.Type = TokenType::Join;
  token.Literal = literal;
  if (literal != "&&" && literal != "||") return fail(fmt::format("invalid join operator {}", q(literal)));
  return ok();
}

Status Scanner::scanComment(Token& token) {
  token.Type = TokenType::Comment;
  read();  // the first "/"
  if (read() != '/') return fail("invalid comment");
  std::string literal;
  // The line feed is consumed with the comment, so "// note\nx" gives the comment and then x, with
  // no white space token between them.
  for (char32_t ch = read(); ch != kEnd && ch != '\n'; ch = read()) textfmt::appendUtf8(literal, ch);
  token.Literal = std::string(textfmt::trimSpace(literal));
  return ok();
}

// Parentheses inside quoted texts do not count; those inside comments do.
Status Scanner::scanGroup(Token& token) {
  token.Type = TokenType::Group;
  std::string literal;
  read();  // the opening parenthesis, not part of the literal
  // Counts nesting instead of recursing, so depth costs no stack here. In (a = ')(' && (b)) the
  // count goes 1, 2, 1, 0 and the quoted parentheses are skipped, leaving a = ')(' && (b) as the
  // literal.
  int open = 1;
  for (char32_t ch = read(); ch != kEnd; ch = read()) {
    if (ch == '(') {
      ++open;
      literal.push_back('(');
    } else if (isTextStart(ch)) {
      unread();
      Token text;
      Status st = scanText(text, true);
      // Added before the status check, so that on an unclosed quote the literal holds everything
      // read.
      literal += text.Literal;
      if (!st) {
        token.Literal = std::move(literal);
        return st;
      }
    } else if (ch == ')') {
      if (--open <= 0) break;
      literal.push_back(')');
    } else {
      textfmt::appendUtf8(literal, ch);
    }
  }
  token.Literal = std::move(literal);
  // The count left at the end is the number of missing brackets: "((a = 1)" leaves 1.
  if (open > 0) return fail(fmt::format("invalid formatted group - missing {} closing bracket(s)", open));
  return ok();
}

Status Scanner::scanPlaceholder(Token& token) {
  token.Type = TokenType::Placeholder;
  // Collects the raw text for error messages, while name alone becomes the literal on success.
  std::string seen;
  textfmt::appendUtf8(seen, read());  // "{"
  char32_t ch = read();
  if (ch != ':') {
    if (ch != kEnd) textfmt::appendUtf8(seen, ch);
    token.Literal = seen;
    return fail(fmt::format("invalid placeholder {}", q(seen)));
  }
  seen.push_back(':');
  std::string name;
  for (ch = read(); ch != kEnd && isPlaceholderNameChar(ch); ch = read()) name.push_back(static_cast<char>(ch));
  seen += name;
  // The loop has already consumed the character that ended the name, and it must be "}". For
  // "{:a-b}" that character is "-", so the message shows "{:a-".
  if (ch != '}' || name.empty()) {
    if (ch != kEnd) textfmt::appendUtf8(seen, ch);
    token.Literal = seen;
    return fail(fmt::format("invalid placeholder {}", q(seen)));
  }
  token.Literal = std::move(name);
  return ok();
}

}  // namespace qs::qerlo
