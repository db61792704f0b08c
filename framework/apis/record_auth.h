#pragma once

// The sign-in routes of auth collections under
// /api/collections/{collection}: the listing of the sign-in methods, the
// password sign-in, the token refresh and the impersonation of a record by
// a superuser. Every sign-in ends in the auth response, which checks the
// superuser IP list and the collection's auth rule, runs the OnRecordAuthRequest
// hooks and the multi-factor gate, remembers the device and answers with
// the token and the enriched record.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "framework/core/app.h"
#include "framework/core/collection.h"
#include "framework/core/record.h"
#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/router/router.h"

namespace qs::apis {

// The sign-in method names the auth response, the MFA records and the auth
// event carry; refresh and impersonation pass the empty method, which
// skips the multi-factor gate and the new-device alert.
inline constexpr std::string_view kAuthMethodPassword = "password";
inline constexpr std::string_view kAuthMethodOTP = "otp";
inline constexpr std::string_view kAuthMethodOAuth2 = "oauth2";

// Returned by the auth response after it answered 401 {"mfaId": ...}: the
// first factor passed and a second one is required.
inline constexpr Sentinel ErrMFARequired{"mfa required"};

// Adds the auth routes to the /api group: the collection routes inside a
// sub-group /collections/{collection}, each behind its collection-path
// rate limit (and then its guard).
void bindRecordAuthApi(const core::AppPtr& app, router::RouterGroup<core::RequestEvent>& group);

// The auth collection named (by name or id) by the path parameter
// "collection"; 404 "Missing or invalid auth collection context." when
// there is none or it is no auth collection.
[[nodiscard]] Result<core::CollectionConstPtr> findAuthCollection(core::RequestEvent& e);

// What a sign-in writes once it completes, that is once the multi-factor
// gate let it through (never for a first factor answered 401): called with
// the request's app, the signed-in record and the method of the first
// factor that this sign-in completed ("" when it needed no second one),
// and writes in a transaction of its own when it writes at all. It
// returns the record saved anew, or null when it saved nothing; a record
// whose token key it renewed gets its token made again. A failure refuses
// the sign-in (400 "Failed to authenticate.").
using SignInCompletion =
    std::function<Result<core::RecordPtr>(core::App& app, const core::RecordPtr& record, std::string_view firstFactor)>;

// Issues a new refreshable auth token for the record and answers with it
// through recordAuthResponse. `meta` may be null (no "meta" key).
[[nodiscard]] Status RecordAuthResponse(core::RequestEvent& e, const core::RecordPtr& authRecord,
                                        std::string_view authMethod, const Any& meta,
                                        const SignInCompletion& onComplete = {});

// The auth response with a token chosen by the caller: the superuser IP
// list, the auth rule, OnRecordAuthRequest and, unless a hook answered, the
// multi-factor gate (401 {"mfaId"} and ErrMFARequired when a second factor
// is needed), the record's enrichment, the new-device alert (with a
// method, when the collection enables it) and the 200 answer
// {"meta"?,"record","token"}, written once an enclosing transaction has
// committed.
[[nodiscard]] Status recordAuthResponse(core::RequestEvent& e, const core::RecordPtr& authRecord,
                                        const std::string& token, std::string_view authMethod, const Any& meta,
                                        const SignInCompletion& onComplete = {});

// Whether the requester may sign in as the record: a superuser only from
// an address of a non-empty superuser IP list (else 403), and the
// collection's auth rule, checked through `app` (a sign-in's transaction
// sees the records it wrote): 403 "The request doesn't satisfy the
// collection requirements to authenticate." when it refuses, or the API
// error the check raised.
[[nodiscard]] Status checkMayAuthenticate(core::RequestEvent& e, core::App& app, const core::RecordPtr& authRecord);

// The multi-factor gate: the id of a new MFA record when the method just
// passed is a first factor and a second one is required; "" when the
// sign-in may complete (MFA off or not wanted, no method, or the MFA
// record named by the "mfaId" query parameter or body field was completed
// by another method and is used up).
[[nodiscard]] Result<std::string> checkMFA(core::RequestEvent& e, const core::RecordPtr& authRecord,
                                           std::string_view authMethod);
// The gate as checkMFA, telling in `completedFirstFactor` the method of
// the MFA session a second factor used up ("" when none was).
[[nodiscard]] Result<std::string> checkMFA(core::RequestEvent& e, const core::RecordPtr& authRecord,
                                           std::string_view authMethod, std::string& completedFirstFactor);

// The MFA session a sign-in names: the "mfaId" query parameter, else the
// body field; "" when neither is given. A body that cannot be read is an
// error.
[[nodiscard]] Result<std::string> requestMFAId(core::RequestEvent& e);

// Whether the collection's MFA rule selects the record (an empty rule
// selects every record).
[[nodiscard]] Result<bool> wantsMFA(core::RequestEvent& e, const core::RecordPtr& authRecord);

// Remembers the device of the sign-in as an auth origin of the record and
// mails the new-device alert when the record had signed in from other
// devices before; keeps the record's newest origins only.
[[nodiscard]] Status authAlert(core::RequestEvent& e, const core::RecordPtr& authRecord);

// The device fingerprint of a client IP and User-Agent, and the User-Agent
// as the fingerprint and the alert text use it (cut to 200 bytes plus
// "..." when longer).
[[nodiscard]] std::string authOriginUserAgent(std::string_view userAgent);
[[nodiscard]] std::string authOriginFingerprint(std::string_view clientIP, std::string_view userAgent);

// The route handlers.
[[nodiscard]] Status recordAuthMethods(core::RequestEvent& e);
[[nodiscard]] Status recordAuthWithPassword(core::RequestEvent& e);
[[nodiscard]] Status recordAuthRefresh(core::RequestEvent& e);
[[nodiscard]] Status recordAuthImpersonate(core::RequestEvent& e);

// The record whose identity field `fieldName` (one of the collection's
// identity fields, with a unique index over that column alone) holds
// `identity`, compared without regard to case when the index collates
// NOCASE; sqldb::ErrNoRows when none does.
[[nodiscard]] Result<core::RecordPtr> findRecordByIdentityField(core::App& app,
                                                                const core::CollectionConstPtr& collection,
                                                                std::string_view fieldName,
                                                                std::string_view identity);

// Spends about the time of a password check against one of the
// collection's records, so that an unknown identity answers no faster
// than a wrong password.
void dummyPasswordCheck(core::App& app, const core::CollectionConstPtr& collection);

// How long the sign-in waits for the new-device alert mail before it gives
// up on it (the mail itself still goes on); 15 s. Replaced by tests, which
// get the previous value back.
std::chrono::milliseconds setAuthAlertMailWait(std::chrono::milliseconds wait);

}  // namespace qs::apis
