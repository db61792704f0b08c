#pragma once

// Password reset of auth records: a request mails a reset token (204
// whether or not the address belongs to a record, at most one mail per
// record in two minutes), the confirmation sets the new password, which
// ends every token the record held before.

#include "framework/core/app.h"
#include "framework/core/record.h"
#include "framework/core/request_event.h"
#include "framework/tools/errors/error.h"

namespace qs::apis {

// POST /api/collections/{collection}/request-password-reset: 204.
[[nodiscard]] Status recordRequestPasswordReset(core::RequestEvent& e);
// Mails the record a password reset link as a reset request does, under
// the same resend guard, on the background mail sender, at once: not tied
// to a transaction of `app`, so a caller whose own request is refused (and
// rolls back) still gets it sent.
void mailPasswordReset(const core::AppPtr& app, const core::Record& record);

// POST /api/collections/{collection}/confirm-password-reset: 204.
[[nodiscard]] Status recordConfirmPasswordReset(core::RequestEvent& e);

}  // namespace qs::apis
