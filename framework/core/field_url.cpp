/*
 * Stores URLs as text and decides whether a text is an acceptable URL. Validation first splits the
 * text roughly into host and path for checks a pattern cannot express, then matches the whole text
 * against one expression, and last compares the host with the domain lists. The parsing helpers
 * keep no state, and the compiled expression is shared by the calls. The settings methods carry
 * the domain lists and flags to and from JSON.
 */
#include "framework/core/field_url.h"

#include <arpa/inet.h>

#include <algorithm>

#include <re2/re2.h>

#include "framework/core/field_rules.h"
#include "framework/core/record.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {

namespace {

// The lower limit counts bytes, the upper one characters.
constexpr size_t kMinURLBytes = 4;
constexpr size_t kMaxURLChars = 2082;

// The length of a leading "scheme://" prefix's scheme, or npos.
size_t schemeEnd(std::string_view s) {
  // Only "://" marks a scheme, so "example.com:80" has none.
  const size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string_view::npos;
  for (size_t i = 0; i < sep; ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return std::string_view::npos;
  }
  return sep;
}

struct ParsedURL {
  bool hasAuthority = false;
  std::string host;  // without user information and port
  std::string path;
};

// A light reading of "[scheme://]authority/path?query#fragment" that keeps
// what the checks below need.
ParsedURL parseURL(std::string_view s) {
  ParsedURL out;
  size_t start = std::string_view::npos;
  if (const size_t sep = schemeEnd(s); sep != std::string_view::npos) {
    start = sep + 3;
  } else if (s.starts_with("//")) {
    start = 2;
  }
  std::string_view rest = s;
  if (start != std::string_view::npos) {
    out.hasAuthority = true;
    rest = s.substr(start);
    const size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // Cuts at the last '@', so an '@' inside the user information does not end up in the host.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
      // A bracketed host keeps its brackets and is cut at ']', because its colons are not port
      // separators: "[::1]:80" gives "[::1]".
      const size_t close = authority.find(']');
      out.host = std::string(authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
    } else {
      // Without a colon rfind gives npos and the whole authority is the host; "example.com:80"
      // gives "example.com".
      out.host = std::string(authority.substr(0, authority.rfind(':')));
    }
  }
  out.path = std::string(rest.substr(0, rest.find_first_of("?#")));
  return out;
}

const RE2& urlPattern() {
  static const RE2 re(
      R"(^(?:(?i:ftp|tcp|udp|wss?|https?)://)?)"        // scheme
      R"((?:[^\s@/?#]+@)?)"                              // user information
      R"((?:\[[0-9A-Fa-f:.]+(?:%[^\]\s]+)?\])"           // bracketed IPv6
      R"(|(?:\d{1,3}(?:\.\d{1,3}){3}))"                  // IPv4
      R"(|localhost)"
      R"(|(?:[\pL\pN](?:[\pL\pN_-]*[\pL\pN])?)"          // a label ...
      R"((?:\.[\pL\pN](?:[\pL\pN_-]*[\pL\pN])?)*\.?)))"  // ... and the others
      R"((?::\d{1,5})?)"                                 // port
      R"((?:[/?#]\S*)?$)");                              // path, query, fragment
  return re;
}

bool validIPv4(std::string_view host) {
  unsigned char buf[4];
  return inet_pton(AF_INET, std::string(host).c_str(), buf) == 1;
}

// Expects a host that starts with '['. Brackets and zone are removed first, since inet_pton takes
// the bare address: "[fe80::1%eth0]" is checked as "fe80::1".
bool validBracketedIPv6(std::string_view host) {
  std::string inner(host.substr(1, host.size() - 2));
  if (const size_t zone = inner.find('%'); zone != std::string::npos) inner.resize(zone);
  unsigned char buf[16];
  return inet_pton(AF_INET6, inner.c_str(), buf) == 1;
}

bool allDigitsAndDots(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

// Quick size checks come first, then the checks on the parsed parts, then the full pattern. A text
// must pass them all.
bool isValidFieldURL(std::string_view text) {
  if (text.size() < kMinURLBytes || textfmt::runeCount(text) > kMaxURLChars || text.starts_with('.')) return false;
  std::string candidate(text);
  // Without this prefix "example.com:8080" would be read as a path with no host. Only the parsed
  // copy is changed; the final match uses the text as given.
  if (text.find(':') != std::string_view::npos && text.find("://") == std::string_view::npos) {
    candidate = "http://" + candidate;
  }
  const ParsedURL parsed = parseURL(candidate);
  if (parsed.hasAuthority && !parsed.host.empty()) {
    if (parsed.host.starts_with('.')) return false;
    if (parsed.host.starts_with('[') && !validBracketedIPv6(parsed.host)) return false;
    if (allDigitsAndDots(parsed.host) && !validIPv4(parsed.host)) return false;
  } else if (!parsed.path.empty() && parsed.path.find('.') == std::string::npos) {
    return false;
  }
  return RE2::FullMatch(text, urlPattern());
}

std::string urlHost(std::string_view text) {
  const size_t sep = schemeEnd(text);
  std::string_view rest;
  if (sep != std::string_view::npos) {
    rest = text.substr(sep + 3);
  } else if (text.starts_with("//")) {
    rest = text.substr(2);
  } else {
    return {};
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority);
}

std::string URLField::ColumnType(App&) const { return "TEXT DEFAULT '' NOT NULL"; }

Result<Any> URLField::PrepareValue(const Record&, const Any& raw) const { return textFieldValue(raw); }

// Empty texts are settled by Required before any URL check. The syntax check precedes the domain
// check, so a malformed URL is reported as such and not as a forbidden domain.
Status URLField::ValidateValue(const Context&, App&, const Record& record) const {
  const Any raw = record.GetRaw(Name);
  const std::string* v = raw.ifString();
  if (!v) return fail(unsupportedValueError());
  if (v->empty()) {
    if (Required) return fail(requiredError());
    return ok();
  }
  if (!isValidFieldURL(*v)) return fail(validation::newError("validation_invalid_url", "Must be a valid url"));
  if (!isDomainAllowed(urlHost(*v), ExceptDomains, OnlyDomains)) {
    return fail(validation::newError("validation_url_domain_not_allowed", "Url domain is not allowed"));
  }
  return ok();
}

Status URLField::ValidateSettings(const Context&, App&, const Collection&) const {
  SettingsErrors errs;
  errs.checkCommon(*this, &Help);
  checkDomainLists(errs, ExceptDomains, OnlyDomains, false);
  return errs.result();
}

// Writes the same keys that LoadSettings reads; the two must change together.
Any::Map URLField::SettingsMap() const {
  Any::Map out;
  writeBaseSettings(out);
  out.insert_or_assign("help", Any(Help));
  out.insert_or_assign("exceptDomains", stringListToAny(ExceptDomains));
  out.insert_or_assign("onlyDomains", stringListToAny(OnlyDomains));
  out.insert_or_assign("required", Any(Required));
  return out;
}

// An absent key leaves its setting alone, while a JSON null empties a domain list.
Status URLField::LoadSettings(const Any::Map& object) {
  const SettingsReader in(object);
  QS_TRY(readBaseSettings(in));
  QS_TRY(in.read("help", Help));
  QS_TRY(in.read("exceptDomains", ExceptDomains));
  QS_TRY(in.read("onlyDomains", OnlyDomains));
  QS_TRY(in.read("required", Required));
  return ok();
}

FieldPtr URLField::Clone() const { return std::make_shared<URLField>(*this); }

}  // namespace qs::core
