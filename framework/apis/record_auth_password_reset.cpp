#include "framework/apis/record_auth_password_reset.h"

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "framework/apis/record_auth.h"
#include "framework/apis/record_auth_confirm.h"
#include "framework/apis/record_auth_verification.h"
#include "framework/apis/record_auth_verification_detail.h"
#include "framework/apis/response_helpers.h"
#include "framework/core/collection.h"
#include "framework/core/field_password.h"
#include "framework/core/record_mails.h"
#include "framework/tools/validation/rules.h"
#include "framework/tools/validation/validation.h"

namespace qs::apis {

namespace authflows_detail {

constexpr std::string_view kPasswordResetTokenKind = "passwordReset";
constexpr size_t kMaxResetPasswordBytes = 255;

// The shortest new password: the collection's password field's minimum
// when it sets one, else 1 (the field's own rules apply again on save).
size_t minResetPasswordLength(const core::Collection& collection) {
  auto field = std::dynamic_pointer_cast<const core::PasswordField>(collection.Fields.GetByName("password"));
  if (field && field->Min > 0) return static_cast<size_t>(field->Min);
  return 1;
}

// The body of a password reset confirmation.
struct ConfirmPasswordResetForm final : router::BindDestination {
  std::string Token;
  std::string Password;
  std::string PasswordConfirm;
  // The token's record, found by validate() so the handler does not look
  // it up again; set whenever validate() succeeds.
  core::RecordPtr TokenRecord;

  void DescribeFields(router::FormFields& f) override {
    f.Field("token", "", Token).Field("password", "", Password).Field("passwordConfirm", "", PasswordConfirm);
  }

  [[nodiscard]] Status validate(core::App& app, const core::Collection& collection) {
    validation::Errors errs;
    validation::setIf(errs, "token", validation::firstFailure({
                                         [&] { return validation::required(Any(Token)); },
                                         [&]() -> std::optional<Error> {
                                           auto record = tokenRecord(app, collection, Token, kPasswordResetTokenKind);
                                           if (!record) return record.error();
                                           TokenRecord = std::move(*record);
                                           return std::nullopt;
                                         },
                                     }));
    const size_t minLength = minResetPasswordLength(collection);
    validation::setIf(errs, "password",
                      validation::firstFailure({
                          [&] { return validation::required(Any(Password)); },
                          [&] { return validation::length(Any(Password), minLength, kMaxResetPasswordBytes); },
                      }));
    validation::setIf(errs, "passwordConfirm",
                      validation::firstFailure({
                          [&] { return validation::required(Any(PasswordConfirm)); },
                          [&]() -> std::optional<Error> {
                            if (PasswordConfirm == Password) return std::nullopt;
                            return validation::newError("validation_values_mismatch", "Values don't match.");
                          },
                      }));
    return validation::toStatus(errs);
  }
};

// Mails the reset link on the background sender once `app`'s
// transaction (if any) has committed.
void mailPasswordResetAfterCommit(const core::AppPtr& app, const core::Record& record) {
  const std::string guard = resendGuardKey(kPasswordResetGuardPrefix, record.Collection()->Id, record.Id);
  fireAfterCommit(app, [record = record.Clone(), guard](const core::AppPtr& root) {
    // The guard goes up before the mail, in one step with its check, as
    // for verification mails.
    auto claim = claimTimedStoreKey(root, guard, resendGuardDuration());
    if (!claim) return;
    if (auto st = core::SendRecordPasswordReset(*root, record); !st) {
      // No guard: the next request may try again at once.
      releaseTimedStoreKey(root, guard, *claim);
      root->Logger().Error("Failed to send password reset email", {{"error", st.error()}});
    }
  });
}

Status requestPasswordResetFinal(core::RecordRequestPasswordResetRequestEvent& ev) {
  core::RequestEvent& e = *ev.Req;
  if (!ev.Record) return e.NoContent(204);
  mailPasswordResetAfterCommit(e.App, *ev.Record);
  return execAfterSuccessTx(true, *e.App, [&e] { return e.NoContent(204); });
}

Status confirmPasswordResetFinal(core::RecordConfirmPasswordResetRequestEvent& ev, const std::string& token,
                                 const std::string& password) {
  core::RequestEvent& e = *ev.Req;
  if (!ev.Record) return fail(e.BadRequestError("Invalid or expired password reset token."));
  ev.Record->SetPassword(password);
  // The token reached the record's current address, which proves it.
  if (!ev.Record->Verified()) {
    const std::string email = unverifiedClaimText(token, "email");
    if (!email.empty() && email == ev.Record->Email()) ev.Record->SetVerified(true);
  }
  // Of confirmations of one token only the first to write sets a password:
  // that write renews the token key the others were checked against. A
  // password set through the mailbox is its owner's.
  QS_TRY(saveWhileTokenHolds(e, ev.Record, "Invalid or expired password reset token.", "Failed to set new password.",
                             PasswordAfterConfirm::kOwner));
  rootApp(e.App)->Store().Remove(resendGuardKey(kPasswordResetGuardPrefix, ev.Collection->Id, ev.Record->Id));
  return execAfterSuccessTx(true, *e.App, [&e] { return e.NoContent(204); });
}

}  // namespace authflows_detail

void mailPasswordReset(const core::AppPtr& app, const core::Record& record) {
  authflows_detail::mailPasswordResetAfterCommit(authflows_detail::rootApp(app), record);
}

Status recordRequestPasswordReset(core::RequestEvent& e) {
  QS_ASSIGN_OR_RETURN(auto collection, findAuthCollection(e));
  if (!collection->PasswordAuth.Enabled) {
    return fail(e.BadRequestError("The collection is not configured to allow password authentication."));
  }

  authflows_detail::EmailForm form;
  QS_TRY(authflows_detail::bindBodyForm(e, form));
  if (auto st = form.validate(); !st) return fail(authflows_detail::invalidForm(e, st.error()));

  // Every way out from here answers 204, so the answer does not tell whether
  // the address belongs to a record; misses reach the log only.
  auto record = e.App->FindAuthRecordByEmail(collection, form.Email);
  if (!record) {
    QS_TRY(e.NoContent(204));
    return fail(Error::wrap(fmt::format("failed to fetch {} record with email {}", collection->Name, form.Email),
                            record.error()));
  }
  if (e.App->Store().Has(resendGuardKey(kPasswordResetGuardPrefix, collection->Id, (*record)->Id))) {
    QS_TRY(e.NoContent(204));
    return fail("try again later - you've already requested a password reset email");
  }

  core::RecordRequestPasswordResetRequestEvent event;
  event.Req = &e;
  event.Collection = authflows_detail::eventCollection(collection);
  event.Record = *record;
  return e.App->OnRecordRequestPasswordResetRequest().Trigger(event, authflows_detail::requestPasswordResetFinal);
}

Status recordConfirmPasswordReset(core::RequestEvent& e) {
  QS_ASSIGN_OR_RETURN(auto collection, findAuthCollection(e));

  authflows_detail::ConfirmPasswordResetForm form;
  QS_TRY(authflows_detail::bindBodyForm(e, form));
  if (auto st = form.validate(*e.App, *collection); !st) return fail(authflows_detail::invalidForm(e, st.error()));

  core::RecordConfirmPasswordResetRequestEvent event;
  event.Req = &e;
  event.Collection = authflows_detail::eventCollection(collection);
  event.Record = std::move(form.TokenRecord);
  return e.App->OnRecordConfirmPasswordResetRequest().Trigger(
      event, [token = form.Token, password = form.Password](core::RecordConfirmPasswordResetRequestEvent& ev) {
        return authflows_detail::confirmPasswordResetFinal(ev, token, password);
      });
}

}  // namespace qs::apis
