#include "framework/tools/validation/rules.h"

#include <array>
#include <charconv>
#include <string>

#include <boost/url/parse.hpp>

#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/validation/validation.h"

namespace qs::validation {

namespace {

constexpr size_t kMaxURLBytes = 2083;
constexpr size_t kMaxHostBytes = 253;
constexpr size_t kMaxLabelBytes = 63;
constexpr std::array<std::string_view, 5> kURLSchemes = {"http", "https", "ftp", "ws", "wss"};

bool isAsciiAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// Controls (C0, DEL, C1) and the Unicode space separators.
bool isSpaceOrControl(char32_t r) {
  if (r <= 0x20 || (r >= 0x7F && r <= 0xA0)) return true;
  if (r >= 0x2000 && r <= 0x200A) return true;
  switch (r) {
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return false;
  }
}

bool hasOnlyVisibleText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    bool valid = false;
    const char32_t r = textfmt::decodeUtf8(s, i, &valid);
    if (!valid || isSpaceOrControl(r)) return false;
  }
  return true;
}

// The length of a leading "scheme" in front of "://", or 0.
size_t schemeLength(std::string_view s) {
  if (s.empty() || !isAsciiAlpha(static_cast<unsigned char>(s[0]))) return 0;
  size_t i = 1;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!isAsciiAlpha(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') break;
    ++i;
  }
  return s.substr(i).starts_with("://") ? i : 0;
}

bool isKnownScheme(std::string_view scheme) {
  for (std::string_view known : kURLSchemes) {
    if (equalFoldAscii(scheme, known)) return true;
  }
  return false;
}

void appendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// The authority of `url`: from `start` up to the first "/", "?" or "#".
std::string_view authorityOf(std::string_view url, size_t start) {
  const size_t end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// Percent-encodes what browsers accept in a typed URL but the strict URI
// grammar does not: non-ASCII bytes everywhere, and a few ASCII characters
// after the authority (where "[" and "]" no longer delimit an IPv6 host).
std::string encodeLoose(std::string_view s, size_t authorityStart) {
  const size_t authorityEnd = authorityStart + authorityOf(s, authorityStart).size();
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const bool afterAuthority = i >= authorityEnd;
    const bool loose = c >= 0x80 ||
                       (afterAuthority && std::string_view("\"<>\\^`{|}[]").find(static_cast<char>(c)) !=
                                              std::string_view::npos);
    if (loose) {
      appendPercent(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool isValidLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char ch : label) {
    const auto c = static_cast<unsigned char>(ch);
    if (!isAsciiAlpha(c) && !isAsciiDigit(c) && c != '-' && c != '_' && c < 0x80) return false;
  }
  return true;
}

bool isAllDigits(std::string_view s) {
  for (char c : s) {
    if (!isAsciiDigit(static_cast<unsigned char>(c))) return false;
  }
  return !s.empty();
}

bool isValidHostName(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  if (!hasOnlyVisibleText(host)) return false;
  std::string_view last;
  while (true) {
    const size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (!isValidLabel(label)) return false;
    last = label;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return !isAllDigits(last);
}

bool isValidPort(std::string_view port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

}  // namespace

bool isBlank(const Any& value) {
  switch (value.kind()) {
    case Any::Kind::Null: return true;
    case Any::Kind::Bool: return !value.asBool();
    case Any::Kind::Int: return value.asInt() == 0;
    case Any::Kind::Double: return value.asDouble() == 0;
    case Any::Kind::String: return value.asString().empty();
    case Any::Kind::List: return value.asList().empty();
    case Any::Kind::Map: return value.asMap().empty();
    case Any::Kind::Object: return !value.asObject() || isBlank(value.asObject()->toAny());
  }
  return false;
}

std::optional<Error> required(const Any& value) {
  if (!isBlank(value)) return std::nullopt;
  return newError("validation_required", "cannot be blank");
}

bool isValidURL(std::string_view text) {
  if (text.empty() || text.size() > kMaxURLBytes || text.front() == '.') return false;
  if (!hasOnlyVisibleText(text)) return false;

  const size_t schemeLen = schemeLength(text);
  const bool hasScheme = schemeLen > 0;
  if (hasScheme && !isKnownScheme(text.substr(0, schemeLen))) return false;
  // Without a scheme, "://" may only appear after the host (in a query,
  // say), never in front of it.
  if (!hasScheme && text.find("://") < text.find_first_of("/?#")) return false;

  const std::string full = hasScheme ? std::string(text) : "http://" + std::string(text);
  const size_t authorityStart = (hasScheme ? schemeLen : 4) + 3;
  const std::string candidate = encodeLoose(full, authorityStart);

  auto parsed = boost::urls::parse_uri(candidate);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  // The parser may end the authority early at a character it does not
  // expect ("host:80a"); the whole authority must have been read.
  if (!url.has_authority() || url.encoded_authority() != authorityOf(candidate, authorityStart)) return false;
  if (!hasScheme && url.has_userinfo()) return false;
  if (url.has_port() && !isValidPort(url.port())) return false;

  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      return true;
    case boost::urls::host_type::name: {
      const std::string host = url.host();
      if (!isValidHostName(host)) return false;
      return hasScheme || url.has_port() || host.find('.') != std::string::npos;
    }
    case boost::urls::host_type::ipvfuture:
    case boost::urls::host_type::none:
      return false;
  }
  return false;
}

std::optional<Error> isURL(const Any& value) {
  if (isBlank(value)) return std::nullopt;
  const std::string* text = value.ifString();
  Any plain;
  if (!text && value.isObject()) {
    plain = value.asObject()->toAny();
    text = plain.ifString();
  }
  if (!text) return Error("must be either a string or byte slice");
  if (isValidURL(*text)) return std::nullopt;
  return newError("validation_is_url", "must be a valid URL");
}

}  // namespace qs::validation
