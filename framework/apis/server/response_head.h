#pragma once

// Pieces of a response head shared by both protocols: reason phrases, the
// Date value, and the checks that keep a handler's header from breaking
// the framing of the response.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qs::apis::server {

// The reason phrase of a status ("Not Found"); "" for codes without one.
[[nodiscard]] std::string_view reasonPhrase(int status);
// "HTTP/1.1 404 Not Found\r\n" appended to `out`.
void appendStatusLine(std::string& out, int status);

// The current time as a Date header value ("Mon, 02 Jan 2006 15:04:05 GMT"),
// formatted once per second per thread.
[[nodiscard]] std::string_view httpDateNow();

// Whether `name` is a header field name (a token).
[[nodiscard]] bool validHeaderName(std::string_view name);
// Whether `value` can go into a header as it is: no CR, LF or NUL.
[[nodiscard]] bool validHeaderValue(std::string_view value);

// A Content-Length value: a non-negative decimal number and nothing else.
[[nodiscard]] std::optional<int64_t> parseContentLength(std::string_view text);

// Statuses whose responses carry no body.
[[nodiscard]] inline bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

}  // namespace qs::apis::server
