/*
 * Turns a request path into a redirect target; for example "//host/a" becomes "/host/a", and "//"
 * becomes "/".
 */
#include "framework/apis/safe_redirect.h"

namespace qs::apis {

namespace {
bool isPathSlash(char c) { return c == '/' || c == '\\'; }
}  // namespace

std::string safeRedirectPath(std::string_view path) {
  for (char c : path) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters,
    // sending every UTF-8 path to "/".
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return "/";
  }
  if (path.size() > 1 && isPathSlash(path[0]) && isPathSlash(path[1])) {
    while (!path.empty() && isPathSlash(path.front())) path.remove_prefix(1);
    return "/" + std::string(path);
  }
  return std::string(path);
}

}  // namespace qs::apis
