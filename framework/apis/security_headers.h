#pragma once

// qsSecurityHeaders: three headers every later response carries.

#include "framework/apis/middleware_ids.h"

namespace qs::apis {

// Sets X-XSS-Protection "1; mode=block", X-Content-Type-Options "nosniff"
// and X-Frame-Options "SAMEORIGIN", replacing earlier values.
[[nodiscard]] Middleware SecurityHeaders();

}  // namespace qs::apis
