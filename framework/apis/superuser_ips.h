#pragma once

// qsSuperuserIPsWhitelist: superusers may come only from the addresses the
// settings list (when they list any).

#include "framework/apis/middleware_ids.h"

namespace qs::apis {

// A superuser request from a client IP outside a non-empty `superuserIPs`
// list gets 403 "You are not allowed to perform this request." (raw
// error "superuser IP is not whitelisted"); guests and other auth records
// are not checked.
[[nodiscard]] Middleware SuperuserIPsWhitelist();

}  // namespace qs::apis
