/*
 * Refuses, in any letter case, the outbound header names that set the host, frame the message or
 * steer the connection or proxy, so a function cannot override them.
 */
#include "internal/appfunction/fetch_guard.h"

#include <string>

#include "framework/tools/textfmt/textfmt.h"

namespace tavix::appfunction {

bool safeOutboundHeader(std::string_view name) {
  if (name.empty() || name.find_first_of("\r\n") != std::string_view::npos) return false;
  const std::string lower = qs::textfmt::toLowerAscii(name);
  return lower != "host" && lower != "connection" && lower != "content-length" && lower != "proxy-connection" &&
         lower != "transfer-encoding" && lower != "proxy-authorization";
}

}  // namespace tavix::appfunction
