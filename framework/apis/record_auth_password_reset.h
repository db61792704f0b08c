#pragma once

// Password reset of auth records: a request mails a reset token (204
// whether or not the address belongs to a record, at most one mail per
// record in two minutes), the confirmation sets the new password, which
// ends every token the record held before.

#include "framework/core/request_event.h"
#include "framework/tools/errors/error.h"

namespace qs::apis {

// POST /api/collections/{collection}/request-password-reset: 204.
[[nodiscard]] Status recordRequestPasswordReset(core::RequestEvent& e);
// POST /api/collections/{collection}/confirm-password-reset: 204.
[[nodiscard]] Status recordConfirmPasswordReset(core::RequestEvent& e);

}  // namespace qs::apis
