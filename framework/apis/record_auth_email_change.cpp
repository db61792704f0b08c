#include "framework/apis/record_auth_email_change.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "framework/apis/record_auth.h"
#include "framework/apis/record_auth_confirm.h"
#include "framework/apis/record_auth_verification.h"
#include "framework/apis/record_auth_verification_detail.h"
#include "framework/apis/response_helpers.h"
#include "framework/core/collection.h"
#include "framework/core/record_mails.h"
#include "framework/tools/mailer/background_sender.h"
#include "framework/tools/validation/rules.h"
#include "framework/tools/validation/validation.h"

namespace qs::apis {

namespace authflows_detail {

constexpr std::string_view kEmailChangeTokenKind = "emailChange";
constexpr size_t kMaxEmailChangePasswordBytes = 100;

// Whether another record of the collection holds the address (compared as
// the collection's e-mail index compares); a failed lookup counts as free.
bool emailTakenByOther(core::App& app, const core::CollectionConstPtr& collection, std::string_view email,
                       std::string_view selfId) {
  auto other = app.FindAuthRecordByEmail(collection, email);
  return other && (*other)->Id != selfId;
}

// The body of an e-mail change request, for the signed-in record.
struct EmailChangeRequestForm final : router::BindDestination {
  std::string NewEmail;

  void DescribeFields(router::FormFields& f) override { f.Field("newEmail", "", NewEmail); }

  [[nodiscard]] Status validate(core::App& app, const core::CollectionConstPtr& collection,
                                const core::Record& record) const {
    validation::Errors errs;
    validation::setIf(errs, "newEmail",
                      validation::firstFailure({
                          [&] { return validation::required(Any(NewEmail)); },
                          [&] { return validation::length(Any(NewEmail), 1, kMaxEmailBytes); },
                          [&] { return validation::isEmail(Any(NewEmail)); },
                          [&]() -> std::optional<Error> {
                            if (NewEmail != record.Email()) return std::nullopt;
                            return validation::newError("validation_not_in_invalid", "must not be in list");
                          },
                          [&]() -> std::optional<Error> {
                            if (!emailTakenByOther(app, collection, NewEmail, record.Id)) return std::nullopt;
                            return validation::newError("validation_invalid_new_email", "Invalid new email address.");
                          },
                      }));
    return validation::toStatus(errs);
  }
};

struct EmailChangeTarget {
  core::RecordPtr Record;
  std::string NewEmail;
};

// The record and the new address an e-mail change token stands for, or the
// token's field error. Resolved anew for every request: the address may
// have been taken since the token was issued.
Result<EmailChangeTarget> parseEmailChangeToken(core::App& app, const core::CollectionConstPtr& collection,
                                                std::string_view token) {
  const std::string newEmail = unverifiedClaimText(token, "newEmail");
  if (newEmail.empty()) {
    return fail(validation::newError("validation_invalid_token_payload", "Invalid token payload - newEmail must be set."));
  }
  QS_ASSIGN_OR_RETURN(auto record, tokenRecord(app, *collection, token, kEmailChangeTokenKind));
  if (app.FindAuthRecordByEmail(collection, newEmail)) {
    return fail(validation::newError("validation_invalid_token_email", "The new email address is invalid."));
  }
  return EmailChangeTarget{std::move(record), newEmail};
}

// The body of an e-mail change confirmation.
struct EmailChangeConfirmForm final : router::BindDestination {
  std::string Token;
  std::string Password;
  // The token's target, resolved once by validate() for both fields and
  // the handler (each resolution verifies the token and queries twice).
  std::optional<Result<EmailChangeTarget>> Target;

  void DescribeFields(router::FormFields& f) override { f.Field("token", "", Token).Field("password", "", Password); }

  const Result<EmailChangeTarget>& target(core::App& app, const core::CollectionConstPtr& collection) {
    if (!Target) Target = parseEmailChangeToken(app, collection, Token);
    return *Target;
  }

  [[nodiscard]] Status validate(core::App& app, const core::CollectionConstPtr& collection) {
    validation::Errors errs;
    validation::setIf(errs, "token", validation::firstFailure({
                                         [&] { return validation::required(Any(Token)); },
                                         [&]() -> std::optional<Error> {
                                           const auto& found = target(app, collection);
                                           if (!found) return found.error();
                                           return std::nullopt;
                                         },
                                     }));
    validation::setIf(errs, "password",
                      validation::firstFailure({
                          [&] { return validation::required(Any(Password)); },
                          [&] { return validation::length(Any(Password), 1, kMaxEmailChangePasswordBytes); },
                          [&]() -> std::optional<Error> {
                            const auto& found = target(app, collection);
                            if (found && found->Record->ValidatePassword(Password)) return std::nullopt;
                            return validation::newError("validation_invalid_password",
                                                        "Missing or invalid auth record password.");
                          },
                      }));
    return validation::toStatus(errs);
  }
};

}  // namespace authflows_detail

Status recordRequestEmailChange(core::RequestEvent& e) {
  QS_ASSIGN_OR_RETURN(auto collection, findAuthCollection(e));
  if (collection->Name == core::kSuperusersCollectionName) {
    return fail(e.BadRequestError("All superusers can change their emails directly."));
  }
  if (!e.Auth) return fail(e.UnauthorizedError("The request requires valid auth record."));

  authflows_detail::EmailChangeRequestForm form;
  QS_TRY(authflows_detail::bindBodyForm(e, form));
  if (auto st = form.validate(*e.App, collection, *e.Auth); !st) {
    return fail(authflows_detail::invalidForm(e, st.error()));
  }

  core::RecordRequestEmailChangeRequestEvent event;
  event.Req = &e;
  event.Collection = authflows_detail::eventCollection(collection);
  event.Record = e.Auth;
  event.NewEmail = form.NewEmail;
  return e.App->OnRecordRequestEmailChangeRequest().Trigger(
      event, [](core::RecordRequestEmailChangeRequestEvent& ev) -> Status {
        core::RequestEvent& req = *ev.Req;
        if (!ev.Record) return fail(req.UnauthorizedError("The request requires valid auth record."));
        // The guard goes up before the mail, in one step with its check, so
        // requests that arrive together send one mail.
        const std::string guard = resendGuardKey(kEmailChangeGuardPrefix, ev.Collection->Id, ev.Record->Id);
        auto claim = authflows_detail::claimTimedStoreKey(req.App, guard, resendGuardDuration());
        if (!claim) {
          return fail(req.TooManyRequestsError("Too many email change requests, please try again later.",
                                               Error("try again later - you've already requested an email change")));
        }
        // Sent by the background sender while the client waits, so the
        // client learns whether the mail went out; the mail's deadlines bound
        // the wait, and only a few requests wait on mails at once (past
        // them the mail goes out unwatched). A mail that fails gives the
        // guard back: nothing went out, the next request may try at once.
        const core::AppPtr root = authflows_detail::rootApp(req.App);
        auto outcome = std::make_shared<mailer::MailOutcome>();
        mailer::MailWaitSlot slot;
        if (!slot) outcome->abandon();
        auto queued = mailer::BackgroundMail().Submit(
            [root, record = ev.Record->Clone(), newEmail = ev.NewEmail, guard, token = *claim, outcome] {
              Status st = core::SendRecordChangeEmail(*root, record, newEmail);
              if (!st) authflows_detail::releaseTimedStoreKey(root, guard, token);
              if (!outcome->deliver(st) && !st) {
                root->Logger().Error("Failed to send email change email", {{"error", st.error()}});
              }
            });
        Status st = ok();
        if (!queued) {
          authflows_detail::releaseTimedStoreKey(req.App, guard, *claim);
          st = fail(queued.error());
        } else if (slot) {
          st = outcome->take(mailer::kMailOutcomeWait);
          if (!st && is(st.error(), mailer::ErrMailWaitTimeout)) st = ok();  // it goes on unwatched
        }
        if (!st) {
          return fail(firstApiError({st.error(), req.BadRequestError("Failed to request email change.", st.error())}));
        }
        return execAfterSuccessTx(true, *req.App, [&req] { return req.NoContent(204); });
      });
}

Status recordConfirmEmailChange(core::RequestEvent& e) {
  QS_ASSIGN_OR_RETURN(auto collection, findAuthCollection(e));
  if (collection->Name == core::kSuperusersCollectionName) {
    return fail(e.BadRequestError("All superusers can change their emails directly."));
  }

  authflows_detail::EmailChangeConfirmForm form;
  QS_TRY(authflows_detail::bindBodyForm(e, form));
  if (auto st = form.validate(*e.App, collection); !st) return fail(authflows_detail::invalidForm(e, st.error()));

  const auto& target = form.target(*e.App, collection);
  if (!target) return fail(e.BadRequestError("Invalid or expired token.", target.error()));

  core::RecordConfirmEmailChangeRequestEvent event;
  event.Req = &e;
  event.Collection = authflows_detail::eventCollection(collection);
  event.Record = target->Record;
  event.NewEmail = target->NewEmail;
  return e.App->OnRecordConfirmEmailChangeRequest().Trigger(
      event, [](core::RecordConfirmEmailChangeRequestEvent& ev) -> Status {
        core::RequestEvent& req = *ev.Req;
        if (!ev.Record) return fail(req.BadRequestError("Invalid or expired token."));
        ev.Record->SetEmail(ev.NewEmail);
        ev.Record->SetVerified(true);
        // Saving the new address renews the token key: every earlier token
        // of the record, this one included, stops working, also for a
        // confirmation that arrived together with this one. The password
        // was shown with the token mailed to the new address: holder and
        // owner are one, whenever the password was chosen.
        QS_TRY(authflows_detail::saveWhileTokenHolds(req, ev.Record, "Invalid or expired token.",
                                                     "Failed to confirm email change.",
                                                     authflows_detail::PasswordAfterConfirm::kOwner));
        return execAfterSuccessTx(true, *req.App, [&req] { return req.NoContent(204); });
      });
}

}  // namespace qs::apis
