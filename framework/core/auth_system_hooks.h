#pragma once

// The hooks that keep the auth system records consistent with the auth
// records they belong to, bound once per application object in this
// order: external auths, MFA, OTP, auth origins.

#include "framework/core/app.h"

namespace qs::core {

// Reference checks and cascades; the provider check; the unlinking of
// every provider (with a fresh token key) when an auth record becomes
// verified.
void registerExternalAuthHooks(App& app);
// Reference checks and cascades; deletion after a password change; the
// hourly "__qsMFACleanup__" job.
void registerMFAHooks(App& app);
// Reference checks and cascades; deletion after a token-key change; the
// hourly "__qsOTPCleanup__" job.
void registerOTPHooks(App& app);
// Reference checks and cascades; deletion after a password change.
void registerAuthOriginHooks(App& app);

}  // namespace qs::core
