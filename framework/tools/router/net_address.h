#pragma once

// Network address texts: "host:port" splitting and the expanded form of
// an IP address.

#include <optional>
#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::router {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or "[v6%zone]:port" (the port may be
// empty); a missing port, a stray bracket or a colon too many is an
// error ("address X: missing port in address").
[[nodiscard]] Result<HostPort> SplitHostPort(std::string_view hostport);

// The address in expanded form: IPv4 dotted-decimal, IPv6 as eight groups
// of four lower-case hexadecimal digits (with "%zone" when it has one);
// nullopt when the text is no IP address.
[[nodiscard]] std::optional<std::string> ExpandedIP(std::string_view text);

// The host of a "host:port" peer address in expanded form, or "invalid IP"
// when it is no such address (a missing port included).
[[nodiscard]] std::string RemoteIP(std::string_view remoteAddr);

}  // namespace qs::router
