#include "framework/apis/record_auth_verification.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "framework/apis/record_auth.h"
#include "framework/apis/record_auth_confirm.h"
#include "framework/apis/record_auth_email_change.h"
#include "framework/apis/record_auth_verification_detail.h"
#include "framework/apis/response_helpers.h"
#include "framework/core/collection.h"
#include "framework/core/record_mails.h"
#include "framework/tools/validation/rules.h"
#include "framework/tools/validation/validation.h"

namespace qs::apis {

namespace authflows_detail {

std::atomic<int64_t>& resendGuardMillis() {
  static std::atomic<int64_t> millis{120000};
  return millis;
}

constexpr std::string_view kVerificationTokenKind = "verification";

// The body of a verification confirmation.
struct ConfirmVerificationForm final : router::BindDestination {
  std::string Token;
  // The token's record, found by validate() so the handler does not look
  // it up again; set whenever validate() succeeds.
  core::RecordPtr TokenRecord;

  void DescribeFields(router::FormFields& f) override { f.Field("token", "", Token); }

  // The token must carry an address, be a verification token of this
  // collection and name the record's current address (a token mailed
  // before the address changed proves nothing about the new one).
  [[nodiscard]] Status validate(core::App& app, const core::Collection& collection) {
    validation::Errors errs;
    validation::setIf(errs, "token",
                      validation::firstFailure({
                          [&] { return validation::required(Any(Token)); },
                          [&]() -> std::optional<Error> {
                            const std::string email = unverifiedClaimText(Token, "email");
                            if (email.empty()) {
                              return validation::newError("validation_invalid_token_claims",
                                                          "Missing email token claim.");
                            }
                            auto record = tokenRecord(app, collection, Token, kVerificationTokenKind);
                            if (!record) return record.error();
                            if ((*record)->Email() != email) {
                              return validation::newError(
                                  "validation_token_email_mismatch",
                                  "The record email doesn't match with the requested token claims.");
                            }
                            TokenRecord = std::move(*record);
                            return std::nullopt;
                          },
                      }));
    return validation::toStatus(errs);
  }
};

Status requestVerificationFinal(core::RecordRequestVerificationRequestEvent& ev) {
  core::RequestEvent& e = *ev.Req;
  if (!ev.Record || ev.Record->Verified()) return e.NoContent(204);

  const std::string guard = resendGuardKey(kVerificationGuardPrefix, ev.Collection->Id, ev.Record->Id);
  fireAfterCommit(e.App, [record = ev.Record->Clone(), guard](const core::AppPtr& root) {
    // The guard goes up before the mail, in one step with its check:
    // requests that all passed the check in the handler together still
    // send one mail.
    if (!claimTimedStoreKey(root, guard, resendGuardDuration())) return;
    // A failed mail keeps the guard all the same: a server that refuses
    // mails must not be asked again at every request.
    if (auto st = core::SendRecordVerification(*root, record); !st) {
      root->Logger().Error("Failed to send verification email", {{"error", st.error()}});
    }
  });
  return execAfterSuccessTx(true, *e.App, [&e] { return e.NoContent(204); });
}

}  // namespace authflows_detail

std::string resendGuardKey(std::string_view prefix, std::string_view collectionId, std::string_view recordId) {
  std::string key(prefix);
  key += collectionId;
  key += recordId;
  return key;
}

std::chrono::milliseconds setResendGuardDuration(std::chrono::milliseconds duration) {
  return std::chrono::milliseconds(authflows_detail::resendGuardMillis().exchange(duration.count()));
}

std::chrono::milliseconds resendGuardDuration() {
  return std::chrono::milliseconds(authflows_detail::resendGuardMillis().load());
}

Status recordRequestVerification(core::RequestEvent& e) {
  QS_ASSIGN_OR_RETURN(auto collection, findAuthCollection(e));
  if (collection->Name == core::kSuperusersCollectionName) {
    return fail(e.BadRequestError("All superusers are verified by default."));
  }

  authflows_detail::EmailForm form;
  QS_TRY(authflows_detail::bindBodyForm(e, form));
  if (auto st = form.validate(); !st) return fail(authflows_detail::invalidForm(e, st.error()));

  // From here on every way out answers 204: the answer must not tell
  // whether the address belongs to a record. Misses reach the log only.
  auto record = e.App->FindAuthRecordByEmail(collection, form.Email);
  if (!record) {
    QS_TRY(e.NoContent(204));
    return fail(Error::wrap(fmt::format("failed to fetch {} record with email {}", collection->Name, form.Email),
                            record.error()));
  }
  const std::string guard =
      resendGuardKey(kVerificationGuardPrefix, collection->Id, (*record)->Id);
  if (!(*record)->Verified() && e.App->Store().Has(guard)) {
    QS_TRY(e.NoContent(204));
    return fail("try again later - you've already requested a verification email");
  }

  core::RecordRequestVerificationRequestEvent event;
  event.Req = &e;
  event.Collection = authflows_detail::eventCollection(collection);
  event.Record = *record;
  return e.App->OnRecordRequestVerificationRequest().Trigger(event, authflows_detail::requestVerificationFinal);
}

Status recordConfirmVerification(core::RequestEvent& e) {
  QS_ASSIGN_OR_RETURN(auto collection, findAuthCollection(e));
  if (collection->Name == core::kSuperusersCollectionName) {
    return fail(e.BadRequestError("All superusers are verified by default."));
  }

  authflows_detail::ConfirmVerificationForm form;
  QS_TRY(authflows_detail::bindBodyForm(e, form));
  if (auto st = form.validate(*e.App, *collection); !st) return fail(authflows_detail::invalidForm(e, st.error()));

  const bool wasVerified = form.TokenRecord->Verified();
  core::RecordConfirmVerificationRequestEvent event;
  event.Req = &e;
  event.Collection = authflows_detail::eventCollection(collection);
  event.Record = std::move(form.TokenRecord);
  return e.App->OnRecordConfirmVerificationRequest().Trigger(
      event, [wasVerified](core::RecordConfirmVerificationRequestEvent& ev) -> Status {
        core::RequestEvent& req = *ev.Req;
        if (!ev.Record) return fail(req.BadRequestError("Invalid or expired verification token."));
        if (!wasVerified) {
          // The link proves the address, not who chose the password: it
          // stays, remembered as chosen before the proof, so that the
          // first sign-in that proves the address without it (a code, a
          // provider) ends it. Confirmed signed in with it, holder and
          // owner are one. The token key is renewed either way: sessions
          // from before the proof end, and a confirmation of the same
          // token that arrived together with this one finds it gone, so a
          // token serves once. A collection without password sign-in has
          // no use for the password at all.
          const bool passwordSignIn = ev.Collection->PasswordAuth.Enabled;
          const bool shown = passwordSignIn && authflows_detail::isSignedInRecord(req, *ev.Record);
          ev.Record->SetVerified(true);
          if (passwordSignIn) {
            ev.Record->RefreshTokenKey();
          } else {
            ev.Record->SetRandomPassword();  // renews the token key too
          }
          QS_TRY(authflows_detail::saveWhileTokenHolds(
              req, ev.Record, "Invalid or expired verification token.",
              "An error occurred while saving the verified state.",
              passwordSignIn && !shown ? authflows_detail::PasswordAfterConfirm::kUnproven
                                       : authflows_detail::PasswordAfterConfirm::kOwner));
        }
        auto& store = authflows_detail::rootApp(req.App)->Store();
        store.Remove(resendGuardKey(kVerificationGuardPrefix, ev.Collection->Id, ev.Record->Id));
        // An e-mail change asked for before the proof ended with the token
        // key: its owner may ask again at once.
        if (!wasVerified) store.Remove(resendGuardKey(kEmailChangeGuardPrefix, ev.Collection->Id, ev.Record->Id));
        return execAfterSuccessTx(true, *req.App, [&req] { return req.NoContent(204); });
      });
}

}  // namespace qs::apis
