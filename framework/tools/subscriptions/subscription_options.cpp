#include "framework/tools/subscriptions/subscription_options.h"

#include <optional>

#include "framework/tools/any/any.h"
#include "framework/tools/cast/cast.h"
#include "framework/tools/inflector/inflector.h"
#include "framework/tools/json/json.h"
#include "framework/tools/router/http.h"

namespace qs::subscriptions {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every "%" followed by two hexadecimal digits.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool hasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The raw query of a URL reference, or none when the text is not a URL:
// it holds a control byte or a malformed percent escape in its path or
// fragment, starts with ":", or has no scheme and a colon in its first
// path segment (which would read as a scheme).
std::optional<std::string_view> rawQueryOf(std::string_view url) {
  std::string_view fragment;
  if (size_t hash = url.find('#'); hash != std::string_view::npos) {
    fragment = url.substr(hash + 1);
    url = url.substr(0, hash);
  }
  if (hasControlByte(url) || !validEscapes(fragment)) return std::nullopt;

  bool hasScheme = false;
  std::string_view rest = url;
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool schemeChar = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (schemeChar && i > 0)) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;
      hasScheme = true;
      rest = url.substr(i + 1);
    }
    break;
  }

  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    // An opaque part after a scheme is taken as it is.
    if (hasScheme) return query;
    std::string_view firstSegment = rest.substr(0, rest.find('/'));
    if (firstSegment.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (!validEscapes(rest)) return std::nullopt;
  return query;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Stores the entries of an options member into `out`: an object adds its
// entries, null empties the map, any other kind is skipped.
void readMember(const Any& member, SubscriptionOptions::Values& out, bool snakeKeys) {
  if (member.isNull()) {
    out.clear();
    return;
  }
  const Any::Map* entries = member.ifMap();
  if (!entries) return;
  for (const auto& [key, value] : *entries) {
    out.insert_or_assign(snakeKeys ? inflector::Snakecase(key) : key, cast::ToString(value));
  }
}

}  // namespace

SubscriptionOptions parseSubscriptionOptions(std::string_view subscription) {
  SubscriptionOptions options;
  auto rawQuery = rawQueryOf(subscription);
  if (!rawQuery || rawQuery->empty()) return options;

  router::Values values = router::ParseQuery(*rawQuery).values;
  auto it = values.find("options");
  if (it == values.end() || it->second.empty() || it->second.front().empty()) return options;

  auto decoded = json::parseAny(it->second.front());
  if (!decoded || !decoded->isMap()) return options;
  for (const auto& [key, member] : decoded->asMap()) {
    if (equalsIgnoringCase(key, "query")) readMember(member, options.Query, false);
    else if (equalsIgnoringCase(key, "headers")) readMember(member, options.Headers, true);
  }
  return options;
}

}  // namespace qs::subscriptions
