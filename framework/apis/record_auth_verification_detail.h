#pragma once

// Pieces shared by the sign-in flows that mail a link or a code (one-time
// passwords, verification, password reset, e-mail change) and by the
// OAuth2 sign-in: reading and validating their bodies with the usual
// answers, the app that outlives a request's transaction, background work
// that starts only once that transaction has committed, and app-store keys
// that remove themselves after a while (resend guards and other
// short-lived entries).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/apis/record_auth.h"
#include "framework/apis/response_helpers.h"
#include "framework/core/app.h"
#include "framework/core/request_event.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/router/request_data.h"

namespace qs::apis::authflows_detail {

// The longest e-mail address and identity text the request bodies accept.
inline constexpr size_t kMaxEmailBytes = 255;

// Reads the body into the form; a failure answers 400 `kLoadingFailedMessage`
// unless the reader itself raised an API error, which is answered as it is.
[[nodiscard]] Status bindBodyForm(core::RequestEvent& e, router::BindDestination& form);

// The answer for a form that failed its rules: the error itself when it
// carries an API error, else 400 `message` with the field errors as data.
[[nodiscard]] Error invalidForm(const core::RequestEvent& e, const Error& err,
                                std::string_view message = kValidationFailedMessage);

// The body of the requests that mail an address: "email", required, at most
// 255 bytes, an address by its form.
struct EmailForm final : router::BindDestination {
  std::string Email;

  void DescribeFields(router::FormFields& f) override;
  [[nodiscard]] Status validate() const;
};

// The app that owns the database: the parent of a transaction-bound app,
// else the app itself. Work that outlives the request (mails, timers) must
// not hold a transaction's app.
[[nodiscard]] core::AppPtr rootApp(const core::AppPtr& app);

// Runs `fn` (which sends a mail and logs its failure) with the root app on
// the background mail sender: at once, or, when `app` is bound to a
// transaction, once that transaction has committed (not at all when it
// rolls back), so nothing is mailed for writes that never happened. A mail
// the sender's full queue cannot take is logged at error level.
void fireAfterCommit(const core::AppPtr& app, std::function<void(const core::AppPtr& root)> fn);

// Puts `key` with `value` into the app store and removes it again after
// `ttl`. The removal holds no reference to the app: an app that is gone by
// then has nothing left to remove.
void putTimedStoreValue(const core::AppPtr& app, const std::string& key, Any value, std::chrono::milliseconds ttl);

// A resend guard: claims `key` in the app store when no one holds it, as
// one step, so of requests that arrive together exactly one gets a claim,
// and removes it again after `ttl`. The claim's token, or none while the
// key is held.
[[nodiscard]] std::optional<int64_t> claimTimedStoreKey(const core::AppPtr& app, const std::string& key,
                                                        std::chrono::milliseconds ttl);
// Gives a claim back before its time (the mail it guarded was not sent).
// A key claimed anew since, after a confirmation removed it, stays.
void releaseTimedStoreKey(const core::AppPtr& app, const std::string& key, int64_t token);

// Runs `fn` on the timer thread once `delay` has passed; `fn` must be
// quick (it holds up the timers behind it). Timers still pending when the
// process ends never run.
void runAfter(std::chrono::milliseconds delay, std::function<void()> fn);

// The record of the collection that a token of `kind` ("verification",
// "passwordReset", "emailChange") was issued for, its signature and expiry
// checked; otherwise the field error of the token: "validation_invalid_token"
// or, for a record of another collection,
// "validation_token_collection_mismatch".
[[nodiscard]] Result<core::RecordPtr> tokenRecord(core::App& app, const core::Collection& collection,
                                                  std::string_view token, std::string_view kind);

// The hook events name a mutable collection; the cached one is handed over
// as it is (hook handlers read it, they must not change it).
[[nodiscard]] inline core::CollectionPtr eventCollection(const core::CollectionConstPtr& collection) {
  return std::const_pointer_cast<core::Collection>(collection);
}

// Whether the request is signed in as `record` (the same id and collection).
[[nodiscard]] bool isSignedInRecord(const core::RequestEvent& e, const core::Record& record);

// Marks a record that was not verified as proven by its address's owner,
// who has just shown the mailbox (a code mailed there) or a provider that
// vouches for the address: sessions opened before the proof end (the
// token key is renewed). The password is left alone: what becomes of it
// is settled when the sign-in completes (settleProvenAddress), and a link
// keeps it (see core/unproven_password.h).
void markAddressProven(core::Record& record);

// After a proof marked the record verified (saved in `tx`): remembers that
// its password was chosen before the proof, unless it was `shown` with it.
[[nodiscard]] Status notePasswordAtProof(core::App& tx, const core::Record& record, bool shown);

// The completion of a sign-in that proved the address without showing the
// password (a code mailed to the record's address, a provider): the
// password is the owner's when this sign-in showed it too (signed in as
// the record, `signedInAsRecord`, or a password first factor); otherwise a
// password chosen before the address was proven ends (replaced by a random
// one, which ends every session too), and so do the provider links made
// while it stood, which only its holder could make, all but the one this
// sign-in came through (`provider` and `providerId`, empty for a code).
[[nodiscard]] apis::SignInCompletion settleProvenAddress(bool signedInAsRecord, std::string provider = "",
                                                         std::string providerId = "");

// The completion of a password sign-in: one that completes a first factor
// which proved the address (a code, a provider) shows the password with
// that proof, so it is the owner's from then on.
[[nodiscard]] apis::SignInCompletion settleShownPassword();

// The claim of an (unverified) token as text; "" when absent.
[[nodiscard]] std::string unverifiedClaimText(std::string_view token, std::string_view claim);

}  // namespace qs::apis::authflows_detail
