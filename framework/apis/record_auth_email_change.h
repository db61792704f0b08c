#pragma once

// Changing an auth record's e-mail address in two steps: the signed-in
// record asks for the change and a confirmation token goes to the new
// address; the holder of that token and the record's password confirms,
// and the record takes the new address as verified.

#include "framework/core/request_event.h"
#include "framework/tools/errors/error.h"

namespace qs::apis {

// POST /api/collections/{collection}/request-email-change: 204 once the
// mail went out (its client's connect and answer deadlines bound the
// wait).
[[nodiscard]] Status recordRequestEmailChange(core::RequestEvent& e);
// POST /api/collections/{collection}/confirm-email-change: 204.
[[nodiscard]] Status recordConfirmEmailChange(core::RequestEvent& e);

}  // namespace qs::apis
