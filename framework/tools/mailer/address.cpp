#include "framework/tools/mailer/address.h"

#include <string_view>

#include "framework/tools/mailer/encoded_word.h"

namespace qs::mailer {
namespace {

// Bytes of UTF-8 sequences count as visible characters, as in RFC 6532.
bool isVisible(unsigned char b) { return (b >= '!' && b <= '~') || b >= 0x80; }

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

}  // namespace qs::mailer
