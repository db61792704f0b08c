#pragma once

// The API layer's client-IP lists (superuser IPs, rate-limit exclusions,
// backup and file allow-lists) match as the trusted-proxy list of the
// request event does: one matcher serves them all.

#include "framework/tools/router/ip_list.h"

namespace qs::apis {

using router::isIPInList;

}  // namespace qs::apis
