#pragma once

// Sign-in with a one-time password mailed to the record's address: the
// request issues the code (and answers alike whether or not the address
// belongs to a record), the sign-in takes it once, under an attempt
// limit per record and client address.

#include <string_view>

#include "framework/core/request_event.h"
#include "framework/tools/errors/error.h"

namespace qs::apis {

// The attempt limiter of a record's codes: its id is this prefix and the
// record id; 5 attempts per client address in 180 seconds, whatever the
// rate-limit settings say.
inline constexpr std::string_view kOTPAttemptsLimiterPrefix = "@qs_otp_";
inline constexpr int64_t kOTPAttemptsWindowSeconds = 180;
inline constexpr int64_t kOTPMaxAttempts = 5;
// Live codes a record may hold before further requests hand back the
// newest one instead of mailing another (outside development mode).
inline constexpr size_t kMaxLiveOTPs = 10;

// POST /api/collections/{collection}/request-otp: 200 {"otpId"}.
[[nodiscard]] Status recordRequestOTP(core::RequestEvent& e);
// POST /api/collections/{collection}/auth-with-otp: the auth response.
[[nodiscard]] Status recordAuthWithOTP(core::RequestEvent& e);

}  // namespace qs::apis
