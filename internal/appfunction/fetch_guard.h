#pragma once

// The address and header rules of a function's outbound requests.

#include <string_view>

struct sockaddr;

namespace tavix::appfunction {

// Whether a function may never reach the address: not a valid global
// unicast address, or inside a private, reserved, documentation, loopback,
// link-local (metadata) or multicast range. IPv4 addresses in IPv6-mapped
// form are judged as IPv4.
[[nodiscard]] bool blockedIP(std::string_view text);
[[nodiscard]] bool blockedSockaddr(const sockaddr* address);

// Whether a function may set a request header of that name.
[[nodiscard]] bool safeOutboundHeader(std::string_view name);

}  // namespace tavix::appfunction
