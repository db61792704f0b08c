#pragma once

// Sign-up hardening: the guards on the create requests of `users` and
// `waitlist`, the redemption of a waitlist entry by the account that proves
// it owns the address, the invitation mail, and Google sign-in from the
// environment.

#include <functional>
#include <memory>
#include <string_view>

#include "framework/core/app.h"
#include "framework/core/record.h"
#include "internal/control/waitlist_queue.h"

namespace tavix::control {

// Every privileged account field at its neutral value; `oauth2` keeps the
// `verified` value the framework's OAuth2 sign-up set.
void resetPublicSignupPrivileges(qs::core::Record& account, bool oauth2);
void resetPublicWaitlistInvitation(qs::core::Record& entry);

void hardenSignup(qs::core::App& app, std::shared_ptr<WaitlistCaptureQueue> queue);
void hardenWaitlistCreate(qs::core::App& app);
// Runs an invitation mail's work; by default on the process's task pool.
using InviteDispatch = std::function<void(std::function<void()>)>;
void sendInviteEmails(qs::core::App& app, InviteDispatch dispatch = {});
// The waitlist entry of an address is spent when an account of that
// address (in any letter case) becomes verified, by whichever way it does,
// in the transaction of that save; creating an unverified account spends
// nothing.
void redeemWaitlist(qs::core::App& app);
void configureOAuth(qs::core::App& app);

// The waitlist entry of an address, compared without regard to letter case
// (as the waitlist's unique index compares), optionally only when invited.
[[nodiscard]] qs::core::RecordPtr findWaitlistEntry(qs::core::App& app, std::string_view email, bool invitedOnly);

// The invitation page (an HTML fragment) for the web application address
// and the product's web domain.
[[nodiscard]] std::string invitationHTML(std::string_view webAppURL, std::string_view webDomain);

}  // namespace tavix::control
