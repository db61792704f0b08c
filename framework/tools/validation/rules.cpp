#include "framework/tools/validation/rules.h"

#include <array>
#include <cctype>
#include <charconv>
#include <string>

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <re2/re2.h>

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
    if (textfmt::equalFoldAscii(scheme, known)) return true;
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

// The text a rule looks at: the value itself, or the plain form of a typed
// value; null for anything else.
const std::string* textOf(const Any& value, Any& holder) {
  if (const std::string* text = value.ifString()) return text;
  if (value.isObject() && value.asObject()) {
    holder = value.asObject()->toAny();
    return holder.ifString();
  }
  return nullptr;
}

// The address pattern, from its pieces: the non-ASCII ranges allowed
// anywhere, an atom of the local part, and the labels of the domain.
std::string emailPattern() {
  const std::string wide = R"(\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF})";
  const std::string atom = "[a-zA-Z0-9!#$%&'*+\\-/=?^_`{|}~" + wide + "]+";
  const std::string local = "(?:" + atom + "(?:\\." + atom + ")*|\"[\\x{0020}-\\x{007E}]*\")";
  const std::string edge = "[a-zA-Z0-9" + wide + "]";
  const std::string label = edge + "(?:[a-zA-Z0-9\\-._~" + wide + "]*" + edge + ")?";
  const std::string lastEdge = "[a-zA-Z" + wide + "]";
  const std::string last = lastEdge + "(?:[a-zA-Z0-9\\-_~" + wide + "]*" + lastEdge + ")?";
  return "^" + local + "@(?:" + label + "\\.)+" + last + "\\.?$";
}

constexpr const char* kDNSNamePattern =
    R"re(^([a-zA-Z0-9_][a-zA-Z0-9_-]{0,62})(\.[a-zA-Z0-9_][a-zA-Z0-9_-]{0,62})*[._]?$)re";

bool isIPv4(std::string_view text) {
  unsigned char buf[4];
  return inet_pton(AF_INET, std::string(text).c_str(), buf) == 1;
}

bool isIPv6(std::string_view text) {
  unsigned char buf[16];
  return text.find(':') != std::string_view::npos && inet_pton(AF_INET6, std::string(text).c_str(), buf) == 1;
}

// A decimal prefix length of 0..max without sign or leading zero.
bool isPrefixLength(std::string_view text, int max) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
  int bits = 0;
  for (char c : text) {
    if (!isAsciiDigit(static_cast<unsigned char>(c))) return false;
    bits = bits * 10 + (c - '0');
  }
  return bits <= max;
}

}  // namespace

Error unsupportedValueType() {
  return newError("validation_unsupported_value_type", "Invalid or unsupported value type.");
}

std::optional<Error> minValue(const Any& value, int64_t threshold) {
  if (isBlank(value)) return std::nullopt;
  bool below = false;
  if (value.isInt()) {
    below = value.asInt() < threshold;
  } else if (value.isDouble()) {
    below = value.asDouble() < static_cast<double>(threshold);
  } else {
    return unsupportedValueType();
  }
  if (!below) return std::nullopt;
  return newError("validation_min_greater_equal_than_required", "must be no less than {{.threshold}}",
                  {{"threshold", Any(threshold)}});
}

std::optional<Error> maxValue(const Any& value, int64_t threshold) {
  if (isBlank(value)) return std::nullopt;
  bool above = false;
  if (value.isInt()) {
    above = value.asInt() > threshold;
  } else if (value.isDouble()) {
    above = value.asDouble() > static_cast<double>(threshold);
  } else {
    return unsupportedValueType();
  }
  if (!above) return std::nullopt;
  return newError("validation_max_less_equal_than_required", "must be no greater than {{.threshold}}",
                  {{"threshold", Any(threshold)}});
}

std::optional<Error> length(const Any& value, size_t min, size_t max) {
  Any holder;
  const std::string* text = textOf(value, holder);
  if (!text) return isBlank(value) ? std::nullopt : std::optional<Error>(unsupportedValueType());
  if (text->empty()) return std::nullopt;
  const size_t n = text->size();
  if (n >= min && (max == 0 || n <= max)) return std::nullopt;
  Any::Map params{{"min", Any(static_cast<int64_t>(min))}, {"max", Any(static_cast<int64_t>(max))}};
  if (min == max) return newError("validation_length_invalid", "the length must be exactly {{.min}}", params);
  if (min == 0) return newError("validation_length_too_long", "the length must be no more than {{.max}}", params);
  if (max == 0) return newError("validation_length_too_short", "the length must be no less than {{.min}}", params);
  return newError("validation_length_out_of_range", "the length must be between {{.min}} and {{.max}}", params);
}

std::optional<Error> inStrings(const Any& value, const std::vector<std::string_view>& allowed) {
  if (isBlank(value)) return std::nullopt;
  Any holder;
  const std::string* text = textOf(value, holder);
  if (text) {
    for (std::string_view a : allowed) {
      if (*text == a) return std::nullopt;
    }
  }
  return newError("validation_in_invalid", "must be a valid value");
}

std::optional<Error> match(const Any& value, std::string_view pattern) {
  Any holder;
  const std::string* text = textOf(value, holder);
  if (!text) return isBlank(value) ? std::nullopt : std::optional<Error>(unsupportedValueType());
  if (text->empty()) return std::nullopt;
  const RE2 re(pattern);
  if (re.ok() && RE2::PartialMatch(*text, re)) return std::nullopt;
  return newError("validation_match_invalid", "must be in a valid format");
}

bool isValidEmail(std::string_view text) {
  // A mail path holds at most 256 bytes with its angle brackets, so no
  // longer address can receive mail; the bound also caps what a request
  // can make the pattern read.
  if (text.size() > kMaxEmailAddressBytes) return false;
  static const RE2 re(emailPattern());
  return re.ok() && RE2::FullMatch(text, re);
}

std::optional<Error> isEmail(const Any& value) {
  if (isBlank(value)) return std::nullopt;
  Any holder;
  const std::string* text = textOf(value, holder);
  if (!text) return Error("must be either a string or byte slice");
  if (isValidEmail(*text)) return std::nullopt;
  return newError("validation_is_email", "must be a valid email address");
}

std::optional<Error> isHexColor(const Any& value) {
  if (isBlank(value)) return std::nullopt;
  Any holder;
  const std::string* text = textOf(value, holder);
  if (!text) return Error("must be either a string or byte slice");
  std::string_view digits = *text;
  if (digits.starts_with('#')) digits.remove_prefix(1);
  bool valid = digits.size() == 3 || digits.size() == 6;
  for (char c : digits) valid = valid && std::isxdigit(static_cast<unsigned char>(c));
  if (valid) return std::nullopt;
  return newError("validation_is_hex_color", "must be a valid hexadecimal color code");
}

bool isValidHost(std::string_view text) {
  if (text.empty()) return false;
  if (isIPv4(text) || isIPv6(text)) return true;
  size_t withoutDots = 0;
  for (char c : text) withoutDots += c != '.';
  if (withoutDots > 255) return false;
  static const RE2 re(kDNSNamePattern);
  return RE2::FullMatch(text, re);
}

std::optional<Error> isHost(const Any& value) {
  if (isBlank(value)) return std::nullopt;
  Any holder;
  const std::string* text = textOf(value, holder);
  if (!text) return Error("must be either a string or byte slice");
  if (isValidHost(*text)) return std::nullopt;
  return newError("validation_is_host", "must be a valid IP address or DNS name");
}

bool isValidIPOrSubnet(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    if (isIPv4(text)) return true;
    const size_t percent = text.find('%');
    if (percent == std::string_view::npos) return isIPv6(text);
    return percent + 1 < text.size() && isIPv6(text.substr(0, percent));
  }
  const std::string_view addr = text.substr(0, slash);
  const std::string_view bits = text.substr(slash + 1);
  if (isIPv4(addr)) return isPrefixLength(bits, 32);
  return isIPv6(addr) && isPrefixLength(bits, 128);
}

std::optional<Error> ipOrSubnet(const Any& value) {
  const std::string* text = value.ifString();
  if (!text) return unsupportedValueType();
  if (text->empty() || isValidIPOrSubnet(*text)) return std::nullopt;
  return newError("validation_invlaid_ip_or_subnet", "invalid IP or CIDR subnet");
}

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
