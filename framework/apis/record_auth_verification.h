#pragma once

// E-mail verification of auth records: a request mails a verification
// token (204 whether or not the address belongs to a record), the
// confirmation marks the record verified. A resend guard in the app store
// keeps a record from getting more than one such mail in two minutes.

#include <chrono>
#include <string>
#include <string_view>

#include "framework/core/request_event.h"
#include "framework/tools/errors/error.h"

namespace qs::apis {

// The resend guards' app-store key prefixes; a key is the prefix, the
// collection id and the record id.
inline constexpr std::string_view kVerificationGuardPrefix = "@limitVerificationEmail_";
inline constexpr std::string_view kPasswordResetGuardPrefix = "@limitPasswordResetEmail_";

[[nodiscard]] std::string resendGuardKey(std::string_view prefix, std::string_view collectionId,
                                         std::string_view recordId);

// How long a resend guard lasts: 120 s. Replaced by tests, which get the
// previous value back.
std::chrono::milliseconds setResendGuardDuration(std::chrono::milliseconds duration);
[[nodiscard]] std::chrono::milliseconds resendGuardDuration();

// POST /api/collections/{collection}/request-verification: 204.
[[nodiscard]] Status recordRequestVerification(core::RequestEvent& e);
// POST /api/collections/{collection}/confirm-verification: 204.
[[nodiscard]] Status recordConfirmVerification(core::RequestEvent& e);

}  // namespace qs::apis
