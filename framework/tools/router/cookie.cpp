/*
 * Builds the text of a "Set-Cookie" header from a Cookie. String is the entry point: it checks the
 * name first, then appends the value and the attributes in a fixed order. The helpers treat bad
 * input in two ways: values and paths are filtered byte by byte, while names, domains and dates
 * pass whole or not at all. No state is shared between calls.
 */
#include "framework/tools/router/cookie.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <ctime>

#include "framework/tools/router/http.h"

namespace qs::router {

namespace {

bool validName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!IsTokenByte(c)) return false;
  return true;
}

// Space and comma pass here; String puts quotes around a value that holds them. Dropping '"' keeps
// such a value from closing its own quotes.
bool validValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }
bool validPathByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != ';'; }

template <class Pred>
std::string keepBytes(const std::string& s, Pred ok) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s)
    if (ok(c)) out.push_back(static_cast<char>(c));
  return out;
}

bool isDomainName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  if (s[0] == '.') s.remove_prefix(1);
  char last = '.';
  bool sawLetter = false;
  int partLen = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      sawLetter = true;
      ++partLen;
    } else if (c >= '0' && c <= '9') {
      ++partLen;
    } else if (c == '-') {
      if (last == '.') return false;
      ++partLen;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (partLen > 63 || partLen == 0) return false;
      partLen = 0;
    } else {
      return false;
    }
    last = c;
  }
  if (last == '-' || partLen > 63) return false;
  return sawLetter;
}

bool validDomain(const std::string& d) {
  if (isDomainName(d)) return true;
  // Dotted IPv4 addresses have no letter, so they reach this second check.
  in_addr v4{};
  return inet_pton(AF_INET, d.c_str(), &v4) == 1;
}

// "Mon, 02 Jan 2006 15:04:05 GMT"; nullopt before the year 1601.
std::optional<std::string> httpDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r gives null when the year does not fit into tm_year.
  if (gmtime_r(&secs, &tm) == nullptr) return std::nullopt;
  if (tm.tm_year + 1900 < 1601) return std::nullopt;
  // Fixed English names: the process locale must not change the header.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string Cookie::String() const {
  if (!validName(Name)) return "";
  std::string out = Name;
  out.push_back('=');
  std::string value = keepBytes(Value, validValueByte);
  // Tested after filtering: `a b` becomes `"a b"`, but an empty value stays bare even with Quoted
  // set.
  if (!value.empty() && (Quoted || value.find_first_of(" ,") != std::string::npos)) {
    out += '"' + value + '"';
  } else {
    out += value;
  }
  if (!Path.empty()) out += "; Path=" + keepBytes(Path, validPathByte);
  if (!Domain.empty() && validDomain(Domain)) {
    out += "; Domain=";
    // ".example.com" is written as "example.com".
    out += Domain[0] == '.' ? Domain.substr(1) : Domain;
  }
  if (Expires) {
    if (auto date = httpDate(*Expires)) out += "; Expires=" + *date;
  }
  if (MaxAge > 0) {
    out += "; Max-Age=" + std::to_string(MaxAge);
  } else if (MaxAge < 0) {
    out += "; Max-Age=0";
  }
  if (HttpOnly) out += "; HttpOnly";
  if (Secure) out += "; Secure";
  switch (SameSite) {
    case SameSiteMode::Lax: out += "; SameSite=Lax"; break;
    case SameSiteMode::Strict: out += "; SameSite=Strict"; break;
    case SameSiteMode::None: out += "; SameSite=None"; break;
    case SameSiteMode::Unset:
    case SameSiteMode::Default: break;
  }
  if (Partitioned) out += "; Partitioned";
  return out;
}

}  // namespace qs::router
