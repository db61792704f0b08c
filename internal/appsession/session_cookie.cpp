/*
 * Turns a verified token into the session cookie and finds it again in later requests. On minting,
 * bearerToken takes the token from the header, tokenExpiry reads its end and sessionCookie builds
 * the cookie; afterwards requestCookie picks it out of the request's cookies. Nothing here checks
 * a signature, so the caller must have the token verified. The result of viaHTTPS becomes the
 * Secure flag of both the setting and the clearing cookie.
 */
#include "internal/appsession/session_cookie.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "framework/tools/security/jwt.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/clock_range.h"

namespace tavix::appsession {

namespace {

using qs::textfmt::trimSpace;

// The characters a cookie name (an HTTP token) may hold.
bool isTokenChar(unsigned char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool isCookieValueChar(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// The value with one pair of surrounding double quotes removed; none when a
// byte is not allowed in a cookie value.
std::optional<std::string_view> cookieValue(std::string_view raw) {
  // A lone quote is too short to be a pair, so it stays and is refused below; two quotes give an
  // empty value.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (unsigned char c : raw) {
    if (!isCookieValueChar(c)) return std::nullopt;
  }
  return raw;
}

}  // namespace

std::string bearerToken(std::string_view authorization) {
  // "Bearer " has 7 characters, so "Bearer abc" gives "abc", while the bare word with its blank
  // comes back whole.
  if (authorization.size() > 7 && qs::textfmt::equalFoldAscii(authorization.substr(0, 7), "Bearer ")) {
    return std::string(authorization.substr(7));
  }
  return std::string(authorization);
}

std::optional<SystemTime> tokenExpiry(std::string_view token) {
  const auto claims = qs::security::ParseUnverifiedJWT(token).claims;
  auto it = claims.find("exp");
  if (it == claims.end()) return std::nullopt;
  int64_t seconds = 0;
  if (it->second.isNumber()) {
    const double v = it->second.numberAsDouble();
    // Must come before the cast: converting a NaN or a double beyond the range of int64_t is
    // undefined behaviour.
    if (!std::isfinite(v) || std::fabs(v) > 1e15) return std::nullopt;
    seconds = static_cast<int64_t>(std::trunc(v));
  } else if (it->second.isString()) {
    const std::string& text = it->second.asString();
    // At most 15 digits and no sign, so std::stoll below can neither overflow nor throw.
    if (text.empty() || text.size() > 15 || text.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    seconds = std::stoll(text);
  } else {
    return std::nullopt;
  }
  // An expiry the clock cannot hold (past the year 2262) is no expiry.
  return qs::types::clockTime(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
}

bool viaHTTPS(const qs::router::Request& request) {
  return request.TLS || qs::textfmt::equalFoldAscii(request.Headers.Get("X-Forwarded-Proto"), "https");
}

qs::router::Cookie sessionCookie(std::string token, SystemTime expiry, SystemTime now, bool secure) {
  // Rounds toward zero: 90.9 seconds left count as 90.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(expiry - now).count();
  return qs::router::Cookie{
      .Name = kSessionCookie,
      .Value = std::move(token),
      .Path = "/",
      .Expires = expiry,
      .MaxAge = left > 0 ? static_cast<int>(std::min<int64_t>(left, INT32_MAX)) : 0,
      .Secure = secure,
      .HttpOnly = true,
      .SameSite = qs::router::SameSiteMode::Lax,
  };
}

// Name and path must equal those of sessionCookie, or the browser would keep the old cookie. A
// negative MaxAge is written as "Max-Age=0", whereas 0 would leave the attribute out.
qs::router::Cookie clearedSessionCookie(bool secure) {
  return qs::router::Cookie{
      .Name = kSessionCookie,
      .Path = "/",
      .Expires = SystemTime{},
      .MaxAge = -1,
      .Secure = secure,
      .HttpOnly = true,
      .SameSite = qs::router::SameSiteMode::Lax,
  };
}

std::optional<std::string> requestCookie(const qs::router::Header& headers, std::string_view name) {
  const auto* lines = headers.Values("Cookie");
  if (!lines) return std::nullopt;
  for (const std::string& line : *lines) {
    std::string_view rest = line;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view part = trimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t eq = part.find('=');
      const std::string_view key = part.substr(0, eq);
      // A part without "=" has no value and is skipped, even when its text is the name.
      if (key != name || eq == std::string_view::npos) continue;
      bool validName = !key.empty();
      for (unsigned char c : key) validName = validName && isTokenChar(c);
      if (!validName) continue;
      // A value with a forbidden byte does not end the search; a later cookie of the same name can
      // still match.
      if (auto value = cookieValue(part.substr(eq + 1))) return std::string(*value);
    }
  }
  return std::nullopt;
}

std::string formatLocalRFC3339(SystemTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&secs, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // An offset of -12600 gives "-03:30": 12600 / 3600 is 3, and the remaining 1800 seconds are 30
  // minutes.
  const long abs = offset < 0 ? -offset : offset;
  out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 3600, (abs % 3600) / 60);
  return out;
}

}  // namespace tavix::appsession
