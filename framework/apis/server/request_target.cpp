/*
 * Splits a request target into path, query and host. parseRequestTarget first rejects empty
 * targets and raw control bytes, then tries the tunnel form, the lone asterisk and the absolute
 * form in that order. What remains of an absolute target after its authority goes through the same
 * query split and path decoding as an origin target. validHostHeader checks the tunnel authority
 * and can be called on its own for a Host value.
 */
#include "framework/apis/server/request_target.h"

#include "framework/tools/router/url_path.h"

namespace qs::apis::server {

namespace {

// Looks at the bytes before decoding, so an escaped space such as %20 passes while a raw one
// fails. The unsigned char keeps bytes from 0x80 up from turning negative and counting as
// controls.
bool targetHasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == ' ') return true;
  }
  return false;
}

}  // namespace

Result<RequestTarget> parseRequestTarget(std::string_view target, bool isConnect) {
  RequestTarget out;
  if (target.empty() || targetHasControl(target)) return fail("invalid request target");
  if (isConnect && target.front() != '/') {
    // "host:port" of a tunnel request.
    if (target.find('/') != std::string_view::npos || !validHostHeader(target)) {
      return fail("invalid request target");
    }
    out.host = std::string(target);
    return out;
  }
  if (target == "*") {
    out.path = "*";
    return out;
  }
  std::string_view rest = target;
  if (target.front() != '/') {
    // Absolute form: scheme "://" authority [path].
    size_t colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0) return fail("invalid request target");
    for (char c : target.substr(0, colon)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                c == '-' || c == '.';
      if (!ok) return fail("invalid request target");
    }
    rest = target.substr(colon + 3);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    out.host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // The query is cut off before the path is decoded, so an escaped question mark (%3F) stays part
  // of the path. The query itself is kept undecoded.
  size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  if (q != std::string_view::npos) out.rawQuery = std::string(rest.substr(q + 1));
  auto path = router::unescapePath(rawPath);
  if (!path) return fail("invalid URL escape in request target");
  out.path = std::move(*path);
  if (out.path.empty() && !out.host.empty()) out.path = "/";
  return out;
}

// An empty value passes. Brackets and colons are allowed for IPv6 literals such as "[::1]:80";
// slash, at sign, quotes, spaces and bytes outside ASCII are not.
bool validHostHeader(std::string_view host) {
  for (unsigned char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) {
      switch (c) {
        case '!': case '$': case '%': case '&': case '\'': case '(': case ')': case '*': case '+':
        case ',': case '-': case '.': case ':': case ';': case '=': case '[': case ']': case '_':
        case '~': ok = true; break;
        default: break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace qs::apis::server
