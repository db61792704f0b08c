#pragma once

// The header rule of a function's outbound requests. Which addresses a
// request may reach is the webhook transport's guard
// (appwebhook::blockedDestinationSocket), shared so both kinds of outbound
// request refuse the same addresses.

#include <string_view>

namespace tavix::appfunction {

// Whether a function may set a request header of that name.
[[nodiscard]] bool safeOutboundHeader(std::string_view name);

}  // namespace tavix::appfunction
