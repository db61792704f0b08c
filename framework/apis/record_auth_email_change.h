#pragma once

// Changing an auth record's e-mail address in two steps: the signed-in
// record asks for the change and a confirmation token goes to the new
// address; the holder of that token and the record's password confirms,
// and the record takes the new address as verified.

#include <string_view>

#include "framework/core/request_event.h"
#include "framework/tools/errors/error.h"

namespace qs::apis {

// The resend guard of e-mail change mails: one per record in the
// resend-guard duration (resendGuardDuration), whatever the new address,
// so a signed-in record cannot make the app mail addresses of its choosing
// at will. The key is this prefix, the collection id and the record id.
inline constexpr std::string_view kEmailChangeGuardPrefix = "@limitEmailChangeEmail_";

// POST /api/collections/{collection}/request-email-change: 204 once the
// mail went out (its client's connect and answer deadlines bound the
// wait); 429 while the record's resend guard holds.
[[nodiscard]] Status recordRequestEmailChange(core::RequestEvent& e);
// POST /api/collections/{collection}/confirm-email-change: 204.
[[nodiscard]] Status recordConfirmEmailChange(core::RequestEvent& e);

}  // namespace qs::apis
