#pragma once

// The session cookie and the token it carries.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "framework/tools/router/cookie.h"
#include "framework/tools/router/http.h"

namespace tavix::appsession {

inline constexpr const char* kSessionCookie = "__tavix_session";

using SystemTime = std::chrono::system_clock::time_point;

// The token of an "Authorization" value: after a "Bearer " of any letter
// case when the value is longer than that, else the whole value.
[[nodiscard]] std::string bearerToken(std::string_view authorization);

// The "exp" claim of a token, read without checking the signature again (the
// caller has checked it): a number (its fraction dropped) or a text of
// decimal digits, seconds since the epoch.
[[nodiscard]] std::optional<SystemTime> tokenExpiry(std::string_view token);

// Whether the browser reached us over HTTPS: a TLS connection or an
// "X-Forwarded-Proto" of "https" in any letter case.
[[nodiscard]] bool viaHTTPS(const qs::router::Request& request);

// The session cookie with the token until `expiry`; Max-Age counts the whole
// seconds from `now` and is left out when that is not positive.
[[nodiscard]] qs::router::Cookie sessionCookie(std::string token, SystemTime expiry, SystemTime now, bool secure);
// The cookie that makes the browser drop the session at once.
[[nodiscard]] qs::router::Cookie clearedSessionCookie(bool secure);

// The value of the first well-formed cookie of that name in the request's
// "Cookie" headers; none when there is none.
[[nodiscard]] std::optional<std::string> requestCookie(const qs::router::Header& headers, std::string_view name);

// RFC 3339 with whole seconds and the server's offset ("Z" under UTC).
[[nodiscard]] std::string formatLocalRFC3339(SystemTime t);

}  // namespace tavix::appsession
