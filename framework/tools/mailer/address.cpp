/*
 * Converts mailboxes between an Address and their text form. Formatting splits the address at its
 * last '@', quotes the local part if needed and puts the display name in front. Parsing runs a
 * single cursor over the text: mailbox tries a bare address, then falls back to a name followed by
 * an address in angle brackets. Both directions share the same character classes, and a parsed
 * local part is stored without its quotes, which formatting adds again where they are needed.
 */
#include "framework/tools/mailer/address.h"

#include <string_view>

#include "framework/tools/mailer/encoded_word.h"

namespace qs::mailer {
namespace {

// Bytes of UTF-8 sequences count as visible characters, as in RFC 6532.
bool isVisible(unsigned char b) { return (b >= '!' && b <= '~') || b >= 0x80; }

// The dot is left out along with the other specials, so that callers decide where a dot may stand.
bool isAtext(unsigned char b) {
  switch (b) {
    case '.':
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case ':':
    case ';':
    case '@':
    case '\\':
    case ',':
    case '"':
      return false;
    default:
      return isVisible(b);
  }
}

// A dot-atom: atext with single dots between, none first or last.
bool isDotAtom(std::string_view s) {
  // In "a..b" the second dot fails because a dot precedes it. An empty text passes the loop and
  // counts as a dot-atom, so addrSpec tests for empty separately.
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (isAtext(b)) continue;
    if (b == '.' && i > 0 && s[i - 1] != '.' && i + 1 < s.size()) continue;
    return false;
  }
  return true;
}

// A quoted string: backslash before '"' and '\', other bytes that cannot
// stand in one dropped.
std::string quoteString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '"' || b == '\\') {
      out += '\\';
      out += c;
    } else if (isVisible(b) || b == ' ' || b == '\t') {
      out += c;
    }
  }
  out += '"';
  return out;
}


// Reads one mailbox: a bare addr-spec, or a display name and an angle address.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Address> mailbox() {
    skipCFWS();
    if (done()) return fail("mail: no address");
    Address out;
    // A bare addr-spec first; a display name otherwise.
    const size_t start = pos_;
    if (peek() != '<') {
      if (auto spec = addrSpec(); spec && atEndAfterCFWS()) {
        out.Address = std::move(*spec);
        return out;
      }
      // The failed attempt has moved the cursor, so the name must be read again from its first
      // character.
      pos_ = start;
      QS_ASSIGN_OR_RETURN(out.Name, phrase());
    }
    skipCFWS();
    if (!consume('<')) return fail("mail: no angle-addr");
    QS_ASSIGN_OR_RETURN(out.Address, addrSpec());
    if (!consume('>')) return fail("mail: unclosed angle-addr");
    if (!atEndAfterCFWS()) return fail("mail: expected single address");
    return out;
  }

 private:
  [[nodiscard]] bool done() const { return pos_ >= s_.size(); }
  // The '\0' at the end matches none of the characters the parser looks for, so comparisons and
  // consume simply fail there without a bounds check of their own.
  [[nodiscard]] char peek() const { return done() ? '\0' : s_[pos_]; }
  bool consume(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  bool atEndAfterCFWS() {
    skipCFWS();
    return done();
  }

  void skipCFWS() {
    while (!done()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '(') {
        if (!skipComment()) return;
      } else {
        return;
      }
    }
  }
  // Comments nest: "(a (b) c)" takes depth through 1, 2, 1 and 0, and ends at the last
  // parenthesis. A backslash hides the next byte from the count. An unclosed comment puts the
  // cursor back on its '(', which makes skipCFWS stop instead of looping.
  bool skipComment() {
    int depth = 0;
    const size_t start = pos_;
    while (!done()) {
      const char c = s_[pos_++];
      if (c == '\\' && !done()) {
        ++pos_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        return true;
      }
    }
    pos_ = start;
    return false;
  }

  // With `dots` set, dots are taken anywhere, even doubled or at the ends. addrSpec checks the
  // result with isDotAtom, while phrase accepts it as it is, so a name such as "J. Lee" can be
  // read.
  std::string atom(bool dots) {
    const size_t start = pos_;
    while (!done() && (isAtext(static_cast<unsigned char>(peek())) || (dots && peek() == '.'))) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  Result<std::string> quotedString() {
    ++pos_;  // the opening quote
    std::string out;
    while (!done()) {
      const char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (done()) break;
        out += s_[pos_++];
      } else if (c == '\r' || c == '\n') {
        return fail("mail: line break in quoted-string");
      } else {
        out += c;
      }
    }
    return fail("mail: unclosed quoted-string");
  }

  Result<std::string> addrSpec() {
    skipCFWS();
    std::string local;
    if (peek() == '"') {
      QS_ASSIGN_OR_RETURN(local, quotedString());
      if (local.empty()) return fail("mail: empty quoted-string in addr-spec");
    } else {
      local = atom(true);
      if (local.empty() || !isDotAtom(local)) return fail("mail: invalid string");
    }
    if (!consume('@')) return fail("mail: missing @ in addr-spec");
    std::string domain;
    if (peek() == '[') {
      // A domain in brackets is copied up to and including the first ']', and its content is not
      // checked.
      const size_t end = s_.find(']', pos_);
      if (end == std::string_view::npos) return fail("mail: unclosed domain-literal");
      domain = std::string(s_.substr(pos_, end + 1 - pos_));
      pos_ = end + 1;
    } else {
      domain = atom(true);
      if (domain.empty() || !isDotAtom(domain)) return fail("mail: invalid domain");
    }
    return local + "@" + domain;
  }

  // Joins words and quoted strings with one space, however much blank or comment text stood
  // between them. It stops without error at the first character that cannot begin a word, normally
  // the '<' of the address.
  Result<std::string> phrase() {
    std::string out;
    while (true) {
      skipCFWS();
      std::string word;
      if (peek() == '"') {
        QS_ASSIGN_OR_RETURN(word, quotedString());
      } else if (!done() && (isAtext(static_cast<unsigned char>(peek())) || peek() == '.')) {
        word = atom(true);
      } else {
        break;
      }
      if (!out.empty()) out += ' ';
      out += word;
    }
    if (out.empty()) return fail("mail: missing word in phrase");
    return out;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::string FormatAddress(const Address& a) {
  std::string_view address = a.Address;
  const size_t at = address.rfind('@');
  std::string_view local = at == std::string_view::npos ? address : address.substr(0, at);
  std::string addr = "<";
  addr += isDotAtom(local) ? std::string(local) : quoteString(local);
  if (at != std::string_view::npos) addr += address.substr(at);
  addr += '>';
  if (a.Name.empty()) return addr;
  // A printable ASCII name is quoted even when it is a single plain word, so commas and other
  // specials in it cannot be read as address syntax.
  std::string name = IsPrintableASCII(a.Name) ? quoteString(a.Name) : QEncodePhrase(a.Name);
  return name + " " + addr;
}

std::string FormatRecipient(const Address& a) { return a.Name.empty() ? a.Address : FormatAddress(a); }

std::string JoinRecipients(const std::vector<Address>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += FormatRecipient(list[i]);
  }
  return out;
}

std::string JoinBareAddresses(const std::vector<Address>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += list[i].Address;
  }
  return out;
}

Result<Address> ParseAddress(std::string_view text) { return Parser(text).mailbox(); }

}  // namespace qs::mailer
